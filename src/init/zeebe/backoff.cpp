/*
 * Computes retry delays that grow by a fixed factor up to a cap; NextDelay advances the stored
 * delay and Reset rewinds it.
 */
#include "init/zeebe/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace marlit::init::zeebe {

namespace {
// One engine per thread, so concurrent callers share no generator state and need no lock.
double DefaultRandom() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}
}  // namespace

// current_ms_ is computed from options_, so options_ must stay declared before it.
ExponentialBackoff::ExponentialBackoff(ExponentialBackoffOptions options,
                                       std::function<double()> random)
    : options_(options),
      random_(random ? std::move(random) : std::function<double()>(DefaultRandom)),
      current_ms_(static_cast<double>(options_.initial.count())) {}

// Jitter touches only the returned value, so it never compounds: the defaults give 50, 80, 128 ms
// before jitter, and up to 5500 at the 5000 cap.
std::chrono::milliseconds ExponentialBackoff::NextDelay() {
  const double max_ms = static_cast<double>(options_.max.count());
  const double base = std::min(current_ms_, max_ms);
  current_ms_ = std::min(current_ms_ * options_.multiplier, max_ms);
  const double factor = 1.0 + options_.jitter * (2.0 * random_() - 1.0);
  return std::chrono::milliseconds(std::llround(std::max(0.0, base * factor)));
}

void ExponentialBackoff::Reset() { current_ms_ = static_cast<double>(options_.initial.count()); }

std::unique_ptr<Backoff> NewDefaultBackoff() { return std::make_unique<ExponentialBackoff>(); }

}  // namespace marlit::init::zeebe

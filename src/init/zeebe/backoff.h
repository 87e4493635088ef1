#pragma once
// Delays between failed activation attempts. The random source is passed in so tests are exact.

#include <chrono>
#include <functional>
#include <memory>

namespace marlit::init::zeebe {

inline constexpr std::chrono::milliseconds kDefaultBackoffInitial{50};
inline constexpr double kDefaultBackoffMultiplier = 1.6;
inline constexpr std::chrono::milliseconds kDefaultBackoffMax{5000};
inline constexpr double kDefaultBackoffJitter = 0.1;

class Backoff {
 public:
  virtual ~Backoff() = default;
  // The wait before the next attempt after one more failure.
  virtual std::chrono::milliseconds NextDelay() = 0;
  // After a success: the next failure starts from the initial delay again.
  virtual void Reset() = 0;
};

struct ExponentialBackoffOptions {
  std::chrono::milliseconds initial = kDefaultBackoffInitial;
  double multiplier = kDefaultBackoffMultiplier;
  std::chrono::milliseconds max = kDefaultBackoffMax;  // cap before jitter
  double jitter = kDefaultBackoffJitter;  // each delay is moved by up to this share either way
};

class ExponentialBackoff final : public Backoff {
 public:
  // `random` returns values in [0, 1); empty: a thread-local Mersenne twister.
  explicit ExponentialBackoff(ExponentialBackoffOptions options = {},
                              std::function<double()> random = {});

  std::chrono::milliseconds NextDelay() override;
  void Reset() override;

 private:
  ExponentialBackoffOptions options_;
  std::function<double()> random_;
  double current_ms_;
};

std::unique_ptr<Backoff> NewDefaultBackoff();

}  // namespace marlit::init::zeebe

/*
 * Sorts durations into histogram buckets, counts events in one process-wide registry and words the
 * answers of the health probes. The free functions near the end reach the shared Registry and
 * Health through Global and GlobalHealth; the gateway and poll-loop hooks store times that
 * Liveness and Readiness later compare with the caller's clock. SetBounds must not overlap Observe
 * or Read, because the bounds are plain fields and only the counts and the sum are atomic.
 */
#include "monitor/metrics.h"

#include <fmt/format.h>

#include <cmath>

namespace marlit::monitor {

namespace {

std::int64_t Nanos(Clock::time_point t) { return t.time_since_epoch().count(); }

std::string Ago(std::int64_t now_ns, std::int64_t then_ns) {
  const double seconds = static_cast<double>(now_ns - then_ns) / 1e9;
  // An event stored after the caller took its `now` gives a negative age, shown as 0.
  return fmt::format("{:.0f} s ago", std::max(0.0, seconds));
}

}  // namespace

void Histogram::SetBounds(Bounds bounds) {
  // The cut keeps every index inside bounds_ns_ and leaves counts_ a cell for +Inf. Rounding to
  // whole nanoseconds lets Observe compare integers: 0.0025 becomes 2500000.
  bounds_ = bounds.first(std::min(bounds.size(), kMaxBounds));
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    bounds_ns_[i] = static_cast<std::int64_t>(std::llround(bounds_[i] * 1e9));
  }
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const std::int64_t ns = std::max<std::int64_t>(0, d.count());
  // The first bound not below the duration wins, so a bound belongs to its own bucket. With bounds
  // 0.005 and 0.01, 7 ms and 10 ms both land in bucket 1; a duration above all bounds ends at
  // bounds_.size(), the +Inf cell.
  std::size_t i = 0;
  while (i < bounds_.size() && ns > bounds_ns_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  // Observe adds to one bucket only, so the running total is built here: counts 2, 0, 1 read as 2,
  // 2, 3.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

void Registry::PlatformRequest(std::string_view operation, int code, std::chrono::nanoseconds d) {
  Counter* requests = platform_requests.Find(operation, code);
  Histogram* duration = platform_request_duration.Find(operation, 0);
  // Both cells are looked up before either is touched, so a dropped sample changes neither the
  // count nor the duration.
  if (requests == nullptr || duration == nullptr) {
    dropped_samples.Add();
    return;
  }
  requests->Add();
  duration->Observe(d);
}

std::string Health::Liveness(Clock::time_point now) const {
  std::int64_t last = last_poll_.load(std::memory_order_relaxed);
  // Until the first poll the window runs from Arm. kNever must be ruled out before the subtraction
  // below, which would overflow on INT64_MIN.
  if (last == kNever) last = armed_.load(std::memory_order_relaxed);
  if (last == kNever) return "the job worker's poll loop has not started";
  const std::int64_t now_ns = Nanos(now);
  if (now_ns - last <= std::chrono::nanoseconds(kLivenessWindow).count()) return "";
  return "the job worker's poll loop last ran " + Ago(now_ns, last);
}

std::string Health::Readiness(Clock::time_point now, std::int64_t jobs_in_flight) const {
  if (stopping()) return "shutting down";
  const std::int64_t reached = last_reached_.load(std::memory_order_relaxed);
  const std::int64_t failed = last_failed_.load(std::memory_order_relaxed);
  const std::int64_t now_ns = Nanos(now);
  if (reached == kNever) {
    if (failed == kNever) return "no activation request has reached the gateway yet";
    return "activation requests have not reached the gateway; the last failed " +
           Ago(now_ns, failed);
  }
  // kNever is the smallest value, so a gateway that never failed cannot pass this test. Equal
  // times count as reached.
  if (failed > reached) {
    return "the last activation request did not reach the gateway (failed " + Ago(now_ns, failed) +
           ")";
  }
  if (now_ns - reached <= std::chrono::nanoseconds(kReadinessWindow).count()) return "";
  // Jobs in flight excuse silence only; a failure newer than the last answer has already returned
  // above.
  if (jobs_in_flight > 0) return "";
  return "the last activation request reached the gateway " + Ago(now_ns, reached);
}

Registry& Global() {
  // Never destroyed: hooks may run on threads that outlive static destruction.
  static Registry* registry = new Registry();
  return *registry;
}

Health& GlobalHealth() {
  static Health* health = new Health();
  return *health;
}

void JobsActivated(std::size_t n) { Global().jobs_activated.Add(n); }

void JobsInFlightLimit(int n) { Global().jobs_in_flight_limit.Set(n); }

void JobStarted() { Global().jobs_in_flight.Add(1); }

void JobEnded(Clock::time_point activated_at) {
  Registry& r = Global();
  r.jobs_in_flight.Add(-1);
  if (activated_at != Clock::time_point{}) r.job_duration.Observe(Clock::now() - activated_at);
}

void JobCompleted() { Global().jobs_completed.Add(); }

void JobFailed() { Global().jobs_failed.Add(); }

void ActivationFailed() {
  Global().activation_failures.Add();
  GlobalHealth().GatewayFailed();
}

void GatewayReached() { GlobalHealth().GatewayReached(); }

namespace {
std::atomic<PollLoopObserver> poll_loop_observer{nullptr};
}  // namespace

void PollLoopAlive() {
  GlobalHealth().PollLoopAlive();
  // The acquire pairs with the release in SetPollLoopObserver, so the observer sees what its
  // installer wrote before setting it.
  if (auto observer = poll_loop_observer.load(std::memory_order_acquire)) observer();
}

void SetPollLoopObserver(PollLoopObserver observer) {
  poll_loop_observer.store(observer, std::memory_order_release);
}

void PlatformRequest(std::string_view operation, int code, Clock::time_point started) {
  Global().PlatformRequest(operation, code, Clock::now() - started);
}

void ScriptEvaluated(ScriptOutcome outcome, Clock::time_point started) {
  Registry& r = Global();
  // The enumerator's value is the index, so the order of ScriptOutcome must match
  // kScriptOutcomeNames.
  r.script_evaluations[static_cast<std::size_t>(outcome)].Add();
  r.script_duration.Observe(Clock::now() - started);
}

void CacheError() { Global().cache_errors.Add(); }

void TokenRequested(TokenOutcome outcome) {
  Global().token_requests[static_cast<std::size_t>(outcome)].Add();
}

}  // namespace marlit::monitor

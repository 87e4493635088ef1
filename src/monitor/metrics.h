#pragma once
// The worker's metrics: counters, gauges and histograms on atomics, so that counting on the job
// path takes no lock, and the fixed set that operators' dashboards name (Registry). Other modules
// count through the one-line hooks at the bottom; the exposition reads a Registry.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marlit::monitor {

using Clock = std::chrono::steady_clock;

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Upper bounds of a histogram's buckets in seconds, ascending; the +Inf bucket is implied.
using Bounds = std::span<const double>;

class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;

  Histogram() = default;
  explicit Histogram(Bounds bounds) { SetBounds(bounds); }
  // Before any Observe; bounds beyond kMaxBounds are dropped. `bounds` must outlive the histogram.
  void SetBounds(Bounds bounds);

  // A negative duration counts as zero.
  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (which is the count)
    double sum_seconds = 0;
  };
  // Buckets are read one by one while others may add: the count is taken from the buckets, so a
  // snapshot is always consistent in itself.
  Snapshot Read() const;
  Bounds bounds() const { return bounds_; }

 private:
  Bounds bounds_;
  std::array<std::int64_t, kMaxBounds> bounds_ns_{};
  std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> counts_{};
  std::atomic<std::int64_t> sum_ns_{0};
};

// A fixed-capacity map from a label (a text and a number) to a cell, filled without locks: a slot
// is claimed once with a compare-and-swap and never freed. Labels come from fixed tables (REST
// operation names, HTTP status codes), so a full table means a fault, counted by the caller.
template <class Cell, std::size_t N>
class LabelTable {
 public:
  static constexpr std::size_t kMaxKey = 63;

  explicit LabelTable(const std::function<void(Cell&)>& init = {}) {
    if (init) {
      for (auto& slot : slots_) init(slot.cell);
    }
  }

  // The cell for (`name`, `code`), made on first use; nullptr when the table is full or the name
  // is longer than kMaxKey.
  Cell* Find(std::string_view name, int code) {
    if (name.size() > kMaxKey) return nullptr;
    const std::size_t start = Hash(name, code) % N;
    for (std::size_t i = 0; i < N; ++i) {
      Slot& slot = slots_[(start + i) % N];
      std::uint8_t state = slot.state.load(std::memory_order_acquire);
      if (state == kEmpty) {
        if (slot.state.compare_exchange_strong(state, kClaiming, std::memory_order_acq_rel)) {
          std::copy(name.begin(), name.end(), slot.key.begin());
          slot.key_len = static_cast<std::uint8_t>(name.size());
          slot.code = code;
          slot.state.store(kReady, std::memory_order_release);
          return &slot.cell;
        }
      }
      // Another thread is writing this slot's label: a few stores away from ready.
      while (state == kClaiming) {
        std::this_thread::yield();
        state = slot.state.load(std::memory_order_acquire);
      }
      if (slot.code == code && std::string_view(slot.key.data(), slot.key_len) == name) {
        return &slot.cell;
      }
    }
    return nullptr;
  }

  // Calls f(name, code, cell) for every label made so far.
  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.state.load(std::memory_order_acquire) != kReady) continue;
      f(std::string_view(slot.key.data(), slot.key_len), slot.code, slot.cell);
    }
  }

 private:
  enum : std::uint8_t { kEmpty, kClaiming, kReady };
  struct Slot {
    std::atomic<std::uint8_t> state{kEmpty};
    std::uint8_t key_len = 0;
    int code = 0;
    std::array<char, kMaxKey> key{};
    Cell cell;
  };

  static std::size_t Hash(std::string_view name, int code) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    h = (h ^ static_cast<std::uint32_t>(code)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }

  std::array<Slot, N> slots_;
};

enum class ScriptOutcome { kOk, kError, kTimeout, kMemory };
inline constexpr std::array<std::string_view, 4> kScriptOutcomeNames = {"ok", "error", "timeout",
                                                                        "memory"};

// Requests for the gateway's access token: answered with a token, refused by the authorization
// server (an error status), not answered (connection, TLS, time limit), or answered with something
// that holds no usable token.
enum class TokenOutcome { kOk, kRefused, kUnreachable, kInvalid };
inline constexpr std::array<std::string_view, 4> kTokenOutcomeNames = {"ok", "refused",
                                                                       "unreachable", "invalid"};

// Bucket bounds in seconds.
inline constexpr std::array<double, 13> kJobBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                      1,     2.5,  5,     10,   30,  60};
inline constexpr std::array<double, 13> kRequestBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10, 60};
inline constexpr std::array<double, 13> kScriptBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The platform request code of a call that got no HTTP answer.
inline constexpr int kNoAnswer = 0;

// Every metric the worker keeps.
struct Registry {
  // Enough for every REST operation with a handful of codes each.
  static constexpr std::size_t kRequestLabels = 1024;
  static constexpr std::size_t kOperations = 256;

  Counter jobs_activated;
  Counter jobs_completed;
  Counter jobs_failed;
  Gauge jobs_in_flight;
  // The most jobs handled at once, from the job worker's opening on (0 before).
  Gauge jobs_in_flight_limit;
  Histogram job_duration{kJobBounds};
  Counter activation_failures;
  LabelTable<Counter, kRequestLabels> platform_requests;  // (operation, HTTP status or kNoAnswer)
  LabelTable<Histogram, kOperations> platform_request_duration{
      [](Histogram& h) { h.SetBounds(kRequestBounds); }};  // (operation, 0)
  std::array<Counter, kScriptOutcomeNames.size()> script_evaluations;
  Histogram script_duration{kScriptBounds};
  Counter cache_errors;
  std::array<Counter, kTokenOutcomeNames.size()> token_requests;
  // Samples dropped because a label table was full or a name too long.
  Counter dropped_samples;

  void PlatformRequest(std::string_view operation, int code, std::chrono::nanoseconds d);
};

// When the job worker's poll loop last ran and how its last activation request ended: what the
// health probes answer from. Times are steady-clock nanoseconds; tests pass their own.
class Health {
 public:
  static constexpr std::chrono::seconds kLivenessWindow{60};
  static constexpr std::chrono::seconds kReadinessWindow{30};

  void PollLoopAlive(Clock::time_point now = Clock::now()) { Store(last_poll_, now); }
  void GatewayReached(Clock::time_point now = Clock::now()) { Store(last_reached_, now); }
  void GatewayFailed(Clock::time_point now = Clock::now()) { Store(last_failed_, now); }
  // The start of the liveness window when the poll loop has not run yet.
  void Arm(Clock::time_point now = Clock::now()) { Store(armed_, now); }
  void SetStopping(bool stopping) { stopping_.store(stopping, std::memory_order_relaxed); }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Empty when alive, else why not.
  std::string Liveness(Clock::time_point now) const;
  // Empty when ready as far as the gateway goes, else why not. `jobs_in_flight` excuses a quiet
  // gateway: a worker that holds its full share of jobs makes no activation request.
  std::string Readiness(Clock::time_point now, std::int64_t jobs_in_flight) const;

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  static void Store(std::atomic<std::int64_t>& at, Clock::time_point t) {
    at.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

  std::atomic<std::int64_t> last_poll_{kNever};
  std::atomic<std::int64_t> last_reached_{kNever};
  std::atomic<std::int64_t> last_failed_{kNever};
  std::atomic<std::int64_t> armed_{kNever};
  std::atomic<bool> stopping_{false};
};

// The process-wide instances the hooks count into.
Registry& Global();
Health& GlobalHealth();

// ---- hooks: one call at each place that sees the event

void JobsActivated(std::size_t n);
// The job worker opened with room for `n` jobs at once.
void JobsInFlightLimit(int n);
void JobStarted();
// `activated_at`: when the job arrived from the gateway (zero: not known, no duration).
void JobEnded(Clock::time_point activated_at);
void JobCompleted();
void JobFailed();
// An activation request that did not reach the gateway (back-pressure is an answer, not this).
void ActivationFailed();
// An activation request that the gateway answered, or a batch of jobs it sent.
void GatewayReached();
void PollLoopAlive();
// Called by PollLoopAlive after it has marked the loop alive, on the poll loop's thread; null:
// none.
using PollLoopObserver = void (*)();
void SetPollLoopObserver(PollLoopObserver observer);
// `operation` is the REST operation's name from the operation table (never a path or an id);
// `code` the HTTP status, kNoAnswer when none came.
void PlatformRequest(std::string_view operation, int code, Clock::time_point started);
void ScriptEvaluated(ScriptOutcome outcome, Clock::time_point started);
void CacheError();
void TokenRequested(TokenOutcome outcome);

}  // namespace marlit::monitor

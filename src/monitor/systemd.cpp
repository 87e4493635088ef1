#include "monitor/systemd.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <mutex>

#include "logger/logger.h"
#include "monitor/metrics.h"

namespace marlit::monitor::systemd {

namespace {

// Held across the check and the send, so that no ping can follow STOPPING=1.
std::mutex mu;
bool stopping = false;
std::atomic<std::int64_t> ping_gap_ns{0};
std::atomic<std::int64_t> last_ping_ns{0};

void Notify(const char* state) {
  // Errors are not fatal: systemd then sees no readiness or pings and acts on its own timeouts.
  if (int r = sd_notify(0, state); r < 0)
    logger::Warnf("systemd: {} not sent: error {}", state, -r);
}

void PollLoopPassed() {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const std::int64_t last = last_ping_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < ping_gap_ns.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu);
  if (stopping) return;
  last_ping_ns.store(now, std::memory_order_relaxed);
  Notify("WATCHDOG=1");
}

}  // namespace

std::chrono::microseconds WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void Ready() {
  Notify("READY=1");
  const auto interval = WatchdogInterval();
  if (interval.count() == 0) return;
  ping_gap_ns.store(std::chrono::nanoseconds(interval).count() / 4, std::memory_order_relaxed);
  SetPollLoopObserver(&PollLoopPassed);
}

void Stopping() {
  std::lock_guard lock(mu);
  stopping = true;
  Notify("STOPPING=1");
}

}  // namespace marlit::monitor::systemd

#pragma once
// Driving the job worker's parts on a manual clock: an activator that notes when each call began
// and ended on that clock, and a driver that moves the clock from one parked wait to the next.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "init/zeebe/activator.h"
#include "support/sync.h"
#include "util/clock/clock.h"

namespace marlit::support {

using OnJobs = std::function<void(std::vector<init::zeebe::ActivatedJob>)>;

// Answers the n-th call (from 0) by `answer`, which runs on the caller's thread and may wait on
// the clock (see Hold); notes the command and the clock's time at the call's start and end.
class ClockedActivator final : public init::zeebe::JobActivator {
 public:
  using Answer = std::function<init::zeebe::ActivateOutcome(
      int call, const init::zeebe::ActivateJobsCommand& command,
      init::zeebe::CallCanceller& canceller, const OnJobs& on_jobs)>;
  ClockedActivator(util::Clock& clock, Answer answer) : clock_(clock), answer_(std::move(answer)) {}

  init::zeebe::ActivateOutcome ActivateJobs(const init::zeebe::ActivateJobsCommand& command,
                                            init::zeebe::CallCanceller& canceller,
                                            const OnJobs& on_jobs) override {
    int call = 0;
    {
      std::lock_guard lock(mu_);
      call = static_cast<int>(starts_.size());
      starts_.push_back(clock_.Now());
      commands_.push_back(command);
    }
    cv_.notify_all();
    init::zeebe::ActivateOutcome outcome = answer_(call, command, canceller, on_jobs);
    {
      std::lock_guard lock(mu_);
      ends_.push_back(clock_.Now());
    }
    cv_.notify_all();
    return outcome;
  }

  // Waits (real time, bounded) until `n` calls have begun.
  bool WaitCalls(std::size_t n) {
    return WaitFor(mu_, cv_, [&] { return starts_.size() >= n; });
  }
  std::size_t calls() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  std::vector<util::Clock::time_point> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<util::Clock::time_point> ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::vector<init::zeebe::ActivateJobsCommand> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  util::Clock& clock_;
  const Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<util::Clock::time_point> starts_;
  std::vector<util::Clock::time_point> ends_;
  std::vector<init::zeebe::ActivateJobsCommand> commands_;
};

// Holds a call on `clock` until `until`, or until `released` holds (guarded by `mu`, signalled
// through `cv`), or until the call is cut; false when it was cut (or refused before it began).
// The time of the cut goes to `cut_at` (guarded by `mu`): the call itself may return later, when
// the test has moved the clock on.
inline bool Hold(util::Clock& clock, init::zeebe::CallCanceller& canceller, std::mutex& mu,
                 std::condition_variable& cv, util::Clock::time_point until,
                 const std::function<bool()>& released,
                 std::optional<util::Clock::time_point>* cut_at = nullptr) {
  bool cut = false;  // guarded by mu
  const auto abort = [&] {
    {
      std::lock_guard lock(mu);
      cut = true;
      if (cut_at) *cut_at = clock.Now();
    }
    cv.notify_all();
  };
  if (!canceller.Attach(abort, nullptr)) return false;
  bool held = false;
  {
    std::unique_lock lock(mu);
    clock.WaitUntil(cv, lock, until, [&] { return cut || released(); });
    held = !cut;
  }
  canceller.Detach();
  return held;
}

// Once `parked` waits are parked (all the threads that wait on the clock: nothing else moves),
// checks `done`, and otherwise moves the clock to the earliest end among them. Gives up (false)
// after `steps` rounds, or when the threads neither park nor get `done` within 10 s.
inline bool StepUntil(util::ManualClock& clock, const std::function<bool()>& done,
                      std::size_t parked = 1, int steps = 20000) {
  for (int i = 0; i < steps; ++i) {
    // Threads that are done may not park again: look at `done` now and then meanwhile.
    for (int slice = 0; !clock.AwaitParked(parked, std::chrono::milliseconds(5)); ++slice) {
      if (done()) return true;
      if (slice == 2000) return false;
    }
    if (done()) return true;
    // None when the parked thread has just woken: it parks again.
    if (const auto next = clock.NextDeadline()) clock.AdvanceTo(*next);
  }
  return false;
}

// Gaps between consecutive times.
inline std::vector<std::chrono::milliseconds> Gaps(const std::vector<util::Clock::time_point>& t) {
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t i = 1; i < t.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]));
  }
  return gaps;
}

}  // namespace marlit::support

#pragma once
// An engine stand-in for tests of the poller and the job worker: each activation call gives the
// next answer of a script (jobs, an empty end, a failure, back-pressure, a call held open), and
// records what was asked and when. Every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "init/zeebe/activator.h"
#include "init/zeebe/job.h"
#include "support/sync.h"

namespace marlit::support {

// What one activation call does.
struct Answer {
  std::vector<init::zeebe::ActivatedJob> jobs{};  // handed over before the call ends
  init::zeebe::ActivateOutcome outcome{};
  // The call answers only after this long (as one that waited for the gateway); a cut ends it
  // sooner, canceled.
  std::chrono::milliseconds after{0};
  // The call stays open until Release() and then answers, or until it is cut; at most 30 s.
  bool held_open = false;

  static Answer Jobs(std::vector<init::zeebe::ActivatedJob> jobs) {
    return {.jobs = std::move(jobs)};
  }
  static Answer Empty() { return {}; }
  // Ends with `end` (a failure, back-pressure, ...) and `error`.
  static Answer Ends(init::zeebe::ActivateEnd end, std::string error) {
    return {.outcome = {end, std::move(error)}};
  }
  static Answer HeldOpen(std::vector<init::zeebe::ActivatedJob> jobs = {}) {
    return {.jobs = std::move(jobs), .held_open = true};
  }
  Answer After(std::chrono::milliseconds delay) && {
    after = delay;
    return std::move(*this);
  }
};

struct ActivateCall {
  using Clock = std::chrono::steady_clock;
  init::zeebe::ActivateJobsCommand command{};
  Clock::time_point started{};
  std::optional<Clock::time_point> ended{};  // empty while the call runs
  init::zeebe::ActivateOutcome outcome{};
};

inline init::zeebe::ActivatedJob MakeJob(std::int64_t key, std::int32_t retries = 3) {
  init::zeebe::ActivatedJob job;
  job.key = key;
  job.retries = retries;
  return job;
}

class FakeActivator final : public init::zeebe::JobActivator {
 public:
  using Clock = ActivateCall::Clock;

  // Calls past the script give `rest`.
  explicit FakeActivator(std::vector<Answer> script = {}, Answer rest = Answer::Empty())
      : script_(std::move(script)), rest_(std::move(rest)) {}
  // Calls past the script go to `next` (a real engine client, say).
  FakeActivator(std::vector<Answer> script, std::shared_ptr<init::zeebe::JobActivator> next)
      : script_(std::move(script)), next_(std::move(next)) {}

  init::zeebe::ActivateOutcome ActivateJobs(
      const init::zeebe::ActivateJobsCommand& command, init::zeebe::CallCanceller& canceller,
      const std::function<void(std::vector<init::zeebe::ActivatedJob>)>& on_jobs) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back({.command = command, .started = Clock::now()});
    }
    cv_.notify_all();
    init::zeebe::ActivateOutcome outcome;
    if (index >= script_.size() && next_) {
      outcome = next_->ActivateJobs(command, canceller, on_jobs);
    } else {
      outcome = Run(index < script_.size() ? script_[index] : rest_, canceller, on_jobs);
    }
    {
      std::lock_guard lock(mu_);
      calls_[index].ended = Clock::now();
      calls_[index].outcome = outcome;
    }
    cv_.notify_all();
    return outcome;
  }

  // At least `n` calls have begun.
  bool WaitCalls(std::size_t n) {
    return WaitFor(mu_, cv_, [&] { return calls_.size() >= n; });
  }
  // At least `n` calls have ended.
  bool WaitEnded(std::size_t n) {
    return WaitFor(mu_, cv_, [&] {
      std::size_t ended = 0;
      for (const auto& call : calls_) ended += call.ended ? 1 : 0;
      return ended >= n;
    });
  }
  // A call is held open now.
  bool WaitHeld() {
    return WaitFor(mu_, cv_, [&] { return held_; });
  }
  // Lets the call held open (or the next one) answer. False when none was held (it was cut).
  bool Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
    return held_;
  }
  std::vector<ActivateCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  init::zeebe::ActivateOutcome Run(
      const Answer& answer, init::zeebe::CallCanceller& canceller,
      const std::function<void(std::vector<init::zeebe::ActivatedJob>)>& on_jobs) {
    if (answer.held_open || answer.after > std::chrono::milliseconds(0)) {
      // A call out on the connection: a refusal leaves it be, a cut ends it.
      std::unique_lock lock(mu_);
      cut_ = false;
      lock.unlock();
      if (!canceller.Attach(
              [this] {
                {
                  std::lock_guard cut_lock(mu_);
                  cut_ = true;
                }
                cv_.notify_all();
              },
              {})) {
        return Canceled();
      }
      lock.lock();
      bool answered = true;
      if (answer.held_open) {
        held_ = true;
        cv_.notify_all();
        answered = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_ || cut_; });
        answered = answered && !cut_;
        released_ = false;
        held_ = false;
      } else {
        answered = !cv_.wait_for(lock, answer.after, [&] { return cut_; });
      }
      lock.unlock();
      canceller.Detach();
      if (!answered) return Canceled();
    }
    if (!answer.jobs.empty()) on_jobs(answer.jobs);
    return answer.outcome;
  }
  static init::zeebe::ActivateOutcome Canceled() {
    return {init::zeebe::ActivateEnd::kCanceled, "canceled"};
  }

  const std::vector<Answer> script_;
  const Answer rest_;
  const std::shared_ptr<init::zeebe::JobActivator> next_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ActivateCall> calls_;
  bool held_ = false;
  bool released_ = false;
  bool cut_ = false;  // the call running now was cut
};

}  // namespace marlit::support

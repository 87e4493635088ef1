/*
 * A report on a job is handed to the worker's reporter, which is built over commands that keep a
 * copy of their arguments. One mutex guards those records and the preset error, so a test thread
 * can read them, or wait for fail commands, while another thread reports. A command is recorded
 * before its outcome is decided, so refused and expired ones appear in the lists too.
 */
#pragma once
// An engine stand-in for tests of the job path: the worker's own reporter over commands that are
// recorded and answered at once, so a report has ended, with every log line written, when the call
// that sent it returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "init/zeebe/job_client.h"
#include "init/zeebe/reporter.h"
#include "support/sync.h"

namespace marlit::support {

struct CompleteCall {
  std::int64_t key = 0;
  std::string variables;
  std::optional<util::Context::Clock::duration> budget;  // the command's time limit
};

struct FailCall {
  std::int64_t key = 0;
  std::int32_t retries = 0;
  std::string message;
  std::optional<util::Context::Clock::duration> budget;
};

class RecordingCommands final : public init::zeebe::JobCommands {
 public:
  // Stays in force for later complete commands until another text replaces it; fail commands are
  // not affected.
  void FailCompletesWith(std::string error) {
    std::lock_guard lock(mu_);
    complete_error_ = std::move(error);
  }

  errors::Status CompleteJob(const util::Context& ctx, std::int64_t job_key,
                             const std::string& variables_json) override {
    std::lock_guard lock(mu_);
    // The budget is read from the context on arrival, so it comes out slightly below the timeout
    // the caller gave. No notify follows, because the one waiter, WaitFails, looks only at fails_.
    completes_.push_back({job_key, variables_json, ctx.Remaining()});
    // An ended context takes precedence over the preset error, so a timed-out command reports the
    // timeout.
    if (auto err = ctx.Err()) return *err;
    if (complete_error_) return errors::Error(*complete_error_);
    return errors::Ok();
  }
  errors::Status FailJob(const util::Context& ctx, std::int64_t job_key, std::int32_t retries,
                         const std::string& error_message) override {
    std::lock_guard lock(mu_);
    fails_.push_back({job_key, retries, error_message, ctx.Remaining()});
    cv_.notify_all();
    if (auto err = ctx.Err()) return *err;
    return errors::Ok();
  }
  void CompleteJobAsync(std::int64_t job_key, std::string variables_json,
                        std::chrono::milliseconds timeout, Done done) override {
    // CompleteJob has released mu_ by the time done runs, so the callback may send another command
    // or read the records without deadlock.
    done(CompleteJob(util::Context::Background().WithTimeout(timeout), job_key, variables_json));
  }
  void FailJobAsync(std::int64_t job_key, std::int32_t retries, std::string error_message,
                    std::chrono::milliseconds timeout, Done done) override {
    done(
        FailJob(util::Context::Background().WithTimeout(timeout), job_key, retries, error_message));
  }

  std::vector<CompleteCall> completes() const {
    std::lock_guard lock(mu_);
    return completes_;
  }
  std::vector<FailCall> fails() const {
    std::lock_guard lock(mu_);
    return fails_;
  }
  // At least `n` fail commands have come.
  bool WaitFails(std::size_t n) {
    return WaitFor(mu_, cv_, [&] { return fails_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> complete_error_;
  std::vector<CompleteCall> completes_;
  std::vector<FailCall> fails_;
};

class FakeJobClient final : public init::zeebe::JobClient {
 public:
  // Refuses every complete command with this error text.
  void FailCompletesWith(std::string error) { commands_->FailCompletesWith(std::move(error)); }

  void Complete(const init::zeebe::ActivatedJob& job, std::string variables_json) override {
    reporter_.Complete(job, std::move(variables_json));
  }
  void Fail(const init::zeebe::ActivatedJob& job, std::string message) override {
    reporter_.Fail(job, std::move(message));
  }

  std::vector<CompleteCall> completes() const { return commands_->completes(); }
  std::vector<FailCall> fails() const { return commands_->fails(); }

 private:
  // Must stay declared before reporter_: members are initialized in declaration order, and
  // reporter_ is built from this pointer.
  const std::shared_ptr<RecordingCommands> commands_ = std::make_shared<RecordingCommands>();
  init::zeebe::Reporter reporter_{commands_};
};

}  // namespace marlit::support

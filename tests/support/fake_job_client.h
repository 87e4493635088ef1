#pragma once
// An engine stand-in for tests of the job path: records complete and fail commands and, like the
// real client, refuses a command whose context has ended.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "init/zeebe/job_client.h"

namespace marlit::flow::testing {

struct CompleteCall {
  std::int64_t key = 0;
  std::string variables;
  std::optional<util::Context::Clock::duration> budget;  // the command context's time left
};

struct FailCall {
  std::int64_t key = 0;
  std::int32_t retries = 0;
  std::string message;
  std::optional<util::Context::Clock::duration> budget;
};

class FakeJobClient : public init::zeebe::JobClient {
 public:
  // Refuses every complete command with this error text.
  void FailCompletesWith(std::string error) {
    std::lock_guard lock(mu_);
    complete_error_ = std::move(error);
  }

  errors::Status CompleteJob(const util::Context& ctx, std::int64_t job_key,
                             const std::string& variables_json) override {
    std::lock_guard lock(mu_);
    completes_.push_back({job_key, variables_json, ctx.Remaining()});
    if (auto err = ctx.Err()) return *err;
    if (complete_error_) return errors::Error(*complete_error_);
    return errors::Ok();
  }

  errors::Status FailJob(const util::Context& ctx, std::int64_t job_key, std::int32_t retries,
                         const std::string& error_message) override {
    std::lock_guard lock(mu_);
    fails_.push_back({job_key, retries, error_message, ctx.Remaining()});
    if (auto err = ctx.Err()) return *err;
    return errors::Ok();
  }

  std::vector<CompleteCall> completes() const {
    std::lock_guard lock(mu_);
    return completes_;
  }
  std::vector<FailCall> fails() const {
    std::lock_guard lock(mu_);
    return fails_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> complete_error_;
  std::vector<CompleteCall> completes_;
  std::vector<FailCall> fails_;
};

}  // namespace marlit::flow::testing

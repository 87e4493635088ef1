#pragma once
// The job worker on a real engine client against the gateway stand-in, shared by the worker's
// test files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "init/zeebe/client.h"
#include "init/zeebe/worker.h"
#include "standins/gateway/gateway_standin.h"
#include "support/standin_engine.h"

namespace marlit::init::zeebe {

class WorkerTest : public ::testing::Test {
 protected:
  using JobRecord = standins::gateway::JobRecord;
  using JobState = standins::gateway::JobState;

  void SetUp() override {
    const auto started = engine_.Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  void TearDown() override { worker_.reset(); }

  void Open(JobHandler handler, JobWorkerOptions options = {}) {
    auto worker = client_->NewJobWorker(support::StandinEngine::WorkerOptions(std::move(options)),
                                        std::move(handler));
    ASSERT_TRUE(worker.ok()) << worker.error().message();
    worker_ = std::move(worker).value();
  }

  void CreateJobs(int n, standins::gateway::JobSpec spec = {}) { engine_.CreateJobs(n, spec); }

  bool WaitJobs(const std::function<bool(const std::vector<JobRecord>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // False when the timeout passes first, so callers assert on the result.
    return standin_.WaitUntil([&](const auto& jobs, const auto&) { return done(jobs); }, timeout);
  }
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return standin_.WaitUntil([&](const auto&, const auto& reqs) { return reqs.size() >= n; },
                              timeout);
  }

  static void Complete(const util::Context&, JobClient& client, const ActivatedJob& job) {
    client.Complete(job, "{}");
  }
  static bool AllIn(const std::vector<JobRecord>& jobs, JobState state, std::size_t count) {
    // The count matters: over an empty list all_of alone would be true before a job exists.
    return jobs.size() == count &&
           std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) { return j.state == state; });
  }

  // Declared first because the two references below are initialized from it, and destroyed after
  // worker_.
  support::StandinEngine engine_;
  standins::gateway::GatewayStandin& standin_ = engine_.gateway();
  const std::shared_ptr<Client>& client_ = engine_.client();
  std::unique_ptr<JobWorker> worker_;
};

}  // namespace marlit::init::zeebe

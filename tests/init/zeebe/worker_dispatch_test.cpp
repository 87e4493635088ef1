// How the job worker hands its jobs to the handlers and their reports to the gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/log_capture.h"
#include "support/sync.h"
#include "worker_fixture.h"

namespace marlit::init::zeebe::worker_dispatch_test {
namespace {

using support::Gate;
using support::kJobType;
using namespace std::chrono_literals;

// Handlers block until released, so with 12 jobs the number running climbs to the worker's limit.
// Reaching 4 shows that the limit is no lower; `most`, the high-water mark, shows at the end that
// no fifth handler ran beside them.
TEST_F(WorkerTest, HandlesAtMostFourJobsAtOnce) {
  CreateJobs(12);
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int most = 0;
  bool release = false;
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++active);
      cv.notify_all();
      // The wait gives up the lock, so other handlers can count themselves in meanwhile; its 30 s
      // bound keeps a failed test from hanging here.
      cv.wait_for(lock, 30s, [&] { return release; });
      --active;
    }
    Complete(ctx, client, job);
  });
  ASSERT_TRUE(support::WaitFor(mu, cv, [&] { return active == 4; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kCompleted, 12); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 4);
}

TEST_F(WorkerTest, AsksForMoreOnlyWhenTenOrFewerJobsAreHeld) {
  // Eight more than the 32 a first request may bring, so the second one has something to return.
  CreateJobs(40);
  Gate gate;
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    if (gate.Acquire()) Complete(ctx, client, job);
  });
  // No handler may finish before the first answer is in with its 32 jobs, or the number held at
  // the second request would not be known.
  ASSERT_TRUE(standin_.WaitUntil(
      [](const auto&, const auto& reqs) { return !reqs.empty() && reqs[0].jobsReturned == 32; },
      30s));

  // 22 finished jobs leave exactly 10 held: the threshold. Earlier, 11 or more held, the worker
  // must not ask; so its second request asks for exactly 32 - 10.
  gate.Release(22);
  ASSERT_TRUE(WaitRequests(2));
  auto requests = standin_.Requests();
  EXPECT_EQ(requests[1].maxJobsToActivate, 22);
  EXPECT_EQ(requests[1].jobsReturned, 8);

  gate.Release(18);
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kCompleted, 40); }));
  worker_->Close();
  worker_->AwaitClose();
  requests = standin_.Requests();
  EXPECT_EQ(requests[0].maxJobsToActivate, 32);
  // A request goes out with at most 10 jobs held, so none may ask for fewer than 32 - 10 = 22,
  // also while the last 18 finish.
  for (const auto& r : requests) EXPECT_GE(r.maxJobsToActivate, 22);
}

TEST_F(WorkerTest, CompletionsAndFailuresReachTheGateway) {
  const auto done = standin_.CreateJob({.type = kJobType, .retries = 3, .elementId = "complete"});
  const auto last_try = standin_.CreateJob({.type = kJobType, .retries = 1, .elementId = "fail"});
  const auto retried = standin_.CreateJob({.type = kJobType, .retries = 3, .elementId = "fail"});
  std::atomic<int> calls{0};
  Open([&](const util::Context&, JobClient& client, const ActivatedJob& job) {
    ++calls;
    if (job.elementId == "complete") {
      client.Complete(job, R"({"ok":true})");
    } else {
      client.Fail(job, fmt::format("50% broke on try {}", job.retries));
    }
  });
  // Reads the jobs by position, in the order they were created above.
  ASSERT_TRUE(WaitJobs([&](const auto& jobs) {
    return jobs.size() == 3 && jobs[0].state == JobState::kCompleted &&
           jobs[1].state == JobState::kIncident && jobs[2].state == JobState::kIncident;
  }));
  const auto completed = standin_.Job(done);
  EXPECT_EQ(completed->completionVariables, R"({"ok":true})");

  const auto incident = standin_.Job(last_try);
  EXPECT_EQ(incident->retries, 0);
  EXPECT_EQ(incident->errorMessage, "50% broke on try 1");
  EXPECT_EQ(incident->activations, 1);

  // Failed with retries left, the job came back to the worker until none were left.
  const auto again = standin_.Job(retried);
  EXPECT_EQ(again->retries, 0);
  // Three tries, entered with 3, 2 and 1 retries left; the message kept is that of the last one.
  EXPECT_EQ(again->activations, 3);
  EXPECT_EQ(again->errorMessage, "50% broke on try 1");
  // One completion, one try of `last_try` and three of `retried`: 1 + 1 + 3.
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(WorkerTest, AThrowingHandlerDoesNotStopTheWorker) {
  support::ScopedLogCapture capture;
  CreateJobs(2);
  std::atomic<int> calls{0};
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    // Either job may come first, so the wait below counts completed jobs instead of looking for a
    // given key.
    if (++calls == 1) throw std::runtime_error("handler bug");
    Complete(ctx, client, job);
  });
  ASSERT_TRUE(WaitJobs([](const auto& jobs) {
    return std::count_if(jobs.begin(), jobs.end(),
                         [](const auto& j) { return j.state == JobState::kCompleted; }) == 1;
  }));
  worker_->Close();
  worker_->AwaitClose();
  // Read after the stop: the job whose handler threw was not handed to a handler a second time.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(capture.log().Count("threw: handler bug"), 1) << capture.log().All();
}

}  // namespace
}  // namespace marlit::init::zeebe::worker_dispatch_test

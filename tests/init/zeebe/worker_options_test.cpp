// What the job worker asks the gateway for and what its options change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "support/sync.h"
#include "worker_fixture.h"

namespace marlit::init::zeebe::worker_options_test {
namespace {

using standins::gateway::ActivateRequestRecord;
using support::kJobType;
using namespace std::chrono_literals;

// Calls the client directly: the fixture's Open passes the options through
// StandinEngine::WorkerOptions first, and this test is about the values the worker fills in by
// itself.
TEST_F(WorkerTest, AsksWithTheDefaultParameters) {
  // Only the grace differs from the defaults, so the stop does not wait out the 10 s long poll.
  auto worker = client_->NewJobWorker({.job_type = kJobType, .shutdown_grace = 100ms}, Complete);
  ASSERT_TRUE(worker.ok());
  worker_ = std::move(worker).value();
  ASSERT_TRUE(WaitRequests(1));
  const ActivateRequestRecord first = standin_.Requests().front();
  EXPECT_EQ(first.type, kJobType);
  EXPECT_EQ(first.worker, "default");
  // The record holds milliseconds: a claim of 5 minutes here and a long poll of 10 s in
  // requestTimeout below.
  EXPECT_EQ(first.timeout, 300000);
  EXPECT_EQ(first.maxJobsToActivate, 32);
  EXPECT_TRUE(first.fetchVariable.empty());
  EXPECT_EQ(first.requestTimeout, 10000);
}

// The context should end at the job's arrival plus 60 s - 15 s = 45 s. The test does not know the
// arrival time, but it lies between `before` and `after`, so the deadline is checked against both,
// each plus 45 s.
TEST_F(WorkerTest, AJobsContextEndsAMarginBeforeTheEnginesClaim) {
  CreateJobs(1);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<util::Context::Clock::time_point> deadline;
  const auto before = util::Context::Clock::now();
  Open(
      [&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
        {
          std::lock_guard lock(mu);
          deadline = ctx.deadline();
        }
        cv.notify_all();
        Complete(ctx, client, job);
      },
      {.job_type = kJobType, .job_timeout = 60s, .claim_margin = 15s});
  ASSERT_TRUE(support::WaitFor(mu, cv, [&] { return deadline.has_value(); }));
  const auto after = util::Context::Clock::now();
  std::lock_guard lock(mu);
  EXPECT_GE(*deadline, before + 45s);
  EXPECT_LE(*deadline, after + 45s);
  // The margin shortens the handler's time, not the claim: the engine is still asked for the whole
  // 60 s.
  EXPECT_EQ(standin_.Requests().front().timeout, 60000);
}

TEST_F(WorkerTest, TakesTheJobsOfItsTenantsOnlyAndHandsTheTenantOn) {
  const auto t1 = standin_.CreateJob({.type = kJobType, .tenantId = "t1"});
  const auto t2 = standin_.CreateJob({.type = kJobType, .tenantId = "t2"});
  const auto other = standin_.CreateJob({.type = kJobType});  // the default tenant
  std::mutex mu;
  std::map<std::int64_t, std::string> seen;
  Open(
      [&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
        {
          std::lock_guard lock(mu);
          seen[job.key] = job.tenantId;
        }
        Complete(ctx, client, job);
      },
      {.tenant_ids = {"t1", "t2"}});
  // Waits for two completions, not three: the job of the default tenant has to stay where it is.
  ASSERT_TRUE(WaitJobs([&](const auto& jobs) {
    return std::count_if(jobs.begin(), jobs.end(),
                         [](const auto& j) { return j.state == JobState::kCompleted; }) == 2;
  }));
  worker_->Close();
  worker_->AwaitClose();
  // Checked after the close, when no further request could take the job.
  EXPECT_EQ(standin_.Job(other)->activations, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::map<std::int64_t, std::string>{{t1, "t1"}, {t2, "t2"}}));
  for (const auto& r : standin_.Requests()) {
    EXPECT_EQ(r.tenantIds, (std::vector<std::string>{"t1", "t2"}));
  }
}

TEST_F(WorkerTest, RefusesOptionsThatCannotWork) {
  const JobHandler noop = [](const util::Context&, JobClient&, const ActivatedJob&) {};
  struct Case {
    JobWorkerOptions options;
    JobHandler handler;
    const char* error;
  };
  // Each case breaks one setting and leaves the rest usable, so the message tells which check
  // refused it.
  const Case cases[] = {
      {{}, noop, "job worker: no job type"},
      {{.job_type = kJobType}, nullptr, "job worker: no handler"},
      {{.job_type = kJobType, .max_jobs_active = 0},
       noop,
       "job worker: max jobs active must be > 0"},
      {{.job_type = kJobType, .concurrency = 0}, noop, "job worker: concurrency must be > 0"},
  };
  for (const auto& c : cases) {
    auto worker = client_->NewJobWorker(c.options, c.handler);
    ASSERT_FALSE(worker.ok());
    EXPECT_EQ(worker.error().message(), c.error);
  }
}

// The worker asks again once it holds no more jobs than this. A maximum of 10 gives exactly 3; a
// maximum of 1 gives 0.3 and so 0, which means asking again only when nothing is held.
TEST(ActivationThresholdTest, IsThirtyPercentOfTheJobsHeldRounded) {
  EXPECT_EQ(ActivationThreshold({}), 10);  // 32 * 0.3 = 9.6
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 10}), 3);
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 5}), 2);  // 1.5 rounds up
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 1}), 0);
}

}  // namespace
}  // namespace marlit::init::zeebe::worker_options_test

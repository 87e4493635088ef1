#include "init/zeebe/worker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "init/zeebe/client.h"
#include "init/zeebe/fail_job.h"
#include "standins/gateway/gateway_standin.h"
#include "standins/gateway/process.h"
#include "support/log_capture.h"
#include "test_util.h"

namespace marlit::init::zeebe {
namespace {

using standins::gateway::ActivateRequestRecord;
using standins::gateway::GatewayStandin;
using standins::gateway::JobRecord;
using standins::gateway::JobSpec;
using standins::gateway::JobState;
using testing::Gate;
using namespace std::chrono_literals;

// The same text stands in the JSON that GatewayProcess::CreateJob posts. The two must agree, or
// the outage test's worker would never be given its jobs.
constexpr char kType[] = "update-property";
// The long poll the fixture's workers ask for, unless a test sets one: a stop waits for the
// request in flight to end.
constexpr auto kTestLongPoll = 1s;

// The count is part of the check because all_of is true for an empty list: a snapshot without any
// jobs would otherwise pass as done.
bool AllIn(const std::vector<JobRecord>& jobs, JobState state, std::size_t count) {
  return jobs.size() == count &&
         std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) { return j.state == state; });
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start().ok());
    auto made = NewZeebe({.GatewayAddress = standin_.address(), .UsePlaintextConnection = true});
    ASSERT_TRUE(made.ok()) << made.error().message();
    client_ = made->client;
    cleanup_ = made->cleanup;
  }
  // Takes things down in the order of use: the worker goes first since it still calls the client,
  // then the client, then the gateway both of them talk to.
  void TearDown() override {
    worker_.reset();
    // Empty when SetUp failed before the client was made; calling an empty std::function would
    // throw.
    if (cleanup_) cleanup_();
    standin_.Stop();
  }

  // Fills in what a test left out and keeps the worker in worker_, so TearDown ends it. A request
  // timeout equal to the default counts as not set and becomes 1 s; other values are kept. Tests
  // that need the options untouched call NewJobWorker themselves.
  void Open(JobHandler handler, JobWorkerOptions options = {}) {
    if (options.job_type.empty()) options.job_type = kType;
    if (options.request_timeout == kDefaultRequestTimeout) options.request_timeout = kTestLongPoll;
    auto worker = client_->NewJobWorker(std::move(options), std::move(handler));
    ASSERT_TRUE(worker.ok()) << worker.error().message();
    worker_ = std::move(worker).value();
  }

  // The type is overwritten whatever the spec says, so the jobs match a worker that Open gave its
  // default type.
  void CreateJobs(int n, JobSpec spec = {}) {
    spec.type = kType;
    for (int i = 0; i < n; ++i) standin_.CreateJob(spec);
  }

  // The timeout is only a limit for a failing run: the wait ends as soon as the predicate holds
  // for a snapshot of the jobs.
  bool WaitJobs(const std::function<bool(const std::vector<JobRecord>&)>& done,
                std::chrono::milliseconds timeout = 30s) {
    return standin_.WaitUntil([&](const auto& jobs, const auto&) { return done(jobs); }, timeout);
  }
  // Asks for at least n, not exactly n: the worker goes on polling, so the count may already be
  // past n when it is looked at.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    return standin_.WaitUntil([&](const auto&, const auto& reqs) { return reqs.size() >= n; },
                              timeout);
  }

  // Has the shape of a JobHandler, so it serves as a whole handler as well as the last step of the
  // lambdas below.
  static void Complete(const util::Context&, JobClient& client, const ActivatedJob& job) {
    client.Complete(job, "{}");
  }

  GatewayStandin standin_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
  std::unique_ptr<JobWorker> worker_;
};

// Bypasses Open, which would replace the default request timeout and hide the value this test is
// after.
TEST_F(WorkerTest, AsksWithTheDefaultParameters) {
  // Only the grace differs from the defaults, so the stop does not wait out the 10 s long poll.
  auto worker = client_->NewJobWorker({.job_type = kType, .shutdown_grace = 100ms}, Complete);
  ASSERT_TRUE(worker.ok());
  worker_ = std::move(worker).value();
  ASSERT_TRUE(WaitRequests(1));
  const ActivateRequestRecord first = standin_.Requests().front();
  EXPECT_EQ(first.type, kType);
  EXPECT_EQ(first.worker, "default");
  // Times in the request are in milliseconds: 300000 is five minutes, and the 10000 below is the
  // 10 s long poll.
  EXPECT_EQ(first.timeout, 300000);
  EXPECT_EQ(first.maxJobsToActivate, 32);
  EXPECT_TRUE(first.fetchVariable.empty());
  EXPECT_EQ(first.requestTimeout, 10000);
}

struct StopCase {
  const char* name;
  std::chrono::milliseconds long_poll;
  std::chrono::milliseconds grace;
  // The stop ends no earlier than this after the worker opened (an idle request is not cut before
  // its long poll or the grace ends) and takes less than `most`.
  std::chrono::milliseconds least;
  // Counted from the call to Close, unlike `least`: time spent on opening the worker and seeing
  // its first request must not use up the limit.
  std::chrono::milliseconds most;
};

// GoogleTest finds this by its name and argument types and prints the case's name in messages in
// place of the struct's raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class IdleStopTest : public WorkerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(IdleStopTest, TheOpenRequestEndsByItselfOrAtTheGrace) {
  const StopCase& c = GetParam();
  // Taken before the worker exists, so the lower bound holds however long the first request takes
  // to show up. With a 1500 ms long poll the request starts after this point and lasts 1500 ms, so
  // the end is at least 1500 ms from here.
  const auto opened = std::chrono::steady_clock::now();
  Open(Complete, {.request_timeout = c.long_poll, .shutdown_grace = c.grace});
  // The stop has to meet a request already in flight; closing earlier might end the worker before
  // it asked at all.
  ASSERT_TRUE(WaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  worker_->Close();
  // Counted after Close, so a request that had gone out before it is not taken for a new one. The
  // same count is expected once the worker has ended.
  const std::size_t asked = standin_.Requests().size();
  const bool drained = worker_->AwaitClose();
  // Without a grace even idle handler threads may not have left by its end.
  if (c.grace > 0ms) {
    EXPECT_TRUE(drained);
  }
  const auto end = std::chrono::steady_clock::now();
  std::cout << c.name << ": stop took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()
            << " ms\n";
  EXPECT_GE(end - opened, c.least);
  EXPECT_LT(end - start, c.most);
  EXPECT_EQ(standin_.Requests().size(), asked) << "asked again after the stop";
}

// The last argument makes the case's name part of the test's name, so names must be unique and
// hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stops, IdleStopTest,
    ::testing::Values(
        // The request runs out its long poll, well within the grace.
        StopCase{"long_poll_within_the_grace", 1500ms, 20s, 1500ms, 1500ms + 3s},
        // A grace shorter than the long poll cuts the request when it runs out.
        StopCase{"grace_shorter_than_the_long_poll", 10s, 400ms, 400ms, 5s},
        StopCase{"no_grace", 10s, 0ms, 0ms, 5s}),
    [](const auto& info) { return std::string(info.param.name); });

// Passes every call on, and tells when one has begun.
class EnteringActivator final : public JobActivator {
 public:
  explicit EnteringActivator(std::shared_ptr<JobActivator> inner) : inner_(std::move(inner)) {}
  // The flag is set before the call is passed on, since the inner call may block for long. The
  // lock is dropped first too, or WaitEntered could not look at the flag meanwhile.
  ActivateOutcome ActivateJobs(
      const ActivateJobsCommand& command, CallCanceller& canceller,
      const std::function<void(std::vector<ActivatedJob>)>& on_jobs) override {
    {
      std::lock_guard lock(mu_);
      entered_ = true;
    }
    cv_.notify_all();
    return inner_->ActivateJobs(command, canceller, on_jobs);
  }
  // The flag is never cleared, so this also succeeds when the call began before the wait did.
  bool WaitEntered() {
    return testing::WaitFor(mu_, cv_, [&] { return entered_; });
  }

 private:
  std::shared_ptr<JobActivator> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

TEST(UnreachableStopTest, ARequestWaitingForTheConnectionIsGivenUpAtTheStop) {
  // Started and stopped again just to get a well-formed address at which the gateway no longer
  // answers.
  GatewayStandin gone;
  ASSERT_TRUE(gone.Start().ok());
  const std::string address = gone.address();
  gone.Stop();
  auto made = NewZeebe({.GatewayAddress = address, .UsePlaintextConnection = true});
  ASSERT_TRUE(made.ok());
  auto activator = std::make_shared<EnteringActivator>(made->client);
  auto worker = JobWorker::Open(activator, made->client, {.job_type = kType},
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  // Makes sure the stop finds a request under way. Without it Close could win the race against the
  // first poll, and the test would pass without trying its case.
  ASSERT_TRUE(activator->WaitEntered());
  const auto start = std::chrono::steady_clock::now();
  (*worker)->Close();
  EXPECT_TRUE((*worker)->AwaitClose());
  // It reached no gateway, so no job can be in it: nothing to wait for (the deadline is 20 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  made->cleanup();
}

// The worker is closed first and the jobs are created afterwards, so they can reach it only
// through the request that was already open.
TEST_F(WorkerTest, JobsAnsweredIntoTheRequestOpenAtTheStopAreHandedBackAtOnce) {
  support::ScopedLogCapture capture;
  std::atomic<int> handled{0};
  Open([&](const util::Context&, JobClient&, const ActivatedJob&) { ++handled; },
       {.request_timeout = 20s});
  ASSERT_TRUE(WaitRequests(1));
  worker_->Close();
  // The stand-in answers the request that is still open with these.
  const std::vector<std::int32_t> retries = {3, 1, 5};
  // Three different counts, so a hand-back that altered a job's retries or gave it those of
  // another would show in the comparison below.
  for (const std::int32_t r : retries) standin_.CreateJob({.type = kType, .retries = r});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker_->AwaitClose());
  // Half of the 20 s long poll: a stop this quick was ended by the answer to the request, not by
  // its running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "waited for the long poll";

  EXPECT_EQ(handled.load(), 0);
  const auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 1u) << "asked again after the stop";
  // At least one, not three: the gateway may answer as soon as the first job exists. If it
  // returned just one, that job has one activation and the hand-back message, the other two have
  // none, and both `handed` and the number in the log line are 1.
  ASSERT_GE(requests[0].jobsReturned, 1) << "the request open at the stop was cut";
  const auto jobs = standin_.Jobs();
  ASSERT_EQ(jobs.size(), retries.size());
  int handed = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // None is left claimed until its job timeout.
    EXPECT_EQ(jobs[i].state, JobState::kActivatable) << jobs[i].key;
    EXPECT_EQ(jobs[i].retries, retries[i]) << jobs[i].key;
    if (jobs[i].activations == 0) continue;  // came after the answer: never taken
    ++handed;
    EXPECT_EQ(jobs[i].activations, 1);
    EXPECT_EQ(jobs[i].errorMessage, kHandBackMessage);
  }
  EXPECT_EQ(handed, requests[0].jobsReturned);
  EXPECT_EQ(capture.log().Count(fmt::format("handed {} jobs that had not started back", handed)), 1)
      << capture.log().All();
}

// Twelve jobs are three times what may run together. The handlers hold on until four are inside,
// and `most` then records the highest number reached over all twelve.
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
      // Counts this handler before comparing, so the first one to enter makes `most` 1.
      most = std::max(most, ++active);
      cv.notify_all();
      // Waiting releases the mutex, which lets the other handlers enter and be counted. The limit
      // keeps a handler thread from blocking for good if the release never comes.
      cv.wait_for(lock, 30s, [&] { return release; });
      --active;
    }
    // Called without the mutex, so that talking to the gateway does not put the handlers in a line
    // and hide a fifth one running beside them.
    Complete(ctx, client, job);
  });
  ASSERT_TRUE(testing::WaitFor(mu, cv, [&] { return active == 4; }));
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
  // Forty jobs against a limit of 32: the first request takes 32 and leaves 8 for the second to
  // find.
  CreateJobs(40);
  Gate gate;
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    // Each handler needs one permit to finish, so Release(n) decides how many jobs leave the
    // worker: 22 and later 18 make up the 40.
    if (gate.Acquire()) Complete(ctx, client, job);
  });
  ASSERT_TRUE(standin_.WaitUntil(
      [](const auto&, const auto& reqs) { return !reqs.empty() && reqs[0].jobsReturned == 32; },
      30s));

  // 22 finished jobs leave exactly 10 held: the threshold. Earlier, 11 or more held, the worker
  // must not ask; so its second request asks for exactly 32 - 10.
  gate.Release(22);
  ASSERT_TRUE(WaitRequests(2));
  auto requests = standin_.Requests();
  EXPECT_EQ(requests[1].maxJobsToActivate, 22);
  // The request had room for 22, but only 40 - 32 = 8 jobs were left. The worker now holds 10 + 8
  // = 18, the number released next.
  EXPECT_EQ(requests[1].jobsReturned, 8);

  gate.Release(18);
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kCompleted, 40); }));
  // Stopped before the requests are read again, so the list is complete and the check covers the
  // last poll too.
  worker_->Close();
  worker_->AwaitClose();
  requests = standin_.Requests();
  EXPECT_EQ(requests[0].maxJobsToActivate, 32);
  // With 10 or fewer jobs held, the room left is 32 - 10 = 22 or more, so a smaller number would
  // mean the worker asked too early.
  for (const auto& r : requests) EXPECT_GE(r.maxJobsToActivate, 22);
}

// Three jobs follow three courses: one completes, one fails on its last try, and one fails until
// its retries are used up. Both failing jobs end as incidents.
TEST_F(WorkerTest, CompletionsAndFailuresReachTheGateway) {
  const auto done = standin_.CreateJob({.type = kType, .retries = 3, .elementId = "complete"});
  const auto last_try = standin_.CreateJob({.type = kType, .retries = 1, .elementId = "fail"});
  const auto retried = standin_.CreateJob({.type = kType, .retries = 3, .elementId = "fail"});
  std::atomic<int> calls{0};
  Open([&](const util::Context&, JobClient& client, const ActivatedJob& job) {
    ++calls;
    if (job.elementId == "complete") {
      client.Complete(job, R"({"ok":true})");
    } else {
      // The text carries the retries the job came with, so the stored message tells which try
      // wrote it last. The percent sign has to arrive as it is, which it would not if the text
      // were used as a format string on the way.
      client.Fail(job, fmt::format("50% broke on try {}", job.retries));
    }
  });
  ASSERT_TRUE(WaitJobs([&](const auto& jobs) {
    // The indexes follow the order of creation above: complete, last try, retried.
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
  // The retries went 3, 2, 1 as the job was handed out, and each failure stored one less, so the
  // third left 0 and the final message names try 1.
  EXPECT_EQ(again->retries, 0);
  EXPECT_EQ(again->activations, 3);
  EXPECT_EQ(again->errorMessage, "50% broke on try 1");
  // One call for the completed job, one for the last try and three for the retried job.
  EXPECT_EQ(calls.load(), 5);
}

// Eight jobs and four handler threads split the work in two halves, and the stop has to treat them
// differently: the four running jobs complete, the four queued ones go back.
TEST_F(WorkerTest, CloseLetsRunningHandlersFinishAndHandsBackQueuedJobs) {
  support::ScopedLogCapture capture;
  CreateJobs(8);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
    }
    Complete(ctx, client, job);
  });
  ASSERT_TRUE(testing::WaitFor(mu, cv, [&] { return started == 4; }));
  // The four that have not started must be claimed by the worker before the stop. Otherwise they
  // could be activatable below because they had not been taken, not because they were handed back.
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kActivated, 8); }));

  // From here AwaitClose needs a thread of its own: it waits for the running handlers, and those
  // wait for `release`, which this thread sets further down.
  worker_->Close();
  worker_->Close();  // idempotent
  // The queued jobs go back to the engine at once, while the running ones are still running.
  std::thread closer([&] { EXPECT_TRUE(worker_->AwaitClose()); });
  ASSERT_TRUE(WaitJobs([](const auto& jobs) {
    return std::count_if(jobs.begin(), jobs.end(),
                         [](const auto& j) { return j.state == JobState::kActivatable; }) == 4;
  }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_TRUE(worker_->AwaitClose());  // the same answer again

  std::lock_guard lock(mu);
  EXPECT_EQ(started, 4);
  int completed = 0;
  std::vector<std::int64_t> handed;
  for (const auto& job : standin_.Jobs()) {
    if (job.state == JobState::kCompleted) ++completed;
    if (job.state != JobState::kActivatable) continue;
    handed.push_back(job.key);
    EXPECT_EQ(job.retries, 3) << "handed back with its retries unchanged";
    EXPECT_EQ(job.errorMessage, kHandBackMessage);
    // Still one activation: after the hand-back the closing worker did not take the job a second
    // time.
    EXPECT_EQ(job.activations, 1);
  }
  EXPECT_EQ(completed, 4);
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_EQ(
      capture.log().Count(fmt::format("handed 4 jobs that had not started back to the engine: {}",
                                      fmt::join(handed, ", "))),
      1)
      << capture.log().All();
  // These are the words of the line about an exhausted grace; a stop whose handlers finish in time
  // must not write it.
  EXPECT_EQ(capture.log().Count("ran out"), 0) << capture.log().All();
}

// Waits until the job's context ends (as a REST call bound to it would), at most 30 s.
util::Context WaitForTheCut(const util::Context& ctx) {
  // The limit ends the loop when no cut comes. The context is returned in both cases, and the
  // caller tells them apart by whether Err() holds an error.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!ctx.Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return ctx;
}

// The handlers return without completing or failing their job, so the gateway must still show both
// as activated after the stop.
TEST_F(WorkerTest, AtTheEndOfTheGraceRunningJobsAreCutAndNamedInOneLine) {
  support::ScopedLogCapture capture;
  CreateJobs(2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::string> seen;
  Open(
      [&](const util::Context& ctx, JobClient&, const ActivatedJob&) {
        {
          std::lock_guard lock(mu);
          ++started;
        }
        cv.notify_all();
        const auto err = WaitForTheCut(ctx).Err();
        std::lock_guard lock(mu);
        // A wait that ran into its limit is recorded as well, so a missing cut shows up as a wrong
        // text and not as a missing entry.
        seen.push_back(err ? err->message() : "not cut");
      },
      {.job_type = kType, .shutdown_grace = 300ms});
  ASSERT_TRUE(testing::WaitFor(mu, cv, [&] { return started == 2; }));

  worker_->Close();
  // False because jobs were still running when the 300 ms were over, even though their handlers
  // leave soon after the cut.
  EXPECT_FALSE(worker_->AwaitClose());

  // Both entries are expected already, which relies on AwaitClose giving the handlers time to
  // return after cutting them.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"context canceled", "context canceled"}));
  std::vector<std::int64_t> keys;
  for (const auto& job : standin_.Jobs()) {
    EXPECT_EQ(job.state, JobState::kActivated)
        << "left to the engine, neither failed nor completed";
    keys.push_back(job.key);
  }
  // The worker was given no name, so the line carries the name \"default\", and the 300 ms grace
  // is written as 0.3s.
  EXPECT_EQ(capture.log().Count(
                fmt::format("job worker default: the shutdown grace of 0.3s ran out, jobs left to "
                            "the engine: {}",
                            fmt::join(keys, ", "))),
            1)
      << capture.log().All();
  // The handlers reacted to the cut, so the second line, about handlers that did not leave, must
  // be missing.
  EXPECT_EQ(capture.log().Count("still running"), 0) << capture.log().All();
}

// The handler waits on a gate and does not look at its context. With a grace of zero the cut comes
// at once, so what AwaitClose waits out here is the 3 s it gives handlers after a cut.
TEST_F(WorkerTest, AHandlerThatIgnoresTheCutIsGivenUpOnAfterTheAbortWait) {
  support::ScopedLogCapture capture;
  CreateJobs(1);
  Gate started, release;
  Open(
      [&](const util::Context&, JobClient&, const ActivatedJob&) {
        started.Release(1);
        release.Acquire();
      },
      {.job_type = kType, .shutdown_grace = 0ms});
  ASSERT_TRUE(started.Acquire());
  worker_->Close();
  EXPECT_FALSE(worker_->AwaitClose());
  EXPECT_EQ(capture.log().Count("jobs left to the engine"), 1) << capture.log().All();
  EXPECT_EQ(capture.log().Count("handlers still running 3s after their calls were cut"), 1)
      << capture.log().All();
  // Has to come before the reset, which joins the handler thread: that thread is still waiting for
  // this permit. The worker is ended here and not in TearDown because its handler refers to gates
  // that are local to this test.
  release.Release(1);
  worker_.reset();  // joins the handler thread
}

// The job is claimed for 60 s and the margin is 15 s, so the context should end 45 s after
// activation. The exact moment of activation is unknown, but it lies between `before` and `after`,
// and so the deadline lies between those two plus 45 s.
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
      {.job_type = kType, .job_timeout = 60s, .claim_margin = 15s});
  ASSERT_TRUE(testing::WaitFor(mu, cv, [&] { return deadline.has_value(); }));
  const auto after = util::Context::Clock::now();
  std::lock_guard lock(mu);
  EXPECT_GE(*deadline, before + 45s);
  EXPECT_LE(*deadline, after + 45s);
  // The gateway is asked for the full 60 s; the margin shortens the handler's context alone.
  EXPECT_EQ(standin_.Requests().front().timeout, 60000);
}

TEST_F(WorkerTest, AThrowingHandlerDoesNotStopTheWorker) {
  support::ScopedLogCapture capture;
  CreateJobs(2);
  std::atomic<int> calls{0};
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    // The counter is atomic, so exactly one call sees 1 even when both handlers run at the same
    // time. Which job that is stays open, so the test counts completed jobs and does not look at a
    // certain one.
    if (++calls == 1) throw std::runtime_error("handler bug");
    Complete(ctx, client, job);
  });
  ASSERT_TRUE(WaitJobs([](const auto& jobs) {
    return std::count_if(jobs.begin(), jobs.end(),
                         [](const auto& j) { return j.state == JobState::kCompleted; }) == 1;
  }));
  worker_->Close();
  worker_->AwaitClose();
  // Two calls for two jobs: the job whose handler threw was not run again before the worker
  // closed.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(capture.log().Count("threw: handler bug"), 1) << capture.log().All();
}

TEST_F(WorkerTest, TakesTheJobsOfItsTenantsOnlyAndHandsTheTenantOn) {
  const auto t1 = standin_.CreateJob({.type = kType, .tenantId = "t1"});
  const auto t2 = standin_.CreateJob({.type = kType, .tenantId = "t2"});
  const auto other = standin_.CreateJob({.type = kType});  // the default tenant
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
  // Waits for two completed jobs, not three: the job of the default tenant is expected to stay
  // where it is.
  ASSERT_TRUE(WaitJobs([&](const auto& jobs) {
    return std::count_if(jobs.begin(), jobs.end(),
                         [](const auto& j) { return j.state == JobState::kCompleted; }) == 2;
  }));
  worker_->Close();
  worker_->AwaitClose();
  // Looked at after the worker has ended, when no later request could still pick the job up.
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
  // Each entry breaks a single rule, so the expected message does not depend on the order in which
  // the options are checked.
  const Case cases[] = {
      {{}, noop, "job worker: no job type"},
      {{.job_type = kType}, nullptr, "job worker: no handler"},
      {{.job_type = kType, .max_jobs_active = 0}, noop, "job worker: max jobs active must be > 0"},
      {{.job_type = kType, .concurrency = 0}, noop, "job worker: concurrency must be > 0"},
  };
  for (const auto& c : cases) {
    // Goes to the client directly because Open would fill in the empty job type and the first case
    // would be accepted.
    auto worker = client_->NewJobWorker(c.options, c.handler);
    ASSERT_FALSE(worker.ok());
    EXPECT_EQ(worker.error().message(), c.error);
  }
}

// The gateway stand-in as a process on a fixed port, so an outage is a real one: the process
// ends and another one takes the port later.
class GatewayProcess {
 public:
  // Port 0 passes no argument and leaves the choice of port to the process. To come back at the
  // same address, a caller reads port() and hands it to the next Start.
  errors::Status Start(int port = 0) {
    std::vector<std::string> args;
    if (port != 0) args = {"--port", std::to_string(port)};
    auto spawned = standins::gateway::StandinProcess::Spawn(args);
    if (!spawned.ok()) return spawned.error();
    process_ = std::move(*spawned);
    // The admin port belongs to the process just started, so the HTTP client is made anew on each
    // start; the old one would still point to the port of the process before.
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", process_->admin_port());
    admin_->set_connection_timeout(5s);
    admin_->set_read_timeout(10s);
    return errors::Ok();
  }
  void Stop() { process_->Stop(); }
  int port() const { return process_->grpc_port(); }
  std::string address() const { return process_->grpc_address(); }
  // Returns -1 when there is no answer or the job was not created. The outage test passes the key
  // straight to WaitDone, where such a failure ends as a timeout.
  std::int64_t CreateJob() {
    auto res = admin_->Post("/jobs", R"({"type":"update-property"})", "application/json");
    if (!res || res->status != 201) return -1;
    return nlohmann::json::parse(res->body).at("key").get<std::int64_t>();
  }

 private:
  std::unique_ptr<standins::gateway::StandinProcess> process_;
  std::unique_ptr<httplib::Client> admin_;
};

// Completes every job and records when each one was done.
class CompletionLog {
 public:
  // The handler keeps a pointer to this object, so the log has to outlive the worker. The outage
  // test declares it before the worker, which is therefore destroyed first.
  JobHandler Handler() {
    return [this](const util::Context&, JobClient& client, const ActivatedJob& job) {
      client.Complete(job, "{}");
      {
        std::lock_guard lock(mu_);
        done_[job.key] = std::chrono::steady_clock::now();
      }
      cv_.notify_all();
    };
  }
  // A new gateway process numbers its jobs from the start again.
  void Forget() {
    std::lock_guard lock(mu_);
    done_.clear();
  }
  std::optional<std::chrono::steady_clock::time_point> WaitDone(std::int64_t key,
                                                                std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // A job finished before the call counts too, since the predicate is checked before the first
    // wait. Past this line the key is present, so the lookup below adds no entry.
    if (!cv_.wait_for(lock, timeout, [&] { return done_.count(key) > 0; })) return std::nullopt;
    return done_[key];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> done_;
};

// A loose bound on purpose (slow and sanitizer builds): before activation waited for the
// connection, jobs flowed again only 12.6-13.4 s after a 6 s outage. bench/zeebe measures it.
constexpr auto kRecoveryBound = 8s;

TEST(OutageTest, AfterAnOutageJobsFlowAgainSoonAndTheOutageIsLoggedOnce) {
  support::ScopedLogCapture capture;
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start().ok());
  auto made = NewZeebe({.GatewayAddress = gateway.address(), .UsePlaintextConnection = true});
  ASSERT_TRUE(made.ok());
  CompletionLog done;
  auto worker =
      made->client->NewJobWorker({.job_type = kType, .request_timeout = 1s}, done.Handler());
  ASSERT_TRUE(worker.ok());
  // Shows that jobs flow before the outage, so a later failure can be put down to the outage and
  // not to the setup.
  ASSERT_TRUE(done.WaitDone(gateway.CreateJob(), 30s));

  // The outage itself: six seconds without a gateway.
  const int port = gateway.port();
  gateway.Stop();
  // If the old entry stayed and the new process gave out the same key, WaitDone would return the
  // earlier time at once. The recovery would come out negative and pass the bound.
  done.Forget();
  std::this_thread::sleep_for(6s);
  // The same port again: the client keeps the address it was made with and is not told about the
  // restart.
  ASSERT_TRUE(gateway.Start(port).ok());
  const auto back = std::chrono::steady_clock::now();
  const auto finished = done.WaitDone(gateway.CreateJob(), 60s);
  ASSERT_TRUE(finished) << capture.log().All();
  const auto recovery = *finished - back;
  EXPECT_LT(recovery, kRecoveryBound);
  std::cout << "job done "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()
            << " ms after the gateway returned from a 6 s outage\n";
  (*worker)->Close();
  (*worker)->AwaitClose();
  made->cleanup();

  const std::string failed = std::string("activating jobs of type ") + kType + " failed";
  const int failed_lines = capture.log().Count(failed);
  EXPECT_LE(failed_lines, 1) << capture.log().All();
  // An outage that no attempt reported as a failure is accepted, and then there is no recovery to
  // report either. A reported one needs exactly one line for its end, so the counts are both 0 or
  // both 1.
  EXPECT_EQ(capture.log().Count("works again after"), failed_lines) << capture.log().All();
  gateway.Stop();
}

// Answers each activation with the next outcome of its script, then with empty ends.
class ScriptedActivator final : public JobActivator {
 public:
  explicit ScriptedActivator(std::vector<ActivateOutcome> script) : script_(std::move(script)) {}
  ActivateOutcome ActivateJobs(const ActivateJobsCommand&, CallCanceller&,
                               const std::function<void(std::vector<ActivatedJob>)>&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    cv_.notify_all();
    // The counter has already gone up, so call 1 reads entry 0. With five entries, calls 1 to 5
    // follow the script and call 6 onwards gets a default outcome. The job callback is not used,
    // so no jobs reach the worker.
    return calls_ <= static_cast<int>(script_.size()) ? script_[calls_ - 1] : ActivateOutcome{};
  }
  bool WaitCalls(int n) {
    return testing::WaitFor(mu_, cv_, [&] { return calls_ >= n; });
  }

 private:
  std::vector<ActivateOutcome> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Answers with success without doing anything, for tests whose activators deliver no jobs. The
// asynchronous forms call `done` on the caller's thread before they return.
class NoJobs final : public JobCommands {
 public:
  errors::Status CompleteJob(const util::Context&, std::int64_t, const std::string&) override {
    return errors::Ok();
  }
  errors::Status FailJob(const util::Context&, std::int64_t, std::int32_t,
                         const std::string&) override {
    return errors::Ok();
  }
  void CompleteJobAsync(std::int64_t, std::string, std::chrono::milliseconds, Done done) override {
    done(errors::Ok());
  }
  void FailJobAsync(std::int64_t, std::int32_t, std::string, std::chrono::milliseconds,
                    Done done) override {
    done(errors::Ok());
  }
};

// Counts delays and resets; waits 1 ms so the script runs fast.
struct CountingBackoff final : Backoff {
  // Shared with the test because the worker owns the backoff objects made by its factory, while
  // the test reads the counters from outside. Both must be set before the first call, as they are
  // dereferenced unchecked.
  std::shared_ptr<std::atomic<int>> delays, resets;
  std::chrono::milliseconds NextDelay() override {
    ++*delays;
    return 1ms;
  }
  void Reset() override { ++*resets; }
};

struct ReportCase {
  const char* name;
  ActivateEnd end;
  int error_lines;
  int recovery_lines;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ActivationReportTest : public ::testing::TestWithParam<ReportCase> {};

// Five scripted failures are followed by empty ends. This gives one delay for each failure and
// none for an empty end.
TEST_P(ActivationReportTest, BacksOffAfterEachFailureAndLogsOnlyRealOutagesOnce) {
  const auto& c = GetParam();
  support::ScopedLogCapture capture;
  auto activator = std::make_shared<ScriptedActivator>(
      std::vector<ActivateOutcome>(5, ActivateOutcome{c.end, "rpc error: code = X desc = down"}));
  auto delays = std::make_shared<std::atomic<int>>(0);
  auto resets = std::make_shared<std::atomic<int>>(0);
  JobWorkerOptions options{.job_type = kType, .poll_interval = 1ms};
  options.backoff = [=] {
    auto b = std::make_unique<CountingBackoff>();
    b->delays = delays;
    b->resets = resets;
    return b;
  };
  auto worker = JobWorker::Open(activator, std::make_shared<NoJobs>(), options,
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  // Calls 6 and 7 are the first two without a failure, and each is expected to reset the backoff.
  // More may slip in before Close, so the resets have a lower bound while the delays are exact.
  ASSERT_TRUE(activator->WaitCalls(7));
  (*worker)->Close();
  (*worker)->AwaitClose();
  EXPECT_EQ(delays->load(), 5);
  EXPECT_GE(resets->load(), 2);
  EXPECT_EQ(capture.log().Count("failed: rpc error: code = X desc = down"), c.error_lines)
      << capture.log().All();
  EXPECT_EQ(capture.log().Count("works again after 5 failed attempts"), c.recovery_lines)
      << capture.log().All();
}

// Both kinds of end must slow the worker down alike, with five delays. They differ in the log:
// back pressure writes neither the failure line nor the one about working again.
INSTANTIATE_TEST_SUITE_P(Outcomes, ActivationReportTest,
                         ::testing::Values(ReportCase{"failure", ActivateEnd::kFailed, 1, 1},
                                           ReportCase{"back_pressure", ActivateEnd::kBackPressure,
                                                      0, 0}));

// A log output that holds every line containing `needle` until released (at most 10 s).
class BlockingLog final : public logger::Writer {
 public:
  explicit BlockingLog(std::string needle) : needle_(std::move(needle)) {}
  errors::Status Write(std::string_view line) override {
    // Other lines return before the mutex is touched, so logging elsewhere goes on while the
    // matching line is held.
    if (line.find(needle_) == std::string_view::npos) return errors::Ok();
    std::unique_lock lock(mu_);
    blocked_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return released_; });
    return errors::Ok();
  }
  bool WaitBlocked() {
    return testing::WaitFor(mu_, cv_, [&] { return blocked_; });
  }
  // The flag stays set, so a matching line written after the release passes without waiting.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string needle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  bool released_ = false;
};

TEST(PollerLogTest, ClosingDoesNotWaitForTheLogOutput) {
  auto log = std::make_shared<BlockingLog>("failed:");
  // Sets the level so that the poller's line is let through to the output; the test depends on
  // that line arriving.
  logger::SetLevel(static_cast<std::int64_t>(logger::Level::kInfo));
  logger::SetOutput(log);
  // A single failure is enough: its log line contains the text BlockingLog holds on to, which
  // stops the poller in the middle of writing.
  auto activator = std::make_shared<ScriptedActivator>(
      std::vector<ActivateOutcome>{{ActivateEnd::kFailed, "rpc error: code = X desc = down"}});
  auto worker = JobWorker::Open(activator, std::make_shared<NoJobs>(), {.job_type = kType},
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(log->WaitBlocked());

  // The poller is writing its line; closing takes the poller's lock, as a finished job does.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::thread closer([&] {
    (*worker)->Close();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  });
  // The 5 s lie below the 10 s for which the output can block. If Close had to wait for the line
  // to be written, it would not be back in time.
  const bool in_time = testing::WaitFor(
      mu, cv, [&] { return closed; }, 5s);
  // Comes before the join, so the closing thread can end even when Close did wait for the output.
  log->Release();
  closer.join();
  (*worker)->AwaitClose();
  // The output is shared by the whole process, so later tests would otherwise write into this
  // test's log.
  logger::SetOutput(logger::StderrWriter());
  EXPECT_TRUE(in_time) << "close waited for the log output";
}

// The first call answers `first` at once. The next one is held open until the test releases it,
// then answers `late`; it returns early only when the call is cut.
class HeldRequestActivator final : public JobActivator {
 public:
  HeldRequestActivator(std::vector<ActivatedJob> first, std::vector<ActivatedJob> late)
      : first_(std::move(first)), late_(std::move(late)) {}
  ActivateOutcome ActivateJobs(
      const ActivateJobsCommand&, CallCanceller& canceller,
      const std::function<void(std::vector<ActivatedJob>)>& on_jobs) override {
    std::unique_lock lock(mu_);
    // The first answer is delivered without the mutex because on_jobs runs the worker's code, and
    // the test's waits need the mutex too.
    if (calls_++ == 0) {
      lock.unlock();
      on_jobs(std::exchange(first_, {}));
      return {};
    }
    held_ = true;
    cv_.notify_all();
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Cancelling the call does not notify this condition variable, so the canceller is looked at
    // every millisecond. The 30 s limit ends the call as canceled when neither a release nor a cut
    // comes.
    while (!released_ && !canceller.canceled() && std::chrono::steady_clock::now() < end) {
      cv_.wait_for(lock, 1ms);
    }
    held_ = false;
    // A release wins over a cut that happens at the same time: once released_ is set, the late
    // jobs are delivered.
    if (!released_) return {ActivateEnd::kCanceled, "canceled"};
    lock.unlock();
    // Takes the late jobs out of the member, so a further call after the release would return at
    // once with an empty list.
    on_jobs(std::exchange(late_, {}));
    return {};
  }
  bool WaitHeld() {
    return testing::WaitFor(mu_, cv_, [&] { return held_; });
  }
  // False when the call is no longer held (it was cut).
  bool Release() {
    // held_ changes under the same mutex, so the answer is exact: true means the call was still
    // waiting and will now deliver its late jobs.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
    return held_;
  }

 private:
  std::vector<ActivatedJob> first_, late_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false;
  bool released_ = false;
};

ActivatedJob MakeJob(std::int64_t key, std::int32_t retries) {
  ActivatedJob job;
  job.key = key;
  job.retries = retries;
  return job;
}

// Records fail commands.
class RecordingJobs final : public JobCommands {
 public:
  struct Fail {
    std::int64_t key;
    std::int32_t retries;
    std::string message;
  };
  errors::Status CompleteJob(const util::Context&, std::int64_t, const std::string&) override {
    return errors::Ok();
  }
  errors::Status FailJob(const util::Context&, std::int64_t key, std::int32_t retries,
                         const std::string& message) override {
    {
      std::lock_guard lock(mu_);
      fails_.push_back({key, retries, message});
    }
    cv_.notify_all();
    return errors::Ok();
  }
  void CompleteJobAsync(std::int64_t, std::string, std::chrono::milliseconds, Done done) override {
    done(errors::Ok());
  }
  void FailJobAsync(std::int64_t key, std::int32_t retries, std::string message,
                    std::chrono::milliseconds, Done done) override {
    {
      std::lock_guard lock(mu_);
      fails_.push_back({key, retries, std::move(message)});
    }
    // Called after the entry is stored and the mutex released, so whoever learns of the end
    // through `done` already finds the command in fails().
    done(errors::Ok());
  }
  // Returns a copy made under the lock, which the test can walk through while the worker's threads
  // may still add entries.
  std::vector<Fail> fails() {
    std::lock_guard lock(mu_);
    return fails_;
  }
  bool WaitFails(std::size_t n) {
    return testing::WaitFor(mu_, cv_, [&] { return fails_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Fail> fails_;
};

TEST(HandBackTest, QueuedJobsGoBackAtOnceAndJobsOfTheOpenRequestAsTheyArrive) {
  auto jobs = std::make_shared<RecordingJobs>();
  // One handler: job 1 runs, 2 and 3 wait in the queue; 4 and 5 come late, after the stop.
  auto activator = std::make_shared<HeldRequestActivator>(
      std::vector{MakeJob(1, 3), MakeJob(2, 3), MakeJob(3, 1)},
      std::vector{MakeJob(4, 2), MakeJob(5, 7)});
  Gate started, release;
  // A concurrency of 1 fixes who runs: job 1 takes the only thread and stays there, so jobs 2 and
  // 3 can only be waiting in the queue.
  auto worker = JobWorker::Open(activator, jobs, {.job_type = kType, .concurrency = 1},
                                [&](const util::Context&, JobClient&, const ActivatedJob& job) {
                                  // Jobs 2 to 5 must not get this far, neither from the queue nor
                                  // from the late answer.
                                  EXPECT_EQ(job.key, 1);
                                  started.Release(1);
                                  release.Acquire();
                                });
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(started.Acquire());
  // The worker asks again although its handler is busy, because 3 held jobs are below the
  // threshold of 10.
  ASSERT_TRUE(activator->WaitHeld());

  (*worker)->Close();
  std::thread closer([&] { EXPECT_TRUE((*worker)->AwaitClose()); });
  // The queued jobs do not wait for the request in flight to end.
  ASSERT_TRUE(jobs->WaitFails(2));
  EXPECT_TRUE(activator->Release()) << "the request open at the stop was cut";
  // Job 1 is still held at its gate, so the late jobs too are seen to go back without waiting for
  // a running handler.
  ASSERT_TRUE(jobs->WaitFails(4));
  release.Release(1);
  closer.join();

  const auto fails = jobs->fails();
  ASSERT_EQ(fails.size(), 4u);
  // Waiting for two entries before releasing the request fixes the order: the queued jobs first,
  // then the late ones. The pairs are the keys with the retries the jobs were made with.
  const std::pair<std::int64_t, std::int32_t> expected[] = {{2, 3}, {3, 1}, {4, 2}, {5, 7}};
  for (std::size_t i = 0; i < fails.size(); ++i) {
    EXPECT_EQ(fails[i].key, expected[i].first) << i;
    EXPECT_EQ(fails[i].retries, expected[i].second) << "retries unchanged, job " << fails[i].key;
    EXPECT_EQ(fails[i].message, kHandBackMessage);
  }
}

TEST(HandBackTest, TheRequestOpenAtTheStopIsCutWhenTheGraceRunsOut) {
  auto jobs = std::make_shared<RecordingJobs>();
  auto activator = std::make_shared<HeldRequestActivator>(std::vector<ActivatedJob>{},
                                                          std::vector{MakeJob(9, 3)});
  auto worker = JobWorker::Open(activator, jobs, {.job_type = kType, .shutdown_grace = 200ms},
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(activator->WaitHeld());
  (*worker)->Close();
  // True although the grace ran out: only a request was open, and no job was left running.
  EXPECT_TRUE((*worker)->AwaitClose());
  EXPECT_FALSE(activator->Release()) << "still held after the grace";
  // Job 9 would have been delivered on release only. The call was cut before that, so the worker
  // never had the job and has nothing to hand back.
  EXPECT_TRUE(jobs->fails().empty());
}

// Fails every call after holding it for `hold`, as a call that waited for the gateway in vain.
class SlowFailingActivator final : public JobActivator {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SlowFailingActivator(std::chrono::milliseconds hold) : hold_(hold) {}
  ActivateOutcome ActivateJobs(const ActivateJobsCommand&, CallCanceller&,
                               const std::function<void(std::vector<ActivatedJob>)>&) override {
    const auto start = Clock::now();
    // Sleeps without looking at the canceller, so a stop that meets such a call has to wait until
    // the hold is over.
    std::this_thread::sleep_for(hold_);
    {
      std::lock_guard lock(mu_);
      // Start and end are stored together once the call is over, so a reader finds complete pairs
      // only.
      calls_.push_back({start, Clock::now()});
    }
    cv_.notify_all();
    return {ActivateEnd::kFailed, "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"};
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> WaitCalls(std::size_t n) {
    // The result of the wait is dropped; a caller has to check the size of the list it gets, which
    // is shorter after a timeout.
    testing::WaitFor(mu_, cv_, [&] { return calls_.size() >= n; });
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::chrono::milliseconds hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls_;
};

struct FixedBackoff final : Backoff {
  std::chrono::milliseconds NextDelay() override { return 1500ms; }
  void Reset() override {}
};

// Each call holds for 2 s and the backoff is 1.5 s. Counted from the start of the call, the delay
// is over before the call ends, so the next one follows almost at once. A call from 0 s to 2 s is
// followed at about 2 s; a delay added afterwards would put it at 3.5 s.
TEST(PollerBackoffTest, TheDelayCountsFromTheStartOfTheFailedAttempt) {
  support::ScopedLogCapture capture;
  auto activator = std::make_shared<SlowFailingActivator>(2s);
  JobWorkerOptions options{.job_type = kType};
  options.backoff = [] { return std::make_unique<FixedBackoff>(); };
  auto worker = JobWorker::Open(activator, std::make_shared<NoJobs>(), options,
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  const auto calls = activator->WaitCalls(3);
  (*worker)->Close();
  (*worker)->AwaitClose();
  ASSERT_GE(calls.size(), 3u);
  // Compares each call with the one after it, so three calls give two pairs.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_GE(calls[i + 1].first - calls[i].first, 1500ms) << i;
    // Had the delay been added after the call, no attempt would wait for the gateway's return.
    EXPECT_LT(calls[i + 1].first - calls[i].second, 1500ms) << i;
  }
  // Three or more failures in a row are one outage and leave a single line.
  EXPECT_EQ(capture.log().Count("failed: rpc error"), 1) << capture.log().All();
}

TEST(ActivationThresholdTest, IsThirtyPercentOfTheJobsHeldRounded) {
  EXPECT_EQ(ActivationThreshold({}), 10);  // 32 * 0.3 = 9.6
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 10}), 3);
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 5}), 2);  // 1.5 rounds up
  // 1 * 0.3 = 0.3 rounds down to 0, so a worker limited to one job asks again only when it holds
  // none.
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 1}), 0);
}

}  // namespace
}  // namespace marlit::init::zeebe

// How the job worker stops: the request in flight, the jobs that never started, the running ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "support/fake_activator.h"
#include "support/fake_job_client.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "worker_fixture.h"

namespace marlit::init::zeebe::worker_stop_test {
namespace {

using standins::gateway::JobState;
using support::Answer;
using support::Gate;
using support::kJobType;
using support::MakeJob;
using namespace std::chrono_literals;

struct StopCase {
  const char* name;
  std::chrono::milliseconds long_poll;
  std::chrono::milliseconds grace;
  // The stop ends no earlier than this after the worker opened (an idle request is not cut before
  // its long poll or the grace ends) and takes less than `most`.
  std::chrono::milliseconds least;
  std::chrono::milliseconds most;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class IdleStopTest : public WorkerTest, public ::testing::WithParamInterface<StopCase> {};

// Closes a worker that has a request open and no jobs, and tells from the duration what ended the
// request: `least` rules out an early cut, `most` a wait for the longer of long poll and grace.
TEST_P(IdleStopTest, TheOpenRequestEndsByItselfOrAtTheGrace) {
  const StopCase& c = GetParam();
  // Taken before the worker exists, so a 1500 ms long poll can't be over before opened + 1500 ms.
  // Counted from the close it could, as part of it has passed by then.
  const auto opened = std::chrono::steady_clock::now();
  Open(Complete, {.request_timeout = c.long_poll, .shutdown_grace = c.grace});
  ASSERT_TRUE(WaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  worker_->Close();
  // Counted after Close, so a request sent just before the stop is not taken for one sent after
  // it.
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

// The upper bounds lie between the two possible ends: 4.5 s is past the 1.5 s long poll but short
// of the 20 s grace, and 5 s is past a grace of 400 ms or 0 but short of the 10 s long poll.
INSTANTIATE_TEST_SUITE_P(
    Stops, IdleStopTest,
    ::testing::Values(
        // The request runs out its long poll, well within the grace.
        StopCase{"long_poll_within_the_grace", 1500ms, 20s, 1500ms, 1500ms + 3s},
        // A grace shorter than the long poll cuts the request when it runs out.
        StopCase{"grace_shorter_than_the_long_poll", 10s, 400ms, 400ms, 5s},
        StopCase{"no_grace", 10s, 0ms, 0ms, 5s}),
    [](const auto& info) { return std::string(info.param.name); });

// Starting the engine and then stopping its gateway leaves a client with nothing to connect to.
// The 5 s bound is also below the default long poll of 10 s.
TEST(UnreachableStopTest, ARequestWaitingForTheConnectionIsGivenUpAtTheStop) {
  support::StandinEngine gone;
  ASSERT_TRUE(gone.Start().ok());
  gone.gateway().Stop();
  // Every call goes to the client; the fake tells when one has begun.
  auto activator =
      std::make_shared<support::FakeActivator>(std::vector<support::Answer>{}, gone.client());
  auto worker = JobWorker::Open(activator, gone.client(), {.job_type = kJobType},
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(activator->WaitCalls(1));
  const auto start = std::chrono::steady_clock::now();
  (*worker)->Close();
  EXPECT_TRUE((*worker)->AwaitClose());
  // It reached no gateway, so no job can be in it: nothing to wait for (the deadline is 20 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  gone.CloseClient();
}

// Jobs created after Close can reach the worker through the one request still open. They must go
// back unhandled, and the stop must end with that answer: 10 s is half the long poll.
TEST_F(WorkerTest, JobsAnsweredIntoTheRequestOpenAtTheStopAreHandedBackAtOnce) {
  support::ScopedLogCapture capture;
  std::atomic<int> handled{0};
  Open([&](const util::Context&, JobClient&, const ActivatedJob&) { ++handled; },
       {.request_timeout = 20s});
  ASSERT_TRUE(WaitRequests(1));
  worker_->Close();
  // The stand-in answers the request that is still open with these.
  const std::vector<std::int32_t> retries = {3, 1, 5};
  // Created one by one, so the answer may carry just the first of them. Different retries show
  // that each job gets its own number back; a plain failure with 1 left would end in an incident.
  for (const std::int32_t r : retries) standin_.CreateJob({.type = kJobType, .retries = r});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker_->AwaitClose());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "waited for the long poll";

  EXPECT_EQ(handled.load(), 0);
  const auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 1u) << "asked again after the stop";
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

// Four handlers hold half of the eight jobs while the rest wait in the queue: the stop lets the
// first half complete and hands the other back without a handler seeing it.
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
  // Both waits are needed before Close: four handlers busy and all eight jobs claimed, so that
  // exactly four are queued.
  ASSERT_TRUE(support::WaitFor(mu, cv, [&] { return started == 4; }));
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kActivated, 8); }));

  worker_->Close();
  worker_->Close();  // idempotent
  // The queued jobs go back to the engine at once, while the running ones are still running.
  std::thread closer([&] { EXPECT_TRUE(worker_->AwaitClose()); });
  // `release` is still false here, so the four jobs coming back can't have waited for a handler.
  // AwaitClose has a thread of its own because it blocks until the handlers are released below.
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
    EXPECT_EQ(job.activations, 1);
  }
  EXPECT_EQ(completed, 4);
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_EQ(
      capture.log().Count(fmt::format("handed 4 jobs that had not started back to the engine: {}",
                                      fmt::join(handed, ", "))),
      1)
      << capture.log().All();
  EXPECT_EQ(capture.log().Count("ran out"), 0) << capture.log().All();
}

// Waits until the job's context ends (as a REST call bound to it would), at most 30 s.
util::Context WaitForTheCut(const util::Context& ctx) {
  // Bounds the loop, so a context that is not cut ends the wait without an error, which the caller
  // records as "not cut".
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!ctx.Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return ctx;
}

// The test does nothing to release its two handlers: the end of the 300 ms grace cancels their
// contexts. They return without a report, so their jobs stay claimed.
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
        // Waits without holding mu; otherwise the second handler could not count itself as started
        // and the test could not see it.
        const auto err = WaitForTheCut(ctx).Err();
        std::lock_guard lock(mu);
        seen.push_back(err ? err->message() : "not cut");
      },
      {.job_type = kJobType, .shutdown_grace = 300ms});
  ASSERT_TRUE(support::WaitFor(mu, cv, [&] { return started == 2; }));

  worker_->Close();
  // False although both handlers do return: they did so after the cut, not within the grace.
  EXPECT_FALSE(worker_->AwaitClose());

  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"context canceled", "context canceled"}));
  std::vector<std::int64_t> keys;
  for (const auto& job : standin_.Jobs()) {
    EXPECT_EQ(job.state, JobState::kActivated)
        << "left to the engine, neither failed nor completed";
    keys.push_back(job.key);
  }
  EXPECT_EQ(capture.log().Count(
                fmt::format("job worker default: the shutdown grace of 0.3s ran out, jobs left to "
                            "the engine: {}",
                            fmt::join(keys, ", "))),
            1)
      << capture.log().All();
  EXPECT_EQ(capture.log().Count("still running"), 0) << capture.log().All();
}

// The handler blocks on a gate and doesn't look at its context, so the cut has no effect on it.
// Without a grace the cut comes at once, and AwaitClose gives up 3 s later.
TEST_F(WorkerTest, AHandlerThatIgnoresTheCutIsGivenUpOnAfterTheAbortWait) {
  support::ScopedLogCapture capture;
  CreateJobs(1);
  Gate started, release;
  Open(
      [&](const util::Context&, JobClient&, const ActivatedJob&) {
        started.Release(1);
        release.Acquire();
      },
      {.job_type = kJobType, .shutdown_grace = 0ms});
  ASSERT_TRUE(started.Acquire());
  worker_->Close();
  EXPECT_FALSE(worker_->AwaitClose());
  EXPECT_EQ(capture.log().Count("jobs left to the engine"), 1) << capture.log().All();
  EXPECT_EQ(capture.log().Count("handlers still running 3s after their calls were cut"), 1)
      << capture.log().All();
  // Has to come before the reset, which would otherwise wait for a handler still at the gate. Both
  // stay in the test body because the handler uses its local gates by reference.
  release.Release(1);
  worker_.reset();  // joins the handler thread
}

// A log output that holds every line containing `needle` until released (at most 10 s).
class BlockingLog final : public logger::Writer {
 public:
  explicit BlockingLog(std::string needle) : needle_(std::move(needle)) {}
  errors::Status Write(std::string_view line) override {
    if (line.find(needle_) == std::string_view::npos) return errors::Ok();
    std::unique_lock lock(mu_);
    blocked_ = true;
    cv_.notify_all();
    // Waiting gives up mu_, so WaitBlocked and Release can take it. The 10 s exceed the 5 s the
    // test allows for Close, so a Close stuck behind this write is noticed before the write ends
    // by itself.
    cv_.wait_for(lock, 10s, [&] { return released_; });
    return errors::Ok();
  }
  bool WaitBlocked() {
    return support::WaitFor(mu_, cv_, [&] { return blocked_; });
  }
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

// Holds the poller inside the write of its failure line and closes the worker from another thread.
// If the poller wrote under its lock, Close would be stuck until the log lets go.
TEST(PollerLogTest, ClosingDoesNotWaitForTheLogOutput) {
  auto log = std::make_shared<BlockingLog>("failed:");
  logger::SetLevel(static_cast<std::int64_t>(logger::Level::kInfo));
  logger::SetOutput(log);
  auto activator = std::make_shared<support::FakeActivator>(
      std::vector{support::Answer::Ends(ActivateEnd::kFailed, "rpc error: code = X desc = down")});
  auto worker = JobWorker::Open(activator, std::make_shared<support::RecordingCommands>(),
                                {.job_type = kJobType},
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
  // Kept for the check at the end: whatever the result, the log must first be released, the thread
  // joined and the global log output put back. Destroying an unjoined thread would end the
  // process.
  const bool in_time = support::WaitFor(
      mu, cv, [&] { return closed; }, 5s);
  log->Release();
  closer.join();
  (*worker)->AwaitClose();
  logger::SetOutput(logger::StderrWriter());
  EXPECT_TRUE(in_time) << "close waited for the log output";
}

// Hand-backs come from the queue and from the answer still under way, and neither may wait for the
// other or for job 1. So the test lets go of the request and the handler one after the other.
TEST(HandBackTest, QueuedJobsGoBackAtOnceAndJobsOfTheOpenRequestAsTheyArrive) {
  auto jobs = std::make_shared<support::RecordingCommands>();
  // One handler: job 1 runs, 2 and 3 wait in the queue; 4 and 5 come late, after the stop.
  auto activator = std::make_shared<support::FakeActivator>(
      std::vector{Answer::Jobs({MakeJob(1, 3), MakeJob(2, 3), MakeJob(3, 1)}),
                  Answer::HeldOpen({MakeJob(4, 2), MakeJob(5, 7)})});
  Gate started, release;
  auto worker = JobWorker::Open(activator, jobs, {.job_type = kJobType, .concurrency = 1},
                                [&](const util::Context&, JobClient&, const ActivatedJob& job) {
                                  EXPECT_EQ(job.key, 1);
                                  started.Release(1);
                                  release.Acquire();
                                });
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(started.Acquire());
  // After the first answer 3 jobs are held, below the threshold of 10, so the worker asks again
  // and that request stays open.
  ASSERT_TRUE(activator->WaitHeld());

  (*worker)->Close();
  std::thread closer([&] { EXPECT_TRUE((*worker)->AwaitClose()); });
  // The queued jobs do not wait for the request in flight to end.
  ASSERT_TRUE(jobs->WaitFails(2));
  // This call also delivers jobs 4 and 5; it returns false once the request is no longer held, as
  // in the next test.
  EXPECT_TRUE(activator->Release()) << "the request open at the stop was cut";
  ASSERT_TRUE(jobs->WaitFails(4));
  release.Release(1);
  closer.join();

  const auto fails = jobs->fails();
  ASSERT_EQ(fails.size(), 4u);
  // Key and retries in the order of the hand-backs: the queue from its front, then the late
  // answer. Job 1 ran and is absent.
  const std::pair<std::int64_t, std::int32_t> expected[] = {{2, 3}, {3, 1}, {4, 2}, {5, 7}};
  for (std::size_t i = 0; i < fails.size(); ++i) {
    EXPECT_EQ(fails[i].key, expected[i].first) << i;
    EXPECT_EQ(fails[i].retries, expected[i].second) << "retries unchanged, job " << fails[i].key;
    EXPECT_EQ(fails[i].message, kHandBackMessage);
  }
}

// The held request brings nothing before the 200 ms grace is over, so it takes the cut to end it,
// and job 9 stays undelivered.
TEST(HandBackTest, TheRequestOpenAtTheStopIsCutWhenTheGraceRunsOut) {
  auto jobs = std::make_shared<support::RecordingCommands>();
  auto activator = std::make_shared<support::FakeActivator>(
      std::vector{Answer::Empty(), Answer::HeldOpen({MakeJob(9, 3)})});
  auto worker = JobWorker::Open(activator, jobs, {.job_type = kJobType, .shutdown_grace = 200ms},
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(activator->WaitHeld());
  (*worker)->Close();
  // True though the request was cut: no handler was running, and cutting an idle request does not
  // count against the stop.
  EXPECT_TRUE((*worker)->AwaitClose());
  EXPECT_FALSE(activator->Release()) << "still held after the grace";
  EXPECT_TRUE(jobs->fails().empty());
}

}  // namespace
}  // namespace marlit::init::zeebe::worker_stop_test

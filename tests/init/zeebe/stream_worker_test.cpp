// The job worker with streaming on, against the gateway stand-in: the faults reported of other
// streaming workers, each as a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "init/zeebe/client.h"
#include "init/zeebe/worker.h"
#include "manual_time.h"
#include "standins/gateway/gateway_standin.h"
#include "support/log_capture.h"
#include "support/standin_engine.h"
#include "support/sync.h"
#include "util/clock/clock.h"

namespace marlit::init::zeebe::stream_worker_test {
namespace {

using standins::gateway::Activation;
using standins::gateway::GatewayStandin;
using standins::gateway::JobRecord;
using standins::gateway::JobSpec;
using standins::gateway::JobState;
using standins::gateway::StandinSnapshot;
using support::Gate;
using support::kJobType;
using namespace std::chrono_literals;

// Variables large enough that the stream's receive window holds about one unread job, so a full
// worker pushes back after a job or two.
std::string BigVariables() { return R"({"pad":")" + std::string(6000, 'x') + R"("})"; }

// Quick delays after failures, so runs with faults stay short.
struct QuickBackoff final : Backoff {
  std::chrono::milliseconds NextDelay() override { return 20ms; }
  void Reset() override {}
};

int Count(const std::vector<JobRecord>& jobs, JobState state) {
  return static_cast<int>(
      std::count_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.state == state; }));
}

std::string Describe(const std::vector<JobRecord>& jobs) {
  std::string out;
  for (const auto& j : jobs) {
    out += std::to_string(j.key) + " state " + std::to_string(static_cast<int>(j.state)) + " by " +
           std::to_string(static_cast<int>(j.activatedBy)) + " act " +
           std::to_string(j.activations) + " pushes " + std::to_string(j.pushes) + " yielded " +
           std::to_string(j.yielded) + " retries " + std::to_string(j.retries) + " stream " +
           std::to_string(j.stream) + "\n";
  }
  return out;
}

std::string DescribeStreams(const std::vector<standins::gateway::StreamRecord>& streams) {
  std::string out;
  for (const auto& r : streams) {
    out += "stream " + std::to_string(r.id) + " open " + std::to_string(r.open()) + " pushed " +
           std::to_string(r.jobsPushed) + " delivered " + std::to_string(r.jobsDelivered) +
           " given back " + std::to_string(r.jobsGivenBack) + " opened " +
           std::to_string(r.opened) + " closed " + std::to_string(r.closed) + "\n";
  }
  return out;
}

int CountBy(const std::vector<JobRecord>& jobs, Activation by) {
  return static_cast<int>(
      std::count_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.activatedBy == by; }));
}

// Completes every job; counts the handler calls per job.
class Completer {
 public:
  JobHandler Handler() {
    return [this](const util::Context&, JobClient& client, const ActivatedJob& job) {
      {
        std::lock_guard lock(mu_);
        ++calls_[job.key];
        tenants_[job.key] = job.tenantId;
      }
      client.Complete(job, "{}");
    };
  }
  std::map<std::int64_t, int> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string tenant(std::int64_t key) {
    std::lock_guard lock(mu_);
    return tenants_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::int64_t, int> calls_;
  std::map<std::int64_t, std::string> tenants_;
};

class StreamWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto started = engine_.Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  void TearDown() override {
    gate_.Release(1000);  // a failed check must not leave a handler waiting
    worker_.reset();
  }

  // Streaming on, a short long poll (a stop waits for it) and quick retries.
  void Open(JobHandler handler, JobWorkerOptions options = {}) {
    options = support::StandinEngine::WorkerOptions(std::move(options));
    options.stream = true;
    options.backoff = [] { return std::make_unique<QuickBackoff>(); };
    auto worker = client_->NewJobWorker(std::move(options), std::move(handler));
    ASSERT_TRUE(worker.ok()) << worker.error().message();
    worker_ = std::move(worker).value();
  }

  std::vector<std::int64_t> CreateJobs(int n, JobSpec spec = {}) {
    return engine_.CreateJobs(n, std::move(spec));
  }

  bool Wait(const std::function<bool(const StandinSnapshot&)>& done,
            std::chrono::milliseconds timeout = 20s) {
    return standin_.WaitUntil(done, timeout);
  }
  // The last stream is open and the gateway has seen every earlier one end: a job pushed into a
  // stream its client has just cancelled is lost on the way, whatever the client does.
  bool WaitOpenStreams(std::size_t total) {
    return Wait([&](const StandinSnapshot& s) {
      return s.streams.size() >= total && s.streams.back().open() &&
             std::none_of(s.streams.begin(), s.streams.end() - 1,
                          [](const auto& r) { return r.open(); });
    });
  }
  bool WaitCompleted(int n) {
    return Wait([&](const StandinSnapshot& s) { return Count(s.jobs, JobState::kCompleted) == n; });
  }

  // Counts the job as started, then completes it once gate_ lets it go.
  JobHandler Held() {
    return [this](const util::Context&, JobClient& client, const ActivatedJob& job) {
      {
        std::lock_guard lock(mu_);
        ++started_;
      }
      cv_.notify_all();
      if (gate_.Acquire()) client.Complete(job, "{}");
    };
  }
  bool WaitStarted(int n) {
    return support::WaitFor(mu_, cv_, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  support::StandinEngine engine_;
  GatewayStandin& standin_ = engine_.gateway();
  const std::shared_ptr<Client>& client_ = engine_.client();
  // What the handlers use lives here, not in a test body, so the worker goes first.
  Completer done_;
  Gate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;  // guarded by mu_
  std::unique_ptr<JobWorker> worker_;
};

TEST_F(StreamWorkerTest, ABacklogDrainsThroughPollingAndNewJobsArePushed) {
  CreateJobs(200);
  Open(done_.Handler());
  ASSERT_TRUE(WaitCompleted(200));
  ASSERT_TRUE(WaitOpenStreams(1));
  // Jobs waiting when a stream opens are never pushed to it: polling took them all.
  EXPECT_EQ(CountBy(standin_.Jobs(), Activation::kPolled), 200);

  // A job created while the stream's last write is still under way is yielded to polling: the
  // first of these at least is pushed.
  const auto later = CreateJobs(3);
  ASSERT_TRUE(WaitCompleted(203));
  EXPECT_EQ(standin_.Job(later[0])->activatedBy, Activation::kPushed);
  for (const auto& [key, calls] : done_.calls()) EXPECT_EQ(calls, 1) << key;
  const auto stream = standin_.Streams().front();
  EXPECT_EQ(stream.type, kJobType);
  EXPECT_EQ(stream.worker, "default");
  EXPECT_EQ(stream.timeout, 300000);
  EXPECT_TRUE(stream.tenantIds.empty());
}

// The stream's pending read holds a place while it waits for a push that a backlog never brings;
// counted against the threshold, that one place would stop polling for good here.
TEST_F(StreamWorkerTest, TheStreamsReadDoesNotKeepPollingAway) {
  CreateJobs(6);
  Open(done_.Handler(), {.max_jobs_active = 2, .poll_threshold = 0, .concurrency = 1});
  ASSERT_TRUE(WaitCompleted(6));
  EXPECT_EQ(CountBy(standin_.Jobs(), Activation::kPolled), 6);
  for (const auto& r : standin_.Requests()) EXPECT_EQ(r.maxJobsToActivate, 1);
}

TEST_F(StreamWorkerTest, TenantIdsGoOnTheStreamAndThePollsAndJobsCarryTheirTenant) {
  const auto backlog = CreateJobs(1, {.tenantId = "t1"});
  const auto other = CreateJobs(1);  // the default tenant: not this worker's
  Open(done_.Handler(), {.tenant_ids = {"t1", "t2"}});
  ASSERT_TRUE(WaitOpenStreams(1));
  const auto pushed = CreateJobs(1, {.tenantId = "t2"});
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(standin_.Job(backlog[0])->activatedBy, Activation::kPolled);
  EXPECT_EQ(standin_.Job(pushed[0])->activatedBy, Activation::kPushed);
  EXPECT_EQ(done_.tenant(backlog[0]), "t1");
  EXPECT_EQ(done_.tenant(pushed[0]), "t2");
  EXPECT_EQ(standin_.Job(other[0])->activations, 0);
  EXPECT_EQ(standin_.Streams().front().tenantIds, (std::vector<std::string>{"t1", "t2"}));
  for (const auto& r : standin_.Requests()) {
    EXPECT_EQ(r.tenantIds, (std::vector<std::string>{"t1", "t2"}));
  }
}

TEST_F(StreamWorkerTest, AJobYieldedWhileTheWorkerWasFullIsCompletedLater) {
  Open(Held(), {.max_jobs_active = 2, .concurrency = 2});
  ASSERT_TRUE(WaitOpenStreams(1));
  CreateJobs(8, {.variables = BigVariables()});
  // Full: two jobs run, the window holds back the next and the gateway yields the rest.
  ASSERT_TRUE(Wait([](const StandinSnapshot& s) { return s.counters.yielded >= 1; }))
      << "pushed " << standin_.Counters().pushed;
  EXPECT_LE(started(), 2);
  gate_.Release(8);
  ASSERT_TRUE(WaitCompleted(8));
  EXPECT_GE(CountBy(standin_.Jobs(), Activation::kPolled), 1) << "the yielded ones came by polling";
}

// Empty answers beside an open stream space the requests out up to the long-poll time; jobs the
// gateway yields while the worker is full must not wait that out once places come free. The
// worker's clock stands still once the wait has grown: only a freed place can bring the request.
TEST_F(StreamWorkerTest, AWorkerThatWasFullAsksAgainAsSoonAsPlacesComeFree) {
  auto clock = std::make_shared<util::ManualClock>();
  Open(Held(), {.request_timeout = 8s,
                .max_jobs_active = 2,
                .poll_interval = 10ms,
                .concurrency = 2,
                .clock = clock});
  ASSERT_TRUE(WaitOpenStreams(1));
  // Ten empty answers: the wait before the next request has grown to about 5 s. The poll loop and
  // the stream's loop wait on the clock.
  ASSERT_TRUE(support::StepUntil(
      *clock, [&] { return standin_.Requests().size() >= 10; }, 2));
  const std::size_t asked = standin_.Requests().size();
  CreateJobs(6, {.variables = BigVariables()});
  ASSERT_TRUE(Wait([](const StandinSnapshot& s) { return s.counters.yielded >= 1; }));
  ASSERT_EQ(standin_.Requests().size(), asked);
  gate_.Release(6);
  EXPECT_TRUE(Wait([&](const StandinSnapshot& s) { return s.requests.size() > asked; }))
      << "the yielded jobs waited for the spaced-out request";
  ASSERT_TRUE(support::StepUntil(
      *clock, [&] { return Count(standin_.Jobs(), JobState::kCompleted) == 6; }, 2));
  EXPECT_GE(CountBy(standin_.Jobs(), Activation::kPolled), 1);
}

// At the production stall limit (10 s), on the worker's clock.
TEST_F(StreamWorkerTest, AStalledStreamIsReplacedAndJobsFlow) {
  support::ScopedLogCapture capture;
  standin_.StallNextStreams(1);
  auto clock = std::make_shared<util::ManualClock>();
  Open(done_.Handler(), {.clock = clock});
  ASSERT_TRUE(WaitOpenStreams(1));
  // The stalled stream gets nothing; polling still takes the job.
  CreateJobs(1);
  ASSERT_TRUE(support::StepUntil(
      *clock, [&] { return Count(standin_.Jobs(), JobState::kCompleted) == 1; }, 2));
  ASSERT_TRUE(support::StepUntil(
      *clock, [&] { return standin_.Streams().size() >= 2; }, 2))
      << capture.log().All();
  ASSERT_TRUE(WaitOpenStreams(2)) << capture.log().All();
  EXPECT_TRUE(Wait([](const StandinSnapshot& s) { return !s.streams[0].open(); }))
      << "the stalled stream was not closed";
  const auto streams = standin_.Streams();
  EXPECT_TRUE(streams[0].stalled);
  EXPECT_FALSE(streams[1].stalled);

  const auto pushed = CreateJobs(3);
  ASSERT_TRUE(WaitCompleted(4));
  EXPECT_EQ(standin_.Job(pushed[0])->activatedBy, Activation::kPushed);
  EXPECT_EQ(capture.log().Count("brought no job for 10s while polling found some"), 1)
      << capture.log().All();
}

TEST_F(StreamWorkerTest, AGatewayWithoutStreamsLeavesPollingAloneWithOneLogLine) {
  support::ScopedLogCapture capture;
  standin_.SetStreamsUnimplemented(true);
  Open(done_.Handler());
  ASSERT_TRUE(Wait([](const StandinSnapshot& s) { return !s.streams.empty(); }));
  CreateJobs(5);
  ASSERT_TRUE(WaitCompleted(5));
  EXPECT_EQ(CountBy(standin_.Jobs(), Activation::kPolled), 5);
  EXPECT_EQ(worker_->stream_state(), StreamState::kOff);
  CreateJobs(5);
  ASSERT_TRUE(WaitCompleted(10));
  EXPECT_EQ(standin_.Streams().size(), 1u) << "asked for a stream again";
  EXPECT_EQ(capture.log().Count("the gateway does not offer job streams"), 1)
      << capture.log().All();
  // Polling goes on as without streaming: long polls, not answers at once.
  EXPECT_EQ(standin_.Requests().back().requestTimeout, 1000);
}

TEST_F(StreamWorkerTest, AStopHandsBackEveryPushedJobThatHadNotStarted) {
  support::ScopedLogCapture capture;
  // One handler, so one job runs and the others wait in the queue; polling only when nothing is
  // held, so every job here comes by the stream.
  Open(Held(), {.max_jobs_active = 4, .poll_threshold = 0, .concurrency = 1});
  ASSERT_TRUE(WaitOpenStreams(1));
  CreateJobs(1, {.variables = BigVariables()});
  ASSERT_TRUE(WaitStarted(1));
  // The gateway may learn that its write went out after the job has arrived here.
  ASSERT_TRUE(Wait([](const StandinSnapshot& s) { return s.streams.front().jobsDelivered == 1; }));
  // One at a time, each pushed once the last write is through: three fill the queue, one waits
  // unread in the receive window, the next write stays pending, and the rest are yielded.
  for (int i = 0; i < 7; ++i) {
    const auto key = CreateJobs(1, {.variables = BigVariables()})[0];
    const bool settled = Wait(
        [&](const StandinSnapshot& s) {
          const auto& stream = s.streams.front();
          const auto job = std::find_if(s.jobs.begin(), s.jobs.end(),
                                        [&](const JobRecord& j) { return j.key == key; });
          return job->yielded || (job->pushes > 0 && stream.jobsDelivered == stream.jobsPushed);
        },
        2s);
    if (!settled) {
      // The pending write: the full worker does not read.
      const auto stream = standin_.Streams().front();
      ASSERT_EQ(stream.jobsPushed - stream.jobsDelivered, 1) << Describe(standin_.Jobs());
    }
  }
  const auto before = standin_.Streams().front();
  // Running and queued; one more may sit unread in the receive window.
  ASSERT_GE(before.jobsDelivered, 4) << Describe(standin_.Jobs());
  ASSERT_GE(before.jobsPushed, 5) << "the worker did not fill up";

  worker_->Close();
  std::thread closer([&] { EXPECT_TRUE(worker_->AwaitClose()); });
  // The stream ends and what it had brought goes back while the running job still runs.
  const bool handed_back = Wait([](const StandinSnapshot& s) {
    return !s.streams.front().open() && Count(s.jobs, JobState::kActivated) == 1;
  });
  gate_.Release(8);
  closer.join();
  ASSERT_TRUE(handed_back) << capture.log().All() << Describe(standin_.Jobs());
  EXPECT_EQ(started(), 1);
  const auto jobs = standin_.Jobs();
  EXPECT_EQ(Count(jobs, JobState::kCompleted), 1);
  // None is left claimed until its timeout: each pushed job that had not started was failed with
  // its retries unchanged, or (a write still pending at the stop) went back with the stream.
  EXPECT_EQ(Count(jobs, JobState::kActivated), 0) << Describe(jobs);
  int failed_back = 0;
  int pushed_back = 0;
  for (const auto& job : jobs) {
    if (job.state != JobState::kActivatable) continue;
    EXPECT_EQ(job.retries, 3) << job.key;
    if (job.errorMessage == kHandBackMessage) ++failed_back;
    // A job handed back before the gateway saw the stream close may be pushed into it once more
    // and go back with it: one job, however often it went back.
    if (job.pushes > 0) ++pushed_back;
  }
  EXPECT_EQ(pushed_back, before.jobsPushed - 1) << Describe(jobs);
  EXPECT_GE(failed_back, before.jobsDelivered - 1);
}

TEST_F(StreamWorkerTest, AnIdleStopDoesNotWaitOutALongPoll) {
  // While the stream is open, requests are answered at once: nothing holds the stop.
  Open(done_.Handler(), {.request_timeout = 9s});
  ASSERT_TRUE(WaitOpenStreams(1));
  const auto start = std::chrono::steady_clock::now();
  worker_->Close();
  EXPECT_TRUE(worker_->AwaitClose());
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "idle stop with a stream: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(Wait([](const StandinSnapshot& s) { return !s.streams.front().open(); }));
}

// Exactly-once accounting of places: many short runs of pushed and polled jobs in random mixes.
TEST_F(StreamWorkerTest, PlacesAreTakenAndGivenBackExactlyOnce) {
  support::ScopedLogCapture capture;
  const char* given = std::getenv("MARLIT_TEST_SEED");
  const auto seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937 random(seed);
  int total = 0;
  int pushed = 0;
  int polled = 0;
  for (int run = 0; run < 12; ++run) {
    // Streaming keeps one place for its read, so it needs two.
    const int max_jobs = std::uniform_int_distribution<int>(2, 8)(random);
    const int concurrency = std::uniform_int_distribution<int>(1, max_jobs)(random);
    std::atomic<int> out_of_bounds{0};
    std::mutex mu;
    std::map<std::int64_t, int> calls;
    const int backlog = std::uniform_int_distribution<int>(0, 15)(random);
    const bool big = random() % 2 == 0;
    const JobSpec spec{.variables = big ? BigVariables() : "{}"};
    // The backlog is for polling: not for the last run's stream, which the gateway may still
    // see open.
    ASSERT_TRUE(Wait([](const StandinSnapshot& s) {
      return std::none_of(s.streams.begin(), s.streams.end(),
                          [](const auto& r) { return r.open(); });
    }));
    CreateJobs(backlog, spec);
    total += backlog;
    // Jobs may start before Open has handed the worker over.
    std::atomic<JobWorker*> opened{nullptr};
    // The worker goes before what its handler uses, also when a check fails.
    struct Stopper {
      std::unique_ptr<JobWorker>& worker;
      ~Stopper() { worker.reset(); }
    } stopper{worker_};
    Open(
        [&](const util::Context&, JobClient& client, const ActivatedJob& job) {
          if (JobWorker* worker = opened.load()) {
            const int held = worker->held();
            if (held < 1 || held > max_jobs) ++out_of_bounds;
          }
          {
            std::lock_guard lock(mu);
            ++calls[job.key];
          }
          if (job.key % 3 == 0) std::this_thread::yield();
          client.Complete(job, "{}");
        },
        {.max_jobs_active = max_jobs, .concurrency = concurrency});
    opened = worker_.get();
    ASSERT_TRUE(WaitOpenStreams(static_cast<std::size_t>(run + 1)));
    for (int burst = 0; burst < 3; ++burst) {
      const int n = std::uniform_int_distribution<int>(1, 10)(random);
      CreateJobs(n, spec);
      total += n;
    }
    ASSERT_TRUE(WaitCompleted(total))
        << "run " << run << " max " << max_jobs << " threads " << concurrency << " held "
        << worker_->held() << "\n"
        << capture.log().All() << Describe(standin_.Jobs()) << DescribeStreams(standin_.Streams());
    // Every place came back: only the stream's read may hold one.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (worker_->held() > 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(worker_->held(), 1) << "run " << run;
    EXPECT_GE(worker_->held(), 0) << "run " << run;
    worker_->Close();
    worker_->AwaitClose();
    opened = nullptr;
    worker_.reset();
    EXPECT_EQ(out_of_bounds.load(), 0) << "run " << run;
    for (const auto& [key, n] : calls) EXPECT_EQ(n, 1) << "job " << key << " run " << run;
  }
  const auto jobs = standin_.Jobs();
  pushed = CountBy(jobs, Activation::kPushed);
  polled = CountBy(jobs, Activation::kPolled);
  std::cout << "jobs " << total << ": pushed " << pushed << ", polled " << polled << "\n";
  EXPECT_EQ(Count(jobs, JobState::kCompleted), total);
  EXPECT_GT(pushed, 0);
  EXPECT_GT(polled, 0);
  EXPECT_EQ(capture.log().Count("jobs held, outside"), 0) << capture.log().All();
  EXPECT_EQ(capture.log().Count("found no place"), 0) << capture.log().All();
  EXPECT_EQ(capture.log().Count("more jobs arrived than asked for"), 0) << capture.log().All();
}

// A worker with free places never stops asking: gateway errors, back-pressure, stalls and empty
// answers interleaved, and every job is done.
TEST_F(StreamWorkerTest, ALongRunWithFaultsEndsWithEveryJobDone) {
  Open(done_.Handler(), {.max_jobs_active = 6, .concurrency = 3, .stream_stall_limit = 300ms});
  ASSERT_TRUE(WaitOpenStreams(1));
  std::mt19937 random(7);
  int total = 0;
  for (int round = 0; round < 20; ++round) {
    switch (round % 4) {
      case 0:
        standin_.RefuseActivations(3, 14, "the gateway is unavailable");
        break;
      case 1:
        standin_.RefuseActivations(2, 8, "the gateway is busy");
        break;
      case 2:
        standin_.StallOpenStreams();
        break;
      default:
        break;  // empty answers
    }
    const int n = std::uniform_int_distribution<int>(0, 6)(random);
    CreateJobs(n);
    total += n;
    // Let the round's jobs go before the next fault.
    ASSERT_TRUE(WaitCompleted(total)) << "round " << round;
  }
  for (const auto& [key, calls] : done_.calls()) EXPECT_EQ(calls, 1) << key;
}

}  // namespace
}  // namespace marlit::init::zeebe::stream_worker_test

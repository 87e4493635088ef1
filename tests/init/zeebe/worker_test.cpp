#include "init/zeebe/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "gateway_standin.h"
#include "init/zeebe/client.h"
#include "init/zeebe/fail_job.h"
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

constexpr char kType[] = "update-property";

util::Context JobContext() { return util::Context::Background().WithTimeout(10s); }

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
  void TearDown() override {
    worker_.reset();
    if (cleanup_) cleanup_();
    standin_.Stop();
  }

  void Open(JobHandler handler, JobWorkerOptions options = {}) {
    if (options.job_type.empty()) options.job_type = kType;
    auto worker = client_->NewJobWorker(std::move(options), std::move(handler));
    ASSERT_TRUE(worker.ok()) << worker.error().message();
    worker_ = std::move(worker).value();
  }

  void CreateJobs(int n, JobSpec spec = {}) {
    spec.type = kType;
    for (int i = 0; i < n; ++i) standin_.CreateJob(spec);
  }

  bool WaitJobs(const std::function<bool(const std::vector<JobRecord>&)>& done,
                std::chrono::milliseconds timeout = 30s) {
    return standin_.WaitUntil([&](const auto& jobs, const auto&) { return done(jobs); }, timeout);
  }
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    return standin_.WaitUntil([&](const auto&, const auto& reqs) { return reqs.size() >= n; },
                              timeout);
  }

  static void Complete(JobClient& client, const ActivatedJob& job) {
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}").ok());
  }

  GatewayStandin standin_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
  std::unique_ptr<JobWorker> worker_;
};

TEST_F(WorkerTest, AsksWithTheDefaultParametersAndCloseDoesNotWaitForTheLongPoll) {
  Open(Complete);
  ASSERT_TRUE(WaitRequests(1));
  const ActivateRequestRecord first = standin_.Requests().front();
  EXPECT_EQ(first.type, kType);
  EXPECT_EQ(first.worker, "default");
  EXPECT_EQ(first.timeout, 300000);
  EXPECT_EQ(first.maxJobsToActivate, 32);
  EXPECT_TRUE(first.fetchVariable.empty());
  EXPECT_EQ(first.requestTimeout, 10000);

  // The request is long-polling (no jobs); close aborts it instead of waiting it out.
  const auto start = std::chrono::steady_clock::now();
  worker_->Close();
  worker_->AwaitClose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDefaultRequestTimeout);
  EXPECT_EQ(standin_.Requests().size(), 1u);
}

TEST_F(WorkerTest, HandlesAtMostFourJobsAtOnce) {
  CreateJobs(12);
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int most = 0;
  bool release = false;
  Open([&](JobClient& client, const ActivatedJob& job) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++active);
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
      --active;
    }
    Complete(client, job);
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
  CreateJobs(40);
  Gate gate;
  Open([&](JobClient& client, const ActivatedJob& job) {
    if (gate.Acquire()) Complete(client, job);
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
  EXPECT_EQ(requests[1].jobsReturned, 8);

  gate.Release(18);
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kCompleted, 40); }));
  worker_->Close();
  worker_->AwaitClose();
  requests = standin_.Requests();
  EXPECT_EQ(requests[0].maxJobsToActivate, 32);
  for (const auto& r : requests) EXPECT_GE(r.maxJobsToActivate, 22);
}

TEST_F(WorkerTest, CompletionsAndFailuresReachTheGateway) {
  const auto done = standin_.CreateJob({.type = kType, .retries = 3, .elementId = "complete"});
  const auto last_try = standin_.CreateJob({.type = kType, .retries = 1, .elementId = "fail"});
  const auto retried = standin_.CreateJob({.type = kType, .retries = 3, .elementId = "fail"});
  std::atomic<int> calls{0};
  Open([&](JobClient& client, const ActivatedJob& job) {
    ++calls;
    if (job.elementId == "complete") {
      EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, R"({"ok":true})").ok());
    } else {
      EXPECT_TRUE(FailJob(JobContext(), client, job, "50% broke on try {}", job.retries).ok());
    }
  });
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
  EXPECT_EQ(again->activations, 3);
  EXPECT_EQ(again->errorMessage, "50% broke on try 1");
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(WorkerTest, CloseLetsRunningHandlersFinishAndLeavesQueuedJobs) {
  CreateJobs(8);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  Open([&](JobClient& client, const ActivatedJob& job) {
    {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
    }
    Complete(client, job);
  });
  ASSERT_TRUE(testing::WaitFor(mu, cv, [&] { return started == 4; }));
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kActivated, 8); }));

  worker_->Close();
  worker_->Close();  // idempotent
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  worker_->AwaitClose();
  worker_->AwaitClose();

  std::lock_guard lock(mu);
  EXPECT_EQ(started, 4);
  const auto jobs = standin_.Jobs();
  const auto count = [&](JobState s) {
    return std::count_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.state == s; });
  };
  EXPECT_EQ(count(JobState::kCompleted), 4);
  EXPECT_EQ(count(JobState::kActivated), 4);  // never started: left to the engine's timeout
}

TEST_F(WorkerTest, AThrowingHandlerDoesNotStopTheWorker) {
  testing::ScopedLogCapture capture;
  CreateJobs(2);
  std::atomic<int> calls{0};
  Open([&](JobClient& client, const ActivatedJob& job) {
    if (++calls == 1) throw std::runtime_error("handler bug");
    Complete(client, job);
  });
  ASSERT_TRUE(WaitJobs([](const auto& jobs) {
    return std::count_if(jobs.begin(), jobs.end(),
                         [](const auto& j) { return j.state == JobState::kCompleted; }) == 1;
  }));
  worker_->Close();
  worker_->AwaitClose();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(capture.log().Count("threw: handler bug"), 1) << capture.log().All();
}

TEST_F(WorkerTest, RefusesOptionsThatCannotWork) {
  const JobHandler noop = [](JobClient&, const ActivatedJob&) {};
  struct Case {
    JobWorkerOptions options;
    JobHandler handler;
    const char* error;
  };
  const Case cases[] = {
      {{}, noop, "job worker: no job type"},
      {{.job_type = kType}, nullptr, "job worker: no handler"},
      {{.job_type = kType, .max_jobs_active = 0}, noop, "job worker: max jobs active must be > 0"},
      {{.job_type = kType, .concurrency = 0}, noop, "job worker: concurrency must be > 0"},
  };
  for (const auto& c : cases) {
    auto worker = client_->NewJobWorker(c.options, c.handler);
    ASSERT_FALSE(worker.ok());
    EXPECT_EQ(worker.error().message(), c.error);
  }
}

// Wraps the client's activation to record when each call ran and how it ended.
class RecordingActivator final : public JobActivator {
 public:
  struct Call {
    std::chrono::steady_clock::time_point start, end;
    ActivateEnd outcome;
  };
  explicit RecordingActivator(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  ActivateOutcome ActivateJobs(
      const ActivateJobsCommand& command, CallCanceller& canceller,
      const std::function<void(std::vector<ActivatedJob>)>& on_jobs) override {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = inner_->ActivateJobs(command, canceller, on_jobs);
    {
      std::lock_guard lock(mu_);
      calls_.push_back({start, std::chrono::steady_clock::now(), outcome.end});
    }
    cv_.notify_all();
    return outcome;
  }
  bool WaitFailures(int n) {
    return testing::WaitFor(
        mu_, cv_, [&] { return Failures() >= n; }, 60s);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  int Failures() const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [](const Call& c) {
      return c.outcome == ActivateEnd::kFailed;
    }));
  }
  std::shared_ptr<Client> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// The production backoff, recording each delay it hands out.
class RecordingBackoff final : public Backoff {
 public:
  struct Delays {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> values;
  };
  explicit RecordingBackoff(std::shared_ptr<Delays> delays) : delays_(std::move(delays)) {}
  std::chrono::milliseconds NextDelay() override {
    const auto d = inner_->NextDelay();
    std::lock_guard lock(delays_->mu);
    delays_->values.push_back(d);
    return d;
  }
  void Reset() override { inner_->Reset(); }

 private:
  std::unique_ptr<Backoff> inner_ = NewDefaultBackoff();
  std::shared_ptr<Delays> delays_;
};

TEST_F(WorkerTest, RecoversWhenTheGatewayComesBackAndLogsTheOutageOnce) {
  testing::ScopedLogCapture capture;
  auto activator = std::make_shared<RecordingActivator>(client_);
  auto delays = std::make_shared<RecordingBackoff::Delays>();
  JobWorkerOptions options{.job_type = kType, .request_timeout = 500ms};
  options.backoff = [delays] { return std::make_unique<RecordingBackoff>(delays); };
  auto worker = JobWorker::Open(activator, client_, options, Complete);
  ASSERT_TRUE(worker.ok());
  worker_ = std::move(worker).value();

  const auto before = standin_.CreateJob({.type = kType});
  ASSERT_TRUE(WaitJobs([&](const auto& jobs) { return jobs[0].state == JobState::kCompleted; }));

  // Down for as long as nine growing delays take (about 5.6 s).
  const int port = standin_.port();
  standin_.Stop();
  ASSERT_TRUE(activator->WaitFailures(9));
  ASSERT_TRUE(standin_.Start().ok());
  ASSERT_EQ(standin_.port(), port);

  const auto after = standin_.CreateJob({.type = kType});
  ASSERT_TRUE(WaitJobs(
      [&](const auto& jobs) { return jobs.size() == 2 && jobs[1].state == JobState::kCompleted; },
      60s))
      << capture.log().All();
  worker_->Close();
  worker_->AwaitClose();
  EXPECT_EQ(standin_.Job(before)->activations, 1);
  EXPECT_EQ(standin_.Job(after)->activations, 1);

  // Each failed attempt waited out the delay the backoff gave after the one before.
  const auto calls = activator->calls();
  std::vector<std::chrono::milliseconds> given;
  {
    std::lock_guard lock(delays->mu);
    given = delays->values;
  }
  std::size_t failure = 0;
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i].outcome != ActivateEnd::kFailed) continue;
    ASSERT_LT(failure, given.size());
    EXPECT_GE(calls[i + 1].start - calls[i].end, given[failure]) << "after failure " << failure;
    ++failure;
  }
  EXPECT_GE(failure, 9u);
  EXPECT_LE(given.back(), 5500ms);

  const std::string failed = std::string("activating jobs of type ") + kType + " failed";
  EXPECT_EQ(capture.log().Count(failed), 1) << capture.log().All();
  EXPECT_EQ(capture.log().Count("works again after"), 1) << capture.log().All();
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

class NoJobs final : public JobClient {
 public:
  errors::Status CompleteJob(const util::Context&, std::int64_t, const std::string&) override {
    return errors::Ok();
  }
  errors::Status FailJob(const util::Context&, std::int64_t, std::int32_t,
                         const std::string&) override {
    return errors::Ok();
  }
};

// Counts delays and resets; waits 1 ms so the script runs fast.
struct CountingBackoff final : Backoff {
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

class ActivationReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ActivationReportTest, BacksOffAfterEachFailureAndLogsOnlyRealOutagesOnce) {
  const auto& c = GetParam();
  testing::ScopedLogCapture capture;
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
                                [](JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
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

INSTANTIATE_TEST_SUITE_P(Outcomes, ActivationReportTest,
                         ::testing::Values(ReportCase{"failure", ActivateEnd::kFailed, 1, 1},
                                           ReportCase{"back_pressure", ActivateEnd::kBackPressure,
                                                      0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ActivationThresholdTest, IsThirtyPercentOfTheJobsHeldRounded) {
  EXPECT_EQ(ActivationThreshold({}), 10);  // 32 * 0.3 = 9.6
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 10}), 3);
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 5}), 2);  // 1.5 rounds up
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 1}), 0);
}

}  // namespace
}  // namespace marlit::init::zeebe

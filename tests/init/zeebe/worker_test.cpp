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

constexpr char kType[] = "update-property";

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

  static void Complete(const util::Context&, JobClient& client, const ActivatedJob& job) {
    client.Complete(job, "{}");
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
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++active);
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
      --active;
    }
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
  CreateJobs(40);
  Gate gate;
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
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
  Open([&](const util::Context&, JobClient& client, const ActivatedJob& job) {
    ++calls;
    if (job.elementId == "complete") {
      client.Complete(job, R"({"ok":true})");
    } else {
      client.Fail(job, fmt::format("50% broke on try {}", job.retries));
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
  ASSERT_TRUE(WaitJobs([](const auto& jobs) { return AllIn(jobs, JobState::kActivated, 8); }));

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
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!ctx.Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return ctx;
}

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
        seen.push_back(err ? err->message() : "not cut");
      },
      {.job_type = kType, .shutdown_grace = 300ms});
  ASSERT_TRUE(testing::WaitFor(mu, cv, [&] { return started == 2; }));

  worker_->Close();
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
  release.Release(1);
  worker_.reset();  // joins the handler thread
}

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
  EXPECT_EQ(standin_.Requests().front().timeout, 60000);
}

TEST_F(WorkerTest, AThrowingHandlerDoesNotStopTheWorker) {
  support::ScopedLogCapture capture;
  CreateJobs(2);
  std::atomic<int> calls{0};
  Open([&](const util::Context& ctx, JobClient& client, const ActivatedJob& job) {
    if (++calls == 1) throw std::runtime_error("handler bug");
    Complete(ctx, client, job);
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
  const JobHandler noop = [](const util::Context&, JobClient&, const ActivatedJob&) {};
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

// The gateway stand-in as a process on a fixed port, so an outage is a real one: the process
// ends and another one takes the port later.
class GatewayProcess {
 public:
  errors::Status Start(int port = 0) {
    std::vector<std::string> args;
    if (port != 0) args = {"--port", std::to_string(port)};
    auto spawned = standins::gateway::StandinProcess::Spawn(args);
    if (!spawned.ok()) return spawned.error();
    process_ = std::move(*spawned);
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", process_->admin_port());
    admin_->set_connection_timeout(5s);
    admin_->set_read_timeout(10s);
    return errors::Ok();
  }
  void Stop() { process_->Stop(); }
  int port() const { return process_->grpc_port(); }
  std::string address() const { return process_->grpc_address(); }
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
  auto worker = made->client->NewJobWorker({.job_type = kType}, done.Handler());
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(done.WaitDone(gateway.CreateJob(), 30s));

  // The outage itself: six seconds without a gateway.
  const int port = gateway.port();
  gateway.Stop();
  done.Forget();
  std::this_thread::sleep_for(6s);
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
                                                      0, 0}));

// A log output that holds every line containing `needle` until released (at most 10 s).
class BlockingLog final : public logger::Writer {
 public:
  explicit BlockingLog(std::string needle) : needle_(std::move(needle)) {}
  errors::Status Write(std::string_view line) override {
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
  logger::SetLevel(static_cast<std::int64_t>(logger::Level::kInfo));
  logger::SetOutput(log);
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
  const bool in_time = testing::WaitFor(
      mu, cv, [&] { return closed; }, 5s);
  log->Release();
  closer.join();
  (*worker)->AwaitClose();
  logger::SetOutput(logger::StderrWriter());
  EXPECT_TRUE(in_time) << "close waited for the log output";
}

// Delivers `jobs` only once the call is canceled, as a response that crosses the worker's close.
class LateJobsActivator final : public JobActivator {
 public:
  explicit LateJobsActivator(std::vector<ActivatedJob> jobs) : jobs_(std::move(jobs)) {}
  ActivateOutcome ActivateJobs(
      const ActivateJobsCommand&, CallCanceller& canceller,
      const std::function<void(std::vector<ActivatedJob>)>& on_jobs) override {
    {
      std::lock_guard lock(mu_);
      entered_ = true;
    }
    cv_.notify_all();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!canceller.canceled() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    on_jobs(std::exchange(jobs_, {}));
    return {ActivateEnd::kCanceled, "canceled"};
  }

  bool WaitEntered() {
    return testing::WaitFor(mu_, cv_, [&] { return entered_; });
  }

 private:
  std::vector<ActivatedJob> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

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
    std::lock_guard lock(mu_);
    fails_.push_back({key, retries, message});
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
    done(errors::Ok());
  }
  std::vector<Fail> fails() {
    std::lock_guard lock(mu_);
    return fails_;
  }

 private:
  std::mutex mu_;
  std::vector<Fail> fails_;
};

TEST(HandBackTest, JobsArrivingWhileTheWorkerClosesAreHandedBackWithTheirRetries) {
  ActivatedJob a, b;
  a.key = 11;
  a.retries = 3;
  b.key = 12;
  b.retries = 1;
  auto jobs = std::make_shared<RecordingJobs>();
  std::atomic<int> handled{0};
  auto activator = std::make_shared<LateJobsActivator>(std::vector{a, b});
  auto worker =
      JobWorker::Open(activator, jobs, {.job_type = kType},
                      [&](const util::Context&, JobClient&, const ActivatedJob&) { ++handled; });
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(activator->WaitEntered());
  (*worker)->Close();
  EXPECT_TRUE((*worker)->AwaitClose());
  EXPECT_EQ(handled.load(), 0);
  const auto fails = jobs->fails();
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0].key, 11);
  EXPECT_EQ(fails[0].retries, 3);
  EXPECT_EQ(fails[0].message, kHandBackMessage);
  EXPECT_EQ(fails[1].key, 12);
  EXPECT_EQ(fails[1].retries, 1);
}

// Fails every call after holding it for `hold`, as a call that waited for the gateway in vain.
class SlowFailingActivator final : public JobActivator {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SlowFailingActivator(std::chrono::milliseconds hold) : hold_(hold) {}
  ActivateOutcome ActivateJobs(const ActivateJobsCommand&, CallCanceller&,
                               const std::function<void(std::vector<ActivatedJob>)>&) override {
    const auto start = Clock::now();
    std::this_thread::sleep_for(hold_);
    {
      std::lock_guard lock(mu_);
      calls_.push_back({start, Clock::now()});
    }
    cv_.notify_all();
    return {ActivateEnd::kFailed, "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"};
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> WaitCalls(std::size_t n) {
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
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_GE(calls[i + 1].first - calls[i].first, 1500ms) << i;
    // Had the delay been added after the call, no attempt would wait for the gateway's return.
    EXPECT_LT(calls[i + 1].first - calls[i].second, 1500ms) << i;
  }
  EXPECT_EQ(capture.log().Count("failed: rpc error"), 1) << capture.log().All();
}

TEST(ActivationThresholdTest, IsThirtyPercentOfTheJobsHeldRounded) {
  EXPECT_EQ(ActivationThreshold({}), 10);  // 32 * 0.3 = 9.6
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 10}), 3);
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 5}), 2);  // 1.5 rounds up
  EXPECT_EQ(ActivationThreshold({.max_jobs_active = 1}), 0);
}

}  // namespace
}  // namespace marlit::init::zeebe

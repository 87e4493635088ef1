// The job worker while the gateway fails or is away: backoff, log lines, recovery.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "init/zeebe/client.h"
#include "init/zeebe/worker.h"
#include "standins/gateway/process.h"
#include "support/fake_activator.h"
#include "support/fake_job_client.h"
#include "support/log_capture.h"
#include "support/standin_engine.h"

namespace marlit::init::zeebe::worker_outage_test {
namespace {

using support::kJobType;
using namespace std::chrono_literals;

// The gateway stand-in as a process on a fixed port, so an outage is a real one: the process
// ends and another one takes the port later.
class GatewayProcess {
 public:
  // Port 0 passes no port and leaves the choice to the process; a restart passes the earlier
  // port() to come back at the same address. The admin client is made anew each time because the
  // admin port is not passed on and may differ.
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
    // Waiting for job -1 then runs into its timeout, which fails the test.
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
  // The handler keeps a pointer to this log, so the log has to outlive the worker it is given to.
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
    // Without this, WaitDone for the first job after a restart could find its key from before the
    // outage and return the old time at once.
    std::lock_guard lock(mu_);
    done_.clear();
  }
  std::optional<std::chrono::steady_clock::time_point> WaitDone(std::int64_t key,
                                                                std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // Looks with count(), since done_[key] would insert an empty time for a job not done yet. A
    // job finished before the call is found without waiting.
    if (!cv_.wait_for(lock, timeout, [&] { return done_.count(key) > 0; })) return std::nullopt;
    return done_[key];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> done_;
};

// A loose bound on purpose (slow and sanitizer builds): the channel looks for the gateway about
// every second and an activation waits for the connection. bench/zeebe measures the time itself.
constexpr auto kRecoveryBound = 8s;

// Runs one job before the outage to show that the worker is connected, and one after it to time
// the recovery. The measurement starts once the new process is up, so its startup is not counted.
TEST(OutageTest, AfterAnOutageJobsFlowAgainSoonAndTheOutageIsLoggedOnce) {
  support::ScopedLogCapture capture;
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start().ok());
  auto made = NewZeebe({.GatewayAddress = gateway.address(), .UsePlaintextConnection = true});
  ASSERT_TRUE(made.ok());
  CompletionLog done;
  auto worker =
      made->client->NewJobWorker({.job_type = kJobType, .request_timeout = 1s}, done.Handler());
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(done.WaitDone(gateway.CreateJob(), 30s));

  // The outage itself: six seconds without a gateway.
  const int port = gateway.port();
  gateway.Stop();
  done.Forget();
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(gateway.Start(port).ok());
  const auto back = std::chrono::steady_clock::now();
  // Far longer than kRecoveryBound, so a slow recovery still gets measured before it fails the
  // test.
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

  const std::string failed = std::string("activating jobs of type ") + kJobType + " failed";
  const int failed_lines = capture.log().Count(failed);
  // The failure may go unlogged, but a logged one needs its recovery line: the two counts are 0
  // and 0 or 1 and 1.
  EXPECT_LE(failed_lines, 1) << capture.log().All();
  EXPECT_EQ(capture.log().Count("works again after"), failed_lines) << capture.log().All();
  gateway.Stop();
}

// Counts delays and resets; waits 1 ms so the script runs fast.
struct CountingBackoff final : Backoff {
  // Shared with the test, since the worker is given the backoff object itself and the counts are
  // read after the stop.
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
  // Five scripted failures; WaitCalls(7) below goes two calls past them, so the return to normal
  // is seen as well.
  auto activator = std::make_shared<support::FakeActivator>(
      std::vector(5, support::Answer::Ends(c.end, "rpc error: code = X desc = down")));
  auto delays = std::make_shared<std::atomic<int>>(0);
  auto resets = std::make_shared<std::atomic<int>>(0);
  JobWorkerOptions options{.job_type = kJobType, .poll_interval = 1ms};
  // Captures the two shared counters by value; each backoff made here adds to the same pair.
  options.backoff = [=] {
    auto b = std::make_unique<CountingBackoff>();
    b->delays = delays;
    b->resets = resets;
    return b;
  };
  auto worker = JobWorker::Open(activator, std::make_shared<support::RecordingCommands>(), options,
                                [](const util::Context&, JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(activator->WaitCalls(7));
  (*worker)->Close();
  (*worker)->AwaitClose();
  // Exact, one delay for each failure. The resets have just a lower bound because the worker goes
  // on polling until it is closed.
  EXPECT_EQ(delays->load(), 5);
  EXPECT_GE(resets->load(), 2);
  EXPECT_EQ(capture.log().Count("failed: rpc error: code = X desc = down"), c.error_lines)
      << capture.log().All();
  EXPECT_EQ(capture.log().Count("works again after 5 failed attempts"), c.recovery_lines)
      << capture.log().All();
}

// Both ends are backed off from alike, with 5 delays; they differ in the log, where back-pressure
// leaves no line and a failure leaves one for the outage and one for the recovery.
INSTANTIATE_TEST_SUITE_P(Outcomes, ActivationReportTest,
                         ::testing::Values(ReportCase{"failure", ActivateEnd::kFailed, 1, 1},
                                           ReportCase{"back_pressure", ActivateEnd::kBackPressure,
                                                      0, 0}));

}  // namespace
}  // namespace marlit::init::zeebe::worker_outage_test

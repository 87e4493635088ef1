#include "init/zeebe/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "init/zeebe/fail_job.h"
#include "standins/gateway/gateway_standin.h"
#include "support/log_capture.h"
#include "support/standin_engine.h"

namespace marlit::init::zeebe {
namespace {

using standins::gateway::GatewayStandin;
using standins::gateway::JobSpec;
using standins::gateway::JobState;
using namespace std::chrono_literals;

util::Context Live() { return util::Context::Background().WithTimeout(10s); }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto started = engine_.Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }

  // Creates a job and activates it through the client, as the worker would.
  ActivatedJob Activated(JobSpec spec) {
    spec.type = "t";
    standin_.CreateJob(std::move(spec));
    CallCanceller canceller;
    std::vector<ActivatedJob> got;
    auto outcome = client_->ActivateJobs(
        {.type = "t",
         .worker = "w",
         .timeout = 60s,
         .max_jobs_to_activate = 1,
         .request_timeout = 5s,
         .request_deadline = 10s},
        canceller, [&](std::vector<ActivatedJob> jobs) { got = std::move(jobs); });
    EXPECT_EQ(outcome.end, ActivateEnd::kEnded) << outcome.error;
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? ActivatedJob{} : got.front();
  }

  // Starts an activation that long-polls for a type no job has; returns once the gateway holds
  // it. The caller ends the call and joins the thread.
  std::thread StartLongPoll(CallCanceller& canceller, ActivateOutcome& outcome) {
    std::thread call([this, &canceller, &outcome] {
      outcome = client_->ActivateJobs({.type = "none",
                                       .worker = "w",
                                       .timeout = 1s,
                                       .max_jobs_to_activate = 1,
                                       .request_timeout = 60s,
                                       .request_deadline = 120s},
                                      canceller, [](std::vector<ActivatedJob>) {});
    });
    EXPECT_TRUE(
        standin_.WaitUntil([](const auto&, const auto& reqs) { return reqs.size() == 1; }, 20s));
    return call;
  }

  support::StandinEngine engine_;
  GatewayStandin& standin_ = engine_.gateway();
  const std::shared_ptr<Client>& client_ = engine_.client();
};

TEST_F(ClientTest, ActivateJobsSendsTheCommandAndReadsEveryJobField) {
  const auto key = standin_.CreateJob({.type = "update",
                                       .customHeaders = R"({"config":"[]"})",
                                       .variables = R"({"#project":"p1"})",
                                       .retries = 5,
                                       .bpmnProcessId = "proc",
                                       .elementId = "Task_1"});
  CallCanceller canceller;
  std::vector<ActivatedJob> got;
  auto outcome =
      client_->ActivateJobs({.type = "update",
                             .worker = "me",
                             .timeout = 1234ms,
                             .max_jobs_to_activate = 7,
                             .fetch_variables = {"a", "b"},
                             .request_timeout = 4321ms,
                             .request_deadline = 10s},
                            canceller, [&](std::vector<ActivatedJob> jobs) { got = jobs; });
  ASSERT_EQ(outcome.end, ActivateEnd::kEnded) << outcome.error;

  const auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "update");
  EXPECT_EQ(requests[0].worker, "me");
  EXPECT_EQ(requests[0].timeout, 1234);
  EXPECT_EQ(requests[0].maxJobsToActivate, 7);
  EXPECT_EQ(requests[0].fetchVariable, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(requests[0].requestTimeout, 4321);

  ASSERT_EQ(got.size(), 1u);
  const auto record = standin_.Job(key);
  ASSERT_TRUE(record.has_value());
  const ActivatedJob& job = got[0];
  EXPECT_EQ(job.key, key);
  EXPECT_EQ(job.type, "update");
  EXPECT_EQ(job.bpmnProcessId, "proc");
  EXPECT_EQ(job.elementId, "Task_1");
  EXPECT_EQ(job.customHeaders, R"({"config":"[]"})");
  EXPECT_EQ(job.variables, R"({"#project":"p1"})");
  EXPECT_EQ(job.retries, 5);
  EXPECT_EQ(job.worker, "me");
  EXPECT_EQ(job.deadline, record->deadline);
  EXPECT_NE(job.processInstanceKey, 0);
  EXPECT_NE(job.processDefinitionKey, 0);
  EXPECT_NE(job.elementInstanceKey, 0);
  EXPECT_EQ(job.processDefinitionVersion, 1);
}

struct FailCase {
  const char* name;
  std::int32_t retries;
  std::int32_t sent;
  JobState state;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailJobTest : public ClientTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailJobTest, SendsOneRetryFewerWithoutLowerBound) {
  const auto& c = GetParam();
  const ActivatedJob job = Activated({.retries = c.retries});
  ASSERT_TRUE(FailJob(Live(), *client_, job, "it broke").ok());
  const auto record = standin_.Job(job.key);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->retries, c.sent);
  EXPECT_EQ(record->state, c.state);
  EXPECT_EQ(record->errorMessage, "it broke");
}

INSTANTIATE_TEST_SUITE_P(Retries, FailJobTest,
                         ::testing::Values(FailCase{"three", 3, 2, JobState::kActivatable},
                                           FailCase{"one", 1, 0, JobState::kIncident},
                                           FailCase{"zero", 0, -1, JobState::kIncident}));

TEST_F(ClientTest, FailJobMessageIsVerbatimWithoutArgumentsAndFormattedWithThem) {
  const ActivatedJob plain = Activated({.retries = 3});
  ASSERT_TRUE(FailJob(Live(), *client_, plain, "50% of {x} %s").ok());
  EXPECT_EQ(standin_.Job(plain.key)->errorMessage, "50% of {x} %s");

  const ActivatedJob formatted = Activated({.retries = 3});
  ASSERT_TRUE(FailJob(Live(), *client_, formatted, "step {} failed: {}", 2, "no device").ok());
  EXPECT_EQ(standin_.Job(formatted.key)->errorMessage, "step 2 failed: no device");
}

TEST_F(ClientTest, FailJobWithAnExpiredContextReportsTheDeadline) {
  const ActivatedJob job = Activated({.retries = 3});
  const auto expired = util::Context::Background().WithDeadline(util::Context::Clock::now() - 1s);
  auto status = FailJob(expired, *client_, job, "late");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            fmt::format("fail job {}: context deadline exceeded", job.key));
  EXPECT_TRUE(status.error().Is(errors::Code::kDeadlineExceeded));
  // Nothing reached the gateway: the job is still activated, untouched.
  const auto record = standin_.Job(job.key);
  EXPECT_EQ(record->state, JobState::kActivated);
  EXPECT_EQ(record->retries, 3);
  EXPECT_EQ(record->errorMessage, "");
}

TEST_F(ClientTest, CompleteJobSendsTheVariablesAndRefusesUnknownKeys) {
  const ActivatedJob job = Activated({});
  ASSERT_TRUE(client_->CompleteJob(Live(), job.key, R"({"a":1,"Task_1":{"done":true}})").ok());
  const auto record = standin_.Job(job.key);
  EXPECT_EQ(record->state, JobState::kCompleted);
  EXPECT_EQ(record->completionVariables, R"({"a":1,"Task_1":{"done":true}})");

  for (std::int64_t key : {job.key, std::int64_t{42}}) {
    auto again = client_->CompleteJob(Live(), key, "{}");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message().rfind("rpc error: code = NotFound desc = ", 0), 0u)
        << again.error().message();
  }
}

TEST_F(ClientTest, ActivationCanBeCanceledFromAnotherThread) {
  CallCanceller canceller;
  ActivateOutcome outcome;
  std::thread call = StartLongPoll(canceller, outcome);
  canceller.Cancel();
  call.join();
  EXPECT_EQ(outcome.end, ActivateEnd::kCanceled);

  // Once canceled, a new call is refused before it reaches the gateway.
  outcome = client_->ActivateJobs({.type = "none", .max_jobs_to_activate = 1}, canceller,
                                  [](std::vector<ActivatedJob>) {});
  EXPECT_EQ(outcome.end, ActivateEnd::kCanceled);
  EXPECT_EQ(standin_.Requests().size(), 1u);
}

TEST_F(ClientTest, CloseAbortsCallsInFlightAndRefusesNewOnes) {
  support::ScopedLogCapture capture;
  CallCanceller canceller;
  ActivateOutcome outcome;
  std::thread call = StartLongPoll(canceller, outcome);
  engine_.CloseClient();
  call.join();
  EXPECT_EQ(outcome.end, ActivateEnd::kCanceled);

  auto after = client_->CompleteJob(Live(), 1, "{}");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "grpc: the client connection is closing");
  EXPECT_EQ(capture.log().Count("zb close error"), 0);

  // A second clean-up fails to close and says so in the log.
  engine_.CloseClient();
  EXPECT_EQ(capture.log().Count("zb close error: grpc: the client connection is closing"), 1)
      << capture.log().All();
}

// One activation of every job of type "t" (up to 32).
ActivateOutcome ActivateAll(Client& client, std::vector<ActivatedJob>* got) {
  CallCanceller canceller;
  return client.ActivateJobs({.type = "t",
                              .worker = "w",
                              .timeout = 60s,
                              .max_jobs_to_activate = 32,
                              .request_timeout = 1s,
                              .request_deadline = 60s},
                             canceller, [&](std::vector<ActivatedJob> jobs) {
                               for (auto& job : jobs) got->push_back(std::move(job));
                             });
}

// A JSON object text of about `bytes` bytes.
std::string Variables(std::size_t bytes) {
  return R"({"#project":"p1","blob":")" + std::string(bytes, 'x') + R"("})";
}

TEST_F(ClientTest, LargeJobsComeWholeWithTheRestOfTheirBatch) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one 5 MB job among small ones", {5'000'000, 10, 10, 10}},
      {"32 jobs of 200 KB", std::vector<std::size_t>(32, 200'000)},
      {"one job of 64 MiB", {64u << 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::int64_t, std::size_t> want;
    for (std::size_t size : c.sizes) {
      want[standin_.CreateJob({.type = "t", .variables = Variables(size)})] = size;
    }
    std::vector<ActivatedJob> got;
    const auto outcome = ActivateAll(*client_, &got);
    ASSERT_EQ(outcome.end, ActivateEnd::kEnded) << outcome.error;
    ASSERT_EQ(got.size(), want.size());
    for (const auto& job : got) EXPECT_EQ(job.variables, Variables(want[job.key]));
    for (const auto& job : got) ASSERT_TRUE(client_->CompleteJob(Live(), job.key, "{}").ok());
  }
}

TEST_F(ClientTest, AnAnswerOverTheLimitIsAFailureThatNamesTheSizeNotBackPressure) {
  auto made = NewZeebe({.GatewayAddress = standin_.address(), .UsePlaintextConnection = true},
                       {.max_receive_message_size = 1 << 20});
  ASSERT_TRUE(made.ok());
  standin_.CreateJob({.type = "t", .variables = Variables(2'000'000)});
  std::vector<ActivatedJob> got;
  const auto refused = ActivateAll(*made->client, &got);
  EXPECT_EQ(refused.end, ActivateEnd::kFailed);
  EXPECT_THAT(refused.error,
              ::testing::StartsWith("a gateway message is larger than the 1048576 bytes this "
                                    "worker accepts: rpc error: code = ResourceExhausted desc = "
                                    "Received message larger than max ("));
  EXPECT_TRUE(got.empty());

  // The gateway's own RESOURCE_EXHAUSTED stays what it is: back-pressure.
  standin_.RefuseActivations(1, 8, "the broker is busy");
  const auto busy = ActivateAll(*made->client, &got);
  EXPECT_EQ(busy.end, ActivateEnd::kBackPressure);
  EXPECT_EQ(busy.error, "rpc error: code = ResourceExhausted desc = the broker is busy");
  made->cleanup();
}

TEST_F(ClientTest, AThrowingJobsCallbackFailsTheCallAndLeavesNothingBehind) {
  standin_.CreateJob({.type = "t"});
  CallCanceller canceller;
  const auto outcome = client_->ActivateJobs(
      {.type = "t",
       .worker = "w",
       .timeout = 60s,
       .max_jobs_to_activate = 1,
       .request_timeout = 1s,
       .request_deadline = 10s},
      canceller, [](std::vector<ActivatedJob>) { throw std::runtime_error("no room"); });
  EXPECT_EQ(outcome.end, ActivateEnd::kFailed);
  EXPECT_EQ(outcome.error, "activated jobs could not be taken: no room");
  // Neither the canceller nor the client may still point at the finished call.
  canceller.Cancel();
  engine_.CloseClient();
}

TEST(NewZeebeTest, SucceedsWhereNoGatewayListensAndFailsOnlyWhenCalled) {
  int port = 0;
  {
    GatewayStandin probe;
    ASSERT_TRUE(probe.Start().ok());
    port = probe.port();
  }  // stopped: nothing listens on the port now
  auto made = NewZeebe(
      {.GatewayAddress = fmt::format("127.0.0.1:{}", port), .UsePlaintextConnection = true});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ActivatedJob job;
  job.key = 7;
  job.retries = 2;
  auto status = FailJob(Live(), *made->client, job, "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().rfind("fail job 7: rpc error: code = Unavailable desc = ", 0),
            0u)
      << status.error().message();
  made->cleanup();
}

TEST(NewZeebeTest, RefusesAnEmptyAddress) {
  auto made = NewZeebe({.GatewayAddress = "", .UsePlaintextConnection = true});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "创建流程引擎客户端错误: no gateway address");
}

}  // namespace
}  // namespace marlit::init::zeebe

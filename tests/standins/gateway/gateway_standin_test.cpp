#include "standins/gateway/gateway_standin.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "activate.h"
#include "proto/gateway.grpc.pb.h"
#include "standins/gateway/process.h"

namespace marlit::standins::gateway {
namespace {

namespace gw = ::gateway_protocol;
using namespace std::chrono_literals;

// Talks to the stand-in with the bare generated stub, so these checks do not depend on our client.
class Raw {
 public:
  // Creating the channel does not connect; the first call does, so an address nobody serves shows
  // up as a failed call and not here.
  explicit Raw(const std::string& address)
      : stub_(gw::Gateway::NewStub(
            grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}

  std::vector<gw::ActivatedJob> Activate(const std::string& type, int max, std::int64_t timeout_ms,
                                         std::int64_t request_timeout_ms) {
    auto got = testing::Activate(*stub_, {.type = type,
                                          .worker = "raw",
                                          .max_jobs = max,
                                          .timeout_ms = timeout_ms,
                                          .request_timeout_ms = request_timeout_ms,
                                          .deadline = 30s});
    EXPECT_TRUE(got.status.ok()) << got.status.error_message();
    return got.jobs;
  }

  // Sends the variables as the text given, without parsing them, so a test can also send JSON that
  // is not an object.
  grpc::StatusCode Complete(std::int64_t key, const std::string& variables) {
    gw::CompleteJobRequest request;
    request.set_jobkey(key);
    request.set_variables(variables);
    gw::CompleteJobResponse response;
    grpc::ClientContext context;
    // A gRPC call without a deadline may wait forever; this bounds a hang to 10 s.
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub_->CompleteJob(&context, request, &response).error_code();
  }

  // `retries` is the count the job has left after this failure, not a number to subtract: 1 makes
  // it available again, 0 turns it into an incident.
  grpc::StatusCode Fail(std::int64_t key, int retries, const std::string& message) {
    gw::FailJobRequest request;
    request.set_jobkey(key);
    request.set_retries(retries);
    request.set_errormessage(message);
    gw::FailJobResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub_->FailJob(&context, request, &response).error_code();
  }

 private:
  std::unique_ptr<gw::Gateway::Stub> stub_;
};

// As request timeout: answer at once, with no jobs if there are none, instead of holding the
// request as a long poll.
constexpr std::int64_t kNoWait = -1;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start().ok());
    raw_ = std::make_unique<Raw>(standin_.address());
  }
  GatewayStandin standin_;
  std::unique_ptr<Raw> raw_;
};

// The 60 s job timeout keeps activated jobs out of the later requests, so five jobs of type "a"
// come out as 2, 2, 1 and 0. The "b" job would show as one too many if types were mixed.
TEST_F(StandinTest, OffersJobsOfTheTypeAtMostMaxPerRequestAndRecordsRequests) {
  for (int i = 0; i < 5; ++i) standin_.CreateJob({.type = "a"});
  standin_.CreateJob({.type = "b"});
  EXPECT_EQ(raw_->Activate("a", 2, 60000, kNoWait).size(), 2u);
  EXPECT_EQ(raw_->Activate("a", 2, 60000, kNoWait).size(), 2u);
  EXPECT_EQ(raw_->Activate("a", 2, 60000, kNoWait).size(), 1u);
  EXPECT_EQ(raw_->Activate("a", 2, 60000, kNoWait).size(), 0u);
  const auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].type, "a");
  EXPECT_EQ(requests[0].worker, "raw");
  EXPECT_EQ(requests[0].maxJobsToActivate, 2);
  EXPECT_EQ(requests[0].timeout, 60000);
  EXPECT_EQ(requests[0].requestTimeout, kNoWait);
  EXPECT_EQ(requests[2].jobsReturned, 1);
  EXPECT_EQ(requests[3].jobsReturned, 0);
}

// The poll runs on its own thread because it blocks until there is a job to return.
TEST_F(StandinTest, LongPollAnswersAsSoonAsAJobIsCreated) {
  std::vector<gw::ActivatedJob> got;
  std::thread poll([&] { got = raw_->Activate("a", 10, 60000, 20000); });
  // The job must not exist before the request has arrived, or the activation would find it at once
  // and no long poll would be tested.
  ASSERT_TRUE(
      standin_.WaitUntil([](const auto&, const auto& reqs) { return reqs.size() == 1; }, 20s));
  const auto key = standin_.CreateJob({.type = "a", .variables = R"({"x":1})", .retries = 4});
  // The other thread writes `got` without a lock; it may be read only after the join.
  poll.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key(), key);
  EXPECT_EQ(got[0].variables(), R"({"x":1})");
  EXPECT_EQ(got[0].retries(), 4);
  EXPECT_EQ(standin_.Job(key)->state, JobState::kActivated);
}

TEST_F(StandinTest, AnActivatedJobReturnsOnlyAfterItsTimeout) {
  const auto key = standin_.CreateJob({.type = "a"});
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(raw_->Activate("a", 1, 2000, kNoWait).size(), 1u);
  const auto second = raw_->Activate("a", 1, 2000, kNoWait);
  // Only meaningful while the timeout has not passed yet (a slow machine may take longer).
  if (std::chrono::steady_clock::now() - first < 2000ms) {
    EXPECT_EQ(second.size(), 0u);
  }
  // A long poll gets it back once the timeout has passed, not before.
  const auto again = second.empty() ? raw_->Activate("a", 1, 60000, 20000) : second;
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2000ms);
  EXPECT_EQ(again[0].key(), key);
  // Two on either path: the first activation and the one that filled `again`. A request that
  // returned nothing does not count.
  EXPECT_EQ(standin_.Job(key)->activations, 2);
}

TEST_F(StandinTest, CompleteEndsAnActivatedJobAndRefusesAnyOther) {
  const auto key = standin_.CreateJob({.type = "a"});
  EXPECT_EQ(raw_->Complete(key, "{}"), grpc::StatusCode::NOT_FOUND);  // not activated yet
  ASSERT_EQ(raw_->Activate("a", 1, 60000, kNoWait).size(), 1u);
  // Variables must be a JSON object. The refusal leaves the job activated, or the next call could
  // not complete it.
  EXPECT_EQ(raw_->Complete(key, "[1]"), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(raw_->Complete(key, R"({"y":2})"), grpc::StatusCode::OK);
  EXPECT_EQ(raw_->Complete(key, "{}"), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(raw_->Complete(12345, "{}"), grpc::StatusCode::NOT_FOUND);
  const auto job = standin_.Job(key);
  EXPECT_EQ(job->state, JobState::kCompleted);
  // Neither the refused "[1]" nor the late "{}" replaced the variables of the one accepted
  // completion.
  EXPECT_EQ(job->completionVariables, R"({"y":2})");
  EXPECT_EQ(raw_->Activate("a", 1, 60000, kNoWait).size(), 0u);
}

// The job's count is overwritten by each accepted failure: it starts at 2, becomes 1 and is
// offered again, then becomes 0 and stops as an incident.
TEST_F(StandinTest, FailWithRetriesOffersTheJobAgainAndWithoutMakesAnIncident) {
  const auto key = standin_.CreateJob({.type = "a", .retries = 2});
  EXPECT_EQ(raw_->Fail(key, 1, "x"), grpc::StatusCode::NOT_FOUND);  // not activated yet
  ASSERT_EQ(raw_->Activate("a", 1, 60000, kNoWait).size(), 1u);
  EXPECT_EQ(raw_->Fail(key, 1, "first 100%"), grpc::StatusCode::OK);
  auto job = standin_.Job(key);
  EXPECT_EQ(job->state, JobState::kActivatable);
  EXPECT_EQ(job->retries, 1);
  EXPECT_EQ(job->errorMessage, "first 100%");

  // The first activation's 60 s have not passed; the failure itself ended it and freed the job.
  const auto again = raw_->Activate("a", 1, 60000, kNoWait);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].retries(), 1);
  EXPECT_EQ(raw_->Fail(key, 0, "second"), grpc::StatusCode::OK);
  job = standin_.Job(key);
  EXPECT_EQ(job->state, JobState::kIncident);
  EXPECT_EQ(job->retries, 0);
  EXPECT_EQ(job->errorMessage, "second");
  EXPECT_EQ(raw_->Activate("a", 1, 60000, kNoWait).size(), 0u);
}

// `raw_` has made no call yet and holds the address from the first start, so its request arrives
// only if the second start takes the same port.
TEST_F(StandinTest, KeepsItsJobsAndPortAcrossARestart) {
  const auto key = standin_.CreateJob({.type = "a"});
  const int port = standin_.port();
  standin_.Stop();
  ASSERT_TRUE(standin_.Start().ok());
  EXPECT_EQ(standin_.port(), port);
  const auto got = raw_->Activate("a", 1, 60000, kNoWait);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key(), key);
}

TEST(StandinProcessTest, TheBinaryServesGrpcAndItsAdminInterface) {
  auto spawned = StandinProcess::Spawn();
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  // A reference into the object `spawned` owns, valid as long as `spawned` lives.
  auto& process = **spawned;
  ASSERT_GT(process.grpc_port(), 0);
  ASSERT_GT(process.admin_port(), 0);

  httplib::Client admin("127.0.0.1", process.admin_port());
  admin.set_connection_timeout(5s);
  admin.set_read_timeout(10s);
  const nlohmann::json spec = {{"type", "update"},
                               {"customHeaders", {{"config", "[]"}}},
                               {"variables", {{"#project", "p1"}}},
                               {"retries", 2},
                               {"bpmnProcessId", "proc"},
                               {"elementId", "Task_1"}};
  auto created = admin.Post("/jobs", spec.dump(), "application/json");
  // False when no HTTP answer came at all; the result may be dereferenced only after this check.
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::int64_t key = nlohmann::json::parse(created->body).at("key").get<std::int64_t>();

  Raw raw(process.grpc_address());
  const auto jobs = raw.Activate("update", 5, 60000, kNoWait);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].key(), key);
  // Both sides are compared as parsed JSON, so spacing and key order in the text do not matter.
  EXPECT_EQ(nlohmann::json::parse(jobs[0].customheaders()), spec["customHeaders"]);
  EXPECT_EQ(nlohmann::json::parse(jobs[0].variables()), spec["variables"]);
  EXPECT_EQ(jobs[0].bpmnprocessid(), "proc");
  EXPECT_EQ(jobs[0].elementid(), "Task_1");
  EXPECT_EQ(jobs[0].retries(), 2);
  ASSERT_EQ(raw.Complete(key, R"({"done":true})"), grpc::StatusCode::OK);

  auto read = admin.Get("/jobs/" + std::to_string(key));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, 200);
  const auto job = nlohmann::json::parse(read->body);
  EXPECT_EQ(job.at("state"), "completed");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(job.at("completionVariables"), (nlohmann::json{{"done", true}}));
  EXPECT_EQ(job.at("retries"), 2);

  auto requests = admin.Get("/requests");
  ASSERT_TRUE(requests);
  const auto recorded = nlohmann::json::parse(requests->body);
  // Only the activation is listed; the completion and the admin calls add no entry.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].at("maxJobsToActivate"), 5);
  EXPECT_EQ(recorded[0].at("jobsReturned"), 1);

  auto missing = admin.Get("/jobs/1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A job without a type is refused.
  auto bad = admin.Post("/jobs", R"({"retries":1})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Stop() gives a wait status, not an exit code: a process ended by a signal fails WIFEXITED even
  // if no code was set.
  const int status = process.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace marlit::standins::gateway

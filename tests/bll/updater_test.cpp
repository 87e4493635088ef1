#include "bll/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "standins/gateway/gateway_standin.h"
#include "support/fake_api_client.h"
#include "support/fake_job_client.h"
#include "support/log_capture.h"
#include "support/standin_engine.h"
#include "test_util.h"

namespace marlit::bll {
namespace {

using support::FakeApiClient;
using support::FakeJobClient;
using support::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::J;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// The form lists a number field "t" and a text field "s". A text sent for "t" is refused, which
// the failure tests rely on, while a number sent for "s" is turned into text.
constexpr char kModel[] = R"({"custom":{"schema":{"form":["t","s"],"properties":{)"
                          R"("t":{"fieldType":"inputnumber"},"s":{"fieldType":"input"}}}}})";

// The operations made, as "op id", in order.
std::vector<std::string> Ops(const FakeApiClient& api) {
  std::vector<std::string> out;
  for (const auto& c : api.calls()) out.push_back(c.op + " " + c.arg);
  return out;
}

// Calls the body without a job or an engine; the two null constructor arguments are enough because
// handle works here through the API client alone.
class BodyTest : public ::testing::Test {
 protected:
  // The id is the one a request uses for the lookup. The "id" inside the record is separate, and
  // some tests make the two differ to see which one is used.
  void Device(const std::string& id, const std::string& json) {
    api_->SetRecord("FindNodeById", id, J(json));
  }
  // The project is fixed to "p1", which must come back as the x-request-project header of the API
  // calls.
  errors::Result<std::optional<util::json::Object>> Run(std::string_view config) {
    return up_->handle("p1", J(config));
  }
  // Gives the first write to the device, so a second write would not show here; tests that care
  // also check the list of operations. The marker is no JSON, so it cannot match an expected body.
  std::string Body(const std::string& id) {
    for (const auto& c : api_->calls("UpdateNodeById")) {
      if (c.arg == id) return c.body;
    }
    return "<not written>";
  }

  std::shared_ptr<FakeApiClient> api_ = std::make_shared<FakeApiClient>();
  std::shared_ptr<UpdateProperty> up_ = NewUpdateProperty(nullptr, nullptr, api_);
};

// Success with an empty optional means there is no result to hand on; an empty list is not an
// error.
TEST_F(BodyTest, EmptyListMakesNoCallAndGivesNoResult) {
  auto result = Run("[]");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_FALSE(result->has_value());
  EXPECT_THAT(api_->calls(), IsEmpty());
}

// The whole list is converted before the first device is read, so a malformed tuple cannot leave
// some devices already updated. The converter's own text follows the fixed prefix.
TEST_F(BodyTest, ConfigurationThatIsNoListOfTuplesFailsBeforeAnyCall) {
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {"null", "格式转换错误:src cannot be nil"},
      {R"({"id":"d1","property":"t","value":1})",
       "格式转换错误:unable to unmarshal into dst: json: cannot unmarshal object into Go value "
       "of type []UpdateTuple"},
      {R"([{"id":7,"property":"t","value":1}])",
       "格式转换错误:unable to unmarshal into dst: json: cannot unmarshal number into Go struct "
       "field UpdateTuple.id of type string"},
  };
  for (const auto& c : cases) {
    auto result = Run(c.config);
    ASSERT_FALSE(result.ok()) << c.config;
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_THAT(api_->calls(), IsEmpty());
}

// Both tuples fall into one group for d1, where 2 replaces 1. The group {"t":2} is then laid over
// the stored {"u":0}, which gives {"t":2,"u":0} in a single write.
TEST_F(BodyTest, SameDeviceAndPropertyTwiceIsReadOnceAndWrittenOnceWithTheLastValue) {
  Device("d1", R"({"id":"d1","custom":{"u":0},"model":{"id":"m1"}})");
  api_->SetRecord("FindModelById", "m1", J(kModel));

  auto result =
      Run(R"([{"id":"d1","property":"t","value":1},{"id":"d1","property":"t","value":2}])");

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_FALSE(result->has_value());
  EXPECT_THAT(Ops(*api_), ElementsAre("FindNodeById d1", "FindModelById m1", "UpdateNodeById d1"));
  EXPECT_EQ(Body("d1"), R"({"custom":{"t":2,"u":0}})");
  // The project header is needed on the reads as well as on the write.
  for (const auto& c : api_->calls()) {
    EXPECT_EQ(c.headers, (api::Headers{{"x-request-project", "p1"}})) << c.op;
  }
}

// The error names the id inside the record, rec-1, not the requested d1. A numeric model id is not
// converted to text, and a null model reads the same as one without an id.
TEST_F(BodyTest, DeviceWithoutATextModelIdIsRefused) {
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {R"({})", "资产rec-1没有模型id, model=<nil>"},
      {R"({"id":7})", "资产rec-1没有模型id, model=7"},
      {R"({"id":null})", "资产rec-1没有模型id, model=<nil>"},
      {R"({"id":["m1"]})", "资产rec-1没有模型id, model=[m1]"},
      {"null", "资产rec-1没有模型id, model=<nil>"},
  };
  for (const auto& c : cases) {
    // Setting the record again replaces the previous case's answer for d1.
    Device("d1", std::string(R"({"id":"rec-1","model":)") + c.model + "}");
    auto result = Run(R"([{"id":"d1","property":"t","value":1}])");
    ASSERT_FALSE(result.ok()) << c.model;
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_THAT(api_->calls("FindModelById"), IsEmpty());
  EXPECT_THAT(api_->calls("UpdateNodeById"), IsEmpty());
}

// A failed read and a null record give the same error to the caller. The cause of the failed read
// is found in the log, not in the error text.
TEST_F(BodyTest, DeviceThatCannotBeReadIsNotFound) {
  ScopedLogCapture logs(logger::Level::kDebug);
  api_->SetRecordError("FindNodeById", "d1", "no such node");
  Device("d2", "null");
  for (const char* id : {"d1", "d2"}) {
    auto result = Run(std::string(R"([{"id":")") + id + R"(","property":"t","value":1}])");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), std::string("未查询到资产:") + id);
  }
  EXPECT_THAT(logs.log().Lines("根据ID查询资产出错: no such node"), SizeIs(1));
  EXPECT_THAT(api_->calls("UpdateNodeById"), IsEmpty());
}

// Each device stops at a later stage: d1 at the value check, d2 at the model read, d3 at the
// write. Model read failures carry the validation prefix too, since the model is fetched during
// validation.
TEST_F(BodyTest, FailuresOfValidationAndWriteAreWrapped) {
  Device("d1", R"({"id":"d1","model":{"id":"m1"}})");
  Device("d2", R"({"id":"d2","model":{"id":"m2"}})");
  Device("d3", R"({"id":"d3","model":{"id":"m1"}})");
  api_->SetRecord("FindModelById", "m1", J(kModel));
  api_->SetRecordError("FindModelById", "m2", "down");
  api_->SetRecordError("UpdateNodeById", "d3", "refused: 403");

  auto invalid = Run(R"([{"id":"d1","property":"t","value":"x"}])");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "验证属性报错:属性t的类型应为inputnumber，实际输入值为x");

  auto noModel = Run(R"([{"id":"d2","property":"t","value":1}])");
  ASSERT_FALSE(noModel.ok());
  EXPECT_EQ(noModel.error().message(), "验证属性报错:根据ID查询模型出错:down");

  auto refused = Run(R"([{"id":"d3","property":"t","value":1}])");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "更新资产属性报错:refused: 403");

  // The fake records a call even when it answers with an error, so the refused write counts as
  // one; d1 and d2 fail before reaching theirs.
  EXPECT_THAT(api_->calls("UpdateNodeById"), SizeIs(1)) << "only d3's refused write";
}

// "gone" is stored on the device but is not in the model's form. The requested 9 is dropped, yet
// the stored "kept" survives, because the merge changes just the keys that passed validation. The
// number 1.5 becomes "1.5" because "s" is a text field.
TEST_F(BodyTest, UnknownPropertyIsDroppedAndTheDeviceStillWritten) {
  ScopedLogCapture logs(logger::Level::kDebug);
  Device("d1", R"({"id":"d1","custom":{"u":0,"gone":"kept"},"model":{"id":"m1"}})");
  api_->SetRecord("FindModelById", "m1", J(kModel));

  auto result =
      Run(R"([{"id":"d1","property":"gone","value":9},{"id":"d1","property":"s","value":1.5}])");

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Body("d1"), R"({"custom":{"gone":"kept","s":"1.5","u":0}})");
  EXPECT_THAT(logs.log().Lines("模型m1没有属性gone，删除"), SizeIs(1));
}

// The tuples arrive as d3, d2, d1 but are worked through as d1, d2, d3. The bad value of d2 ends
// the run, so d3 is not even read, while the write already made to d1 stays: there is no rollback.
TEST_F(BodyTest, DevicesGoInAscendingIdOrderAndTheFirstFailureEndsTheBody) {
  Device("d1", R"({"id":"d1","model":{"id":"m1"}})");
  Device("d2", R"({"id":"d2","model":{"id":"m1"}})");
  Device("d3", R"({"id":"d3","model":{"id":"m1"}})");
  api_->SetRecord("FindModelById", "m1", J(kModel));

  auto result =
      Run(R"([{"id":"d3","property":"t","value":3},{"id":"d2","property":"t","value":"bad"},
                        {"id":"d1","property":"t","value":1}])");

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "验证属性报错:属性t的类型应为inputnumber，实际输入值为bad");
  // No model read follows d2's lookup because m1 was kept from d1.
  EXPECT_THAT(Ops(*api_), ElementsAre("FindNodeById d1", "FindModelById m1", "UpdateNodeById d1",
                                      "FindNodeById d2"));
}

// The write must go to the id of the request, d1, and not to the record's own record-1. A device
// without a custom object gets one holding just the new values.
TEST_F(BodyTest, DevicesOfOneModelShareOneModelReadAndWritesUseTheRequestedId) {
  Device("d1", R"({"id":"record-1","model":{"id":"m1"}})");
  Device("d2", R"({"id":"record-2","model":{"id":"m1"}})");
  api_->SetRecord("FindModelById", "m1", J(kModel));

  auto result =
      Run(R"([{"id":"d1","property":"t","value":1},{"id":"d2","property":"t","value":2}])");

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_THAT(Ops(*api_), ElementsAre("FindNodeById d1", "FindModelById m1", "UpdateNodeById d1",
                                      "FindNodeById d2", "UpdateNodeById d2"));
  EXPECT_EQ(Body("d2"), R"({"custom":{"t":2}})");
}

// Both runs use the same updater object, so two model reads show that the cache lives for one call
// of handle. A model changed between jobs is therefore seen by the next job.
TEST_F(BodyTest, EveryJobStartsWithAnEmptyModelCache) {
  Device("d1", R"({"id":"d1","model":{"id":"m1"}})");
  api_->SetRecord("FindModelById", "m1", J(kModel));
  ASSERT_TRUE(Run(R"([{"id":"d1","property":"t","value":1}])").ok());
  ASSERT_TRUE(Run(R"([{"id":"d1","property":"t","value":1}])").ok());
  EXPECT_THAT(api_->calls("FindModelById"), SizeIs(2));
}

// A job's context as the worker makes it, far from its end.
util::Context Live() { return util::Context::Background().WithTimeout(std::chrono::seconds(60)); }

// The frame around the body, with an engine stand-in for complete and fail.
class HandleJobTest : public ::testing::Test {
 protected:
  // The configuration travels as a JSON text inside the JSON of the custom headers, so it is
  // encoded twice; Marshal does the inner escaping. The "#project" variable supplies the request
  // header, and the three retries are what a failure counts down from.
  init::zeebe::ActivatedJob Job(const std::string& configJson) {
    init::zeebe::ActivatedJob job;
    job.key = 42;
    job.bpmnProcessId = "proc";
    job.elementId = "Task_1";
    job.retries = 3;
    auto headers = util::json::Marshal(util::json::Object{{"config", configJson}});
    job.customHeaders = headers.ok() ? *headers : "";
    job.variables = R"({"#project":"p1","n":1})";
    return job;
  }

  std::shared_ptr<FakeApiClient> api_ = std::make_shared<FakeApiClient>();
  FakeJobClient jobs_;
};

// The body gives no result, so the job's variables go back unchanged, including "n", which the
// updater has no use for.
TEST_F(HandleJobTest, CompletesTheJobWithItsOwnVariablesAfterTheWrites) {
  api_->SetRecord("FindNodeById", "d1", J(R"({"id":"d1","model":{"id":"m1"}})"));
  api_->SetRecord("FindModelById", "m1", J(kModel));
  auto up = NewUpdateProperty(nullptr, nullptr, api_);

  up->handleJob(Live(), jobs_, Job(R"([{"id":"d1","property":"t","value":5}])"));

  auto completes = jobs_.completes();
  ASSERT_THAT(completes, SizeIs(1));
  EXPECT_EQ(completes[0].key, 42);
  EXPECT_EQ(completes[0].variables, R"({"#project":"p1","n":1})");
  EXPECT_THAT(jobs_.fails(), IsEmpty());
  ASSERT_THAT(api_->calls("UpdateNodeById"), SizeIs(1));
  EXPECT_EQ(api_->calls("UpdateNodeById")[0].headers.at("x-request-project"), "p1");
}

// No record is set for d9, so its lookup fails. The report puts its own prefix before the body's
// error and lowers the retries from 3 to 2.
TEST_F(HandleJobTest, FailsTheJobWithTheBodysErrorAndOneRetryFewer) {
  auto up = NewUpdateProperty(nullptr, nullptr, api_);

  up->handleJob(Live(), jobs_, Job(R"([{"id":"d9","property":"t","value":5}])"));

  EXPECT_THAT(jobs_.completes(), IsEmpty());
  auto fails = jobs_.fails();
  ASSERT_THAT(fails, SizeIs(1));
  EXPECT_EQ(fails[0].key, 42);
  EXPECT_EQ(fails[0].retries, 2);
  EXPECT_EQ(fails[0].message, "处理结果错误,未查询到资产:d9");
}

// Each recorded call keeps the scope it was made under, which lets the test compare deadlines
// after the job has ended. One device costs three calls: node, model and write.
TEST_F(HandleJobTest, EveryRestCallOfTheJobIsBoundToItsContext) {
  api_->SetRecord("FindNodeById", "d1", J(R"({"id":"d1","model":{"id":"m1"}})"));
  api_->SetRecord("FindModelById", "m1", J(kModel));
  auto up = NewUpdateProperty(nullptr, nullptr, api_);
  // The derived context keeps the deadline of its parent and adds a cancel function, so both
  // properties can be checked on the same calls.
  auto [ctx, cancel] = Live().WithCancel();

  up->handleJob(ctx, jobs_, Job(R"([{"id":"d1","property":"t","value":5}])"));

  ASSERT_THAT(api_->calls(), SizeIs(3));
  for (const auto& call : api_->calls()) {
    ASSERT_TRUE(call.scope.has_value()) << call.op;
    EXPECT_EQ(call.scope->deadline(), ctx.deadline()) << call.op;
  }
  EXPECT_EQ(api::CallScope::Current(), nullptr);  // closed with the job
  cancel();
  EXPECT_TRUE(api_->calls()[0].scope->Done());  // the same cancellation
}

// The write hangs until the 200 ms context runs out, and the cut call's text becomes the job's
// error. The failure must still be reported after that moment, so the report needs a time budget
// of its own.
TEST_F(HandleJobTest, ACallCutAtTheEndOfTheClaimFailsTheJobWithItsText) {
  api_->SetRecord("FindNodeById", "d1", J(R"({"id":"d1","model":{"id":"m1"}})"));
  api_->SetRecord("FindModelById", "m1", J(kModel));
  api_->Hang("UpdateNodeById");
  auto up = NewUpdateProperty(nullptr, nullptr, api_);

  up->handleJob(util::Context::Background().WithTimeout(200ms), jobs_,
                Job(R"([{"id":"d1","property":"t","value":5}])"));

  EXPECT_THAT(jobs_.completes(), IsEmpty());
  auto fails = jobs_.fails();
  ASSERT_THAT(fails, SizeIs(1));
  EXPECT_EQ(fails[0].retries, 2);
  EXPECT_EQ(fails[0].message,
            "处理结果错误,更新资产属性报错:UpdateNodeById cut: context deadline exceeded");
  ASSERT_TRUE(fails[0].budget.has_value());
  EXPECT_GT(*fails[0].budget, init::zeebe::kReportTimeout / 2);  // its own, not the job's
}

// Unlike a deadline, a cancellation means the worker is stopping: the job is left unreported and
// no error is logged.
TEST_F(HandleJobTest, AJobCutByTheStopIsNeitherCompletedNorFailed) {
  ScopedLogCapture logs(logger::Level::kDebug);
  api_->SetRecord("FindNodeById", "d1", J(R"({"id":"d1","model":{"id":"m1"}})"));
  api_->SetRecord("FindModelById", "m1", J(kModel));
  api_->Hang("UpdateNodeById");
  auto up = NewUpdateProperty(nullptr, nullptr, api_);
  auto [ctx, cancel] = Live().WithCancel();

  // The init-capture gives the thread its own copy of the context, while cancel stays with the
  // test's thread.
  std::thread job([&, ctx = ctx] {
    up->handleJob(ctx, jobs_, Job(R"([{"id":"d1","property":"t","value":5}])"));
  });
  // The third call is the hanging write. Waiting for it makes sure the cancellation hits a call in
  // progress and not an earlier step.
  ASSERT_TRUE(api_->WaitCalls(3));
  cancel();
  // The job's thread must have ended before the checks, or a late report or log line could be
  // missed.
  job.join();

  EXPECT_THAT(jobs_.completes(), IsEmpty());
  EXPECT_THAT(jobs_.fails(), IsEmpty());
  EXPECT_THAT(logs.log().Lines("level=error"), IsEmpty());
}

// The job worker on a real engine client against the in-process gateway stand-in.
class StartTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against an engine
  // that did not start.
  void SetUp() override {
    const auto started = engine_.Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }

  // Must stay declared before the two references below, which are bound to it during construction.
  // That happens before SetUp starts the engine, so the client is held by reference and not copied
  // too early.
  support::StandinEngine engine_;
  standins::gateway::GatewayStandin& standin_ = engine_.gateway();
  const std::shared_ptr<init::zeebe::Client>& zbc_ = engine_.client();
  std::shared_ptr<FakeApiClient> api_ = std::make_shared<FakeApiClient>();
};

// Three jobs cover the outcomes: one completes, one fails for lack of its device, and one has a
// type the worker did not ask for.
TEST_F(StartTest, HandlesJobsOfTheConfiguredTypeUntilCleanedUp) {
  using standins::gateway::JobState;
  api_->SetRecord("FindNodeById", "d1", J(R"({"id":"d1","custom":{"u":0},"model":{"id":"m1"}})"));
  api_->SetRecord("FindModelById", "m1", J(kModel));
  auto up = NewUpdateProperty(zbc_, nullptr, api_, {.worker = {.job_type = "update-property"}});
  auto stop = up->Start();
  ASSERT_TRUE(stop.ok()) << stop.error().message();

  const auto good = standin_.CreateJob(
      {.type = "update-property",
       .customHeaders = R"({"config":"[{\"id\":\"d1\",\"property\":\"t\",\"value\":5}]"})",
       .variables = R"({"#project":"p1"})"});
  // With a single retry, the first failure brings the count to 0 and the engine raises an
  // incident, a final state the test can wait for.
  const auto bad = standin_.CreateJob(
      {.type = "update-property",
       .customHeaders = R"({"config":"[{\"id\":\"d9\",\"property\":\"t\",\"value\":5}]"})",
       .variables = R"({"#project":"p1"})",
       .retries = 1});
  const auto other = standin_.CreateJob({.type = "another-type"});

  // The count reaches 2 just when the good job is completed and the bad one is an incident; the
  // other job is not waited for.
  const bool ended = standin_.WaitUntil(
      [&](const auto& jobs, const auto&) {
        int done = 0;
        for (const auto& j : jobs) {
          if (j.key == good && j.state == JobState::kCompleted) ++done;
          if (j.key == bad && j.state == JobState::kIncident) ++done;
        }
        return done == 2;
      },
      20s);
  (*stop)();
  // Checked after the stop call, so the worker is closed even when the wait ran out.
  ASSERT_TRUE(ended);

  EXPECT_EQ(standin_.Job(good)->completionVariables, R"({"#project":"p1"})");
  EXPECT_EQ(standin_.Job(bad)->errorMessage, "处理结果错误,未查询到资产:d9");
  EXPECT_EQ(standin_.Job(bad)->retries, 0);
  EXPECT_EQ(standin_.Job(other)->activations, 0);
  // The options set nothing but the job type, so the remaining request values are the worker's
  // defaults as they reach the gateway. An empty fetch list asks the engine for all variables,
  // among them "#project".
  auto requests = standin_.Requests();
  ASSERT_THAT(requests, ::testing::Not(IsEmpty()));
  EXPECT_EQ(requests[0].type, "update-property");
  EXPECT_EQ(requests[0].worker, "default");
  EXPECT_EQ(requests[0].timeout, 300000);
  EXPECT_EQ(requests[0].requestTimeout, 10000);
  EXPECT_EQ(requests[0].maxJobsToActivate, 32);
  EXPECT_THAT(requests[0].fetchVariable, IsEmpty());
  ASSERT_THAT(api_->calls("UpdateNodeById"), SizeIs(1));
  EXPECT_EQ(api_->calls("UpdateNodeById")[0].body, R"({"custom":{"t":5,"u":0}})");
}

// Start has two preconditions, and each is reported as an error instead of a crash: a job type
// must be configured, and the updater must be owned by a shared_ptr.
TEST_F(StartTest, RefusesToOpenWithoutAJobTypeOrAnOwner) {
  auto up = NewUpdateProperty(zbc_, nullptr, api_);
  auto noType = up->Start();
  ASSERT_FALSE(noType.ok());
  EXPECT_THAT(noType.error().message(), HasSubstr("no job type"));

  // An object on the stack has no shared owner, so Start refuses although the job type is set this
  // time.
  UpdateProperty unowned(zbc_, nullptr, api_, {.worker = {.job_type = "update-property"}});
  auto st = unowned.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("shared_ptr"));
}

}  // namespace
}  // namespace marlit::bll

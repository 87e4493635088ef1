/*
 * Resolves variable references against a job's JSON variables, with a fake client answering the
 * requests. A reference is tried as a plain path in the job variables first; failing that, an
 * element with "#$" leads to the time, a system variable or a record fetched by its id and
 * _tableName. The fixture loads the records, Get runs one lookup with pinned options, and the list
 * of recorded calls shows which requests were made, with which headers.
 */
#include "flow/extra.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/test_util.h"
#include "support/fake_api_client.h"

namespace marlit::flow {
namespace {

using support::ApiCall;
using support::FakeApiClient;
using testing::Doc;
using testing::Json;
using testing::PinnedOptions;
using util::json::Value;

// The worked example's variables: project p1 and a record reference to asset d42.
const std::string kWorkedExample =
    R"({"#project":"p1","form1":{"#$device":{"id":"d42","_tableName":"node"}},
  "a":{"id":"a9","_tableName":"user"},"u":{"#$who":{"id":"u1","_tableName":"user"}},
  "m":{"#$m":{"id":"m1","_tableName":"model"}},"dp":{"#$d":{"id":7,"_tableName":"department"}},
  "t":{"#$x":{"id":"t1","_tableName":"table"}},"noid":{"#$x":{"_tableName":"node"}},
  "nokind":{"#$x":{"id":"n1"}},"plain":5})";

// The identifiers match those in kWorkedExample, so a test can follow a reference from the job
// variables to a fetched record without further set-up.
class ExtraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.SetRecord("FindNodeById", "d42",
                   Json(R"({"name":"pump","custom":{"temp":21.5},"tags":["a","b"]})"));
    api_.SetRecord("FindUserById", "u1", Json(R"({"name":"li","age":30})"));
    api_.SetRecord("FindUserById", "a9", Json(R"({"b#$c":{"d":"deep"}})"));
    api_.SetRecord("FindModelById", "m1", Json(R"({"name":"m-one"})"));
    // Keyed by the text "7" although the variable holds the number 7, because identifiers are sent
    // as text.
    api_.SetRecord("FindDepartmentById", "7", Json(R"({"name":"ops"})"));
  }

  errors::Result<util::jsonpath::Result> Get(std::string_view ref,
                                             std::string_view vars = kWorkedExample) {
    return GetVariableVal(kCtx, api_, ref, Doc(vars), pinned_.options);
  }

  FakeApiClient api_;
  PinnedOptions pinned_;
};

TEST_F(ExtraTest, WorkedExampleFetchesTheAssetWithTheProjectHeader) {
  auto name = Get("form1.#$device.name");
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(name->TextForm(), "pump");
  // Copied before the second lookup below, which makes a request of its own.
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "FindNodeById");
  EXPECT_EQ(calls[0].arg, "d42");
  EXPECT_EQ(calls[0].headers, (api::Headers{{"x-request-project", "p1"}}));

  auto temp = Get("form1.#$device.custom.temp");
  ASSERT_TRUE(temp.ok());
  // raw is the JSON text as it stands in the record, while ToValue gives the decoded number.
  EXPECT_EQ(temp->raw, "21.5");
  EXPECT_EQ(temp->ToValue(), Value(21.5));
}

// "uid" is answered from the id inside the reference itself, and elements after it are ignored.
// The id keeps its JSON kind: "d42" stays quoted in raw and 42 stays a number.
TEST_F(ExtraTest, AssetUidIsTheIdentifierWithoutARequest) {
  auto uid = Get("form1.#$device.uid.ignored");
  ASSERT_TRUE(uid.ok());
  EXPECT_EQ(uid->raw, R"("d42")");
  auto numeric = Get("n.#$x.uid", R"({"#project":"p","n":{"#$x":{"id":42,"_tableName":"node"}}})");
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric->raw, "42");
  EXPECT_EQ(numeric->ToValue(), Value(42));
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(ExtraTest, EveryRecordKindUsesItsOperation) {
  struct Case {
    std::string ref, op, id, text;
  };
  const std::vector<Case> cases = {
      {"form1.#$device.tags.1", "FindNodeById", "d42", "b"},
      {"u.#$who.age", "FindUserById", "u1", "30"},
      {"m.#$m.name", "FindModelById", "m1", "m-one"},
      // A numeric identifier is sent as its text form.
      {"dp.#$d.name", "FindDepartmentById", "7", "ops"},
      // "#$" inside an element only: the first element is the extra one.
      {"a.b#$c.d", "FindUserById", "a9", "deep"},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that the single recorded call belongs to this reference
    // alone.
    FakeApiClient api;
    api.SetRecord(c.op, c.id,
                  Json(R"({"name":"m-one","age":30,"tags":["a","b"],"b#$c":{"d":"deep"}})"));
    // In the department case c.id is "7" as well, so this record has to replace the one set just
    // above: the expected name is "ops", not "m-one".
    api.SetRecord(c.op, "7", Json(R"({"name":"ops"})"));
    auto v = GetVariableVal(kCtx, api, c.ref, Doc(kWorkedExample));
    ASSERT_TRUE(v.ok()) << c.ref << ": " << v.error().message();
    EXPECT_EQ(v->TextForm(), c.text) << c.ref;
    const auto calls = api.calls();
    ASSERT_EQ(calls.size(), 1u) << c.ref;
    EXPECT_EQ(calls[0].op, c.op) << c.ref;
    EXPECT_EQ(calls[0].arg, c.id) << c.ref;
    EXPECT_EQ(calls[0].headers.at("x-request-project"), "p1");
  }
}

// The whole path, "name" included, exists in the job variables, so the value there is used and the
// asset d42 is not fetched.
TEST_F(ExtraTest, JobVariableWinsOverAnExtraReference) {
  auto v = Get("form1.#$device.name",
               R"({"#project":"p1","form1":{"#$device":{"id":"d42","_tableName":"node",
                 "name":"local"}}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->TextForm(), "local");
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(ExtraTest, TimeVariablesUseTheInjectedLocalTime) {
  struct Case {
    std::string ref, text;
  };
  // Only "date" as the second piece shortens the result. An unknown piece such as "month", or an
  // empty one, gives the full form, and a third piece is ignored.
  const std::vector<Case> cases = {
      {"#$time", "2024-03-05 07:08:09"},       {"#$time,date", "2024-03-05"},
      {"#$time,month", "2024-03-05 07:08:09"}, {"#$time,date,extra", "2024-03-05"},
      {"#$time,", "2024-03-05 07:08:09"},
  };
  for (const auto& c : cases) {
    // No "#project" is needed for time.
    auto v = Get(c.ref, "{}");
    ASSERT_TRUE(v.ok()) << c.ref << ": " << v.error().message();
    EXPECT_EQ(v->type, util::jsonpath::Type::kString) << c.ref;
    EXPECT_EQ(v->TextForm(), c.text) << c.ref;
  }
  // A second piece holding "." or "|" is no plain member name: nothing found, no error.
  for (std::string_view ref : {"#$time,a.b", "#$time,x|y"}) {
    // Calls FindExtra directly, because GetVariableVal turns a value that was not found into an
    // error and would hide the difference.
    auto v = FindExtra(kCtx, api_, ref, "{}", pinned_.options);
    ASSERT_TRUE(v.ok()) << ref;
    EXPECT_FALSE(v->Exists()) << ref;
  }
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(ExtraTest, SystemVariableKeepsItsJsonKindAndSendsTheQuery) {
  // Two entries share the uid, and the first one wins: the expected value is 12.5, not 99.
  api_.SetSystemVariables("limit", Json(R"([{"uid":"limit","type":"number","value":12.5},
                                   {"uid":"limit","type":"number","value":99}])"));
  api_.SetSystemVariables("empty", Json(R"([{"uid":"empty","type":"text","value":null}])"));
  // The name is the element after "#$systemVariable". A leading element is optional and a trailing
  // one such as "max" is ignored, so all three references give the same value.
  for (std::string_view ref :
       {"x.#$systemVariable.limit", "x.#$systemVariable.limit.max", "#$systemVariable.limit"}) {
    auto v = Get(ref);
    ASSERT_TRUE(v.ok()) << ref << ": " << v.error().message();
    EXPECT_EQ(v->type, util::jsonpath::Type::kNumber) << ref;
    EXPECT_EQ(v->raw, "12.5") << ref;
  }
  const auto calls = api_.calls();
  // One request per reference: the answer is not reused between lookups.
  ASSERT_EQ(calls.size(), 3u);
  for (const ApiCall& call : calls) {
    EXPECT_EQ(call.op, "FindSystemVariableQuery");
    // The query is compared as text, so the order of its members matters too.
    EXPECT_EQ(call.arg, R"({"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}})");
    EXPECT_EQ(call.headers, (api::Headers{{"x-request-project", "p1"}}));
  }

  auto null_value = Get("s.#$systemVariable.empty");
  ASSERT_TRUE(null_value.ok());
  // A null value counts as found. It has an empty text form, unlike a missing variable, which is
  // an error.
  EXPECT_TRUE(null_value->Exists());
  EXPECT_EQ(null_value->TextForm(), "");
  EXPECT_TRUE(null_value->ToValue().is_null());
}

TEST_F(ExtraTest, FailuresCarryTheirMessages) {
  // These keys also have records from SetUp, so the errors must take precedence over them. Each
  // text reappears after the comma in the expected message.
  api_.SetRecordError("FindNodeById", "d42", "status 500");
  api_.SetRecordError("FindUserById", "u1", "no user");
  api_.SetRecordError("FindModelById", "m1", "no model");
  api_.SetRecordError("FindDepartmentById", "7", "no dept");
  struct Case {
    std::string ref, vars, message;
  };
  // An absent, a null and an empty "#project" give the same message. The device cases without a
  // project would meet "status 500" if a request were made, so the project is checked before the
  // fetch.
  const std::vector<Case> cases = {
      {"missing", kWorkedExample, "变量值[missing]不存在或格式不正确"},
      {"plain.more", kWorkedExample, "变量值[plain.more]不存在或格式不正确"},
      {"#$timestamp", kWorkedExample, "系统时间变量格式不正确"},
      {"#$time.date", kWorkedExample, "系统时间变量格式不正确"},
      {"#$device", kWorkedExample, "变量[#$device]配置格式不正确"},
      {"form1.#$other", kWorkedExample, "变量[form1.#$other]配置格式不正确"},
      {"x#$", kWorkedExample, "变量[x#$]配置格式不正确"},
      {"form1.#$device.name", R"({"form1":{"#$device":{"id":"d42","_tableName":"node"}}})",
       "项目ID变量为空"},
      {"form1.#$device.name",
       R"({"#project":null,"form1":{"#$device":{"id":"d42","_tableName":"node"}}})",
       "项目ID变量为空"},
      {"x.#$systemVariable.limit", R"({"#project":""})", "项目ID变量为空"},
      {"noid.#$x.name", kWorkedExample, "项目[p1]变量[noid.#$x.name]ID变量为空"},
      {"nokind.#$x.name", kWorkedExample, "项目[p1]变量[nokind.#$x.name]表名变量为空"},
      {"form1.#$device.name", kWorkedExample,
       "项目[p1]变量[form1.#$device.name]查询资产错误,status 500"},
      {"u.#$who.name", kWorkedExample, "项目[p1]变量[u.#$who.name]查询用户错误,no user"},
      {"m.#$m.name", kWorkedExample, "项目[p1]变量[m.#$m.name]查询模型错误,no model"},
      {"dp.#$d.name", kWorkedExample, "项目[p1]变量[dp.#$d.name]查询部门错误,no dept"},
      {"t.#$x.name", kWorkedExample, "项目[p1]变量[t.#$x.name]变量不存在"},
      {"x.#$systemVariable.nope", kWorkedExample, "项目[p1]系统变量[nope]未找到"},
  };
  for (const auto& c : cases) {
    auto v = Get(c.ref, c.vars);
    ASSERT_FALSE(v.ok()) << c.ref;
    EXPECT_EQ(v.error().message(), c.message) << c.ref;
  }
}

TEST_F(ExtraTest, RequestsAreMadeOnlyWhenTheReferenceIsComplete) {
  // In order: no id, no _tableName, a _tableName that has no operation, and a "#$" element with
  // nothing after it.
  for (std::string_view ref : {"noid.#$x.name", "nokind.#$x.name", "t.#$x.name", "#$device"}) {
    EXPECT_FALSE(Get(ref).ok());
  }
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(ExtraTest, MissingFieldOfAFetchedRecord) {
  auto v = Get("form1.#$device.custom.none");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "项目[p1]变量[form1.#$device.custom.none]变量不存在");
  // The record was fetched and only the field is missing, so one request is expected and the
  // message is not the query error.
  EXPECT_EQ(api_.calls().size(), 1u);
}

TEST_F(ExtraTest, AnswersOfTheWrongShapeAreErrors) {
  FakeApiClient api;
  // A record must be an object and the system variables a list; each answer here has the other's
  // shape.
  api.SetRecord("FindNodeById", "d42", Json("[1,2]"));
  api.SetSystemVariables("limit", Json(R"({"uid":"limit"})"));
  auto node = GetVariableVal(kCtx, api, "form1.#$device.name", Doc(kWorkedExample));
  ASSERT_FALSE(node.ok());
  // Only the beginning is compared, since the rest of the message describes the decoding failure.
  EXPECT_TRUE(node.error().message().starts_with("项目[p1]变量[form1.#$device.name]查询资产错误,"))
      << node.error().message();
  auto sys = GetVariableVal(kCtx, api, "x.#$systemVariable.limit", Doc(kWorkedExample));
  ASSERT_FALSE(sys.ok());
  EXPECT_TRUE(
      sys.error().message().starts_with("项目[p1]查询系统变量[x.#$systemVariable.limit]错误,"))
      << sys.error().message();

  // The fixture's client is used here, so this refusal does not mix with the malformed answers
  // above.
  api_.SetSystemVariableError("refused");
  auto refused = Get("x.#$systemVariable.limit");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "项目[p1]查询系统变量[x.#$systemVariable.limit]错误,refused");
}

// A number is turned into its text, 42 into "42". A null, or a "#project" nested below the top
// level, gives the empty string, which lookups report as a missing project.
TEST(ProjectIdTest, TextFormOfTheTopLevelVariable) {
  EXPECT_EQ(ProjectId(Doc(R"({"#project":"p1"})")), "p1");
  EXPECT_EQ(ProjectId(Doc(R"({"#project":42})")), "42");
  EXPECT_EQ(ProjectId(Doc(R"({"#project":null})")), "");
  EXPECT_EQ(ProjectId(Doc(R"({"x":{"#project":"inner"}})")), "");
}

}  // namespace
}  // namespace marlit::flow

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "api/test_env.h"
#include "util/json/json.h"

namespace marlit::api {
namespace {

using util::json::Value;
using OperationsTest = RestTest;

// Calls an operation with a fresh header map for project p1.
using Call = std::function<void(Client&, Headers&)>;

// One row of the route table: a call to make and the request it must produce. The expected strings
// are compared with the raw record, so path and query are written in their percent-encoded form.
struct Route {
  std::string name;
  Call call;
  std::string method;
  std::string path;
  // Without the leading "?"; empty means the request must carry no query at all.
  std::string query;
  std::string body;
};

// Builds the rows once per call. The lambdas capture by value because they run after this function
// has returned; q and data are static, so the lambdas refer to them directly instead of copying
// them.
std::vector<Route> Routes() {
  static const Value q = util::json::Object{{"a", 1}};
  static const Value data = util::json::Object{{"k", "v"}};
  // The encoded form of {"a":1}: %7B is the opening brace, %22 a quote, %3A the colon and %7D the
  // closing brace.
  const std::string qs = "query=%7B%22a%22%3A1%7D";
  const std::string body = R"({"k":"v"})";
  // The operations receive a null result pointer, so the table also relies on them accepting one.
  Value* r = nullptr;  // results are not looked at here
  auto ign = [](const errors::Status&) {};
  // Some rows break the common pattern. The warning operations put archive=true or archive=false
  // ahead of the query, PostLatest and PostQuery send the query value as the JSON body instead of
  // in the URL, and UpdateManyExt sends both a query and a body. DelExtAll takes its table as a
  // JSON value: the number 7 becomes the segment 7, and the text "t 1" becomes t%201.
  return {
      {"FindNodeById", [=](Client& c, Headers& h) { ign(c.FindNodeById(h, "d1", r)); }, "GET",
       "/core/node/_id/d1", "", ""},
      {"FindTagsById", [=](Client& c, Headers& h) { ign(c.FindTagsById(h, "d1", r)); }, "GET",
       "/core/node/tag/d1", "", ""},
      {"DelNodeById", [=](Client& c, Headers& h) { ign(c.DelNodeById(h, "d1", r)); }, "DELETE",
       "/core/node/d1", "", ""},
      {"FindNodeQuery", [=](Client& c, Headers& h) { ign(c.FindNodeQuery(h, q, r)); }, "GET",
       "/core/node", qs, ""},
      {"FindEventById", [=](Client& c, Headers& h) { ign(c.FindEventById(h, "e1", r)); }, "GET",
       "/event/event/e1", "", ""},
      {"SaveHandler", [=](Client& c, Headers& h) { ign(c.SaveHandler(h, data, r)); }, "POST",
       "/event/eventHandler", "", body},
      {"FindModelById", [=](Client& c, Headers& h) { ign(c.FindModelById(h, "m1", r)); }, "GET",
       "/core/model/m1", "", ""},
      {"ReplaceModelById",
       [=](Client& c, Headers& h) { ign(c.ReplaceModelById(h, "m1", data, r)); }, "PUT",
       "/core/model/m1", "", body},
      {"UpdateSettingById", [=](Client& c, Headers& h) { ign(c.UpdateSettingById(h, data, r)); },
       "PATCH", "/core/setting", "", body},
      {"ReplaceSettingById", [=](Client& c, Headers& h) { ign(c.ReplaceSettingById(h, data, r)); },
       "PUT", "/core/setting", "", body},
      {"FindSettingById", [=](Client& c, Headers& h) { ign(c.FindSettingById(h, "s1", r)); }, "GET",
       "/core/setting/s1", "", ""},
      {"DelTableById", [=](Client& c, Headers& h) { ign(c.DelTableById(h, "t1", r)); }, "DELETE",
       "/ext/table/t1", "", ""},
      {"UpdateUserById", [=](Client& c, Headers& h) { ign(c.UpdateUserById(h, "u1", data, r)); },
       "PATCH", "/core/user/u1", "", body},
      {"FindWarnQuery", [=](Client& c, Headers& h) { ign(c.FindWarnQuery(h, true, q, r)); }, "GET",
       "/warning/warning", "archive=true&" + qs, ""},
      {"FindWarnById", [=](Client& c, Headers& h) { ign(c.FindWarnById(h, "w1", false, r)); },
       "GET", "/warning/warning/w1", "archive=false", ""},
      {"SaveWarn", [=](Client& c, Headers& h) { ign(c.SaveWarn(h, data, true, r)); }, "POST",
       "/warning/warning", "archive=true", body},
      {"DelWarnById", [=](Client& c, Headers& h) { ign(c.DelWarnById(h, "w1", true, r)); },
       "DELETE", "/warning/warning/w1", "archive=true", ""},
      {"ReplaceWarnById",
       [=](Client& c, Headers& h) { ign(c.ReplaceWarnById(h, "w1", false, data, r)); }, "PUT",
       "/warning/warning/w1", "archive=false", body},
      {"FindGatewayByType",
       [=](Client& c, Headers& h) { ign(c.FindGatewayByType(h, "modbus", r)); }, "GET",
       "/gateway/gateway/type/modbus", "", ""},
      {"UpdateGatewayById",
       [=](Client& c, Headers& h) { ign(c.UpdateGatewayById(h, "g1", data, r)); }, "PATCH",
       "/gateway/gateway/g1", "", body},
      {"FindLogQuery", [=](Client& c, Headers& h) { ign(c.FindLogQuery(h, q, r)); }, "GET",
       "/core/log", qs, ""},
      {"SaveFlow", [=](Client& c, Headers& h) { ign(c.SaveFlow(h, data, r)); }, "POST",
       "/flow/flow", "", body},
      {"DelSystemVariableById",
       [=](Client& c, Headers& h) { ign(c.DelSystemVariableById(h, "v1", r)); }, "DELETE",
       "/core/systemVariable/v1", "", ""},
      {"FindFlowTaskQuery", [=](Client& c, Headers& h) { ign(c.FindFlowTaskQuery(h, q, r)); },
       "GET", "/flow/flowTask", qs, ""},
      {"ReplaceFlowTaskById",
       [=](Client& c, Headers& h) { ign(c.ReplaceFlowTaskById(h, "f1", data, r)); }, "PUT",
       "/flow/flowTask/f1", "", body},
      {"FindDepartmentById",
       [=](Client& c, Headers& h) { ign(c.FindDepartmentById(h, "dep1", r)); }, "GET",
       "/core/department/dep1", "", ""},
      {"GetLatest", [=](Client& c, Headers& h) { ign(c.GetLatest(h, q, r)); }, "GET",
       "/core/data/latest", qs, ""},
      {"PostLatest", [=](Client& c, Headers& h) { ign(c.PostLatest(h, q, r)); }, "POST",
       "/core/data/latest", "", R"({"a":1})"},
      {"GetQuery", [=](Client& c, Headers& h) { ign(c.GetQuery(h, q, r)); }, "GET",
       "/core/data/query", qs, ""},
      {"PostQuery", [=](Client& c, Headers& h) { ign(c.PostQuery(h, q, r)); }, "POST",
       "/core/data/query", "", R"({"a":1})"},
      {"ChangeCommand", [=](Client& c, Headers& h) { ign(c.ChangeCommand(h, "dr1", data, r)); },
       "POST", "/driver/driver/dr1/command", "", body},
      {"BatchCommand", [=](Client& c, Headers& h) { ign(c.BatchCommand(h, data, r)); }, "POST",
       "/driver/driver/batchRun", "", body},
      {"FindExtQuery", [=](Client& c, Headers& h) { ign(c.FindExtQuery(h, "t1", q, r)); }, "GET",
       "/ext/ext/t1", qs, ""},
      {"SaveExt", [=](Client& c, Headers& h) { ign(c.SaveExt(h, "t1", data, r)); }, "POST",
       "/ext/ext/t1", "", body},
      {"SaveManyExt", [=](Client& c, Headers& h) { ign(c.SaveManyExt(h, "t1", data, r)); }, "POST",
       "/ext/ext/t1/many", "", body},
      {"FindExtById", [=](Client& c, Headers& h) { ign(c.FindExtById(h, "t1", "x1", r)); }, "GET",
       "/ext/ext/t1/x1", "", ""},
      {"DelExtById", [=](Client& c, Headers& h) { ign(c.DelExtById(h, "t1", "x1", r)); }, "DELETE",
       "/ext/ext/t1/x1", "", ""},
      {"DelExtAll", [=](Client& c, Headers& h) { ign(c.DelExtAll(h, Value(7), r)); }, "DELETE",
       "/ext/ext/7", "", ""},
      {"DelExtAll text", [=](Client& c, Headers& h) { ign(c.DelExtAll(h, Value("t 1"), r)); },
       "DELETE", "/ext/ext/t%201", "", ""},
      {"UpdateExtById",
       [=](Client& c, Headers& h) { ign(c.UpdateExtById(h, "t1", "x1", data, r)); }, "PATCH",
       "/ext/ext/t1/x1", "", body},
      {"UpdateManyExt", [=](Client& c, Headers& h) { ign(c.UpdateManyExt(h, "t1", q, data, r)); },
       "PATCH", "/ext/ext/many/t1", qs, body},
      {"DelManyExt", [=](Client& c, Headers& h) { ign(c.DelManyExt(h, "t1", q, r)); }, "DELETE",
       "/ext/ext/many/t1", qs, ""},
      {"ReplaceExtById",
       [=](Client& c, Headers& h) { ign(c.ReplaceExtById(h, "t1", "x1", data, r)); }, "PUT",
       "/ext/ext/t1/x1", "", body},
  };
}

TEST_F(OperationsTest, EachOperationSendsItsMethodPathParametersAndBodyToTheOneHost) {
  for (const auto& route : Routes()) {
    SCOPED_TRACE(route.name);
    // Drops the requests recorded for the previous row; without it the count below would grow with
    // the loop.
    ASSERT_TRUE(standin_->Reset().ok());
    Headers h{{"x-request-project", "p1"}};
    route.call(*client_, h);
    auto reqs = Requests();
    // Guards the reqs[0] accesses below and also catches an operation that sends twice.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, route.method);
    EXPECT_EQ(reqs[0].path, route.path);
    EXPECT_EQ(reqs[0].query, route.query);
    EXPECT_EQ(reqs[0].body, route.body);
    EXPECT_EQ(HeaderOf(reqs[0], "Host"), standin_->Address());
    // The token belongs to the project named in x-request-project, so p1 yields tok-p1.
    EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer tok-p1");
  }
}

// Follows a worker's usual calls from end to end: it reads a node, a model, a user and a
// department, patches the node, then asks for one that does not exist.
TEST_F(OperationsTest, WorkerRoadReadsAndWritesTheStandinStore) {
  Headers h1{{"x-request-project", "p1"}};
  Value node;
  ASSERT_TRUE(client_->FindNodeById(h1, "d1", &node).ok());
  EXPECT_EQ(node.Find("name")->as_string(), "pump");

  Headers h2{{"x-request-project", "p1"}};
  Value model;
  ASSERT_TRUE(client_->FindModelById(h2, "m1", &model).ok());
  // Compares the whole document, so a field lost or added on the way through the client fails
  // here, not just a wrong value.
  EXPECT_EQ(model, Parsed(R"({"id":"m1","custom":{"schema":{"form":["speed"]}}})"));

  Headers h3{{"x-request-project", "p1"}};
  Value user;
  ASSERT_TRUE(client_->FindUserById(h3, "u1", &user).ok());
  EXPECT_EQ(user, Parsed(R"({"id":"u1","name":"Ada"})"));

  Headers h4{{"x-request-project", "p1"}};
  Value dep;
  ASSERT_TRUE(client_->FindDepartmentById(h4, "dep1", &dep).ok());
  EXPECT_EQ(dep, Parsed(R"({"id":"dep1","name":"Ops"})"));

  Headers h5{{"x-request-project", "p1"}};
  Value update = Parsed(R"({"custom":{"speed":5,"mode":"eco"}})");
  Value answer;
  ASSERT_TRUE(client_->UpdateNodeById(h5, "d1", update, &answer).ok());
  auto stored = standin_->Node("p1", "d1");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ((*stored)["custom"], nlohmann::json::parse(R"({"speed":5,"mode":"eco"})"));

  Headers h6{{"x-request-project", "p1"}};
  Value missing;
  auto st = client_->FindNodeById(h6, "nope", &missing);
  ASSERT_FALSE(st.ok());
  // The text means "resource does not exist"; it must reach the caller unchanged as the error
  // message.
  EXPECT_EQ(st.error().message(), "资源不存在");
}

// Pins the exact request line, which makes key order, key spelling and escaping part of the
// contract.
TEST_F(OperationsTest, SystemVariableQueryIsSentByteForByte) {
  QueryOption q;
  q.Filter = {{"uid", "temp"}};
  // The keys are given as uid, type, value but must go out as type, uid, value.
  q.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  Headers h{{"x-request-project", "p1"}};
  Value result;
  auto st = client_->FindSystemVariableQuery(h, q, &result);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(result, Parsed(R"([{"type":"number","uid":"temp","value":3}])"));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Decoded, the query is {"filter":{"uid":"temp"},"project":{"type":1,"uid":1,"value":1}}. Keys
  // are sorted at both levels, the names start in lower case, and no other option appears.
  EXPECT_EQ(reqs[0].target,
            "/core/systemVariable?query=%7B%22filter%22%3A%7B%22uid%22%3A%22temp%22%7D%2C%22"
            "project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22value%22%3A1%7D%7D");
}

// A null Value is still encoded: the parameter stays in the URL with the JSON text null instead of
// being left out.
TEST_F(OperationsTest, AbsentQueryIsSentAsNull) {
  Headers h{{"x-request-project", "p1"}};
  Value result;
  (void)client_->FindNodeQuery(h, Value(), &result);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "query=null");
}

// NaN has no JSON form, so encoding the query fails. That must happen before anything with a side
// effect, which the token read count and the request list show.
TEST_F(OperationsTest, UnencodableQueryFailsBeforeTokenAndRequest) {
  Value bad = util::json::Object{{"x", std::nan("")}};
  Headers h{{"x-request-project", "p1"}};
  Value result;
  ASSERT_FALSE(client_->FindUserQuery(h, bad, &result).ok());
  Headers h2{{"x-request-project", "p1"}};
  StatusResult pq = client_->FindProjectQuery(h2, std::chrono::seconds(5), bad, &result);
  // A failure before the request goes out is reported as code 400, although no platform answered.
  EXPECT_EQ(pq.code, 400);
  EXPECT_FALSE(pq.error.ok());
  // Covers both calls above: neither may have read a token from the cache.
  EXPECT_EQ(cache_->hgets(), 0);
  EXPECT_TRUE(Requests().empty());
}

// An id is escaped as a whole, so its characters cannot change the shape of the path: d/1 becomes
// d%2F1, 50% becomes 50%25, and 温 becomes its three UTF-8 bytes %E6%B8%A9. The ids "." and ".."
// are refused because escaping leaves dots as they are and URL handling treats such segments as
// navigation; "..." has no such meaning and passes. An empty id would leave no segment at all.
TEST_F(OperationsTest, AnIdStaysOneSegment) {
  struct Case {
    std::string id;
    std::string path;  // empty: refused, nothing sent
  } cases[] = {
      {"d/1", "/core/node/_id/d%2F1"},
      {"../user/u1", "/core/node/_id/..%2Fuser%2Fu1"},
      {"a b", "/core/node/_id/a%20b"},
      {"x?y#z", "/core/node/_id/x%3Fy%23z"},
      {"50%", "/core/node/_id/50%25"},
      {"温", "/core/node/_id/%E6%B8%A9"},
      {"...", "/core/node/_id/..."},
      {".", ""},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Needed for the refused ids as well: they expect an empty list, which a request from an
    // earlier row would spoil.
    ASSERT_TRUE(standin_->Reset().ok());
    Headers h{{"x-request-project", "p1"}};
    Value result;
    auto st = client_->FindNodeById(h, c.id, &result);
    auto reqs = Requests();
    if (c.path.empty()) {
      ASSERT_FALSE(st.ok());
      // The message contains "invalid path parameter", which shows that the client refused the id
      // and not the platform.
      EXPECT_NE(st.error().message().find("无效的路径参数"), std::string::npos);
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].path, c.path);
    }
  }
  // The node whose id holds a slash is that node, not a path below another one.
  Headers h{{"x-request-project", "p1"}};
  Value slash;
  ASSERT_TRUE(client_->FindNodeById(h, "d/1", &slash).ok());
  EXPECT_EQ(slash.Find("name")->as_string(), "slash");
  // The same refusal applies to other operations that put caller text into a path: a table given
  // as a JSON value, the second id of FindExtById and the key of a data source.
  for (auto* table : {"..", "."}) {
    Headers h2{{"x-request-project", "p1"}};
    Value r;
    EXPECT_FALSE(client_->DelExtAll(h2, Value(table), &r).ok());
    EXPECT_FALSE(client_->FindExtById(h2, "t1", table, &r).ok());
    EXPECT_FALSE(client_->DataSourceProxy(h2, table, Value()).ok());
  }
}

// DriverConfig hands back the body as raw text without decoding it as JSON, and treats a 201 as an
// error even though it is a 2xx status.
TEST_F(OperationsTest, DriverConfigWantsExactly200AndPutsTheDefaultsFirst) {
  ASSERT_TRUE(
      standin_->Override("GET", "/driver/driver/dr1/svc1/config", 200, "raw config", "text/plain")
          .ok());
  Headers h{{"x-request-project", "p1"}, {"Content-Type", "text/plain"}};
  auto got = client_->DriverConfig(h, "dr1", "svc1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "raw config");
  // The client's default replaces the caller's text/plain in the caller's own map, and the request
  // carries the same value.
  EXPECT_EQ(h.at("Content-Type"), "application/json");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/json");

  ASSERT_TRUE(standin_->Override("GET", "/driver/driver/dr1/svc1/config", 201, " made \n").ok());
  Headers h2{{"x-request-project", "p1"}};
  auto created = client_->DriverConfig(h2, "dr1", "svc1");
  ASSERT_FALSE(created.ok());
  // The message reads "request status:201, response:made"; the blanks and the newline around the
  // body " made \n" are trimmed first.
  EXPECT_EQ(created.error().message(), "请求状态:201,响应:made");
}

// The result carries a code and an error side by side. Where the platform's answer could be
// decoded or is itself the error, the code is the platform's; where the exchange failed, it is
// 400.
TEST_F(OperationsTest, FindFlowTaskByIdReportsTheStatusBesideTheError) {
  struct Case {
    int status;
    std::string body;
    int want_code;
    // "*" accepts any message, for errors whose wording is not pinned here.
    std::string want_error;  // empty: no error
  } cases[] = {
      {200, R"({"id":"ft1"})", 200, ""},
      {203, R"({"id":"ft1"})", 203, ""},
      {205, R"({"r":1})", 205, R"({"r":1})"},
      {404, " gone\n", 404, "gone"},
      {201, "{bad", 400, "*"},  // an undecodable answer is an exchange failure
  };
  // No reset is needed, because requests are not counted and each Override replaces the previous
  // answer for the same method and path. In the 205 row the body is valid JSON, yet it comes back
  // as the error text.
  for (const auto& c : cases) {
    ASSERT_TRUE(standin_->Override("GET", "/flow/flowTask/ft1", c.status, c.body).ok());
    Headers h{{"x-request-project", "p1"}};
    Value result;
    StatusResult got = client_->FindFlowTaskById(h, "ft1", &result);
    EXPECT_EQ(got.code, c.want_code);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.error.ok());
      EXPECT_EQ(result, Parsed(c.body));
    } else {
      ASSERT_FALSE(got.error.ok());
      if (c.want_error != "*") {
        EXPECT_EQ(got.error.error().message(), c.want_error);
      }
    }
  }
  // A project without a stored token fails before any answer exists, so the code is 400 and the
  // message is the one from the token lookup.
  Headers ghost{{"x-request-project", "ghost"}};
  Value result;
  StatusResult no_token = client_->FindFlowTaskById(ghost, "ft1", &result);
  EXPECT_EQ(no_token.code, 400);
  ASSERT_FALSE(no_token.error.ok());
  EXPECT_EQ(no_token.error.error().message(), "redis: nil");

  // A second client aimed at an address where no platform is expected to listen; a failed
  // connection gives 400 too.
  auto closed = MakeClient(Cfg("http", "127.0.0.1:1", 5));
  Headers h{{"x-request-project", "p1"}};
  StatusResult unreachable = closed->FindFlowTaskById(h, "ft1", &result);
  EXPECT_EQ(unreachable.code, 400);
  EXPECT_FALSE(unreachable.error.ok());
}

// With no directory token the call reports code 200 and no error but sends nothing. A caller can
// therefore not take 200 as proof that the result was filled in.
TEST_F(OperationsTest, FindProjectQueryWithoutDirectoryTokenSendsNothing) {
  Headers h{{"X-Caller", "1"}};
  // A marker value, so that a write of any kind, even of null, would show.
  Value result = "untouched";
  StatusResult got = client_->FindProjectQuery(h, std::chrono::seconds(5), Value(), &result);
  EXPECT_EQ(got.code, 200);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(result, Value("untouched"));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(h, (Headers{{"X-Caller", "1"}}));
}

// Unlike the project operations, this call uses the token stored under baseToken and adds none of
// the usual default headers.
TEST_F(OperationsTest, FindProjectQuerySendsOnlyTheCallersHeadersAndTheDirectoryToken) {
  PutToken("baseToken", "Bearer", "directory", kNow + 3600);
  ASSERT_TRUE(standin_->Override("GET", "/spm/project", 200, R"([{"id":"p1"}])").ok());
  Headers h{{"X-Caller", "1"}};
  Value result;
  Value query = util::json::Object{{"name", "a b"}};
  StatusResult got = client_->FindProjectQuery(h, std::chrono::seconds(5), query, &result);
  EXPECT_EQ(got.code, 200);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(result, Parsed(R"([{"id":"p1"}])"));
  // The Authorization value is written into the caller's map, next to the header that was already
  // there.
  EXPECT_EQ(h, (Headers{{"X-Caller", "1"}, {"Authorization", "Bearer directory"}}));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A space in a query becomes "+", whereas in a path segment it becomes %20.
  EXPECT_EQ(reqs[0].query, "query=%7B%22name%22%3A%22a+b%22%7D");
  for (const char* absent : {"x-request-project", "Request-Type", "Content-Type", "Accept"}) {
    // HeaderOf returns the text "<absent>" for a header that was not sent, which sets it apart
    // from one sent empty.
    EXPECT_EQ(HeaderOf(reqs[0], absent), "<absent>") << absent;
  }

  ASSERT_TRUE(standin_->Override("GET", "/spm/project", 201, R"({"made":1})").ok());
  Headers h2;
  StatusResult created = client_->FindProjectQuery(h2, std::chrono::seconds(5), query, &result);
  // As with DriverConfig, 201 counts as an error here; the code is kept and the body becomes the
  // message.
  EXPECT_EQ(created.code, 201);
  ASSERT_FALSE(created.error.ok());
  EXPECT_EQ(created.error.error().message(), R"({"made":1})");

  ASSERT_TRUE(standin_
                  ->Override("GET", "/spm/project", 200, "[]", "application/json",
                             std::chrono::milliseconds(5000))
                  .ok());
  Headers h3;
  // The answer is held for 5000 ms but the caller allows 300 ms, so the call gives up first. A
  // timeout reports 500, while a query that cannot be encoded reports 400.
  StatusResult slow = client_->FindProjectQuery(h3, std::chrono::milliseconds(300), query, &result);
  EXPECT_EQ(slow.code, 500);
  EXPECT_FALSE(slow.error.ok());
}

// Checks both sides of the limit: 399 is returned as a normal response with its status and raw
// body, and 400 is the first status turned into an error.
TEST_F(OperationsTest, DataSourceProxyTakesEverythingBelow400) {
  ASSERT_TRUE(standin_->Override("POST", "/ds/p/op1", 399, "fine", "text/plain").ok());
  Headers h{{"x-request-project", "p1"}};
  auto got = client_->DataSourceProxy(h, "op1", Value(util::json::Object{{"x", 1}}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status_code, 399);
  EXPECT_EQ(got->body, "fine");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ds/p/op1");
  EXPECT_EQ(reqs[0].body, R"({"x":1})");
  EXPECT_EQ(HeaderOf(reqs[0], "Request-Type"), "service");
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer tok-p1");

  // The percent signs and %s must survive as plain text, which fails if the body is ever used as a
  // format string; only the surrounding blanks and newline go.
  ASSERT_TRUE(standin_->Override("POST", "/ds/p/op1", 400, "  100% bad %s \n", "text/plain").ok());
  Headers h2{{"x-request-project", "p1"}};
  auto bad = client_->DataSourceProxy(h2, "op1", Value());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "100% bad %s");
}

// With no host configured every family goes to its own service; the stand-in, set as the HTTP
// proxy, sees the address each request was meant for.
TEST_F(OperationsTest, EmptyHostSendsEachFamilyToItsService) {
  ASSERT_EQ(setenv("http_proxy", ("http://" + standin_->Address()).c_str(), 1), 0);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto client = MakeClient(Cfg("", "", 0));
  Value r;
  struct Case {
    Call call;
    // A proxy receives the full URL in the request line, so the target shows the host and port
    // that the client chose.
    std::string target;
  } cases[] = {
      {[&](Client& c, Headers& h) { (void)c.FindNodeById(h, "d1", &r); },
       "http://core:9000/core/node/_id/d1"},
      {[&](Client& c, Headers& h) { (void)c.DelNodeById(h, "d1", &r); },
       "http://core:9000/core/node/d1"},
      {[&](Client& c, Headers& h) { (void)c.FindEventById(h, "e1", &r); },
       "http://event:9000/event/event/e1"},
      {[&](Client& c, Headers& h) { (void)c.FindTableById(h, "t1", &r); },
       "http://ext:9000/ext/table/t1"},
      {[&](Client& c, Headers& h) { (void)c.FindExtById(h, "t1", "x", &r); },
       "http://ext:9000/ext/ext/t1/x"},
      {[&](Client& c, Headers& h) { (void)c.FindWarnById(h, "w1", true, &r); },
       "http://warning:9000/warning/warning/w1?archive=true"},
      {[&](Client& c, Headers& h) { (void)c.FindGatewayById(h, "g1", &r); },
       "http://gateway:9000/gateway/gateway/g1"},
      {[&](Client& c, Headers& h) { (void)c.FindFlowById(h, "f1", &r); },
       "http://flow:9000/flow/flow/f1"},
      {[&](Client& c, Headers& h) { (void)c.FindFlowTaskById(h, "f1", &r); },
       "http://flow:9000/flow/flowTask/f1"},
      {[&](Client& c, Headers& h) { (void)c.BatchCommand(h, Value(), &r); },
       "http://driver:9000/driver/driver/batchRun"},
      {[&](Client& c, Headers& h) { (void)c.DriverConfig(h, "a", "b"); },
       "http://driver:9000/driver/driver/a/b/config"},
      {[&](Client& c, Headers& h) { (void)c.DataSourceProxy(h, "op", Value()); },
       "http://datasource:9000/ds/p/op"},
      {[&](Client& c, Headers& h) {
         (void)c.FindProjectQuery(h, std::chrono::seconds(5), Value(), &r);
       },
       "http://spm:9000/spm/project?query=null"},
  };
  // The FindProjectQuery row needs this token: without it the call sends nothing and the count of
  // one request would fail.
  PutToken("baseToken", "Bearer", "directory", kNow + 3600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(standin_->Reset().ok());
    Headers h{{"x-request-project", "p1"}};
    c.call(*client, h);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ("http://" + HeaderOf(reqs[0], "Host") + reqs[0].path +
                  (reqs[0].query.empty() ? "" : "?" + reqs[0].query),
              c.target);
  }
  // Through the proxy the stand-in still answers the worker's calls.
  Headers h{{"x-request-project", "p1"}};
  Value node;
  ASSERT_TRUE(client->FindNodeById(h, "d1", &node).ok());
  EXPECT_EQ(node.Find("name")->as_string(), "pump");
  unsetenv("http_proxy");
}

}  // namespace
}  // namespace marlit::api

#include <gtest/gtest.h>

#include "api/test_env.h"
#include "util/json/json.h"

namespace marlit::api {
namespace {

using util::json::Value;
using VerbsTest = RestTest;

// Takes the host as an argument, not from the fixture, so that a test can also aim at an address
// where nothing answers. The path may lack its leading slash, since rendering the URL adds it.
Url At(const std::string& host, std::string path) {
  Url u;
  u.scheme = "http";
  u.host = host;
  u.path = std::move(path);
  return u;
}

TEST_F(VerbsTest, CallWithoutProjectIsMadeForDefaultAndCompletesTheCallersMap) {
  Headers h;
  Value result;
  auto st = client_->Get(At(standin_->Address(), "core/node/_id/d1"), h, &result);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Comparing the whole map also shows that Accept is not written back to the caller, although it
  // is sent, as the last check on the request shows.
  EXPECT_EQ(h, (Headers{{"x-request-project", "default"},
                        {"Content-Type", "application/json"},
                        {"Request-Type", "service"},
                        {"Authorization", "Bearer tok-default"}}));
  EXPECT_EQ(result, Parsed(R"({"id":"d1","name":"default pump"})"));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/core/node/_id/d1");
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer tok-default");
  EXPECT_EQ(HeaderOf(reqs[0], "x-request-project"), "default");
  EXPECT_EQ(HeaderOf(reqs[0], "Request-Type"), "service");
  EXPECT_EQ(HeaderOf(reqs[0], "Accept"), "application/json");
}

// Header names are matched without regard to case, so the lower-case content-type keeps the
// client's default from being added beside it. Authorization is the exception to the caller's
// choice: it is replaced by the token of project p1.
TEST_F(VerbsTest, CallerHeadersWinExceptAuthorization) {
  Headers h{{"x-request-project", "p1"},
            {"content-type", "text/plain; charset=utf-8"},
            {"Authorization", "Basic forged"},
            {"X-Trace", "abc"}};
  Value result;
  auto st = client_->Post(At(standin_->Address(), "core/echo"), h, Body::Raw("hello"), &result);
  ASSERT_FALSE(st.ok());  // the stand-in has no such resource
  EXPECT_EQ(st.error().message(), "not found");
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-p1");
  EXPECT_EQ(h.count("Content-Type"), 0u);  // the caller's spelling stands for it
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer tok-p1");
  EXPECT_EQ(HeaderOf(reqs[0], "X-Trace"), "abc");
  EXPECT_EQ(HeaderOf(reqs[0], "Request-Type"), "service");
  EXPECT_NE(HeaderOf(reqs[0], "Accept"), "text/plain; charset=utf-8");
}

// A JSON Content-Type is copied to Accept as it stands, so problem+json is asked for by that name.
// An empty Content-Type still counts as the caller's choice: the default is not put in its place,
// and no Accept is sent.
TEST_F(VerbsTest, AcceptFollowsAJsonContentTypeAndIsAbsentOtherwise) {
  struct Case {
    std::string name;
    Headers headers;
    std::string want_accept;  // "<absent>": no Accept header on the wire
  } cases[] = {
      {"client's default type", {}, "application/json"},
      {"caller's JSON type",
       {{"content-type", "application/problem+json"}},
       "application/problem+json"},
      {"plain text", {{"Content-Type", "text/plain; charset=utf-8"}}, "<absent>"},
      {"XML", {{"Content-Type", "application/xml"}}, "<absent>"},
      {"empty type", {{"Content-Type", ""}}, "<absent>"},
      {"caller's own Accept", {{"Content-Type", "text/plain"}, {"Accept", "text/csv"}}, "text/csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the previous case; without it the check for exactly one request would
    // fail from the second case on.
    ASSERT_TRUE(standin_->Reset().ok());
    ASSERT_TRUE(standin_->Override("POST", "/x", 200, "{}").ok());
    Headers h = c.headers;
    h.emplace("x-request-project", "p1");
    Value result;
    auto st = client_->Post(At(standin_->Address(), "x"), h, Body::Raw("a"), &result);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(HeaderOf(reqs[0], "Accept"), c.want_accept);
  }
}

// A success fills the result when the answer is JSON; text that does not parse, even "[1] x" with
// a valid start, is an error and leaves the result alone. A failing status gives the body as the
// message, trimmed at the ends but not inside. With 206 both happen: the result is filled and the
// call still fails, with the body as its message.
TEST_F(VerbsTest, StatusAndContentTypeDecideResultAndError) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    bool want_ok;
    std::string want_error;   // exact text; "*" any non-empty text
    std::string want_result;  // JSON text, or "untouched"
  } cases[] = {
      {200, R"({"a":1})", "application/json", true, "", R"({"a":1})"},
      {201, "{bad", "application/json", false, "*", "untouched"},
      {206, R"({"a":2})", "application/json", false, R"({"a":2})", R"({"a":2})"},
      {404, "  not here\n", "text/plain", false, "not here", "untouched"},
      {404, " two  words \r\n", "application/json", false, "two  words", "untouched"},
      {200, R"({"a":3})", "text/plain", true, "", "untouched"},
      {200, R"([1])", "application/problem+json; charset=utf-8", true, "", "[1]"},
      {200, "<a>1</a>", "application/xml", true, "", "untouched"},
      {500, "", "text/plain", false, "", "untouched"},
      {302, "moved", "text/plain", false, "moved", "untouched"},
      {200, "[1] x", "application/json", false, "*", "untouched"},
      // Last: the body sent with it stays on the kept connection, where the next call on it
      // would read it as the start of its answer.
      {204, R"({"a":1})", "application/json", true, "", "untouched"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(standin_->Override("GET", "/t/case", c.status, c.body, c.content_type).ok());
    Headers h{{"x-request-project", "p1"}};
    // A marker rather than null, so that a result left alone can be told from one that was
    // overwritten with null.
    Value result = "untouched";
    auto st = client_->Get(At(standin_->Address(), "t/case"), h, &result);
    SCOPED_TRACE(testing::Message() << c.status << " " << c.content_type << " " << c.body);
    EXPECT_EQ(st.ok(), c.want_ok);
    if (!st.ok()) {
      if (c.want_error == "*") {
        EXPECT_FALSE(st.error().message().empty());
      } else {
        EXPECT_EQ(st.error().message(), c.want_error);
        EXPECT_TRUE(st.error().HasStack());  // made with errors::New
      }
    }
    EXPECT_EQ(result, c.want_result == "untouched" ? Value("untouched") : Parsed(c.want_result));
    // An answer nobody reads is checked alike, and nothing is filled (not after the 204, whose
    // stray body would be read as the start of the next answer).
    if (c.status == 204) continue;
    Headers unread_headers{{"x-request-project", "p1"}};
    *UnreadAnswer() = Value();
    // UnreadAnswer() hands out the same value each time, so the null stored just above is still
    // there afterwards unless the call wrote to it. For the JSON cases this shows that the answer
    // was checked but not stored.
    auto unread = client_->Get(At(standin_->Address(), "t/case"), unread_headers, UnreadAnswer());
    EXPECT_EQ(unread.ok(), st.ok());
    if (!unread.ok() && !st.ok()) {
      EXPECT_EQ(unread.error().message(), st.error().message());
    }
    EXPECT_TRUE(UnreadAnswer()->is_null());
  }
}

// The body follows the value's kind: an object is sent as JSON, a string without quotes, and a
// null value as an empty body.
TEST_F(VerbsTest, EveryVerbSendsItsMethodAndBody) {
  const std::string host = standin_->Address();
  Value object = util::json::Object{{"k", "v"}};
  Value text = "as-is";
  struct Case {
    std::function<errors::Status(Headers&, Value*)> call;
    std::string method;
    std::string body;
  } cases[] = {
      {[&](Headers& h, Value* r) { return client_->Get(At(host, "x"), h, r); }, "GET", ""},
      {[&](Headers& h, Value* r) { return client_->Post(At(host, "x"), h, object, r); }, "POST",
       R"({"k":"v"})"},
      {[&](Headers& h, Value* r) { return client_->Put(At(host, "x"), h, text, r); }, "PUT",
       "as-is"},
      {[&](Headers& h, Value* r) { return client_->Patch(At(host, "x"), h, object, r); }, "PATCH",
       R"({"k":"v"})"},
      {[&](Headers& h, Value* r) { return client_->Delete(At(host, "x"), h, r); }, "DELETE", ""},
      {[&](Headers& h, Value* r) { return client_->Post(At(host, "x"), h, Value(), r); }, "POST",
       ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(standin_->Reset().ok());
    ASSERT_TRUE(standin_->Override(c.method, "/x", 200, R"({"done":true})").ok());
    Headers h{{"x-request-project", "p1"}};
    Value result;
    auto st = c.call(h, &result);
    ASSERT_TRUE(st.ok()) << c.method << ": " << st.error().message();
    EXPECT_EQ(result, Parsed(R"({"done":true})"));
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].body, c.body) << c.method;
    // With an Expect header a client may hold back the body until the server answers 100 Continue,
    // which would delay the call.
    EXPECT_EQ(HeaderOf(reqs[0], "Expect"), "<absent>");
  }
}

// These variants return the response and the error separately, so a 503 is not an error here, and
// neither is the 206 that makes Get fail. The error is left for calls that could not be carried
// out.
TEST_F(VerbsTest, TwinsHandBackAnyStatus) {
  ASSERT_TRUE(standin_->Override("PATCH", "/x", 503, "busy", "text/plain").ok());
  Headers h{{"x-request-project", "p1"}};
  Value result;
  auto r =
      client_->PatchResp(At(standin_->Address(), "x"), h, Value(util::json::Object{}), &result);
  ASSERT_TRUE(r.error.ok()) << r.error.error().message();
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 503);
  EXPECT_EQ(r.response->body, "busy");
  ASSERT_NE(r.response->Header("content-type"), nullptr);
  EXPECT_EQ(*r.response->Header("content-type"), "text/plain");

  ASSERT_TRUE(standin_->Override("GET", "/y", 206, R"({"part":1})").ok());
  Headers h2{{"x-request-project", "p1"}};
  auto g = client_->GetResp(At(standin_->Address(), "y"), h2, &result);
  ASSERT_TRUE(g.error.ok());
  EXPECT_EQ(g.response->status_code, 206);
  EXPECT_EQ(result, Parsed(R"({"part":1})"));

  // No token means no request, so there is no response to hand back, not even an empty one.
  Headers ghost{{"x-request-project", "ghost"}};
  auto none = client_->DeleteResp(At(standin_->Address(), "x"), ghost, &result);
  EXPECT_FALSE(none.response.has_value());
  ASSERT_FALSE(none.error.ok());
  EXPECT_EQ(none.error.error().message(), "redis: nil");
}

// The cache's own message reaches the caller unchanged, and the call stops before anything is
// sent.
TEST_F(VerbsTest, MissingTokenSendsNothing) {
  Headers h{{"x-request-project", "ghost"}};
  Value result;
  auto st = client_->Get(At(standin_->Address(), "core/node/_id/d1"), h, &result);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "redis: nil");
  EXPECT_TRUE(Requests().empty());
}

// A line break would end the header line and let the rest of the value be read as a further
// header. A lone CR or LF is refused just like the pair. The error names the header but leaves out
// its value.
TEST_F(VerbsTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  for (std::string bad : {"a\r\nInjected: 1", "a\nb", "a\rb"}) {
    Headers h{{"x-request-project", "p1"}, {"X-Note", bad}};
    Value result;
    auto st = client_->Get(At(standin_->Address(), "core/node/_id/d1"), h, &result);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("X-Note"), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find(bad), std::string::npos);
  }
  // A token with a line break in the cache is refused too, without showing the token.
  PutToken("p2", "Bearer", "secret\r\nX-Evil: 1", kNow + 100);
  Headers h{{"x-request-project", "p2"}};
  Value result;
  auto st = client_->Get(At(standin_->Address(), "core/node/_id/d1"), h, &result);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("Authorization"), std::string::npos);
  EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(VerbsTest, TokenWithoutTypeSendsASpaceBeforeTheToken) {
  // Written as raw JSON so that the record has no token type at all. The header is still built as
  // type, space, token, which gives " bare".
  PutRaw("p2", R"({"accessToken":"bare","expiresAt":1700000100})");
  Headers h{{"x-request-project", "p2"}};
  Value result;
  auto st = client_->Get(At(standin_->Address(), "core/node/_id/d1"), h, &result);
  EXPECT_EQ(h.at("Authorization"), " bare");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // On the wire the leading space is optional white space, which servers drop.
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "bare");
  ASSERT_FALSE(st.ok());  // project p2 has no node d1
  EXPECT_EQ(st.error().message(), "资源不存在");
}

// The client keeps the token after the first call. Once the cache holds another, the client goes
// on sending its own copy, and the server's refusal does not make it read the cache again, so the
// read count stays at 1.
TEST_F(VerbsTest, KeptTokenIsSentUntilStaleEvenAfterTheCacheChanged) {
  Headers first{{"x-request-project", "p1"}};
  Value result;
  ASSERT_TRUE(client_->Get(At(standin_->Address(), "core/node/_id/d1"), first, &result).ok());
  PutToken("p1", "Bearer", "rotated", kNow + 3600);
  Headers kept{{"x-request-project", "p1"}};
  auto refused = client_->Get(At(standin_->Address(), "core/node/_id/d1"), kept, &result);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unauthorized: wrong token");
  EXPECT_EQ(kept.at("Authorization"), "Bearer tok-p1");
  EXPECT_EQ(cache_->hgets(), 1);

  // The clock stands 4 seconds before kNow + 3600, the expiry given to the rotated token. That is
  // late enough for the kept token to be dropped, yet the token just read is used all the same.
  now_ = kNow + 3600 - 4;  // stale now: the rotated token is read and accepted
  Headers reloaded{{"x-request-project", "p1"}};
  auto st = client_->Get(At(standin_->Address(), "core/node/_id/d1"), reloaded, &result);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(reloaded.at("Authorization"), "Bearer rotated");
  EXPECT_EQ(cache_->hgets(), 2);
}

TEST_F(VerbsTest, TimeLimitEndsASlowCall) {
  ASSERT_TRUE(
      standin_
          ->Override("GET", "/slow", 200, "{}", "application/json", std::chrono::milliseconds(5000))
          .ok());
  // A client of its own with a limit of 1 second against an answer delayed by 5. The default of 60
  // would outlast the delay and the call would succeed.
  auto client = MakeClient(Cfg("http", standin_->Address(), 1));
  Headers h{{"x-request-project", "p1"}};
  Value result = "untouched";
  auto st = client->Get(At(standin_->Address(), "slow"), h, &result);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("GET \"http://"), std::string::npos) << st.error().message();
  EXPECT_EQ(result, Value("untouched"));
}

// Unlike a missing token, a failed connection does hand back a response, with status 0, because
// the call was attempted. Callers therefore have to look at the error first; the presence of a
// response does not mean that the server answered.
TEST_F(VerbsTest, ConnectionFailureIsTheTransportError) {
  Headers h{{"x-request-project", "p1"}};
  Value result;
  auto r = client_->GetResp(At("127.0.0.1:1", "x"), h, &result);
  ASSERT_FALSE(r.error.ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 0);
  EXPECT_NE(r.error.error().message().find("127.0.0.1:1"), std::string::npos);
}

}  // namespace
}  // namespace marlit::api

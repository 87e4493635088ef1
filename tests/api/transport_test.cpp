// The HTTP exchange under the verbs: kept connections and what must survive them, the bounds a
// call scope puts on a call, the answer size cap and the proxy settings of the environment.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "api/call_scope.h"
#include "api/test_env.h"
#include "util/json/json.h"

namespace marlit::api {
namespace {

using namespace std::chrono_literals;
using util::json::Value;

constexpr auto kBound = 10s;

class TransportTest : public RestTest {
 protected:
  // A stand-in with these switches in place of the default one, and the client aimed at it.
  void Serve(standins::platform::PlatformStandinOptions options, std::int64_t timeout = 0,
             ClientOptions client = {}) {
    // Set here whatever the caller passed, so tests name only the switches they are about.
    options.redis_addr = redis_->Address();
    options.fixture = PlatformFixture();
    standin_.reset();
    auto s = standins::platform::PlatformStandin::Start(std::move(options));
    ASSERT_TRUE(s.ok()) << s.error().message();
    standin_ = std::move(s).value();
    // A fixed time: moving now_ has no effect on a client made by Serve. The tokens from SetUp
    // therefore stay fresh.
    client.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    client_ = NewClient(cache_, Cfg("", standin_->Address(), timeout), std::move(client));
  }

  // One job's calls: read the device and its model, write the device's properties.
  errors::Status Job(int round) {
    // Each call gets its own header set, so nothing that one call may add to it reaches the next.
    Headers h1{{"x-request-project", "p1"}};
    Value node;
    if (auto st = client_->FindNodeById(h1, "d1", &node); !st) return st;
    Headers h2{{"x-request-project", "p1"}};
    Value model;
    if (auto st = client_->FindModelById(h2, "m1", &model); !st) return st;
    Headers h3{{"x-request-project", "p1"}};
    // The round number goes into the written body, where PatchedRounds finds it again.
    Value body = util::json::Object{{"custom", util::json::Object{{"round", round}}}};
    Value updated;
    return client_->UpdateNodeById(h3, "d1", body, &updated);
  }

  // The rounds the stand-in saw written, in order.
  std::vector<int> PatchedRounds() {
    std::vector<int> rounds;
    for (const auto& r : Requests()) {
      if (r.method != "PATCH") continue;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      // -1 stands for a body without a round, so that it shows as a mismatch and is not skipped.
      rounds.push_back(body.is_object() ? body["custom"].value("round", -1) : -1);
    }
    return rounds;
  }

  int PlatformConnections() {
    auto c = standin_->Connections();
    EXPECT_TRUE(c.ok()) << c.error().message();
    // The failed expectation is already recorded when -1 is returned.
    return c.ok() ? c->platform : -1;
  }

  Url At(std::string path) const {
    Url u;
    u.scheme = "http";
    u.host = standin_->Address();
    u.path = std::move(path);
    return u;
  }
};

// The rounds expected when each write arrives once and in order: Iota(3) is 0, 1, 2.
std::vector<int> Iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST_F(TransportTest, CallsOfOneThreadShareOneConnection) {
  for (int round = 0; round < 200; ++round) {
    auto st = Job(round);
    ASSERT_TRUE(st.ok()) << round << ": " << st.error().message();
  }
  // 200 jobs of three calls make 600 requests on one connection. The next check adds that no write
  // was lost, repeated or reordered.
  EXPECT_EQ(PlatformConnections(), 1);
  EXPECT_EQ(PatchedRounds(), Iota(200));
}

TEST_F(TransportTest, EachThreadKeepsItsOwnConnection) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Failures are counted and not asserted here, since a failed ASSERT in a thread would end
      // only that thread's function.
      for (int i = 0; i < 25; ++i) failures += Job(t * 100 + i).ok() ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An upper limit: 300 calls from four threads may not open more than one connection per thread.
  EXPECT_LE(PlatformConnections(), kThreads);
  // 4 threads with 25 jobs each, and one PATCH per job.
  EXPECT_EQ(PatchedRounds().size(), 100u);
}

TEST_F(TransportTest, NoCookieOrHeaderPassesFromOneCallToTheNext) {
  ASSERT_TRUE(
      standin_
          ->Override("GET", "/core/model/m1",
                     {.body = R"({"id":"m1"})", .headers = {{"Set-Cookie", "session=abc; Path=/"}}})
          .ok());
  // This call brings both things that must not carry over: a header of its own, and the cookie in
  // the answer to it.
  Headers h1{{"x-request-project", "p1"}, {"X-Trace", "first"}};
  Value v;
  ASSERT_TRUE(client_->FindModelById(h1, "m1", &v).ok());
  Headers h2{{"x-request-project", "p1"}};
  ASSERT_TRUE(client_->FindModelById(h2, "m1", &v).ok());
  // The thread's header list is kept between calls with the same lines, and only then.
  for (const char* trace : {"third", "third", "fifth"}) {
    // "third" comes twice and then "fifth", so the kept list is first used again and then has to
    // be replaced.
    Headers h{{"x-request-project", "p1"}, {"X-Trace", trace}};
    ASSERT_TRUE(client_->FindModelById(h, "m1", &v).ok());
  }
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Both calls used one connection, so the missing cookie and header below cannot be put down to a
  // fresh one.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(HeaderOf(reqs[0], "X-Trace"), "first");
  EXPECT_EQ(HeaderOf(reqs[1], "Cookie"), "<absent>");
  EXPECT_EQ(HeaderOf(reqs[1], "X-Trace"), "<absent>");
  EXPECT_EQ(HeaderOf(reqs[2], "X-Trace"), "third");
  EXPECT_EQ(HeaderOf(reqs[3], "X-Trace"), "third");
  EXPECT_EQ(HeaderOf(reqs[4], "X-Trace"), "fifth");
}

// The thread's handle keeps its options from one call to the next; none of a call's method, body
// or limit may reach the call after it.
TEST_F(TransportTest, NoMethodBodyOrLimitPassesFromOneCallToTheNext) {
  using Call = std::function<ResponseResult(Client&, const Url&, Headers&)>;
  // The order of the rows matters, as each runs on the handle the row before has left: a PATCH
  // with a body is followed by a DELETE without one, a POST with a body by a GET, and an empty
  // POST stands between two PUTs. The empty POST still announces a length of 0, while GET and
  // DELETE send no length at all.
  struct Case {
    std::string method;
    Call call;
    std::string body;            // as the platform received it
    std::string content_length;  // "<absent>" when the request had none
  } cases[] = {
      {"PATCH",
       [](Client& c, const Url& u, Headers& h) {
         return c.PatchResp(u, h, Body::Raw(R"({"n":1})"), nullptr);
       },
       R"({"n":1})", "7"},
      {"DELETE", [](Client& c, const Url& u, Headers& h) { return c.DeleteResp(u, h, nullptr); },
       "", "<absent>"},
      {"POST",
       [](Client& c, const Url& u, Headers& h) {
         return c.PostResp(u, h, Body::Raw("p"), nullptr);
       },
       "p", "1"},
      {"GET", [](Client& c, const Url& u, Headers& h) { return c.GetResp(u, h, nullptr); }, "",
       "<absent>"},
      {"PUT",
       [](Client& c, const Url& u, Headers& h) {
         return c.PutResp(u, h, Body::Raw("up"), nullptr);
       },
       "up", "2"},
      {"POST",
       [](Client& c, const Url& u, Headers& h) { return c.PostResp(u, h, Value(), nullptr); }, "",
       "0"},
      {"PUT",
       [](Client& c, const Url& u, Headers& h) {
         return c.PutResp(u, h, Body::Raw("up"), nullptr);
       },
       "up", "2"},
      {"DELETE", [](Client& c, const Url& u, Headers& h) { return c.DeleteResp(u, h, nullptr); },
       "", "<absent>"},
      {"GET", [](Client& c, const Url& u, Headers& h) { return c.GetResp(u, h, nullptr); }, "",
       "<absent>"},
  };
  for (const auto& c : cases) {
    Headers h{{"x-request-project", "p1"}};
    // The method is part of the path as well, so a recorded request can be matched to its row by
    // both.
    auto got = c.call(*client_, At("x/" + c.method), h);
    ASSERT_TRUE(got.error.ok()) << c.method << ": " << got.error.error().message();
  }
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << i << " " << cases[i].method);
    EXPECT_EQ(reqs[i].method, cases[i].method);
    EXPECT_EQ(reqs[i].path, "/x/" + cases[i].method);
    EXPECT_EQ(reqs[i].body, cases[i].body);
    EXPECT_EQ(HeaderOf(reqs[i], "Content-Length"), cases[i].content_length);
    // One connection for all rows shows that they did share the kept state.
    EXPECT_EQ(reqs[i].connection, reqs[0].connection);
  }
  // A short limit on one call does not cut the next one, which has none of its own.
  Serve({.delay = 1500ms}, /*timeout=*/1);
  Headers h1{{"x-request-project", "p1"}};
  Value node;
  // The answer takes 1.5 seconds, longer than the client's limit, so this call is cut off and
  // leaves a used handle behind.
  ASSERT_FALSE(client_->FindNodeById(h1, "d1", &node).ok());
  Response resp;
  auto st = Perform({.method = "GET",
                     .url = At("core/node/_id/d1").String(),
                     .headers = {{"Authorization", "Bearer tok-p1"}, {"x-request-project", "p1"}},
                     .timeout = 0ms},
                    &resp);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(resp.status_code, 200);
}

TEST_F(TransportTest, ConnectionsClosedAfterEveryThreeRequestsAreReplaced) {
  Serve({.max_requests_per_connection = 3});
  for (int round = 0; round < 30; ++round) {
    auto st = Job(round);
    ASSERT_TRUE(st.ok()) << round << ": " << st.error().message();
  }
  EXPECT_EQ(PatchedRounds(), Iota(30));
  // A job makes three requests, which uses up one connection exactly, so 30 jobs need 30
  // connections.
  EXPECT_EQ(PlatformConnections(), 30);
}

TEST_F(TransportTest, ConnectionsClosedWhileIdleAreReplaced) {
  Serve({.idle_timeout = 1s});
  for (int round = 0; round < 3; ++round) {
    // Two seconds exceed the idle timeout of one, so each later job finds its kept connection
    // closed by the server.
    if (round > 0) std::this_thread::sleep_for(2s);  // the pause between jobs is the scenario
    auto st = Job(round);
    ASSERT_TRUE(st.ok()) << round << ": " << st.error().message();
  }
  EXPECT_EQ(PatchedRounds(), Iota(3));
  // One connection per job: the three calls within a job still share theirs.
  EXPECT_EQ(PlatformConnections(), 3);
}

TEST_F(TransportTest, APlatformRestartBetweenJobsIsNotNoticed) {
  ASSERT_TRUE(Job(0).ok());
  int port = standin_->port();
  standin_.reset();
  auto s = standins::platform::PlatformStandin::Start(
      {.redis_addr = redis_->Address(), .fixture = PlatformFixture(), .port = port});
  ASSERT_TRUE(s.ok()) << s.error().message();
  standin_ = std::move(s).value();
  auto st = Job(1);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(PatchedRounds(), std::vector<int>{1});
}

// The connection is kept from a first call; the server then reads the request and closes without
// an answer. libcurl would send it again on a fresh connection; only reads may go again.
TEST_F(TransportTest, ARequestThatMayHaveBeenActedOnIsNotSentAgain) {
  using Call = std::function<errors::Status(Client&, const Url&, Headers&)>;
  struct Case {
    std::string method;
    Call call;
  } cases[] = {
      {"PATCH",
       [](Client& c, const Url& u, Headers& h) { return c.Patch(u, h, Body::Raw("{}"), nullptr); }},
      {"POST",
       [](Client& c, const Url& u, Headers& h) { return c.Post(u, h, Body::Raw("{}"), nullptr); }},
      {"PUT",
       [](Client& c, const Url& u, Headers& h) { return c.Put(u, h, Body::Raw("{}"), nullptr); }},
      {"DELETE", [](Client& c, const Url& u, Headers& h) { return c.Delete(u, h, nullptr); }},
      {"GET", [](Client& c, const Url& u, Headers& h) { return c.Get(u, h, nullptr); }},
  };
  // One target for all rows; the override below is set per method and makes the server drop just
  // that request.
  const Url target = At("x/drop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Empties the record, so that index 0 below is this row's warm-up read.
    ASSERT_TRUE(standin_->Reset().ok());
    ASSERT_TRUE(standin_->Override(c.method, "/x/drop", {.drop = true}).ok());
    Headers warm{{"x-request-project", "p1"}};
    Value node;
    // Opens the connection that the dropped request will use again. The case needs a reused
    // connection, as that is where libcurl would retry by itself.
    ASSERT_TRUE(client_->FindNodeById(warm, "d1", &node).ok());
    Headers h{{"x-request-project", "p1"}};
    auto st = c.call(*client_, target, h);
    ASSERT_FALSE(st.ok());
    auto reqs = Requests();
    ASSERT_GE(reqs.size(), 2u);
    // Confirms that the dropped request did go out on the kept connection.
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
    if (c.method == "GET") {
      // A read goes again on a fresh connection (and is dropped there too).
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_NE(reqs[2].connection, reqs[1].connection);
      continue;
    }
    EXPECT_EQ(st.error().message(),
              c.method + " \"" + target.String() +
                  "\": connection closed before an answer; not sent again, as the server may "
                  "have acted on it");
    // The warm-up read and a single attempt at the write.
    EXPECT_EQ(reqs.size(), 2u);
  }
}

TEST_F(TransportTest, TheScopesDeadlineCutsACallShorterThanItsOwnLimit) {
  Serve({.delay = 5s});
  auto ctx = util::Context::Background().WithTimeout(300ms);
  // The scope is not handed to the call; the client finds it by itself while this object is alive.
  CallScope scope(ctx);
  Headers h{{"x-request-project", "p1"}};
  Value node;
  auto start = std::chrono::steady_clock::now();
  auto st = client_->FindNodeById(h, "d1", &node);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "GET \"http://" + standin_->Address() +
                                      "/core/node/_id/d1\": call cut off: context deadline "
                                      "exceeded");
  EXPECT_TRUE(st.error().Is(errors::Code::kDeadlineExceeded));
  // Between the deadline and the delay: enough room for a slow machine, yet proof that the call
  // did not wait for the answer.
  EXPECT_LT(took, 3s);
}

TEST_F(TransportTest, TheCallsOwnLimitStandsWhenItIsTheShorter) {
  Serve({.delay = 5s}, /*timeout=*/1);
  // A minute is longer than both the client's limit and the delay, so the scope cannot be what
  // ends the call.
  CallScope scope(util::Context::Background().WithTimeout(60s));
  Headers h{{"x-request-project", "p1"}};
  Value node;
  auto st = client_->FindNodeById(h, "d1", &node);
  ASSERT_FALSE(st.ok());
  // The text must name a timeout and not a cut-off, so that the two causes can be told apart.
  EXPECT_EQ(st.error().message().find("call cut off"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("timed out"), std::string::npos) << st.error().message();
}

TEST_F(TransportTest, CancellingTheScopeAbortsACallInFlight) {
  Serve({.hang = true});
  auto [ctx, cancel] = util::Context::Background().WithCancel();
  // The task has its own copy of the context and opens the scope itself, on the thread that makes
  // the call.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    CallScope scope(ctx);
    Headers h{{"x-request-project", "p1"}};
    Value v = util::json::Object{{"custom", util::json::Object{}}};
    return client_->UpdateNodeById(h, "d1", v, nullptr);
  });
  // The cancel must come after the request has arrived. Sooner, it would stop the call before it
  // was sent, which is the case of the next test.
  auto until = std::chrono::steady_clock::now() + kBound;
  while (Requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Requests().size(), 1u) << "the call never reached the platform";
  cancel();
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
  auto st = call.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "PATCH \"http://" + standin_->Address() +
                                      "/core/node/d1\": call cut off: context canceled");
  EXPECT_TRUE(st.error().Is(errors::Code::kCanceled));
}

TEST_F(TransportTest, AScopeAlreadyOverSendsNothing) {
  auto [ctx, cancel] = util::Context::Background().WithCancel();
  cancel();
  CallScope scope(ctx);
  Headers h{{"x-request-project", "p1"}};
  Value node;
  // The token is not in the client's table yet, so the cache lookup is the first to see it.
  auto st = client_->FindNodeById(h, "d1", &node);
  ASSERT_FALSE(st.ok());
  // The prefix shows that the call ended at the token lookup. The code checked next survives the
  // wrapping.
  EXPECT_EQ(st.error().message(), "token查询错误: context canceled");
  EXPECT_TRUE(st.error().Is(errors::Code::kCanceled));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(TransportTest, OperationsOfTheirOwnStepsAreBounded) {
  Serve({.hang = true}, /*timeout=*/1);
  // With this token in place, a quick failure cannot come from a missing "baseToken" entry.
  PutToken("baseToken", "Bearer", "directory", kNow + 3600);
  auto start = std::chrono::steady_clock::now();
  Headers h1{{"x-request-project", "p1"}};
  auto ds = client_->DataSourceProxy(h1, "op", Value());
  EXPECT_FALSE(ds.ok());
  Headers h2;
  Value r;
  auto pq = client_->FindProjectQuery(h2, 0ms, Value(), &r);
  EXPECT_EQ(pq.code, 500);
  EXPECT_FALSE(pq.error.ok());
  // Covers both operations together, so neither may wait for an answer that does not come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST_F(TransportTest, AnAnswerOverTheCapFailsTheCall) {
  constexpr std::size_t kCap = 4096;
  Serve({}, 0, {.max_answer_bytes = kCap});
  // Headers count against the cap too; these leave room for a body of this size.
  struct Case {
    // A body of exactly 4096 bytes already fails, since the headers take part of the limit; 1000
    // bytes leave room for them.
    std::size_t body;
    // A chunked answer announces no total size, so the limit has to be kept while the data
    // arrives.
    bool chunked;
    bool ok;
  } cases[] = {
      {1000, false, true}, {1000, true, true},     {kCap, false, false},
      {kCap, true, false}, {1 << 20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.body << (c.chunked ? " chunked" : ""));
    ASSERT_TRUE(
        standin_->Override("GET", "/big", {.answer_bytes = c.body, .chunked = c.chunked}).ok());
    Headers h{{"x-request-project", "p1"}};
    auto got = client_->GetResp(At("big"), h, nullptr);
    if (c.ok) {
      ASSERT_TRUE(got.error.ok()) << got.error.error().message();
      EXPECT_EQ(got.response->body.size(), c.body);
      continue;
    }
    ASSERT_FALSE(got.error.ok());
    EXPECT_EQ(got.error.error().message(),
              "GET \"" + At("big").String() + "\": answer larger than the limit of 4096 bytes");
    // The response object exists even after a failure, but holds nothing of the partial answer.
    EXPECT_TRUE(got.response->body.empty());
  }
}

TEST_F(TransportTest, TheDefaultCapIs64MiB) {
  // One byte over the limit: 64 << 20 is 67108864, the number the message must show.
  Serve({.answer_bytes = (std::size_t{64} << 20) + 1});
  Headers h{{"x-request-project", "p1"}};
  Value node;
  auto st = client_->FindNodeById(h, "d1", &node);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("answer larger than the limit of 67108864 bytes"),
            std::string::npos)
      << st.error().message();
}

// With no host configured the URL names a platform service that does not resolve here; only a
// proxy (the stand-in) can take the request.
TEST_F(TransportTest, ProxySettingsAreReadInBothSpellings) {
  struct Case {
    std::map<std::string, std::string> env;
    bool through_proxy;
  } cases[] = {
      {{{"http_proxy", "proxy"}}, true},
      {{{"HTTP_PROXY", "proxy"}}, true},
      {{{"HTTP_PROXY", "proxy"}, {"NO_PROXY", "core"}}, false},
      {{{"http_proxy", "proxy"}, {"no_proxy", "core"}}, false},
      {{{"HTTPS_PROXY", "proxy"}}, false},  // for https only
      {{}, false},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};
  // One client serves all the rows, so the settings must be read anew for its calls and not once
  // when it is made.
  auto client = MakeClient(Cfg("", "", 5));
  for (const auto& c : cases) {
    // Clears all eight names first, so that neither the row before nor the surrounding environment
    // has a say.
    for (const char* n : names) unsetenv(n);
    std::string shown;
    for (const auto& [k, v] : c.env) {
      setenv(k.c_str(), v == "proxy" ? ("http://" + standin_->Address()).c_str() : v.c_str(), 1);
      shown += k + "=" + v + " ";
    }
    SCOPED_TRACE(shown);
    ASSERT_TRUE(standin_->Reset().ok());
    Headers h{{"x-request-project", "p1"}};
    Value node;
    auto st = client->FindNodeById(h, "d1", &node);
    EXPECT_EQ(st.ok(), c.through_proxy);
    EXPECT_EQ(Requests().size(), c.through_proxy ? 1u : 0u);
  }
  for (const char* n : names) unsetenv(n);
}

// A server that takes the connection but never answers the TLS hello: the kernel completes the
// TCP handshake on a listening socket that never accepts.
TEST(TlsHandshake, HasItsOwnLimitWithinTheConnectLimit) {
  // This test does not use the RestTest fixture, whose SetUp checks the libcurl set-up, so it
  // makes sure of it here.
  ASSERT_TRUE(GlobalInit().ok());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the kernel picks a free one; getsockname reads it back for the URL.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  Response resp;
  auto start = std::chrono::steady_clock::now();
  // The whole call may take 20 seconds and the handshake only 300ms, so an early end with the
  // handshake message shows which limit acted.
  auto st =
      Perform({.method = "GET", .url = url, .timeout = 20s, .tls_handshake_timeout = 300ms}, &resp);
  auto took = std::chrono::steady_clock::now() - start;
  // Closed only after the call: without the listening socket the connection would be refused
  // instead of staying silent.
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "GET \"" + url + "\": TLS handshake timeout");
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace marlit::api

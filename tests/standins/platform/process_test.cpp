// The platform stand-in's serving and fault switches, which the REST client's and the worker's
// fault tests rely on, checked with a plain HTTP client.

#include "standins/platform/process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/connect_burst.h"
#include "support/redis_server.h"

namespace marlit::standins::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// One project with one node, d1, which the requests below read and patch. Its custom member is
// written as json::object() because plain braces would make it null.
json Fixture() {
  return {{"projects",
           {{"default", {{"nodes", {{"d1", {{"id", "d1"}, {"custom", json::object()}}}}}}}}}};
}

// Puts the shared fixture in place of whatever the options carried. A failed start is recorded and
// gives nullptr, so each caller checks the pointer before using it.
std::unique_ptr<PlatformStandin> Start(PlatformStandinOptions options) {
  options.fixture = Fixture();
  auto s = PlatformStandin::Start(std::move(options));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Requests made one after another on this client share a connection, and destroying the client
// closes it. Tests that expect no answer pass a short read timeout so that they do not sit out the
// 10 s.
std::unique_ptr<httplib::Client> KeptClient(const PlatformStandin& s,
                                            std::chrono::milliseconds read_timeout = 10s) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", s.port());
  c->set_keep_alive(true);
  c->set_read_timeout(read_timeout);
  return c;
}

ConnectionCounts Counts(const PlatformStandin& s) {
  auto c = s.Connections();
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? c.value() : ConnectionCounts{};
}

// Waits until only the control request asking is open.
bool AllClosed(const PlatformStandin& s) {
  // The server notices a closed connection some time after the client has let go, so the count is
  // polled every 20 ms until the bound runs out.
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (Counts(s).open == 1) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(PlatformStandin, KeepsOneConnectionForMoreThanAThousandRequests) {
  auto s = Start({});
  ASSERT_NE(s, nullptr);
  auto c = KeptClient(*s);
  for (int i = 0; i < 1200; ++i) {
    auto r = c->Get("/core/node/_id/d1");
    ASSERT_TRUE(r) << "request " << i << ": " << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200);
  }
  // The query made by Counts travels on a connection of its own, which platform leaves out.
  EXPECT_EQ(Counts(*s).platform, 1);
  auto reqs = s->Requests();
  ASSERT_TRUE(reqs.ok());
  ASSERT_EQ(reqs->size(), 1200u);
  // Both ends of the record carry the same connection, which ties the single connection counted
  // above to the requests themselves.
  EXPECT_EQ(reqs->front().connection, reqs->back().connection);
}

TEST(PlatformStandin, TakingTheRecordsHandsEachRequestOutOnce) {
  auto s = Start({});
  ASSERT_NE(s, nullptr);
  auto c = KeptClient(*s);
  // Uses the same client as the platform requests, yet the sizes of 2, 0 and 1 below leave no room
  // for the take calls: control requests are not recorded.
  auto take = [&] {
    auto r = c->Post("/_standin/requests/take", "", "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json::array();
  };
  ASSERT_TRUE(c->Get("/core/node/_id/d1"));
  ASSERT_TRUE(c->Patch("/core/node/d1", R"({"custom":{"a":1}})", "application/json"));
  const json first = take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["method"], "PATCH");
  EXPECT_EQ(take().size(), 0u);
  ASSERT_TRUE(c->Get("/core/node/_id/d1"));
  EXPECT_EQ(take().size(), 1u);
  // Taking forgets records only: the write stays.
  auto node = c->Get("/_standin/nodes/d1");
  ASSERT_TRUE(node);
  EXPECT_EQ(json::parse(node->body)["custom"]["a"], 1);
}

// A worker of 64 handlers keeps a connection for each, beside the rig's own: a kept connection
// beyond the serving threads would wait unanswered until another closed.
TEST(PlatformStandin, AnswersOnEveryKeptConnectionOfAWideWorker) {
  auto s = Start({});
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<httplib::Client>> clients;
  // The clients stay in the vector, so all earlier connections are still open and idle when the
  // next one asks. With fewer serving threads than connections, a later Get would run into its 5 s
  // timeout.
  for (int i = 0; i < 80; ++i) {
    clients.push_back(KeptClient(*s, 5s));
    auto r = clients.back()->Get("/core/node/_id/d1");
    ASSERT_TRUE(r) << "connection " << i << " got no answer";
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(Counts(*s).platform, 80);
}

// The first line of the answer to a GET sent on `fd`, read within the bound.
std::string StatusLine(int fd) {
  const std::string get = "GET /core/node/_id/d1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test program. A partial send counts as a failure as well.
  if (send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) return "";
  std::string got;
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 100 ms lets the loop look at its deadline again when nothing arrives.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // If the peer closed before a full line came, find gives npos and whatever was received is
  // returned.
  return got.substr(0, got.find("\r\n"));
}

// A worker's handlers connect at once. The kernel completes the handshakes that a process has not
// accepted yet (it is stopped here) only as far as its listen queue reaches; a client past it
// retries a second or more later.
TEST(PlatformStandin, QueuesABurstOfConnectionsItHasNotAcceptedYet) {
  constexpr int kBurst = 64;
  auto s = Start({});
  ASSERT_NE(s, nullptr);
  support::ConnectBurst burst;
  // A stopped process cannot call accept, so each connection established from here on sits in the
  // kernel's queue.
  ASSERT_EQ(kill(s->pid(), SIGSTOP), 0);
  const bool started = burst.Start(kBurst, s->port());
  const int established = burst.Established(5s);
  ASSERT_EQ(kill(s->pid(), SIGCONT), 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(established, kBurst);
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(StatusLine(burst.fds()[i]), "HTTP/1.1 200 OK") << "connection " << i;
  }
}

TEST(PlatformStandin, ClosesAKeptConnectionAfterTheGivenNumberOfRequests) {
  auto s = Start({.max_requests_per_connection = 3});
  ASSERT_NE(s, nullptr);
  auto c = KeptClient(*s);
  for (int i = 0; i < 7; ++i) {
    auto r = c->Get("/core/node/_id/d1");
    ASSERT_TRUE(r) << "request " << i;
    // With a limit of 3 the answers to requests 2 and 5 announce the close. The seven requests
    // fall into 0 to 2, 3 to 5 and 6 alone, which makes the three connections counted below.
    EXPECT_EQ(r->get_header_value("Connection"), i % 3 == 2 ? "close" : "") << i;
  }
  EXPECT_EQ(Counts(*s).platform, 3);
}

TEST(PlatformStandin, ClosesAnIdleConnection) {
  auto s = Start({.idle_timeout = 1s});
  ASSERT_NE(s, nullptr);
  auto c = KeptClient(*s);
  ASSERT_TRUE(c->Get("/core/node/_id/d1"));
  EXPECT_TRUE(AllClosed(*s));
}

TEST(PlatformStandin, DelaysEveryPlatformAnswer) {
  auto s = Start({.delay = 1500ms});
  ASSERT_NE(s, nullptr);
  // 300 ms is well below the delay and 5 s well above it, so the first client gives up and the
  // second gets the ordinary answer.
  EXPECT_FALSE(KeptClient(*s, 300ms)->Get("/core/node/_id/d1"));
  auto r = KeptClient(*s, 5s)->Get("/core/node/_id/d1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(PlatformStandin, HeldRequestEndsWhenTheClientGoesAway) {
  auto s = Start({.hang = true});
  ASSERT_NE(s, nullptr);
  {
    // The inner scope destroys the client, which closes the connection while its request is still
    // held.
    auto c = KeptClient(*s, 300ms);
    EXPECT_FALSE(c->Get("/core/node/_id/d1"));
  }
  EXPECT_TRUE(AllClosed(*s));
  auto reqs = s->Requests();
  ASSERT_TRUE(reqs.ok());
  // The held request is on record although it was never answered.
  EXPECT_EQ(reqs->size(), 1u);
}

TEST(PlatformStandin, AnswersWithADocumentOfTheGivenSize) {
  // The size must be met to the byte and the body must still parse. The smallest sizes are the
  // hard ones: three bytes cannot hold even {"a":1}, which takes seven.
  for (std::size_t size :
       {std::size_t{3}, std::size_t{10}, std::size_t{1000}, std::size_t{300'000}}) {
    SCOPED_TRACE(size);
    auto s = Start({.answer_bytes = size});
    ASSERT_NE(s, nullptr);
    auto r = KeptClient(*s)->Get("/core/node/_id/d1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), size);
    EXPECT_FALSE(json::parse(r->body, nullptr, false).is_discarded());
  }
}

TEST(PlatformStandin, OverridesCarryFaultsForOnePath) {
  auto s = Start({});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Override("PATCH", "/core/node/d1", Answer{.drop = true}).ok());
  ASSERT_TRUE(
      s->Override("GET", "/core/model/m1",
                  Answer{.headers = {{"Set-Cookie", "a=1"}}, .answer_bytes = 64, .chunked = true})
          .ok());
  auto c = KeptClient(*s);
  // A dropped connection shows up as a result without a response, not as an HTTP status.
  EXPECT_FALSE(c->Patch("/core/node/d1", R"({"custom":{}})", "application/json"));
  auto big = c->Get("/core/model/m1");
  ASSERT_TRUE(big);
  // The client joins the chunks before handing over the body, so the size holds for chunked
  // answers too.
  EXPECT_EQ(big->body.size(), 64u);
  EXPECT_EQ(big->get_header_value("Set-Cookie"), "a=1");
  EXPECT_EQ(big->get_header_value("Transfer-Encoding"), "chunked");
  // A path without an override answers normally, on the client that had its connection dropped
  // before.
  auto plain = c->Get("/core/node/_id/d1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
}

TEST(PlatformStandin, ChecksTokensOverOneRedisConnection) {
  auto redis = support::RedisServer::Start();
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  json token = {{"tokenType", "Bearer"}, {"accessToken", "t"}, {"expiresAt", 4'000'000'000}};
  ASSERT_TRUE((*redis)->Command({"HSET", "authToken", "default", token.dump()}).ok());
  auto received = [&]() -> long {
    auto info = (*redis)->Command({"INFO", "stats"});
    EXPECT_TRUE(info.ok());
    // Redis counts connections since it started, so only a difference says anything here. The
    // offset 27 is the length of the searched name with its colon.
    auto at = info->find("total_connections_received:");
    return at == std::string::npos ? -1 : std::stol(info->substr(at + 27));
  };
  auto s = Start({.redis_addr = (*redis)->Address()});
  ASSERT_NE(s, nullptr);
  long before = received();
  auto c = KeptClient(*s);
  for (int i = 0; i < 50; ++i) {
    auto r = c->Get("/core/node/_id/d1", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // One for the stand-in, one for the second INFO.
  EXPECT_EQ(received() - before, 2);
}

// A token read stays in use for the cache time, so a token changed in Redis meanwhile is not seen;
// without a cache every request reads it.
TEST(PlatformStandin, ReadsATokenOncePerCacheTime) {
  struct Case {
    std::chrono::milliseconds cache;
    long reads;  // HGETs for 50 requests with the first token and one with each after a change
    int old_token;
    int new_token;
  };
  // Without a cache, the 50 requests and the two after the change each read Redis, which gives 52,
  // and the new token is accepted at once. With 600000 ms the first read serves all of them: the
  // old token still passes, and refusing the new one does not cause another read.
  for (const Case& c : {Case{0ms, 52, 401, 200}, Case{600'000ms, 1, 200, 401}}) {
    SCOPED_TRACE(c.cache.count());
    // A fresh server for each case starts the command counter at zero.
    auto redis = support::RedisServer::Start();
    ASSERT_TRUE(redis.ok()) << redis.error().message();
    auto set = [&](const std::string& access) {
      json token = {{"tokenType", "Bearer"}, {"accessToken", access}, {"expiresAt", 4'000'000'000}};
      ASSERT_TRUE((*redis)->Command({"HSET", "authToken", "default", token.dump()}).ok());
    };
    auto reads = [&]() -> long {
      auto info = (*redis)->Command({"INFO", "commandstats"});
      EXPECT_TRUE(info.ok());
      auto at = info->find("cmdstat_hget:calls=");
      // Redis lists only commands that have been run, so a missing entry means no reads. The
      // offset 19 is the length of the searched text.
      return at == std::string::npos ? 0 : std::stol(info->substr(at + 19));
    };
    set("t");
    auto s = Start({.redis_addr = (*redis)->Address(), .token_cache = c.cache});
    ASSERT_NE(s, nullptr);
    auto client = KeptClient(*s);
    auto status = [&](const std::string& access) {
      auto r = client->Get("/core/node/_id/d1", {{"Authorization", "Bearer " + access}});
      return r ? r->status : -1;
    };
    for (int i = 0; i < 50; ++i) ASSERT_EQ(status("t"), 200) << i;
    set("u");
    EXPECT_EQ(status("t"), c.old_token);
    EXPECT_EQ(status("u"), c.new_token);
    EXPECT_EQ(reads(), c.reads);
  }
}

TEST(PlatformStandin, RestartsOnTheSamePort) {
  auto s = Start({});
  ASSERT_NE(s, nullptr);
  int port = s->port();
  ASSERT_TRUE(KeptClient(*s)->Get("/core/node/_id/d1"));
  s.reset();
  s = Start({.port = port});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->port(), port);
}

}  // namespace
}  // namespace marlit::standins::platform

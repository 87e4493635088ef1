// The resend rule: only a reused connection that was closed before any reply byte came back
// gets the command once more, on a fresh connection.

#include <gtest/gtest.h>

#include "init/redisdb/cluster.h"
#include "init/redisdb/fake_redis.h"
#include "init/redisdb/test_util.h"

namespace marlit::init::redisdb {
namespace {

using namespace std::chrono_literals;
using Step = FakeRedis::Step;

const Step kPong{"+PONG\r\n"};
// The fake reads the command and closes without sending a byte, the one situation in which a
// resend is allowed.
const Step kCloseSilently{"", true};

// A resend shows up in seen as the same command twice in a row; the result alone could not tell
// one attempt from two.
struct Case {
  const char* name;
  std::vector<Step> steps;  // the PING of NewRedisDB comes first
  bool ok;
  std::vector<std::string> seen;  // the commands the server received, in order
};

TEST(Resend, OnlyAReusedConnectionClosedBeforeAnyReplyIsRetried) {
  const Case cases[] = {
      {"closed before the reply: sent again on a fresh connection",
       {kPong, kCloseSilently, {"$5\r\ntoken\r\n"}},
       true,
       {"PING", "HGET authToken p", "HGET authToken p"}},
      {"the fresh connection fails too: no third try",
       {kPong, kCloseSilently, kCloseSilently},
       false,
       {"PING", "HGET authToken p", "HGET authToken p"}},
      {"part of the reply read: not repeated",
       {kPong, {"$5\r\nto", true}},
       false,
       {"PING", "HGET authToken p"}},
      {"answered: once", {kPong, {"$5\r\ntoken\r\n"}}, true, {"PING", "HGET authToken p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis fake(c.steps);
    // With a single pooled connection, the HGet has to reuse the one that carried the PING.
    OpenClient client(Options{.Addrs = {fake.Address()}, .PoolSize = 1});
    ASSERT_TRUE(client.ok()) << client.error();
    auto r = client->HGet(Bg(), "authToken", "p");
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(*r, "token");
    } else {
      // A lost connection must not look like a missing field.
      EXPECT_FALSE(IsNil(r.error()));
    }
    EXPECT_EQ(fake.commands(), c.seen);
  }
}

TEST(Resend, AFreshConnectionThatFailsIsNotRetried) {
  // The PING travels on a connection just dialled. Were it sent again, the fake would have run out
  // of steps and answered PONG by default, and the status would be ok.
  FakeRedis fake({kCloseSilently});
  auto r = NewRedisDB(Options{.Addrs = {fake.Address()}});
  ASSERT_FALSE(r.status.ok());
  EXPECT_TRUE(r.status.error().message().starts_with("Redis客户端Ping错误: redis: read "))
      << r.status.error().message();
  EXPECT_EQ(fake.commands(), std::vector<std::string>{"PING"});
  r.cleanup();
}

TEST(Resend, ATimedOutCommandIsNotRetried) {
  FakeRedis fake({kPong, {"", false}});  // reads the command and never answers
  OpenClient client(Options{.Addrs = {fake.Address()}, .PoolSize = 1});
  ASSERT_TRUE(client.ok()) << client.error();
  // The connection is a reused one and no reply byte came, but it was not closed: the server may
  // have run the command, so it must not be sent twice.
  auto r = client->Get(Bg().WithTimeout(100ms), "k");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Code::kDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"PING", "GET k"}));
}

// A node that keeps redirecting: the client gives up after a bounded number of hops.
TEST(ClusterRedirects, AreBounded) {
  // Starts without steps because the replies must contain the port, known only once the fake
  // listens. Script fills them in before any client connects.
  FakeRedis fake({});
  const std::string port = std::to_string(fake.port());
  const Step moved{"-MOVED 3999 127.0.0.1:" + port + "\r\n"};
  // One slot range, 0 to 16383, owned by this fake, so any key is routed here.
  std::vector<Step> script = {
      {"*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + port + "\r\n"}, kPong};
  // One reply for the first send and one for each permitted hop: a limit of 5 would mean 6 sends
  // of GET k.
  script.insert(script.end(), Cluster::kMaxRedirects + 1, moved);
  fake.Script(script);
  OpenClient client(Options{.Type = "cluster", .Addrs = {fake.Address()}});
  ASSERT_TRUE(client.ok()) << client.error();
  auto r = client->Get(Bg(), "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "redis: too many cluster redirects, last to 127.0.0.1:" + port);
  std::vector<std::string> seen = {"CLUSTER SLOTS", "PING"};
  seen.insert(seen.end(), Cluster::kMaxRedirects + 1, "GET k");
  EXPECT_EQ(fake.commands(), seen);
}

}  // namespace
}  // namespace marlit::init::redisdb

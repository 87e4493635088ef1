/*
 * Runs the single-node client against real Redis servers, often checking a result a second time
 * over the harness's own connection so that the client is not its only witness. Tests on the
 * fixture share one server, but SetUp gives each of them a new client with up to three connections
 * and an emptied database. Tests that restart a server, protect it by password or leave it stopped
 * start their own. BLPOP on an empty list serves to keep a connection busy while deadlines,
 * cancelling and waiting for the pool are tried. Some tests also read the pool's counts, the log
 * or the global error counter.
 */
#include "init/redisdb/single_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "init/redisdb/redis_client.h"
#include "init/redisdb/redis_cluster.h"
#include "init/redisdb/test_util.h"
#include "monitor/metrics.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace marlit::init::redisdb {
namespace {

using namespace std::chrono_literals;
using support::RedisServer;

// Reaches the connection pool behind the client interface. Only for single-node clients: with
// another executor the pointer cast gives null, which is dereferenced here. The pool belongs to
// the node, so the client must stay alive while the reference is used.
Pool& PoolOf(Client& client) {
  auto node =
      std::dynamic_pointer_cast<SingleNode>(dynamic_cast<CommandClient&>(client).executor());
  return node->pool();
}

class SingleNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    client_ = std::make_unique<OpenClient>(Options{.Addrs = {server_->Address()}, .PoolSize = 3});
    ASSERT_TRUE(client_->ok()) << client_->error();
    // The server outlives the single test, so keys left by the one before would otherwise change
    // counts such as those of INCR, HSet and Exists.
    ASSERT_TRUE(server_->Command({"FLUSHALL"}).ok());
  }
  // The first star gives the OpenClient, the second the client it holds.
  Client& client() { return **client_; }

  static RedisServer* server_;
  std::unique_ptr<OpenClient> client_;
};
RedisServer* SingleNodeTest::server_ = nullptr;

TEST_F(SingleNodeTest, StringOperations) {
  auto set = client().Set(Bg(), "s", "v1", 0ms);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(*set, "OK");
  // TTL answers -1 for a key that exists without expiry: a duration of 0 means keep forever, not
  // expire at once.
  EXPECT_EQ(*server_->Command({"TTL", "s"}), "-1");
  auto got = client().Get(Bg(), "s");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "v1");

  // Whole seconds and finer expiries both reach the server.
  ASSERT_TRUE(client().Set(Bg(), "ex", "v", 30s).ok());
  // PTTL counts in milliseconds. The lower bound leaves a slow machine ten seconds and still
  // catches a mixed-up unit, since 30 taken as milliseconds would be gone almost at once.
  auto ttl = std::stoll(*server_->Command({"PTTL", "ex"}));
  EXPECT_GT(ttl, 20'000);
  EXPECT_LE(ttl, 30'000);
  // Half a second does not fit a whole-second expiry. Rounding up to 26 s would leave more than
  // the 25,500 allowed below.
  ASSERT_TRUE(client().Set(Bg(), "px", "v", 25'500ms).ok());
  ttl = std::stoll(*server_->Command({"PTTL", "px"}));
  EXPECT_GT(ttl, 20'000);
  EXPECT_LE(ttl, 25'500);

  auto first = client().SetNX(Bg(), "nx", "a", 0ms);
  // Losing to an existing key is a normal answer: the call succeeds and its value is false.
  auto second = client().SetNX(Bg(), "nx", "b", 0ms);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(*client().Get(Bg(), "nx"), "a");
  auto first_ex = client().SetNX(Bg(), "nxex", "a", 40s);
  auto second_ex = client().SetNX(Bg(), "nxex", "b", 40s);
  ASSERT_TRUE(first_ex.ok() && second_ex.ok()) << second_ex.error().message();
  EXPECT_TRUE(*first_ex);
  EXPECT_FALSE(*second_ex);
  // Read after the refused second call: the key still carries an expiry close to the 40 s it was
  // created with.
  EXPECT_GT(std::stoll(*server_->Command({"PTTL", "nxex"})), 30'000);

  auto exists = client().Exists(Bg(), {"s", "nx", "missing"});
  ASSERT_TRUE(exists.ok());
  // Missing keys are left out of the count and cause no error, here as in the Del below.
  EXPECT_EQ(*exists, 2);
  auto del = client().Del(Bg(), {"s", "nx", "missing"});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, 2);
  EXPECT_EQ(*client().Exists(Bg(), {"s"}), 0);
}

TEST_F(SingleNodeTest, HashOperations) {
  auto added = client().HSet(Bg(), "h", {"f1", "v1", "f2", "v2"});
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(*client().HSet(Bg(), "h", {"f1", "v1b"}), 0);  // replaced, not added
  auto ms = client().HMSet(Bg(), "h", {"f3", "v3"});
  ASSERT_TRUE(ms.ok());
  EXPECT_TRUE(*ms);
  EXPECT_TRUE(*client().HSetNX(Bg(), "h", "f4", "v4"));
  EXPECT_FALSE(*client().HSetNX(Bg(), "h", "f4", "other"));

  EXPECT_EQ(*client().HGet(Bg(), "h", "f1"), "v1b");
  auto many = client().HMGet(Bg(), "h", {"f2", "nope", "f4"});
  ASSERT_TRUE(many.ok());
  // Answers stay in the order of the fields asked for, and a missing field keeps its place as
  // nullopt, so callers can match them by position.
  EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{"v2", std::nullopt, "v4"}));
  auto all = client().HGetAll(Bg(), "h");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::map<std::string, std::string>{
                      {"f1", "v1b"}, {"f2", "v2"}, {"f3", "v3"}, {"f4", "v4"}}));
  // Unlike HGet, a missing hash is no nil error here but an empty map.
  EXPECT_TRUE(client().HGetAll(Bg(), "nohash")->empty());

  auto removed = client().HDel(Bg(), "h", {"f1", "nope"});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  // Four fields were set and one existing field removed, which leaves 3.
  EXPECT_EQ(*server_->Command({"HLEN", "h"}), "3");
}

TEST_F(SingleNodeTest, MissingKeyOrFieldIsTheNilError) {
  ASSERT_TRUE(client().HSet(Bg(), "authToken", {"p1", "{}"}).ok());
  std::vector<errors::Result<std::string>> misses;
  misses.push_back(client().Get(Bg(), "absent"));
  misses.push_back(client().HGet(Bg(), "absent", "p1"));
  // Here the hash exists and only the field is missing; the caller gets the same error as for a
  // missing key.
  misses.push_back(client().HGet(Bg(), "authToken", "p2"));
  for (const auto& r : misses) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsNil(r.error()));
    EXPECT_EQ(r.error().message(), "redis: nil");
  }
  EXPECT_EQ(*client().HGet(Bg(), "authToken", "p1"), "{}");
}

TEST_F(SingleNodeTest, ServerErrorsKeepTheServersText) {
  ASSERT_TRUE(client().HSet(Bg(), "h", {"f", "v"}).ok());
  auto wrong = client().Get(Bg(), "h");
  ASSERT_FALSE(wrong.ok());
  // Code that takes nil for "not there" would otherwise hide a key of the wrong type.
  EXPECT_FALSE(IsNil(wrong.error()));
  EXPECT_EQ(wrong.error().message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  // A field without a value is passed on as it is; the server does the counting and its message
  // comes back.
  auto odd = client().HSet(Bg(), "h", {"f"});
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().message().find("wrong number of arguments"), std::string::npos);
  // The connection stays usable after an error reply.
  EXPECT_EQ(*client().HGet(Bg(), "h", "f"), "v");
}

TEST_F(SingleNodeTest, TxPipelineRunsAsOneTransaction) {
  auto tx = client().TxPipeline();
  tx->Queue({"INCR", "counter"});
  tx->Queue({"INCR", "counter"});
  tx->Queue({"GET", "counter"});
  tx->Queue({"HGET", "nohash", "f"});
  auto replies = tx->Exec(Bg());
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  // One reply per queued command: those to MULTI and EXEC and the QUEUED lines are not handed out.
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_EQ((*replies)[2].str, "2");
  // Inside a batch a missing value is a reply of type nil, not an error as from HGet, so callers
  // must look at the type.
  EXPECT_EQ((*replies)[3].type, Reply::Type::kNil);
  // Exec empties the queue.
  auto empty = tx->Exec(Bg());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A command the server refuses to queue aborts the whole transaction.
  tx->Queue({"INCR", "counter"});
  tx->Queue({"HSET", "h"});
  auto aborted = tx->Exec(Bg());
  ASSERT_FALSE(aborted.ok());
  EXPECT_NE(aborted.error().message().find("wrong number of arguments"), std::string::npos);
  // Still 2: had the valid INCR run in spite of the refused HSET, the counter would be 3.
  EXPECT_EQ(*server_->Command({"GET", "counter"}), "2");
}

TEST_F(SingleNodeTest, PipelineSendsWithoutTransaction) {
  auto p = client().NewPipeline();
  p->Queue({"SET", "a", "1"});
  p->Queue({"HSET", "a", "f", "v"});  // fails alone; the others still run
  p->Queue({"INCR", "a"});
  p->Queue({"GET", "a"});
  auto replies = p->Exec(Bg());
  // Exec succeeds although one command failed. Its result speaks for the exchange as a whole, so
  // each reply needs its own check for an error.
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[0].type, Reply::Type::kStatus);
  EXPECT_EQ((*replies)[0].str, "OK");
  EXPECT_EQ((*replies)[1].type, Reply::Type::kError);
  EXPECT_EQ((*replies)[2].integer, 2);
  EXPECT_EQ((*replies)[3].str, "2");
}

TEST_F(SingleNodeTest, EndedContextFailsWithoutSending) {
  // A negative timeout puts the deadline in the past before the command starts.
  auto past = Bg().WithTimeout(-1ms);
  auto [cancelled, cancel] = Bg().WithCancel();
  cancel();
  struct Case {
    const char* name;
    util::Context ctx;
    errors::Code code;
  } cases[] = {{"deadline", past, errors::Code::kDeadlineExceeded},
               {"cancel", cancelled, errors::Code::kCanceled}};
  for (const auto& c : cases) {
    auto set = client().Set(c.ctx, "ctx", c.name, 0ms);
    ASSERT_FALSE(set.ok()) << c.name;
    EXPECT_TRUE(set.error().Is(c.code)) << c.name << ": " << set.error().message();
    auto p = client().TxPipeline();
    p->Queue({"SET", "ctx", c.name});
    EXPECT_FALSE(p->Exec(c.ctx).ok());
  }
  // Both contexts and both ways of sending used this key, so a single command that slipped out
  // before the check would have created it.
  EXPECT_EQ(*server_->Command({"EXISTS", "ctx"}), "0");
}

// BLPOP on an empty list would answer nil after 5 s; the context must end the wait first.
TEST_F(SingleNodeTest, DeadlineEndsACommandInFlightAndDropsItsConnection) {
  auto p = client().NewPipeline();
  p->Queue({"BLPOP", "empty-list", "5"});
  auto r = p->Exec(Bg().WithTimeout(200ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Code::kDeadlineExceeded)) << r.error().message();
  Pool& pool = PoolOf(client());
  EXPECT_EQ(pool.Open(), pool.Idle());  // the broken one was closed, not pooled
  // The server may still answer the BLPOP on the old connection. If that one were used again, Set
  // could read the late answer as its own.
  EXPECT_EQ(*client().Set(Bg(), "after", "ok", 0ms), "OK");
}

TEST_F(SingleNodeTest, CancelEndsACommandInFlight) {
  auto [ctx, cancel] = Bg().WithCancel();
  // cancel is a structured binding, which not every compiler lets a lambda capture implicitly, so
  // the thread takes a copy by name.
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the server holds the client blocked (bounded wait).
    for (int i = 0; i < 500; ++i) {
      // Cancelling before the server reports a blocked client could end the call before it was
      // sent, which is a different case. 500 rounds of 10 ms bound the wait at about five seconds.
      auto info = server_->Command({"INFO", "clients"});
      if (info.ok() && info->find("blocked_clients:1") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto p = client().NewPipeline();
  p->Queue({"BLPOP", "empty-list", "5"});
  auto r = p->Exec(ctx);
  // Comes before the assertions because a failed ASSERT returns, and destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Code::kCanceled)) << r.error().message();
}

TEST_F(SingleNodeTest, WaitForABusyPoolEndsWithTheContext) {
  // With a pool of one, the holder's BLPOP leaves no connection for anyone else.
  OpenClient one(Options{.Addrs = {server_->Address()}, .PoolSize = 1});
  ASSERT_TRUE(one.ok()) << one.error();
  std::thread holder([&] {
    auto p = one->NewPipeline();
    p->Queue({"BLPOP", "wake-list", "5"});
    auto r = p->Exec(Bg());
    EXPECT_TRUE(r.ok() && (*r)[0].type == Reply::Type::kArray);
  });
  bool blocked = false;  // the only connection is now held by BLPOP
  for (int i = 0; i < 500 && !blocked; ++i) {
    auto info = server_->Command({"INFO", "clients"});
    blocked = info.ok() && info->find("blocked_clients:1") != std::string::npos;
    if (!blocked) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(blocked);
  // Nothing is sent here: the 100 ms pass while waiting for the pool, and the caller sees the same
  // error code as for a slow server.
  auto waited = one->Get(Bg().WithTimeout(100ms), "k");
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(errors::Code::kDeadlineExceeded)) << waited.error().message();
  // The push wakes the blocked BLPOP, which returns the list name and the element as an array and
  // gives its connection back.
  ASSERT_TRUE(server_->Command({"RPUSH", "wake-list", "x"}).ok());
  holder.join();
  EXPECT_EQ(*one->Set(Bg(), "k", "v", 0ms), "OK");
  // The waiter that gave up neither opened a second connection nor used up the only place in the
  // pool.
  EXPECT_EQ(PoolOf(*one).Open(), 1u);
}

TEST_F(SingleNodeTest, SharedByManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // All threads write to one hash but each to its own field, so a read must return exactly
        // what the same thread just wrote. Eight threads on three connections also have to wait
        // for one another.
        std::string field = std::to_string(t), value = std::to_string(i);
        if (!client().HSet(Bg(), "shared", {field, value}).ok()) ++failures;
        auto got = client().HGet(Bg(), "shared", field);
        if (!got.ok() || *got != value) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(PoolOf(client()).Open(), 3u);  // PoolSize bounds the connections
  EXPECT_EQ(*server_->Command({"HLEN", "shared"}), std::to_string(kThreads));
}

TEST_F(SingleNodeTest, NonClusterTypesSelectTheSingleNodeClientWithTheFirstAddress) {
  // "clusters" shows that the type is compared as a whole, not by its beginning.
  for (const char* type : {"", "single", "node", "clusters"}) {
    // The second address is not expected to have a server; the client must work without it.
    OpenClient c({.Type = type, .Addrs = {server_->Address(), "127.0.0.1:1"}});
    ASSERT_TRUE(c.ok()) << type << ": " << c.error();
    EXPECT_NE(dynamic_cast<RedisClient*>(c.result.client.get()), nullptr) << type;
    EXPECT_EQ(*c->Set(Bg(), "first", type, 0ms), "OK");
  }
}

TEST_F(SingleNodeTest, ConfigRecordIsAccepted) {
  // Goes in through the configuration record instead of Options, with everything but the address
  // left at its default.
  config::Redis record;
  record.Addrs = {server_->Address()};
  auto r = NewRedisDB(record);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(*r.client->Set(Bg(), "cfg", "v", 0ms), "OK");
  r.cleanup();
}

TEST_F(SingleNodeTest, CleanupClosesAndASecondCloseIsLogged) {
  // Capturing from the lowest level up makes the check for an empty log below cover messages of
  // any severity.
  support::ScopedLogCapture log(logger::Level::kTrace);
  auto r = NewRedisDB(Options{.Addrs = {server_->Address()}});
  ASSERT_TRUE(r.status.ok());
  ASSERT_TRUE(r.client->Set(Bg(), "k", "v", 0ms).ok());
  r.cleanup();
  EXPECT_TRUE(log.log().lines().empty());
  // cleanup closes the client but does not destroy it: r still owns the object, and calls on it
  // return an error.
  auto after = r.client->Get(Bg(), "k");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "redis: client is closed");
  // Closing twice is allowed. The second close fails, and as cleanup hands back no status, the log
  // is where the error shows.
  r.cleanup();
  auto lines = log.log().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("redis close error: redis: client is closed"), std::string::npos)
      << lines[0];
}

// ---- servers of their own ----

TEST(SingleNodeServer, RestartBetweenCommandsNeedsNoClientRestart) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  OpenClient c({.Addrs = {(*server)->Address()}, .PoolSize = 4});
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c->Set(Bg(), "k", "before", 0ms).ok());

  ASSERT_TRUE((*server)->Restart().ok());
  // The pooled connection died with the old process, so this Get succeeds in reaching the server
  // only by being sent again on a fresh one.
  auto first = c->Get(Bg(), "k");  // the new process has no data: nil, not a connection error
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(IsNil(first.error())) << first.error().message();
  EXPECT_EQ(*c->Set(Bg(), "k", "after", 0ms), "OK");

  // A server that is down fails at once with its error, and comes back without a new client.
  (*server)->Stop();
  auto down = c->HGet(Bg(), "authToken", "p");
  ASSERT_FALSE(down.ok());
  // An outage must not be taken for a missing token.
  EXPECT_FALSE(IsNil(down.error()));
  EXPECT_NE(down.error().message().find("Connection refused"), std::string::npos)
      << down.error().message();
  ASSERT_TRUE((*server)->Restart().ok());
  EXPECT_EQ(*c->Set(Bg(), "k", "again", 0ms), "OK");
  EXPECT_EQ(*c->Get(Bg(), "k"), "again");
}

TEST(SingleNodeServer, PasswordIsSentAndAWrongOneFailsThePing) {
  auto server = RedisServer::Start({.password = "s3cret"});
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string addr = (*server)->Address();
  {
    OpenClient good({.Addrs = {addr}, .Password = "s3cret"});
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(*good->Set(Bg(), "k", "v", 0ms), "OK");
  }
  // The reason is the code that opens the server's reply: WRONGPASS for a refused login, NOAUTH
  // for a command sent without one.
  struct Case {
    const char* password;
    const char* reason;
  } cases[] = {{"wrong", "WRONGPASS"}, {"", "NOAUTH"}};
  for (const auto& c : cases) {
    auto r = NewRedisDB(Options{.Addrs = {addr}, .Password = c.password});
    ASSERT_FALSE(r.status.ok()) << c.password;
    // A failed start hands out no client, so callers must check the status before using it.
    EXPECT_EQ(r.client, nullptr);
    ASSERT_TRUE(r.cleanup);  // handed back on the failure path as well
    const auto& msg = r.status.error().message();
    EXPECT_TRUE(msg.starts_with("Redis客户端Ping错误: ")) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    r.cleanup();
  }
}

TEST(NewRedisDB, UnusableTargetsFailThePing) {
  auto spare = RedisServer::Start();  // started and stopped: a port with nobody listening
  ASSERT_TRUE(spare.ok()) << spare.error().message();
  (*spare)->Stop();
  // The address can still be read after the stop, and the port was in use a moment ago, so a dial
  // there is refused at once.
  const std::string dead = (*spare)->Address();
  // The rows fail at different stages: dialling, choosing an address from an empty list, and
  // splitting one into host and port. The comparison below is exact, so each message must also
  // name its target.
  struct Case {
    Options options;
    std::string reason;
  } cases[] = {
      {{.Addrs = {dead}}, "redis: dial " + dead + ": Connection refused"},
      {{.Type = "cluster", .Addrs = {dead}}, "redis: dial " + dead + ": Connection refused"},
      {{.Addrs = {}}, "redis: no address configured"},
      {{.Type = "CLUSTER"}, "redis: cluster has no nodes"},
      {{.Addrs = {"nohostport"}}, "redis: invalid address \"nohostport\""},
  };
  for (const auto& c : cases) {
    auto r = NewRedisDB(c.options);
    ASSERT_FALSE(r.status.ok()) << c.reason;
    EXPECT_EQ(r.status.error().message(), "Redis客户端Ping错误: " + c.reason);
    EXPECT_EQ(r.client, nullptr);
    ASSERT_TRUE(r.cleanup);
    r.cleanup();
  }
}

TEST_F(SingleNodeTest, FailedCommandsAreCountedForMonitoring) {
  auto& errors = monitor::Global().cache_errors;
  ASSERT_TRUE(client().Set(Bg(), "s", "v", 0ms).ok());
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when the command gave an error
    // Kept apart from counted because a nil answer is an error to the caller but no failure to the
    // monitoring.
    bool errs;
    std::uint64_t counted;
  } cases[] = {
      {"success", [&] { return !client().Get(Bg(), "s").ok(); }, false, 0},
      {"nil is an answer, not a failure", [&] { return !client().Get(Bg(), "missing").ok(); }, true,
       0},
      {"error reply", [&] { return !client().HGet(Bg(), "s", "f").ok(); }, true, 1},
      {"failed pipeline",
       [&] {
         // The context has ended before Exec, so no command reaches the server, and the failure is
         // counted all the same.
         auto p = client().NewPipeline();
         p->Queue({"GET", "s"});
         auto [ctx, cancel] = Bg().WithCancel();
         cancel();
         return !p->Exec(ctx).ok();
       },
       true, 1},
  };
  for (const auto& c : cases) {
    // The counter is global and other tests raise it too, so only the difference made by this case
    // is compared.
    const auto before = errors.Value();
    EXPECT_EQ(c.run(), c.errs) << c.name;
    EXPECT_EQ(errors.Value() - before, c.counted) << c.name;
  }
}

}  // namespace
}  // namespace marlit::init::redisdb

/*
 * Checks how the client finds, keeps and reloads project tokens. The tests store records in Redis,
 * move the clock around the expiry time, and tell from the lookup count whether FindToken asked
 * the cache or used its kept entry. An entry is fresh while at least five seconds of validity
 * remain. Further tests cover decoding, the wording of errors and lookups from several threads,
 * and the last one reads the token through a Redis cluster.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "api/test_env.h"

namespace marlit::api {
namespace {

using TokenTest = RestTest;

TEST_F(TokenTest, TableEntryServesUntilFiveSecondsBeforeExpiry) {
  struct Case {
    std::int64_t expires_in;
    // 1 means the second call was served from the kept entry, 2 that both calls asked the cache.
    // The limit lies between 5 seconds left, still fresh, and 4 seconds left, already stale.
    int hgets_after_two_calls;
  } cases[] = {{3600, 1}, {5, 1}, {4, 2}, {0, 2}, {-100, 2}};
  for (const auto& c : cases) {
    // A new client has no kept entry, so the first call of each row must ask. The counter belongs
    // to the shared cache_, hence the difference from `before`.
    auto client = MakeClient(Cfg("", standin_->Address(), 0));
    PutToken("p1", "Bearer", "tok", kNow + c.expires_in);
    int before = cache_->hgets();
    ASSERT_TRUE(client->FindToken("p1").ok());
    ASSERT_TRUE(client->FindToken("p1").ok());
    EXPECT_EQ(cache_->hgets() - before, c.hgets_after_two_calls) << "expires in " << c.expires_in;
  }
}

TEST_F(TokenTest, EntryTurnsStaleAsTheClockReachesFourSecondsBeforeExpiry) {
  // The stored record stays the same throughout, so the lookup count is the only sign of a reload.
  PutToken("p1", "Bearer", "tok", kNow + 10);
  ASSERT_TRUE(client_->FindToken("p1").ok());
  now_ = kNow + 5;  // expiry - 5: still fresh
  ASSERT_TRUE(client_->FindToken("p1").ok());
  EXPECT_EQ(cache_->hgets(), 1);
  now_ = kNow + 6;  // expiry - 4: stale
  ASSERT_TRUE(client_->FindToken("p1").ok());
  EXPECT_EQ(cache_->hgets(), 2);
}

TEST_F(TokenTest, ExpiredTokenIsUsedAndAskedForAgainUntilTheCacheHasANewOne) {
  PutToken("p1", "Bearer", "old", kNow - 100);
  auto first = client_->FindToken("p1");
  ASSERT_TRUE(first.ok());
  // Expiry does not make the lookup fail: the old token is still handed out, but it is not served
  // from the table, so the second call asks the cache again.
  EXPECT_EQ(first.value()->AccessToken, "old");
  auto second = client_->FindToken("p1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()->AccessToken, "old");
  EXPECT_EQ(cache_->hgets(), 2);

  PutToken("p1", "Bearer", "new", kNow + 100);
  auto third = client_->FindToken("p1");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value()->AccessToken, "new");
  ASSERT_TRUE(client_->FindToken("p1").ok());
  // Two lookups for the old record and one for the new; the fourth call is served from the kept
  // entry, which has 100 seconds left.
  EXPECT_EQ(cache_->hgets(), 3);
  // A record handed out earlier is never changed by a reload.
  EXPECT_EQ(first.value()->AccessToken, "old");
}

TEST_F(TokenTest, MissingKeyGivesTheCacheNotFoundErrorAndNoStaleEntry) {
  PutToken("p1", "Bearer", "tok", kNow + 10);
  ASSERT_TRUE(client_->FindToken("p1").ok());
  // The entry must turn stale first; while it is fresh the deleted field would go unnoticed.
  now_ = kNow + 6;
  ASSERT_TRUE(redis_->Command({"HDEL", "authToken", "p1"}).ok());
  auto got = client_->FindToken("p1");
  ASSERT_FALSE(got.ok());
  // The Redis error passes through without the prefix that other cache failures get.
  EXPECT_EQ(got.error().message(), "redis: nil");
  EXPECT_TRUE(init::redisdb::IsNil(got.error()));

  // A missing hash gives the same kind of error as a missing field.
  ASSERT_TRUE(redis_->Command({"DEL", "authToken"}).ok());
  auto no_hash = client_->FindToken("p2");
  ASSERT_FALSE(no_hash.ok());
  EXPECT_TRUE(init::redisdb::IsNil(no_hash.error()));
}

TEST_F(TokenTest, StoredValuesDecodeLikeTheRecord) {
  // Unknown fields are ignored, names match in any case, missing or null members keep their zero
  // values, and a bare null gives an empty record. Text that is not JSON, an array, and members of
  // the wrong type are errors, as is 1.5 for the expiry.
  struct Case {
    std::string stored;
    std::string want_error_prefix;  // empty: decodes
    AuthToken want;
  } cases[] = {
      {R"({"tokenType":"Bearer","expiresAt":1700003600,"accessToken":"t","extra":[1]})",
       "",
       {"Bearer", 1700003600, "t"}},
      {R"({"TOKENTYPE":"Basic","ExpiresAt":7,"accesstoken":"u"})", "", {"Basic", 7, "u"}},
      {R"({"accessToken":"only"})", "", {"", 0, "only"}},
      {R"({"tokenType":null,"expiresAt":null,"accessToken":"n"})", "", {"", 0, "n"}},
      {"null", "", {"", 0, ""}},
      {"not json", "token解析错误: ", {}},
      {"[1,2]", "token解析错误: ", {}},
      {R"({"expiresAt":"soon"})", "token解析错误: ", {}},
      {R"({"expiresAt":1.5})", "token解析错误: ", {}},
      {R"({"accessToken":5})", "token解析错误: ", {}},
  };
  for (const auto& c : cases) {
    // Each row needs a client without a kept entry. The first record expires at 1700003600, an
    // hour after kNow, and would otherwise answer for the rows after it.
    auto client = MakeClient(Cfg("", standin_->Address(), 0));
    PutRaw("p1", c.stored);
    auto got = client->FindToken("p1");
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(got.ok()) << c.stored << ": " << got.error().message();
      EXPECT_EQ(got.value()->TokenType, c.want.TokenType) << c.stored;
      EXPECT_EQ(got.value()->ExpiresAt, c.want.ExpiresAt) << c.stored;
      EXPECT_EQ(got.value()->AccessToken, c.want.AccessToken) << c.stored;
    } else {
      ASSERT_FALSE(got.ok()) << c.stored;
      EXPECT_TRUE(got.error().message().starts_with(c.want_error_prefix)) << got.error().message();
      // Something must follow the prefix, so that the cause is not lost.
      EXPECT_GT(got.error().message().size(), c.want_error_prefix.size());
    }
  }
}

TEST_F(TokenTest, UndecodableValueLeavesTheKeptEntryInPlace) {
  PutToken("p1", "Bearer", "good", kNow + 10);
  ASSERT_TRUE(client_->FindToken("p1").ok());
  PutRaw("p1", "{broken");
  // Fresh entry: the broken value is not even read.
  auto kept = client_->FindToken("p1");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value()->AccessToken, "good");
  // With 4 seconds left the client reads the broken value. It reports the error and does not fall
  // back to the good token it had.
  now_ = kNow + 6;
  auto broken = client_->FindToken("p1");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("token解析错误: "));
}

TEST_F(TokenTest, CacheFailureIsWrapped) {
  // No token has been looked up yet, so the call has to reach the stopped server.
  redis_->Stop();
  auto got = client_->FindToken("p1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("token查询错误: ")) << got.error().message();
  // A lost server must not look like a project without a token.
  EXPECT_FALSE(init::redisdb::IsNil(got.error()));
}

TEST_F(TokenTest, EmptyProjectIsItsOwnField) {
  // SetUp stored "tok-default" for "default", so a client that replaced the empty name by that one
  // would return the wrong token here.
  PutToken("", "Bearer", "empty-field", kNow + 100);
  auto got = client_->FindToken("");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value()->AccessToken, "empty-field");
}

TEST_F(TokenTest, ConcurrentFirstLookupsAskTheCacheOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  // One slot per thread, sized beforehand, so the threads write without a lock.
  std::vector<std::string> seen(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Releases the threads together, to make it likely that they all meet an empty table.
      start.arrive_and_wait();
      auto t = client_->FindToken("p1");
      // An error text lands in the same slot and so shows up in the comparison below.
      seen[i] = t.ok() ? t.value()->AccessToken : t.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "tok-p1");
  // Eight callers, one lookup: the others wait for the first one or use its result.
  EXPECT_EQ(cache_->hgets(), 1);
}

TEST_F(TokenTest, ConcurrentLookupsWithReloadsStayConsistent) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 150;
  const std::vector<std::string> projects = {"p1", "p2", "p3"};
  for (const auto& p : projects) PutToken(p, "Bearer", "tok-" + p, kNow + 20);
  // One more than the lookup threads, for the thread that moves the clock.
  std::latch start(kThreads + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kCalls; ++n) {
        // Shifts the start by thread: thread 0 begins with p1, thread 1 with p2, so different
        // projects are looked up at the same time.
        const std::string& p = projects[(i + n) % projects.size()];
        auto t = client_->FindToken(p);
        // The token text contains the project name, so an entry served for the wrong project
        // counts as a failure.
        if (!t.ok() || t.value()->AccessToken != "tok-" + p) ++failures;
      }
    });
  }
  // The clock moves through freshness, staleness and expiry while the lookups run.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // With expiry at kNow + 20, entries are fresh up to s = 15 and stale from s = 16. The loop
    // goes on to 30, well past expiry.
    for (int s = 1; s <= 30; ++s) {
      now_ = kNow + s;
      for (const auto& p : projects) (void)client_->FindToken(p);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Three first lookups plus at least one reload, which this thread's own calls from s = 16 on
  // ensure. The exact number depends on scheduling.
  EXPECT_GE(cache_->hgets(), static_cast<int>(projects.size()) + 1);
}

// The token hash may live on any node of a cluster.
TEST(TokenClusterTest, FindsTheTokenThroughAClusterClient) {
  ASSERT_TRUE(kCurlReady);
  auto cluster = support::RedisCluster::Start({.masters = 3});
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  // The write goes straight to the node that owns the key's slot; another master would answer with
  // a redirect instead of storing it.
  auto node = (*cluster)->NodeForKey("authToken");
  ASSERT_TRUE(node.ok()) << node.error().message();
  ASSERT_TRUE((*cluster)
                  ->node(*node)
                  .Command({"HSET", "authToken", "p1", TokenJson("Bearer", "clustered", kNow + 60)})
                  .ok());
  auto db = init::redisdb::NewRedisDB(RedisOptions((*cluster)->Addrs(), "cluster"));
  ASSERT_TRUE(db.status.ok()) << db.status.error().message();
  {
    // The block ends the client's life before cleanup() runs. The platform address is never
    // needed, as FindToken only talks to the cache.
    auto client = NewClient(
        app::CacheTokens(db.client), Cfg("", "127.0.0.1:1", 0),
        {.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }});
    auto got = client->FindToken("p1");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value()->Authorization(), "Bearer clustered");
    auto missing = client->FindToken("p2");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(init::redisdb::IsNil(missing.error()));
  }
  db.cleanup();
}

}  // namespace
}  // namespace marlit::api

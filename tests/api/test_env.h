#pragma once
// Shared set-up of the REST client tests: a real redis-server holding the "authToken" hash, the
// platform stand-in checking tokens against it, a cache client that counts HGETs, a settable
// clock, and a REST client aimed at the stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "app/cache_tokens.h"
#include "init/redisdb/client.h"
#include "standins/platform/process.h"
#include "support/redis_server.h"
#include "util/json/json.h"

namespace marlit::api {

// libcurl is set up before any test runs, as the entry point does in the worker.
[[maybe_unused]] inline const bool kCurlReady = GlobalInit().ok();

// Unix seconds. With a fixed start, expiries written as kNow + n do not depend on the day the
// tests run.
inline constexpr std::int64_t kNow = 1'700'000'000;

inline Config Cfg(std::string schema, std::string host, std::int64_t timeout) {
  Config c;
  c.Schema = std::move(schema);
  c.Host = std::move(host);
  c.Timeout = timeout;
  return c;
}

// An empty type leaves the mode to NewRedisDB; the cluster test passes "cluster".
inline init::redisdb::Options RedisOptions(std::vector<std::string> addrs, std::string type = "") {
  init::redisdb::Options o;
  o.Type = std::move(type);
  o.Addrs = std::move(addrs);
  return o;
}

// Forwards to the cache client's token source, counting token lookups.
class CountingCache : public TokenSource {
 public:
  explicit CountingCache(std::shared_ptr<init::redisdb::Client> cache)
      : inner_(app::CacheTokens(std::move(cache))) {}
  int hgets() const { return hgets_.load(); }

  errors::Result<std::string> HGet(const util::Context& ctx, std::string_view key,
                                   std::string_view field) override {
    // Counted before the call is forwarded, so failed lookups count as well.
    ++hgets_;
    return inner_->HGet(ctx, key, field);
  }

 private:
  std::shared_ptr<TokenSource> inner_;
  // Atomic because some tests look up tokens from several threads at once.
  std::atomic<int> hgets_{0};
};

// `expires` is a point in time in Unix seconds, not a lifetime.
inline std::string TokenJson(const std::string& type, const std::string& access,
                             std::int64_t expires) {
  return nlohmann::json{{"tokenType", type}, {"expiresAt", expires}, {"accessToken", access}}
      .dump();
}

// Nodes, models, users, departments and system variables of projects "p1" and "default".
inline nlohmann::json PlatformFixture() {
  using nlohmann::json;
  // json::array and json::object are spelled out where braces would mean something else: empty
  // braces give null, and a list of pairs that start with strings becomes an object.
  json p1 = {
      {"nodes",
       {{"d1",
         {{"id", "d1"}, {"name", "pump"}, {"custom", {{"speed", 3}}}, {"model", {{"id", "m1"}}}}},
        {"d/1",
         {{"id", "d/1"},
          {"name", "slash"},
          {"custom", json::object()},
          {"model", {{"id", "m1"}}}}}}},
      {"models",
       {{"m1", {{"id", "m1"}, {"custom", {{"schema", {{"form", json::array({"speed"})}}}}}}}}},
      {"users", {{"u1", {{"id", "u1"}, {"name", "Ada"}}}}},
      {"departments", {{"dep1", {{"id", "dep1"}, {"name", "Ops"}}}}},
      {"systemVariables",
       json::array({{{"uid", "temp"}, {"type", "number"}, {"value", 3}, {"note", "x"}},
                    {{"uid", "other"}, {"type", "text"}, {"value", "v"}}})}};
  // Uses the node id "d1" again under another name, so an answer shows which project it came from.
  json def = {{"nodes", {{"d1", {{"id", "d1"}, {"name", "default pump"}}}}}};
  return {{"projects", {{"p1", p1}, {"default", def}}}};
}

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCurlReady);
    auto redis = support::RedisServer::Start();
    ASSERT_TRUE(redis.ok()) << redis.error().message();
    redis_ = std::move(redis).value();
    auto db = init::redisdb::NewRedisDB(RedisOptions({redis_->Address()}));
    // Kept before the status check: gtest runs TearDown even when SetUp stops at a failed
    // assertion, and can then still call it.
    cleanup_ = db.cleanup;
    ASSERT_TRUE(db.status.ok()) << db.status.error().message();
    cache_ = std::make_shared<CountingCache>(db.client);
    auto standin = standins::platform::PlatformStandin::Start(
        {.redis_addr = redis_->Address(), .fixture = PlatformFixture()});
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    standin_ = std::move(standin).value();
    // An hour of validity keeps both tokens fresh unless a test moves the clock or stores others.
    PutToken("p1", "Bearer", "tok-p1", kNow + 3600);
    PutToken("default", "Bearer", "tok-default", kNow + 3600);
    client_ = MakeClient(Cfg("", standin_->Address(), 0));
  }
  // The client goes before the clean-up of the Redis client it reads through. cleanup_ is still
  // empty when SetUp stopped before setting it.
  void TearDown() override {
    client_.reset();
    if (cleanup_) cleanup_();
  }

  // The callback reads now_ on each call, so a new time also reaches clients made earlier. It
  // captures `this`, so a client must not outlive the fixture.
  std::shared_ptr<Client> MakeClient(Config cfg) {
    return NewClient(
        cache_, std::move(cfg), {.now = [this] {
          return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
        }});
  }

  void PutToken(const std::string& project, const std::string& type, const std::string& access,
                std::int64_t expires) {
    PutRaw(project, TokenJson(type, access, expires));
  }
  // Stores the value as it is, which lets tests put broken JSON in the hash. A failed ASSERT
  // leaves only this helper; the calling test goes on with the failure recorded.
  void PutRaw(const std::string& project, const std::string& value) {
    auto r = redis_->Command({"HSET", "authToken", project, value});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // After a failure the list is empty, so callers should check its size before they index into it.
  std::vector<standins::platform::RecordedRequest> Requests() {
    auto r = standin_->Requests();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : std::vector<standins::platform::RecordedRequest>{};
  }

  std::string HeaderOf(const standins::platform::RecordedRequest& r, const std::string& name) {
    const nlohmann::json* v = r.Header(name);
    // The marker keeps a missing header apart from one with an empty value.
    return v == nullptr ? "<absent>" : v->get<std::string>();
  }

  std::unique_ptr<support::RedisServer> redis_;
  std::function<void()> cleanup_;
  std::shared_ptr<CountingCache> cache_;
  std::unique_ptr<standins::platform::PlatformStandin> standin_;
  std::atomic<std::int64_t> now_{kNow};
  std::shared_ptr<Client> client_;
};

// A JSON text the test wrote, parsed; a null value (and a failed expectation) if it is not JSON.
inline util::json::Value Parsed(std::string_view text) {
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : util::json::Value();
}

}  // namespace marlit::api

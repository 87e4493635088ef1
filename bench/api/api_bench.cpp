// REST client figures: FindToken served from the token table, FindToken that asks Redis every
// time (entry stale), and one FindNodeById against the platform stand-in over loopback beside the
// same GET made with bare libcurl on a kept handle.
// Run: build/<dir>/bench/api/api_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "app/cache_tokens.h"
#include "init/redisdb/client.h"
#include "standins/platform/process.h"
#include "support/redis_server.h"

namespace marlit::api {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// One Redis, one stand-in and one cache client for the whole run.
struct Env {
  std::unique_ptr<support::RedisServer> redis;
  std::unique_ptr<standins::platform::PlatformStandin> standin;
  init::redisdb::NewRedisDBResult db;
  bool ok = false;

  Env() {
    if (!GlobalInit().ok()) return;
    auto r = support::RedisServer::Start();
    if (!r.ok()) {
      Fail(r.error().message());
      return;
    }
    redis = std::move(r).value();
    // Expiry is an hour after kNow: a client clocked at kNow has 3600 s left, one at kNow + 3600
    // has none. The type and token match the Authorization header spelled out in
    // BM_BareCurlKeptGet.
    nlohmann::json token = {
        {"tokenType", "Bearer"}, {"expiresAt", kNow + 3600}, {"accessToken", "bench"}};
    if (!redis->Command({"HSET", "authToken", "p1", token.dump()}).ok()) {
      Fail("HSET");
      return;
    }
    init::redisdb::Options options;
    options.Addrs = {redis->Address()};
    db = init::redisdb::NewRedisDB(options);
    if (!db.status.ok()) {
      Fail(db.status.error().message());
      return;
    }
    // Double braces make an object holding one pair; with single braces {"id", "m1"} would become
    // an array of two strings.
    nlohmann::json fixture = {{"projects",
                               {{"p1",
                                 {{"nodes",
                                   {{"d1",
                                     {{"id", "d1"},
                                      {"name", "pump"},
                                      {"custom", {{"speed", 3}}},
                                      {"model", {{"id", "m1"}}}}}}}}}}}};
    auto s = standins::platform::PlatformStandin::Start(
        {.redis_addr = redis->Address(), .fixture = fixture});
    if (!s.ok()) {
      Fail(s.error().message());
      return;
    }
    standin = std::move(s).value();
    // Set last, so each early return above leaves it false and the benchmarks skip.
    ok = true;
  }
  ~Env() {
    // Runs before the members are destroyed, so Redis is still up; empty when set-up stopped
    // before the client was made.
    if (db.cleanup) db.cleanup();
  }
  void Fail(const std::string& why) { std::fprintf(stderr, "set-up failed: %s\n", why.c_str()); }

  // Call only when ok is true, since standin is null otherwise. The clock returns the same instant
  // however long the run lasts.
  std::shared_ptr<Client> MakeClient(std::int64_t now) {
    Config cfg;
    cfg.Schema = "http";
    cfg.Host = standin->Address();
    cfg.Timeout = 10;
    return NewClient(app::CacheTokens(db.client), cfg, {.now = [now] {
                       return std::chrono::system_clock::time_point(std::chrono::seconds(now));
                     }});
  }
};

// Built on first use; initialization of a local static is thread-safe, which the four-thread run
// relies on.
Env& TheEnv() {
  static Env env;
  return env;
}

void BM_FindTokenFresh(benchmark::State& state) {
  if (!TheEnv().ok) return state.SkipWithError("environment");
  auto client = TheEnv().MakeClient(kNow);
  // Untimed lookup that fills the token table, so the loop measures hits only. With Threads(4),
  // each thread makes and warms its own client.
  if (!client->FindToken("p1").ok()) return state.SkipWithError("first lookup");
  for (auto _ : state) {
    auto t = client->FindToken("p1");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_FindTokenFresh);
BENCHMARK(BM_FindTokenFresh)->Threads(4);

void BM_FindTokenStaleAsksRedis(benchmark::State& state) {
  if (!TheEnv().ok) return state.SkipWithError("environment");
  auto client = TheEnv().MakeClient(kNow + 3600);  // past the token's freshness
  for (auto _ : state) {
    auto t = client->FindToken("p1");
    if (!t.ok()) return state.SkipWithError(t.error().message().c_str());
  }
}
BENCHMARK(BM_FindTokenStaleAsksRedis)->Unit(benchmark::kMicrosecond);

void BM_FindNodeById(benchmark::State& state) {
  if (!TheEnv().ok) return state.SkipWithError("environment");
  auto client = TheEnv().MakeClient(kNow);
  for (auto _ : state) {
    // Built inside the loop, so its cost is part of the figure.
    Headers h{{"x-request-project", "p1"}};
    util::json::Value node;
    auto st = client->FindNodeById(h, "d1", &node);
    if (!st.ok()) return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_FindNodeById)->Unit(benchmark::kMicrosecond);

// Returning less than the full size would make libcurl abort the transfer; with no callback it
// would write the body to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same request with bare libcurl on one kept handle: what FindNodeById costs above it is the
// client's own work (headers, URL, token, reset, decoding).
void BM_BareCurlKeptGet(benchmark::State& state) {
  if (!TheEnv().ok) return state.SkipWithError("environment");
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = nullptr;
  for (const char* line : {"x-request-project: p1", "Authorization: Bearer bench",
                           "Content-Type: application/json", "Request-Type: service"}) {
    headers = curl_slist_append(headers, line);
  }
  std::string url = "http://" + TheEnv().standin->Address() + "/core/node/_id/d1";
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying the list, so the list must outlive the last
  // perform. The URL string is copied.
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    if (curl_easy_perform(h.get()) != CURLE_OK) return state.SkipWithError("perform");
  }
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareCurlKeptGet)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace marlit::api

BENCHMARK_MAIN();

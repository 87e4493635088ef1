#include "init/zeebe/token_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace marlit::init::zeebe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

TEST(RefreshMargin, ThirtySecondsOrATenthOfTheLifetime) {
  struct Case {
    std::chrono::milliseconds lifetime, margin;
  };
  for (const Case& c : {Case{5s, 500ms}, Case{100ms, 10ms}, Case{300s, 30s}, Case{299s, 29900ms},
                        Case{3600s, 30s}, Case{24h, 30s}}) {
    EXPECT_EQ(RefreshMargin(c.lifetime), c.margin) << c.lifetime.count();
  }
}

class ConstantBackoff final : public Backoff {
 public:
  explicit ConstantBackoff(std::chrono::milliseconds d) : d_(d) {}
  std::chrono::milliseconds NextDelay() override { return d_; }
  void Reset() override {}

 private:
  std::chrono::milliseconds d_;
};

// A token endpoint the test scripts: each request takes the next scripted answer (the last one
// repeats), optionally after the test releases it.
class FakeEndpoint {
 public:
  oauth::FetchResult Fetch(const std::atomic<bool>& abort) {
    std::unique_lock lock(mu_);
    ++requests_;
    starts_.push_back(Clock::now());
    cv_.notify_all();
    // The cache sets `abort` without a word to this endpoint: look at it every few milliseconds.
    while (held_ && !abort.load()) cv_.wait_for(lock, 5ms);
    if (abort.load()) return {.outcome = oauth::FetchOutcome::kAborted, .kind = "aborted"};
    oauth::FetchResult r = script_.empty() ? Ok(lifetime_) : script_.front();
    if (script_.size() > 1) script_.erase(script_.begin());
    if (r.outcome == oauth::FetchOutcome::kOk) {
      r.token.access_token = "t" + std::to_string(requests_);
      if (jwt_expiry_) r.token.expires_at = std::chrono::system_clock::now() + *jwt_expiry_;
    }
    return r;
  }
  static oauth::FetchResult Ok(std::chrono::milliseconds lifetime) {
    return {.outcome = oauth::FetchOutcome::kOk,
            .token = {.access_token = "", .lifetime = lifetime},
            .kind = "ok"};
  }
  static oauth::FetchResult Refused() {
    return {.outcome = oauth::FetchOutcome::kRefused,
            .error =
                "the authorization server refused the token request: HTTP 401, "
                "invalid_client",
            .kind = "refused 401 invalid_client"};
  }
  static oauth::FetchResult Down() {
    return {.outcome = oauth::FetchOutcome::kUnreachable,
            .error = "no answer from the authorization server: connection refused",
            .kind = "unreachable curl 7"};
  }
  void Script(std::vector<oauth::FetchResult> s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  bool WaitRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_ >= n; });
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Clock::time_point> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::chrono::milliseconds lifetime_ = 60s;
  // Set: the token's own expiry this long after it is issued.
  std::optional<std::chrono::milliseconds> jwt_expiry_;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int requests_ = 0;
  std::vector<Clock::time_point> starts_;
  std::vector<oauth::FetchResult> script_;
};

class TokenCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<TokenCache> Make(std::chrono::milliseconds backoff = 100ms) {
    return std::make_unique<TokenCache>(
        [this](const std::atomic<bool>& abort) { return endpoint_.Fetch(abort); },
        TokenCache::Options{.origin = "https://id.example", .backoff = [backoff] {
                              return std::make_unique<ConstantBackoff>(backoff);
                            }});
  }
  static util::Context Within(std::chrono::milliseconds d) {
    return util::Context::Background().WithTimeout(d);
  }
  FakeEndpoint endpoint_;
};

TEST_F(TokenCacheTest, NothingIsFetchedUntilACallNeedsIt) {
  auto cache = Make();
  EXPECT_EQ(cache->Unavailable(), "no access token for the gateway yet");
  EXPECT_EQ(endpoint_.requests(), 0);
  auto t = cache->Token(Within(5s));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, "t1");
  EXPECT_EQ(cache->Unavailable(), "");
  EXPECT_EQ(*cache->Token(Within(5s)), "t1");
  EXPECT_EQ(endpoint_.requests(), 1);
}

TEST_F(TokenCacheTest, ManyWaitingCallsShareOneRequest) {
  auto cache = Make();
  endpoint_.Hold(true);
  std::vector<std::thread> calls;
  std::vector<std::string> got(5);
  for (int i = 0; i < 5; ++i) {
    calls.emplace_back([&, i] {
      auto t = cache->Token(Within(10s));
      got[i] = t.ok() ? *t : t.error().message();
    });
  }
  ASSERT_TRUE(endpoint_.WaitRequests(1));
  endpoint_.Hold(false);
  for (auto& c : calls) c.join();
  EXPECT_THAT(got, ::testing::Each(std::string("t1")));
  EXPECT_EQ(endpoint_.requests(), 1);
}

// Tokens living 400 ms, asked for by three threads for 2 s: renewed ahead of expiry, so no call
// ever holds an expired token, and about one request per lifetime.
TEST_F(TokenCacheTest, ShortLivedTokensAreRenewedBeforeTheyExpire) {
  endpoint_.lifetime_ = 400ms;
  auto cache = Make();
  std::atomic<int> expired{0};
  std::atomic<int> failed{0};
  const auto end = Clock::now() + 2s;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      while (Clock::now() < end) {
        auto t = cache->Token(Within(5s));
        const auto now = Clock::now();
        if (!t.ok()) {
          ++failed;
          continue;
        }
        const int n = std::stoi(t->substr(1));
        if (now >= endpoint_.starts()[n - 1] + 400ms) ++expired;
        std::this_thread::sleep_for(5ms);  // a call's work
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(expired, 0);
  // 2 s / (400 ms - 40 ms margin) is 5.6; scheduling delays can only make it fewer.
  EXPECT_GE(endpoint_.requests(), 3);
  EXPECT_LE(endpoint_.requests(), 7);
}

// The answer says 60 s, the token itself 300 ms (a server that counts from a whole second, or
// the clocks of two machines): the token's own word wins.
TEST_F(TokenCacheTest, ATokensOwnEarlierExpiryWins) {
  endpoint_.jwt_expiry_ = 300ms;
  auto cache = Make();
  ASSERT_EQ(*cache->Token(Within(5s)), "t1");
  const auto deadline = Clock::now() + 5s;
  while (endpoint_.requests() < 2 && Clock::now() < deadline) {
    ASSERT_TRUE(cache->Token(Within(5s)).ok());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(endpoint_.requests(), 2);
  // Renewed for the JWT's 300 ms, not the answer's 60 s (whose renewal would come after 54 s);
  // the margin above 300 ms is for a slow (sanitizer) build.
  EXPECT_LT(endpoint_.starts()[1] - endpoint_.starts()[0], 2s);
}

TEST_F(TokenCacheTest, FailuresAreRepeatedAfterTheBackoffNotPerCall) {
  endpoint_.Script({FakeEndpoint::Refused()});
  auto cache = Make(/*backoff=*/200ms);
  std::atomic<int> errors{0};
  const auto end = Clock::now() + 1s;
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      while (Clock::now() < end) {
        auto t = cache->Token(Within(300ms));
        if (!t.ok()) {
          ++errors;
          EXPECT_THAT(t.error().message(), HasSubstr("invalid_client"));
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_GT(errors, 5);
  // One request at the start, then one per 200 ms.
  EXPECT_LE(endpoint_.requests(), 7);
  EXPECT_GE(endpoint_.requests(), 3);
  EXPECT_THAT(cache->Unavailable(), StartsWith("no access token for the gateway: "));
  EXPECT_THAT(cache->Unavailable(), HasSubstr("HTTP 401, invalid_client"));
}

TEST_F(TokenCacheTest, OneLogLinePerChangeOfState) {
  support::ScopedLogCapture capture(logger::Level::kInfo);
  endpoint_.Script({FakeEndpoint::Down(), FakeEndpoint::Down(), FakeEndpoint::Down(),
                    FakeEndpoint::Refused(), FakeEndpoint::Refused(), FakeEndpoint::Ok(60s)});
  auto cache = Make(/*backoff=*/10ms);
  std::string token;
  for (int i = 0; i < 10 && token.empty(); ++i) {
    if (auto t = cache->Token(Within(5s)); t.ok()) token = *t;
  }
  EXPECT_EQ(token, "t6");
  // The fetcher writes its line after handing out the token: closing joins it.
  cache->Close();
  const auto& log = capture.log();
  EXPECT_EQ(log.Count("zeebe: no access token from https://id.example: no answer"), 1) << log.All();
  EXPECT_EQ(log.Count("zeebe: no access token from https://id.example: the authorization server "
                      "refused the token request: HTTP 401, invalid_client; asking again"),
            1)
      << log.All();
  EXPECT_EQ(log.Count("zeebe: access token from https://id.example again after 5 failed requests"),
            1)
      << log.All();
  EXPECT_EQ(log.size(), 3u) << log.All();
}

TEST_F(TokenCacheTest, ARefusedTokenIsReplacedOnce) {
  auto cache = Make();
  ASSERT_EQ(*cache->Token(Within(5s)), "t1");
  cache->Invalidate("t1");
  EXPECT_EQ(*cache->Token(Within(5s)), "t2");
  // Two calls refused with the same old token: the second finds t2 already there.
  cache->Invalidate("t1");
  EXPECT_EQ(*cache->Token(Within(5s)), "t2");
  EXPECT_EQ(endpoint_.requests(), 2);
}

TEST_F(TokenCacheTest, AWaitingCallEndsWithItsDeadline) {
  auto cache = Make();
  endpoint_.Hold(true);
  const auto start = Clock::now();
  auto t = cache->Token(Within(150ms));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(errors::Code::kDeadlineExceeded));
  EXPECT_EQ(t.error().message(), "no access token for the gateway within the call's time limit");
  EXPECT_LT(Clock::now() - start, 2s);
  endpoint_.Hold(false);
}

TEST_F(TokenCacheTest, CloseAbortsTheRequestAndFailsWaitingCalls) {
  auto cache = Make();
  endpoint_.Hold(true);
  std::thread waiting([&] {
    auto t = cache->Token(Within(20s));
    EXPECT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(errors::Code::kCanceled));
  });
  ASSERT_TRUE(endpoint_.WaitRequests(1));
  const auto start = Clock::now();
  cache->Close();
  waiting.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(cache->Unavailable(), "");
  cache->Close();  // again: nothing
}

}  // namespace
}  // namespace marlit::init::zeebe

#pragma once
// The one access token of the process, shared by every gateway call. A thread of its own fetches
// it when a call first needs it and again before it expires, one request at a time however many
// calls wait; failed requests are repeated after the same backoff as failed activations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "errors/error.h"
#include "init/oauth/token.h"
#include "init/zeebe/backoff.h"
#include "util/context/context.h"

namespace marlit::init::zeebe {

// A token is renewed this long before it expires: 30 s, or a tenth of its lifetime if that is less.
std::chrono::milliseconds RefreshMargin(std::chrono::milliseconds lifetime);

class TokenCache {
 public:
  using Fetch = std::function<oauth::FetchResult(const std::atomic<bool>& abort)>;
  struct Options {
    std::string origin{};  // the authorization server, as log lines name it
    // Delays after failed requests; empty: those of failed activations.
    std::function<std::unique_ptr<Backoff>()> backoff{};
  };

  TokenCache(Fetch fetch, Options options);
  ~TokenCache();  // Close
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // A valid token, waiting for the next request's outcome when there is none, within `ctx` (which
  // must have a deadline or be cancelled by its owner). The error says why there is no token.
  errors::Result<std::string> Token(const util::Context& ctx);
  // The gateway refused `token`: drop it (unless a newer one already replaced it) and fetch anew.
  void Invalidate(const std::string& token);
  // Empty while a valid token is held; else why none can be had, for readiness.
  std::string Unavailable() const;
  // Aborts a request in flight, fails waiting calls and joins the thread. Idempotent.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  struct LogLine;

  void Run();
  bool Valid(Clock::time_point now) const { return token_ && now < expires_at_; }
  std::optional<LogLine> Apply(const oauth::FetchResult& result, Clock::time_point started);

  const Fetch fetch_;
  const Options options_;
  std::unique_ptr<Backoff> backoff_;
  std::atomic<bool> abort_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool wanted_ = false;  // a call waits for a token
  std::optional<std::string> token_;
  Clock::time_point expires_at_{};
  Clock::time_point refresh_at_{};
  Clock::time_point next_attempt_{};
  std::uint64_t finished_ = 0;  // requests that ended, any outcome
  std::uint64_t failures_ = 0;  // since the last success
  std::string last_error_;
  std::string logged_kind_;  // the failure kind last logged at error level
  bool ever_obtained_ = false;
  std::thread thread_;  // last: started when everything above is ready
};

}  // namespace marlit::init::zeebe

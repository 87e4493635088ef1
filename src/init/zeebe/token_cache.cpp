/*
 * Keeps an access token ready for concurrent callers. Token records that one is wanted and sleeps;
 * the thread in Run sees this, fetches with the mutex released, and lets Apply store the outcome
 * before waking the waiters. Once a token is held, Run renews it ahead of expiry without being
 * asked, while Invalidate drops it and asks for another. All state except the abort flag is
 * guarded by one mutex, and one condition variable serves both the thread and the callers.
 */
#include "init/zeebe/token_cache.h"

#include <fmt/format.h>

#include <algorithm>

#include "logger/logger.h"

namespace marlit::init::zeebe {
namespace {

constexpr std::chrono::milliseconds kMaxRefreshMargin{30000};
// How often a waiting call looks at its context; a cancelled call ends within this.
constexpr std::chrono::milliseconds kContextPoll{50};

double Seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

// Written after the mutex is released, so waiting calls never wait on log output.
struct TokenCache::LogLine {
  logger::Level level;
  std::string text;
};

// A lifetime of 60 s gives 6 s; from 300 s upwards the cap of 30 s applies.
std::chrono::milliseconds RefreshMargin(std::chrono::milliseconds lifetime) {
  return std::min(kMaxRefreshMargin, lifetime / 10);
}

// The backoff factory is read from the member, since the parameter has already been moved from.
TokenCache::TokenCache(Fetch fetch, Options options)
    : fetch_(std::move(fetch)),
      options_(std::move(options)),
      backoff_(options_.backoff ? options_.backoff() : NewDefaultBackoff()),
      thread_([this] { Run(); }) {}

TokenCache::~TokenCache() { Close(); }

void TokenCache::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    abort_ = true;
  }
  cv_.notify_all();
  // Joining itself would fail, so the thread is not joined when Close runs on it; a repeated Close
  // finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TokenCache::Run() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    const auto now = Clock::now();
    const bool valid = Valid(now);
    // A valid token is renewed by time alone, a missing or expired one only if a call wants it;
    // the backoff delay holds back both.
    const bool due = now >= next_attempt_ && ((valid && now >= refresh_at_) || (!valid && wanted_));
    if (!due) {
      if (valid) {
        cv_.wait_until(lock, std::max(refresh_at_, next_attempt_));
      } else if (wanted_) {
        cv_.wait_until(lock, next_attempt_);
      } else {
        cv_.wait(lock);
      }
      // Every wake-up, spurious or not, only leads to a new look at the state.
      continue;
    }
    // Without the mutex held, calls can still take the current token during a renewal, and Close
    // can set the abort flag that the fetch is given.
    lock.unlock();
    const auto started = Clock::now();
    const oauth::FetchResult result = fetch_(abort_);
    lock.lock();
    // Token or error is stored before the count moves, under the same lock, so a woken call that
    // sees the new count also sees its outcome.
    auto line = Apply(result, started);
    ++finished_;
    cv_.notify_all();
    if (line && logger::Enabled(line->level)) {
      lock.unlock();
      logger::Write(line->level, line->text, {});
      lock.lock();
    }
  }
}

// Needs the mutex held. An aborted request leaves token, error and backoff as they were.
std::optional<TokenCache::LogLine> TokenCache::Apply(const oauth::FetchResult& result,
                                                     Clock::time_point started) {
  if (result.outcome == oauth::FetchOutcome::kAborted) return std::nullopt;
  if (result.outcome == oauth::FetchOutcome::kOk) {
    // Counted from when the request left: the server's clock started no earlier. A JWT's own
    // expiry, when earlier, is what the gateway goes by.
    expires_at_ = started + result.token.lifetime;
    if (result.token.expires_at) {
      // The token's expiry is on the system clock, so the time left is carried over to the steady
      // clock. With a lifetime of 300 s, a request begun 2 s ago and 290 s left, expiry is 290 s
      // from now, the lifetime counts as 292 s, and renewal comes 29.2 s before expiry.
      const auto left = *result.token.expires_at - std::chrono::system_clock::now();
      expires_at_ =
          std::min(expires_at_, Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
    }
    const auto lifetime =
        std::chrono::duration_cast<std::chrono::milliseconds>(expires_at_ - started);
    token_ = result.token.access_token;
    refresh_at_ = expires_at_ - RefreshMargin(lifetime);
    wanted_ = false;
    next_attempt_ = Clock::time_point{};
    backoff_->Reset();
    std::optional<LogLine> line;
    if (failures_ > 0) {
      line = LogLine{logger::Level::kInfo,
                     fmt::format("zeebe: access token from {} again after {} failed requests",
                                 options_.origin, failures_)};
    } else if (!ever_obtained_) {
      line =
          LogLine{logger::Level::kInfo, fmt::format("zeebe: access token from {}, valid for {} s",
                                                    options_.origin, Seconds(lifetime))};
    } else {
      line = LogLine{logger::Level::kDebug,
                     fmt::format("zeebe: access token renewed, valid for {} s", Seconds(lifetime))};
    }
    ever_obtained_ = true;
    failures_ = 0;
    last_error_.clear();
    logged_kind_.clear();
    return line;
  }
  ++failures_;
  last_error_ = result.error;
  // The delay runs from the start of the request: after one that took 3 s, a delay of 1 s has
  // already passed.
  next_attempt_ = started + backoff_->NextDelay();
  // Only a change of failure kind is logged as an error; repeats go to debug. Success clears the
  // kind, so the same failure is an error again after a recovery.
  if (result.kind != logged_kind_) {
    logged_kind_ = result.kind;
    return LogLine{logger::Level::kError,
                   fmt::format("zeebe: no access token from {}: {}; asking again with backoff",
                               options_.origin, result.error)};
  }
  return LogLine{logger::Level::kDebug,
                 fmt::format("zeebe: no access token from {} ({} failed requests): {}",
                             options_.origin, failures_, result.error)};
}

errors::Result<std::string> TokenCache::Token(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  // Lets this call tell a failure that ends while it waits from an older one still kept in
  // last_error_.
  const std::uint64_t seen = finished_;
  while (true) {
    if (closed_) {
      return errors::Error("no access token: the engine client is closing",
                           errors::Code::kCanceled);
    }
    if (Valid(Clock::now())) return *token_;
    // The outcome of a request that ended since this call began waiting is this call's answer.
    if (finished_ != seen && !last_error_.empty()) {
      return errors::Error("no access token for the gateway: " + last_error_);
    }
    // One request serves all waiting calls, so only the first wakes the thread. The flag stays set
    // after a failure, which keeps the retries going.
    if (!wanted_) {
      wanted_ = true;
      cv_.notify_all();
    }
    if (auto err = ctx.Err()) {
      std::string text = "no access token for the gateway within the call's time limit";
      if (!last_error_.empty()) text += ": " + last_error_;
      return errors::Error(std::move(text), err->code());
    }
    // A context's cancellation does not signal the condition variable, hence the short waits, cut
    // further by a nearer deadline.
    auto wake = Clock::now() + kContextPoll;
    if (auto deadline = ctx.deadline()) wake = std::min(wake, *deadline);
    cv_.wait_until(lock, wake);
  }
}

void TokenCache::Invalidate(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    // When several calls report the same refused token, the first drops it and the others change
    // nothing.
    if (!token_ || *token_ != token) return;
    token_.reset();
    wanted_ = true;
  }
  cv_.notify_all();
}

std::string TokenCache::Unavailable() const {
  std::lock_guard lock(mu_);
  if (closed_ || Valid(Clock::now())) return "";
  // Tested before the next case, so that a first token that keeps failing is reported with its
  // error.
  if (failures_ > 0) return "no access token for the gateway: " + last_error_;
  if (!ever_obtained_) return "no access token for the gateway yet";
  return "the access token for the gateway has expired and a new one is being fetched";
}

}  // namespace marlit::init::zeebe

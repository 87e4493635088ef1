#pragma once
// What one token request gives: a token and how long it lives, or why there is none.

#include <chrono>
#include <optional>
#include <string>

namespace marlit::init::oauth {

// A token whose answer does not say how long it lives is taken to live this long; a gateway that
// refuses it earlier makes the caller fetch another.
inline constexpr std::chrono::seconds kUnstatedLifetime{60};
// Longer lifetimes are cut to this, so time arithmetic stays far from overflow.
inline constexpr std::chrono::seconds kMaxLifetime{24 * 3600};

struct Token {
  std::string access_token;  // a secret: never logged, never in an error text
  std::chrono::milliseconds lifetime{0};
  // The token's own "exp" claim when it is a JWT that carries one. It can come before the answer's
  // lifetime is over: servers count the lifetime from a whole second, and the gateway goes by it.
  std::optional<std::chrono::system_clock::time_point> expires_at{};
};

enum class FetchOutcome {
  kOk,
  kRefused,      // the server answered with an error status
  kUnreachable,  // no answer: connection, TLS, time limit
  kInvalid,      // an answer without a usable token
  kAborted,      // stopped on purpose (closing)
};

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::kAborted;
  Token token{};        // kOk only
  std::string error{};  // otherwise: for operators, with the server's own error code and status
  // Tells one kind of failure from another (outcome, status, error code), without the parts that
  // change from one attempt to the next: a new kind is worth a new log line, the same is not.
  std::string kind{};
};

}  // namespace marlit::init::oauth

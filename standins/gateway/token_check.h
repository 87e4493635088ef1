#pragma once
// Checks the bearer tokens a secured gateway receives: RS256 JWTs signed by a key that the
// authorization server publishes at its JWKS URL, not expired, not before their time, and for the
// configured audience. The keys are fetched at the first check, and again when a token names a key
// not among them (the server rotated its keys), at most once per refetch interval.
//
// OpenSSL directly rather than a packaged JWT library: neither libjwt nor cpp-jwt reads a JWKS, so
// the keys must be built from their modulus and exponent with OpenSSL anyway, and one pinned
// algorithm (RS256) is one EVP_DigestVerify call with no way for a token to choose another.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace marlit::standins::gateway {

struct TokenCheckOptions {
  std::string jwks_url;        // http:// or https://
  std::string audience{};      // a token's `aud` must hold it; empty: any audience
  std::string jwks_ca_file{};  // PEM roots for an https JWKS URL; empty: the system's roots
  std::chrono::milliseconds jwks_timeout{5'000};         // a whole fetch
  std::size_t jwks_size_cap = 256 * 1024;                // bytes of a JWKS answer
  std::chrono::milliseconds jwks_refetch_interval{200};  // between two fetches
  // On `exp` and `nbf`. Token times are whole seconds, so a token's `exp` can come up to a second
  // before the end of the lifetime its `expires_in` announced; a client renewing a short-lived
  // token just before that end must not be refused for the rounding.
  std::chrono::seconds leeway{2};
  // The time tokens are judged at; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

struct TokenClaims {
  std::string kid;
  std::string client_id;
  std::vector<std::string> audience;
  std::int64_t iat = 0;  // seconds since the epoch; 0 when the token has none
  std::int64_t exp = 0;
};

class TokenVerifier {
 public:
  explicit TokenVerifier(TokenCheckOptions options);
  ~TokenVerifier();
  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  // The claims of a good token; otherwise an error whose text says why, never the token itself.
  errors::Result<TokenClaims> Verify(std::string_view token);

  // JWKS fetches tried so far, for tests.
  int fetches() const;

  class Key;

 private:
  errors::Status FetchLocked();

  TokenCheckOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Key>> keys_;  // by kid
  std::chrono::steady_clock::time_point last_fetch_{};
  bool fetched_ = false;
  int fetches_ = 0;
};

// Base64url without padding, as JWTs use it; false on any other character.
bool Base64UrlDecode(std::string_view in, std::string& out);

}  // namespace marlit::standins::gateway

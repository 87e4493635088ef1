#pragma once
// The platform's access token of each project: read from the shared cache, decoded, and kept
// until shortly before it expires.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/token_source.h"
#include "errors/error.h"

namespace marlit::api {

// A project's access token as the cache holds it; never changed once decoded.
struct AuthToken {
  std::string TokenType;
  std::int64_t ExpiresAt = 0;  // seconds since the epoch
  std::string AccessToken;

  // The "Authorization" header value: type, one space, token.
  std::string Authorization() const { return TokenType + " " + AccessToken; }
};

inline constexpr std::string_view kTokenHash = "authToken";
// The project whose token the project directory takes.
inline constexpr std::string_view kBaseTokenProject = "baseToken";
// Seconds before its expiry from which a kept token counts as stale.
inline constexpr std::int64_t kTokenMarginSeconds = 5;

// A token as the cache's text holds it. Keys match without regard to letter case; other keys are
// ignored; null leaves members empty.
errors::Result<AuthToken> DecodeToken(std::string_view text);

class TokenCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  TokenCache(std::shared_ptr<TokenSource> source, Clock now);

  // The kept token of `project` while it is fresh, else the cache's, which is then kept. A token
  // missing from the cache fails with the cache client's own error (code kRedisNil); another
  // failed lookup with "token查询错误: ..." and its code; a text that is no token with
  // "token解析错误: ...". Lookups run one at a time, the cache exchange included.
  errors::Result<std::shared_ptr<const AuthToken>> Find(std::string_view project);

 private:
  std::mutex mu_;
  const std::shared_ptr<TokenSource> source_;
  const Clock now_;
  std::map<std::string, std::shared_ptr<const AuthToken>, std::less<>> tokens_;
};

}  // namespace marlit::api

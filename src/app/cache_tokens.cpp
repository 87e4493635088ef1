/*
 * Adapts the Redis client to the interface that the token cache reads from, so the REST code needs
 * no knowledge of Redis. The adapter shares ownership of the client and passes lookups straight
 * through.
 */
#include "app/cache_tokens.h"

#include <string>
#include <utility>

namespace marlit::app {
namespace {

class CacheTokenSource final : public api::TokenSource {
 public:
  explicit CacheTokenSource(std::shared_ptr<init::redisdb::Client> cache)
      : cache_(std::move(cache)) {}
  errors::Result<std::string> HGet(const util::Context& ctx, std::string_view key,
                                   std::string_view field) override {
    // Errors pass unchanged, so the token cache can still recognise kRedisNil.
    return cache_->HGet(ctx, key, field);
  }

 private:
  const std::shared_ptr<init::redisdb::Client> cache_;
};

}  // namespace

std::shared_ptr<api::TokenSource> CacheTokens(std::shared_ptr<init::redisdb::Client> cache) {
  return std::make_shared<CacheTokenSource>(std::move(cache));
}

}  // namespace marlit::app

#pragma once
// The cache client as the REST client's token source.

#include <memory>

#include "api/token_source.h"
#include "init/redisdb/client.h"

namespace marlit::app {

std::shared_ptr<api::TokenSource> CacheTokens(std::shared_ptr<init::redisdb::Client> cache);

}  // namespace marlit::app

#pragma once
// The single-node client: the commands on one node's pool.

#include <memory>
#include <utility>

#include "init/redisdb/command_client.h"
#include "init/redisdb/executor.h"

namespace marlit::init::redisdb {

class RedisClient final : public CommandClient {
 public:
  explicit RedisClient(std::shared_ptr<Executor> node) : CommandClient(std::move(node)) {}
};

}  // namespace marlit::init::redisdb

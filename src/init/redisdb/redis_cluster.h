#pragma once
// The cluster client: the commands on the cluster router.

#include <memory>
#include <utility>

#include "init/redisdb/command_client.h"
#include "init/redisdb/executor.h"

namespace marlit::init::redisdb {

class RedisClusterClient final : public CommandClient {
 public:
  explicit RedisClusterClient(std::shared_ptr<Executor> cluster)
      : CommandClient(std::move(cluster)) {}
};

}  // namespace marlit::init::redisdb

#pragma once
// The single-node client: one connection pool.

#include <memory>

#include "init/redisdb/executor.h"
#include "init/redisdb/pool.h"

namespace marlit::init::redisdb {

class SingleNode : public Executor {
 public:
  explicit SingleNode(PoolOptions options) : pool_(std::move(options)) {}
  errors::Result<std::vector<Reply>> Run(const util::Context& ctx,
                                         const std::vector<Command>& commands, bool tx) override;
  errors::Status Close() override { return pool_.Close(); }
  Pool& pool() { return pool_; }

 private:
  Pool pool_;
};

// An executor that fails every command, for a configuration that cannot reach any server.
class Unreachable : public Executor {
 public:
  explicit Unreachable(errors::Error why) : why_(std::move(why)) {}
  errors::Result<std::vector<Reply>> Run(const util::Context&, const std::vector<Command>&,
                                         bool) override {
    return why_;
  }
  errors::Status Close() override { return errors::Ok(); }

 private:
  errors::Error why_;
};

class RedisClient final : public CommandClient {
 public:
  explicit RedisClient(std::shared_ptr<Executor> node) : CommandClient(std::move(node)) {}
};

}  // namespace marlit::init::redisdb

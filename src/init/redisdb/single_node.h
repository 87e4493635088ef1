/*
 * Adapts a Pool to the Executor interface, so that a command client can run on one node without
 * knowing how connections are dialled, lent or replaced.
 */
#pragma once
// The single-node executor: one connection pool.

#include <utility>
#include <vector>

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

}  // namespace marlit::init::redisdb

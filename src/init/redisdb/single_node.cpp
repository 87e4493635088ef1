/*
 * Runs commands on one node's pool, wrapping a transaction in MULTI and EXEC and unwrapping its
 * replies to one per command.
 */
#include "init/redisdb/single_node.h"

namespace marlit::init::redisdb {

errors::Result<std::vector<Reply>> SingleNode::Run(const util::Context& ctx,
                                                   const std::vector<Command>& commands, bool tx) {
  if (!tx) return pool_.Exchange(ctx, commands);
  auto r = pool_.Exchange(ctx, WrapTx(commands));
  if (!r.ok()) return std::move(r).error();
  return UnwrapTx(std::move(r).value());
}

}  // namespace marlit::init::redisdb

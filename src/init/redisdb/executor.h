#pragma once
// What the command client runs on: a single node's pool or the cluster router.

#include <memory>
#include <vector>

#include "init/redisdb/client.h"
#include "init/redisdb/connection.h"

namespace marlit::init::redisdb {

class Executor {
 public:
  virtual ~Executor() = default;
  // Sends the commands together on one connection, as one MULTI/EXEC transaction when `tx`;
  // one reply per command, error replies included. In a cluster the first command with a key
  // (its second word) picks the node.
  virtual errors::Result<std::vector<Reply>> Run(const util::Context& ctx,
                                                 const std::vector<Command>& commands, bool tx) = 0;
  // Closes every connection; a second call reports "redis: client is closed".
  virtual errors::Status Close() = 0;
};

// MULTI, the commands, EXEC.
std::vector<Command> WrapTx(const std::vector<Command>& commands);
// The replies of a wrapped transaction turned into one reply per command; an aborted
// transaction gives the first queued error (or EXEC's), a discarded one "redis: transaction
// failed".
errors::Result<std::vector<Reply>> UnwrapTx(std::vector<Reply> replies);

}  // namespace marlit::init::redisdb

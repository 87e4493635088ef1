#pragma once
// The cluster router: a pool per master, keys routed by the slot map, MOVED and ASK followed.
// Pools of nodes that leave the map are dropped when the map is reread.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "init/redisdb/executor.h"
#include "init/redisdb/pool.h"
#include "init/redisdb/slot_map.h"

namespace marlit::init::redisdb {

struct ClusterOptions {
  std::vector<std::string> seeds;  // "host:port" of any nodes; the map names the rest
  std::string password;
  Limits limits;
  std::size_t pool_size = kDefaultPoolSize;  // per node
};

class Cluster : public Executor {
 public:
  // Redirects followed for one command before it fails.
  static constexpr int kMaxRedirects = 5;

  explicit Cluster(ClusterOptions options) : options_(std::move(options)) {}
  errors::Result<std::vector<Reply>> Run(const util::Context& ctx,
                                         const std::vector<Command>& commands, bool tx) override;
  errors::Status Close() override;

  // Reads the slot map (CLUSTER SLOTS) from the first known node that answers.
  errors::Status Reload(const util::Context& ctx);
  // The map in use (null before the first command).
  std::shared_ptr<const SlotMap> map() const;
  // The nodes a pool is kept for, in address order.
  std::vector<std::string> PooledNodes() const;

 private:
  errors::Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr);
  errors::Result<std::string> NodeFor(const util::Context& ctx, std::optional<int> slot);
  void Moved(int slot, const std::string& addr);
  void MarkStale();
  // Takes the pools of nodes the map no longer names out of pools_ (mu_ held).
  std::vector<std::shared_ptr<Pool>> PruneLocked();

  const ClusterOptions options_;
  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  std::shared_ptr<const SlotMap> map_;
  bool stale_ = false;
  bool closed_ = false;
  std::mutex reload_mu_;  // one reload at a time
};

}  // namespace marlit::init::redisdb

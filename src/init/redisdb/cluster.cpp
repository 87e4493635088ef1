/*
 * Sends each batch to the node that serves its hash slot and resends it when the node answers with
 * a redirect. Run gets an address from NodeFor, which rereads the slot map when it is missing or
 * stale, and the connection pool for it from PoolFor. mu_ covers the pools, the map and the flags,
 * and is not held during an exchange; NodeFor takes reload_mu_ before mu_ and holds it through its
 * reload. A map is replaced, not edited, so a reader can go on using its copy without the lock.
 */
#include "init/redisdb/cluster.h"

#include <fmt/format.h>

#include <algorithm>

namespace marlit::init::redisdb {

namespace {

// These errors come from the caller's own deadline or cancellation, so they say nothing about the
// node's health.
bool IsContextError(const errors::Error& e) {
  return e.Is(errors::Code::kDeadlineExceeded) || e.Is(errors::Code::kCanceled);
}

// A redirect is followed only when the node executed nothing of the batch: every reply of a
// plain batch is a redirect, or a transaction was aborted over a redirected command.
std::optional<Redirect> BatchRedirect(const std::vector<Reply>& replies, bool tx) {
  if (replies.empty()) return std::nullopt;
  if (tx) {
    // The last reply belongs to EXEC. Anything but an error there means the transaction was not
    // aborted over a refused command, so it must not be sent again.
    if (replies.back().type != Reply::Type::kError) return std::nullopt;
    // Skips the replies to MULTI and EXEC. For OK, MOVED, EXECABORT only index 1 is looked at, and
    // its redirect is returned.
    for (size_t i = 1; i + 1 < replies.size(); ++i) {
      if (auto r = ParseRedirect(replies[i])) return r;
    }
    return std::nullopt;
  }
  std::optional<Redirect> first;
  for (const auto& reply : replies) {
    auto r = ParseRedirect(reply);
    // One ordinary reply shows that the node executed part of the batch. If INCR was answered and
    // GET was redirected, resending both would increment twice, so the replies go back as they
    // are.
    if (!r) return std::nullopt;
    if (!first) first = std::move(r);
  }
  return first;
}

}  // namespace

std::shared_ptr<const SlotMap> Cluster::map() const {
  std::lock_guard lk(mu_);
  return map_;
}

// Lookup and insertion share one lock, so threads asking for the same new address get one pool.
// Testing closed_ first keeps new pools from appearing after Close.
errors::Result<std::shared_ptr<Pool>> Cluster::PoolFor(const std::string& addr) {
  std::lock_guard lk(mu_);
  if (closed_) return ClosedError();
  if (auto it = pools_.find(addr); it != pools_.end()) return it->second;
  auto parsed = ParseAddress(addr);
  if (!parsed.ok()) return std::move(parsed).error();
  auto pool = std::make_shared<Pool>(PoolOptions{std::move(parsed).value(), options_.password,
                                                 options_.limits, options_.pool_size});
  pools_.emplace(addr, pool);
  return pool;
}

void Cluster::Moved(int slot, const std::string& addr) {
  std::lock_guard lk(mu_);
  if (map_) map_ = std::make_shared<const SlotMap>(map_->WithSlot(slot, addr));
  stale_ = true;  // a moved slot rarely moves alone: reread the map before the next command
}

void Cluster::MarkStale() {
  std::lock_guard lk(mu_);
  stale_ = true;
}

// Call without mu_ held, since map and PoolFor lock it. Known nodes are tried before seeds: a map
// of A and B with seeds B and C gives A, B, C.
errors::Status Cluster::Reload(const util::Context& ctx) {
  std::vector<std::string> candidates;
  if (auto current = map()) candidates = current->nodes();
  for (const auto& seed : options_.seeds) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  if (candidates.empty()) return errors::Error("redis: cluster has no nodes");
  std::optional<errors::Error> last;
  for (const auto& addr : candidates) {
    auto pool = PoolFor(addr);
    if (!pool.ok()) {
      // A closed cluster ends the search, since the other candidates would fail in the same way.
      if (pool.error().message() == ClosedError().message()) return std::move(pool).error();
      last = std::move(pool).error();
      continue;
    }
    auto r = (*pool)->Exchange(ctx, {{"CLUSTER", "SLOTS"}});
    if (!r.ok()) {
      if (IsContextError(r.error())) return std::move(r).error();
      last = std::move(r).error();
      continue;
    }
    auto map = SlotMap::FromClusterSlots(r->front(), addr);
    if (!map.ok()) {
      last = std::move(map).error();
      continue;
    }
    // Declared outside the locked block so that the last references are released after mu_, and
    // closing sockets does not hold up other commands.
    std::vector<std::shared_ptr<Pool>> dropped;
    {
      std::lock_guard lk(mu_);
      map_ = std::make_shared<const SlotMap>(std::move(map).value());
      stale_ = false;
      dropped = PruneLocked();
    }
    // A dropped pool closes its idle sockets when the last command still using it is done.
    dropped.clear();
    return errors::Ok();
  }
  // Set by now: the list was not empty, and each pass that did not return stored its error.
  return *last;
}

std::vector<std::shared_ptr<Pool>> Cluster::PruneLocked() {
  std::vector<std::shared_ptr<Pool>> dropped;
  const auto& nodes = map_->nodes();
  for (auto it = pools_.begin(); it != pools_.end();) {
    // Compares the address text exactly, so the pool of a seed "seed:6379" is dropped if the map
    // lists that node as "node-1:6379".
    if (std::find(nodes.begin(), nodes.end(), it->first) == nodes.end()) {
      dropped.push_back(std::move(it->second));
      it = pools_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::vector<std::string> Cluster::PooledNodes() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> addrs;
  addrs.reserve(pools_.size());
  for (const auto& [addr, pool] : pools_) addrs.push_back(addr);
  return addrs;
}

errors::Result<std::string> Cluster::NodeFor(const util::Context& ctx, std::optional<int> slot) {
  std::shared_ptr<const SlotMap> current;
  bool stale = false;
  {
    std::lock_guard lk(mu_);
    current = map_;
    stale = stale_;
  }
  if (!current || stale) {
    // Without a map every caller waits for the reload; with one, a reload already under way is
    // left to its thread and the current map serves meanwhile.
    std::unique_lock rl(reload_mu_, std::defer_lock);
    if (!current) {
      rl.lock();
    } else {
      (void)rl.try_lock();
    }
    if (rl.owns_lock()) {
      {
        // Looks again because another thread may have finished a reload while this one waited for
        // reload_mu_.
        std::lock_guard lk(mu_);
        current = map_;
        stale = stale_;
      }
      if (!current || stale) {
        auto st = Reload(ctx);
        // A failed reload is tolerated while an older map exists; stale_ stays set, so a later
        // command tries again.
        if (!st.ok() && !current) return std::move(st).error();
        current = map();
      }
    }
  }
  if (slot) {
    if (auto node = current->Node(*slot)) return *node;
  }
  return current->nodes().front();  // keyless, or a slot no master serves: any node answers
}

errors::Result<std::vector<Reply>> Cluster::Run(const util::Context& ctx,
                                                const std::vector<Command>& commands, bool tx) {
  if (auto e = ctx.Err()) return *e;
  std::optional<int> slot;
  // The second word of the first command that has one is taken as the key and routes the whole
  // batch; a lone PING leaves the slot empty.
  for (const auto& cmd : commands) {
    if (cmd.size() >= 2) {
      slot = KeySlot(cmd[1]);
      break;
    }
  }
  const std::vector<Command> wire = tx ? WrapTx(commands) : commands;
  auto node = NodeFor(ctx, slot);
  if (!node.ok()) return std::move(node).error();
  std::string addr = std::move(node).value();
  bool asking = false;
  for (int hop = 0;; ++hop) {
    auto pool = PoolFor(addr);
    if (!pool.ok()) return std::move(pool).error();
    std::vector<Command> asked;
    // A node still importing a slot refuses its keys without ASKING, and that mark belongs to the
    // connection, so it travels in the same exchange.
    if (asking) {
      asked.reserve(wire.size() + 1);
      asked.push_back({"ASKING"});
      asked.insert(asked.end(), wire.begin(), wire.end());
    }
    auto r = (*pool)->Exchange(ctx, asking ? asked : wire);
    if (!r.ok()) {
      // The batch is not resent here, as the node may have executed it before the connection
      // failed.
      if (!IsContextError(r.error())) MarkStale();  // the node may have failed over
      return std::move(r).error();
    }
    std::vector<Reply> replies = std::move(r).value();
    // Must come before BatchRedirect, which expects the replies to line up with the batch as
    // wrapped.
    if (asking) replies.erase(replies.begin());
    auto redirect = BatchRedirect(replies, tx);
    if (!redirect) {
      if (tx) return UnwrapTx(std::move(replies));
      return replies;
    }
    // With a limit of 5 a batch is sent at most six times; a redirect in the sixth answer is the
    // error.
    if (hop >= kMaxRedirects) {
      return errors::Error(
          fmt::format("redis: too many cluster redirects, last to {}", redirect->addr));
    }
    if (redirect->addr.front() == ':') {  // the answering node's own host
      // From "node-a:7000", a redirect to ":7001" becomes "node-a:7001". Searching from the right
      // leaves colons inside an IPv6 host alone.
      redirect->addr = addr.substr(0, addr.rfind(':')) + redirect->addr;
    }
    asking = redirect->kind == Redirect::Kind::kAsk;
    // ASK holds for this batch only while the slot is being moved, so only MOVED changes the map.
    if (!asking) Moved(redirect->slot, redirect->addr);
    addr = redirect->addr;
  }
}

// Swapping the pools out lets them be closed without mu_. A command that already holds a pool
// keeps the object alive through its shared pointer.
errors::Status Cluster::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    pools.swap(pools_);
  }
  for (auto& [addr, pool] : pools) (void)pool->Close();
  return errors::Ok();
}

}  // namespace marlit::init::redisdb

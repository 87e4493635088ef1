#include "init/redisdb/pool.h"

#include <algorithm>
#include <utility>

namespace marlit::init::redisdb {

namespace {
using Clock = util::Context::Clock;
// Waiting for a free connection re-checks cancellation at this interval.
constexpr std::chrono::milliseconds kCancelCheck{50};
}  // namespace

errors::Error ClosedError() { return errors::Error("redis: client is closed"); }

Pool::Pool(PoolOptions options) : options_(std::move(options)) {}

std::size_t Pool::Open() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::size_t Pool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

Pool::Lease Pool::DialInto(const util::Context& ctx) {
  auto conn = Connection::Dial(ctx, options_.address, options_.password, options_.limits);
  if (!conn.ok()) {
    {
      std::lock_guard lk(mu_);
      --open_;
    }
    returned_.notify_one();
    return Lease(std::move(conn).error());
  }
  return Lease(this, std::move(conn).value(), false);
}

Pool::Lease Pool::Acquire(const util::Context& ctx, bool fresh) {
  const std::size_t size = std::max<std::size_t>(1, options_.size);
  // Waiting for a connection is bounded like a read.
  auto wait_end = Clock::now() + options_.limits.read;
  if (auto d = ctx.deadline()) wait_end = std::min(wait_end, *d);
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Lease(ClosedError());
    if (!fresh) {
      while (!idle_.empty()) {
        Connection conn = std::move(idle_.back());
        idle_.pop_back();
        lk.unlock();
        if (conn.IdleLooksAlive()) return Lease(this, std::move(conn), true);
        { Connection dead = std::move(conn); }  // closed outside the lock
        lk.lock();
        --open_;
        if (closed_) return Lease(ClosedError());
      }
    } else if (open_ >= size && !idle_.empty()) {
      Connection spare = std::move(idle_.back());
      idle_.pop_back();
      --open_;
      lk.unlock();
      { Connection closing = std::move(spare); }
      lk.lock();
      continue;
    }
    if (open_ < size) {
      ++open_;
      lk.unlock();
      return DialInto(ctx);
    }
    if (auto e = ctx.Err()) return Lease(std::move(*e));
    auto now = Clock::now();
    if (now >= wait_end) return Lease(errors::Error("redis: connection pool timeout"));
    returned_.wait_until(lk, std::min<Clock::time_point>(wait_end, now + kCancelCheck));
  }
}

void Pool::Release(Connection conn) {
  {
    std::unique_lock lk(mu_);
    if (!closed_ && conn.Usable()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      lk.unlock();
      Connection dropped = std::move(conn);  // closed outside the lock
    }
  }
  returned_.notify_one();
}

errors::Result<std::vector<Reply>> Pool::Exchange(const util::Context& ctx,
                                                  const std::vector<Command>& commands) {
  auto lease = Acquire(ctx, false);
  if (lease.error()) return *lease.error();
  bool closed_before_reply = false;
  auto result = lease.conn().Exchange(ctx, commands, &closed_before_reply);
  if (result.ok() || !lease.reused() || !closed_before_reply) return result;
  // Resend rule: a reused connection that the server had closed (restart, idle timeout) before
  // any reply byte came back gets the commands once more on a freshly dialled connection, as
  // common Redis clients do. Never after a timeout, a partial reply or a fresh connection's
  // failure, so a server that is down fails at once and an answered command is not repeated.
  lease.Return();
  auto fresh = Acquire(ctx, true);
  if (fresh.error()) return *fresh.error();
  return fresh.conn().Exchange(ctx, commands);
}

errors::Status Pool::Close() {
  std::vector<Connection> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  returned_.notify_all();
  return errors::Ok();
}

}  // namespace marlit::init::redisdb

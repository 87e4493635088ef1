#pragma once
// A bounded pool of connections to one node, safe to share between threads.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "init/redisdb/connection.h"

namespace marlit::init::redisdb {

struct PoolOptions {
  Address address;
  std::string password;
  Limits limits;
  std::size_t size = kDefaultPoolSize;  // most connections open at once; 0 is taken as 1
};

class Pool {
 public:
  explicit Pool(PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One exchange on one connection. A connection whose exchange failed is closed, never pooled.
  errors::Result<std::vector<Reply>> Exchange(const util::Context& ctx,
                                              const std::vector<Command>& commands);
  // Closes the idle connections now and the lent ones when they come back; later commands fail.
  // A second Close reports "redis: client is closed".
  errors::Status Close();

  const Address& address() const { return options_.address; }
  std::size_t Open() const;  // idle plus lent
  std::size_t Idle() const;

 private:
  class Lease {
   public:
    Lease(Pool* pool, Connection conn, bool reused)
        : pool_(pool), conn_(std::move(conn)), reused_(reused) {}
    explicit Lease(errors::Error error)
        : pool_(nullptr), reused_(false), error_(std::move(error)) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)),
          conn_(std::move(other.conn_)),
          reused_(other.reused_),
          error_(std::move(other.error_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() { Return(); }
    // Set when no connection could be had.
    const std::optional<errors::Error>& error() const { return error_; }
    Connection& conn() { return *conn_; }
    bool reused() const { return reused_; }
    void Return() {
      if (pool_ && conn_) pool_->Release(std::move(*conn_));
      pool_ = nullptr;
      conn_.reset();
    }

   private:
    Pool* pool_;
    std::optional<Connection> conn_;
    bool reused_;
    std::optional<errors::Error> error_;
  };

  // `fresh`: dial a new connection even when idle ones exist (an idle one is closed if the pool
  // is full).
  Lease Acquire(const util::Context& ctx, bool fresh);
  Lease DialInto(const util::Context& ctx);
  void Release(Connection conn);

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<Connection> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

errors::Error ClosedError();

}  // namespace marlit::init::redisdb

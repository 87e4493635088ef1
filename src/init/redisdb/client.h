#pragma once
// The cache client interface: a small set of Redis commands, the same for a single node and a
// cluster. Every command takes a context first (its deadline bounds the one command).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "errors/error.h"
#include "util/context/context.h"

namespace marlit::init::redisdb {

// The not-found reply of GET and HGET: text "redis: nil", code kRedisNil.
errors::Error NilError();
inline bool IsNil(const errors::Error& e) { return e.Is(errors::Code::kRedisNil); }

// One reply of a pipelined command.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError } type = Type::kNil;
  std::string str{};  // status, string or error text
  std::int64_t integer = 0;
  std::vector<Reply> elements{};
};

// Commands queued and sent together: as one MULTI/EXEC transaction (TxPipeline) or as a plain
// batch (Pipeline). In a cluster all keys of one pipeline must hash to one slot.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual void Queue(std::vector<std::string> args) = 0;
  // Sends the queued commands; one reply per command, in order.
  virtual errors::Result<std::vector<Reply>> Exec(const util::Context& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  using Ctx = util::Context;

  virtual errors::Result<std::string> Get(const Ctx& ctx, std::string_view key) = 0;
  virtual errors::Result<std::string> HGet(const Ctx& ctx, std::string_view key,
                                           std::string_view field) = 0;
  virtual errors::Result<std::vector<std::optional<std::string>>> HMGet(
      const Ctx& ctx, std::string_view key, const std::vector<std::string>& fields) = 0;
  virtual errors::Result<std::int64_t> Del(const Ctx& ctx,
                                           const std::vector<std::string>& keys) = 0;
  virtual errors::Result<std::int64_t> HDel(const Ctx& ctx, std::string_view key,
                                            const std::vector<std::string>& fields) = 0;
  // Expiry zero means none.
  virtual errors::Result<std::string> Set(const Ctx& ctx, std::string_view key,
                                          std::string_view value,
                                          std::chrono::milliseconds expiry) = 0;
  // Field and value alternating.
  virtual errors::Result<std::int64_t> HSet(const Ctx& ctx, std::string_view key,
                                            const std::vector<std::string>& field_values) = 0;
  virtual errors::Result<bool> HMSet(const Ctx& ctx, std::string_view key,
                                     const std::vector<std::string>& field_values) = 0;
  virtual errors::Result<bool> HSetNX(const Ctx& ctx, std::string_view key, std::string_view field,
                                      std::string_view value) = 0;
  virtual errors::Result<bool> SetNX(const Ctx& ctx, std::string_view key, std::string_view value,
                                     std::chrono::milliseconds expiry) = 0;
  virtual errors::Result<std::map<std::string, std::string>> HGetAll(const Ctx& ctx,
                                                                     std::string_view key) = 0;
  virtual errors::Result<std::int64_t> Exists(const Ctx& ctx,
                                              const std::vector<std::string>& keys) = 0;
  virtual std::unique_ptr<Pipeline> TxPipeline() = 0;
  virtual std::unique_ptr<Pipeline> NewPipeline() = 0;  // the plain "Pipeline" operation
};

inline constexpr std::int64_t kDefaultPoolSize = 10;  // connections per node when PoolSize is 0

// Connection settings: the four members of the service configuration's Redis record, then the
// fixed limits (each also capped by a command's context deadline).
struct Options {
  std::string Type{};  // "cluster" in any letter case: cluster client; else single node
  std::vector<std::string>
      Addrs{};                // "host:port"; cluster: seed nodes; single node: the first only
  std::string Password{};     // sent with AUTH on every new connection; empty: none
  std::int64_t PoolSize = 0;  // connections per node; 0: kDefaultPoolSize
  std::chrono::milliseconds dial_timeout{10'000};
  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
};

// What NewRedisDB hands back, in the order (client, clean-up, error). `cleanup` is always set,
// also when `status` holds the PING error (then `client` is null); it closes the pools and logs
// "redis close error: ..." when closing fails (for instance when called twice).
struct NewRedisDBResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  errors::Status status;
};

// Makes the client (no connection yet), then proves it with a PING bounded only by the limits;
// a failed PING gives "Redis客户端Ping错误: <error text>".
NewRedisDBResult NewRedisDB(const Options& options);
// The same from the service configuration's record, with the fixed 10-second limits.
NewRedisDBResult NewRedisDB(const config::Redis& redis);

}  // namespace marlit::init::redisdb

/*
 * Turns configuration into a Redis client that has answered a ping, together with the cleanup that
 * closes its connections. MakeClient picks the executor and does not report bad addresses itself;
 * NewRedisDB's ping brings them to light. A failed ping yields a null client, but the cleanup is
 * still returned.
 */
#include <fmt/format.h>

#include "init/redisdb/client.h"
#include "init/redisdb/cluster.h"
#include "init/redisdb/redis_client.h"
#include "init/redisdb/redis_cluster.h"
#include "init/redisdb/single_node.h"
#include "init/redisdb/unreachable.h"
#include "logger/logger.h"
#include "util/text/text.h"

namespace marlit::init::redisdb {

namespace {

std::shared_ptr<CommandClient> MakeClient(const Options& o) {
  const Limits limits{o.dial_timeout, o.read_timeout, o.write_timeout};
  // Zero and negative sizes both mean the default.
  const std::size_t pool_size =
      o.PoolSize > 0 ? static_cast<std::size_t>(o.PoolSize) : kDefaultPoolSize;
  // The comparison ignores case, and any other Type, an empty one included, selects a single node.
  if (util::text::EqualFold(o.Type, "CLUSTER")) {
    return std::make_shared<RedisClusterClient>(
        std::make_shared<Cluster>(ClusterOptions{o.Addrs, o.Password, limits, pool_size}));
  }
  // Only the first address counts; without one every command (the first PING too) fails.
  if (o.Addrs.empty()) {
    return std::make_shared<RedisClient>(
        std::make_shared<Unreachable>(errors::Error("redis: no address configured")));
  }
  auto addr = ParseAddress(o.Addrs.front());
  // The parse error is kept in the executor, so it surfaces from the first command.
  if (!addr.ok()) return std::make_shared<RedisClient>(std::make_shared<Unreachable>(addr.error()));
  return std::make_shared<RedisClient>(std::make_shared<SingleNode>(
      PoolOptions{std::move(addr).value(), o.Password, limits, pool_size}));
}

}  // namespace

NewRedisDBResult NewRedisDB(const Options& options) {
  auto client = MakeClient(options);
  // Copies the executor's pointer before the client is moved into the result. Running the cleanup
  // twice only logs the error of the second Close.
  std::function<void()> cleanup = [executor = client->executor()] {
    if (auto st = executor->Close(); !st.ok()) {
      logger::Errorf("redis close error: {}", st.error().message());
    }
  };
  if (auto ping = client->Ping(util::Context::Background()); !ping.ok()) {
    return {nullptr, std::move(cleanup),
            errors::New(fmt::format("Redis客户端Ping错误: {}", ping.error().Detailed()))};
  }
  return {std::move(client), std::move(cleanup), errors::Ok()};
}

// The timeouts are not taken from the configuration and keep the defaults of Options.
NewRedisDBResult NewRedisDB(const config::Redis& redis) {
  return NewRedisDB(Options{.Type = redis.Type,
                            .Addrs = redis.Addrs,
                            .Password = redis.Password,
                            .PoolSize = redis.PoolSize});
}

}  // namespace marlit::init::redisdb

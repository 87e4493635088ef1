/*
 * Puts the operations of Client in front of a shared Executor, so that the calling code is the
 * same whichever executor is behind it. The executor passed to the constructor decides where
 * commands go: to one node's pool, to the cluster router, or to one that fails them. The
 * single-node and cluster subclasses add nothing but a constructor that passes it on. NewRedisDB
 * takes the executor back out for its cleanup and pings once before it hands the client to its
 * caller.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "init/redisdb/client.h"
#include "init/redisdb/executor.h"

namespace marlit::init::redisdb {

// The Client operations as commands on an executor; shared by both client kinds.
class CommandClient : public Client {
 public:
  explicit CommandClient(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}

  errors::Result<std::string> Get(const Ctx& ctx, std::string_view key) override;
  errors::Result<std::string> HGet(const Ctx& ctx, std::string_view key,
                                   std::string_view field) override;
  errors::Result<std::vector<std::optional<std::string>>> HMGet(
      const Ctx& ctx, std::string_view key, const std::vector<std::string>& fields) override;
  errors::Result<std::int64_t> Del(const Ctx& ctx, const std::vector<std::string>& keys) override;
  errors::Result<std::int64_t> HDel(const Ctx& ctx, std::string_view key,
                                    const std::vector<std::string>& fields) override;
  errors::Result<std::string> Set(const Ctx& ctx, std::string_view key, std::string_view value,
                                  std::chrono::milliseconds expiry) override;
  errors::Result<std::int64_t> HSet(const Ctx& ctx, std::string_view key,
                                    const std::vector<std::string>& field_values) override;
  errors::Result<bool> HMSet(const Ctx& ctx, std::string_view key,
                             const std::vector<std::string>& field_values) override;
  errors::Result<bool> HSetNX(const Ctx& ctx, std::string_view key, std::string_view field,
                              std::string_view value) override;
  errors::Result<bool> SetNX(const Ctx& ctx, std::string_view key, std::string_view value,
                             std::chrono::milliseconds expiry) override;
  errors::Result<std::map<std::string, std::string>> HGetAll(const Ctx& ctx,
                                                             std::string_view key) override;
  errors::Result<std::int64_t> Exists(const Ctx& ctx,
                                      const std::vector<std::string>& keys) override;
  std::unique_ptr<Pipeline> TxPipeline() override;
  std::unique_ptr<Pipeline> NewPipeline() override;

  // PING, as NewRedisDB sends it.
  errors::Status Ping(const Ctx& ctx);
  // NewRedisDB copies this pointer into its cleanup, so the executor can still be closed after the
  // client itself is gone.
  const std::shared_ptr<Executor>& executor() const { return executor_; }

 private:
  // Deals in one command and one reply, whereas Executor::Run takes a batch and returns error
  // replies as ordinary elements of a successful result.
  errors::Result<Reply> Do(const Ctx& ctx, Command command);

  std::shared_ptr<Executor> executor_;
};

}  // namespace marlit::init::redisdb

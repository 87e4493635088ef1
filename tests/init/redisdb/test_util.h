#pragma once
// Small helpers shared by the cache client tests.

#include <mutex>
#include <string>
#include <vector>

#include "init/redisdb/client.h"
#include "logger/logger.h"

namespace marlit::init::redisdb {

// NewRedisDB that must succeed; the clean-up runs at scope end.
struct OpenClient {
  explicit OpenClient(const Options& o) : result(NewRedisDB(o)) {}
  ~OpenClient() {
    if (result.cleanup) result.cleanup();
  }
  bool ok() const { return result.status.ok() && result.client; }
  std::string error() const { return result.status.ok() ? "" : result.status.error().message(); }
  Client& operator*() { return *result.client; }
  Client* operator->() { return result.client.get(); }
  NewRedisDBResult result;
};

inline util::Context Bg() { return util::Context::Background(); }

}  // namespace marlit::init::redisdb

#pragma once
// Small helpers shared by the cache client tests.

#include <mutex>
#include <string>
#include <vector>

#include "init/redisdb/client.h"
#include "logger/logger.h"

namespace marlit::init::redisdb {

// Collects log lines while alive; restores standard error and the default level after.
class LogCapture : public logger::Writer {
 public:
  errors::Status Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return errors::Ok();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct ScopedLogCapture {
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  ScopedLogCapture() {
    logger::SetLevel(static_cast<std::int64_t>(logger::Level::kTrace));
    logger::SetOutput(capture);
  }
  ~ScopedLogCapture() {
    logger::SetOutput(logger::StderrWriter());
    logger::SetLevel(static_cast<std::int64_t>(logger::Level::kInfo));
  }
};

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

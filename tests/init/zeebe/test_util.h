#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace marlit::init::zeebe::testing {

// Collects the log's lines for the test's checks.
class LogCapture final : public logger::Writer {
 public:
  errors::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return errors::Ok();
  }
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& line : lines_) out += line;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Routes the log into a capture for the life of a test.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(logger::Level level = logger::Level::kInfo)
      : capture_(std::make_shared<LogCapture>()) {
    logger::SetLevel(static_cast<std::int64_t>(level));
    logger::SetOutput(capture_);
  }
  ~ScopedLogCapture() { logger::SetOutput(logger::StderrWriter()); }
  const LogCapture& log() const { return *capture_; }

 private:
  std::shared_ptr<LogCapture> capture_;
};

// Permits handed out by the test, taken by handlers; every wait is bounded.
class Gate {
 public:
  void Release(int permits) {
    {
      std::lock_guard lock(mu_);
      permits_ += permits;
    }
    cv_.notify_all();
  }
  bool Acquire(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return permits_ > 0; })) return false;
    --permits_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
};

// Waits, bounded, for a condition on state guarded by `mu` and signalled through `cv`.
template <class Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, pred);
}

}  // namespace marlit::init::zeebe::testing

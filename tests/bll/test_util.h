#pragma once
// Small helpers of the property update tests: a log capture, JSON texts as values, and the
// engine stand-in of the frame tests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "flow/fake_job_client.h"
#include "logger/logger.h"
#include "util/json/json.h"

namespace marlit::bll::testing {

class LogCapture final : public logger::Writer {
 public:
  errors::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return errors::Ok();
  }
  // Lines that contain `needle`.
  std::vector<std::string> Lines(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Routes the shared log into a capture for the life of a test, at the given level.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(logger::Level level = logger::Level::kDebug)
      : capture_(std::make_shared<LogCapture>()) {
    logger::SetLevel(static_cast<std::int64_t>(level));
    logger::SetFormatter("text");
    logger::SetOutput(capture_);
  }
  ~ScopedLogCapture() {
    logger::SetOutput(logger::StderrWriter());
    logger::SetLevel(static_cast<std::int64_t>(logger::Level::kInfo));
  }
  const LogCapture& log() const { return *capture_; }

 private:
  std::shared_ptr<LogCapture> capture_;
};

// The value of a JSON text (a test's own literal, so a parse failure is a test bug).
inline util::json::Value J(std::string_view text) {
  auto v = util::json::Parse(text);
  return v.ok() ? std::move(*v) : util::json::Value("<bad test JSON>");
}

inline std::string Text(const util::json::Value& v) {
  auto t = util::json::Marshal(v);
  return t.ok() ? *t : "<unencodable>";
}

// The frame tests' engine stand-in: records complete and fail commands and refuses a command
// whose context has ended.
using flow::testing::CompleteCall;
using flow::testing::FailCall;
using flow::testing::FakeJobClient;

}  // namespace marlit::bll::testing

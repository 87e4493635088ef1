#pragma once
// The shared logger's lines in memory, for tests that check what was logged.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace marlit::support {

struct LogEntry {
  std::string level;
  std::string msg;
};

class LogCapture final : public logger::Writer {
 public:
  errors::Status Write(std::string_view line) override;

  std::vector<std::string> lines() const;
  // The lines that contain `needle`, and how many there are.
  std::vector<std::string> Lines(std::string_view needle) const;
  int Count(std::string_view needle) const;
  // Every line, one after the other (for failure messages).
  std::string All() const;
  std::size_t size() const;

  // The lines of the JSON layout as level and message; a line that is no such entry gives the
  // level "?" and the whole line.
  std::vector<LogEntry> entries() const;
  std::vector<std::string> messages(std::string_view level) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Routes the shared logger into a capture, at `level` and in the layout `format`, while alive;
// then back to standard error in the text layout at level info.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(logger::Level level = logger::Level::kInfo,
                            std::string_view format = "text");
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  const LogCapture& log() const { return *capture_; }

 private:
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
};

}  // namespace marlit::support

/*
 * Logged lines are appended to a vector under a mutex, and the queries work on a copy of it, so a
 * test may read while other threads still log. The filters build on one another: counting uses the
 * needle search, and selecting by level uses the JSON parse. The scoped capture points the
 * process-wide logger at such a store and sets fixed defaults when it ends.
 */
#include "support/log_capture.h"

#include <cstdint>

#include "util/json/json.h"

namespace marlit::support {

errors::Status LogCapture::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return errors::Ok();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Lines(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    // Moving is fine here because the loop runs over the copy that lines() returned, not over
    // lines_. An empty needle matches every line.
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

int LogCapture::Count(std::string_view needle) const {
  return static_cast<int>(Lines(needle).size());
}

std::string LogCapture::All() const {
  std::string out;
  for (const auto& line : lines()) out += line;
  return out;
}

std::size_t LogCapture::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<LogEntry> LogCapture::entries() const {
  std::vector<LogEntry> out;
  for (auto& line : lines()) {
    auto v = util::json::Parse(line);
    const util::json::Value* level = v.ok() ? v->Find("level") : nullptr;
    const util::json::Value* msg = v.ok() ? v->Find("msg") : nullptr;
    if (level != nullptr && msg != nullptr && level->is_string() && msg->is_string()) {
      out.push_back({level->as_string(), msg->as_string()});
    } else {
      // Lines in the text layout end up here, so messages("?") returns them whole.
      out.push_back({"?", std::move(line)});
    }
  }
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (auto& e : entries()) {
    if (e.level == level) out.push_back(std::move(e.msg));
  }
  return out;
}

ScopedLogCapture::ScopedLogCapture(logger::Level level, std::string_view format) {
  // Layout and level are set before the output, so the capture starts out with both in place.
  logger::SetFormatter(format);
  logger::SetLevel(static_cast<std::int64_t>(level));
  logger::SetOutput(capture_);
}

ScopedLogCapture::~ScopedLogCapture() {
  // These are fixed defaults, not the settings found at construction, so captures must not be
  // nested: when an inner one ends, the outer one gets no more lines.
  logger::SetOutput(logger::StderrWriter());
  logger::SetFormatter("text");
  logger::SetLevel(static_cast<std::int64_t>(logger::Level::kInfo));
}

}  // namespace marlit::support

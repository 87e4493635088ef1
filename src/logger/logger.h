#pragma once
// The logging front of the whole worker: one shared logger (level, layout, output), entries with
// context fields for the main line of control, and plain level functions for everything else.
// Messages are formatted with {fmt} only when the level admits them.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "util/context/context.h"

namespace marlit::logger {

enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Where lines go. Write gets one whole line (ending in '\n') per call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::string_view line) = 0;
};

std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

void SetVersion(std::string version);
void SetLevel(std::int64_t level);           // stored as an unsigned 32-bit value
void SetFormatter(std::string_view format);  // "json" or anything else for text
void SetOutput(std::shared_ptr<Writer> writer);
bool Enabled(Level level);

// The clock that stamps entries; an empty function restores the system clock (tests pin it).
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

// The name a line shows for a level: "panic", "fatal", "error", "warning", "info", "debug",
// "trace".
std::string_view LevelName(Level level);

// Context keys the logger reads.
inline constexpr const char* kTraceIDKey = "logger.trace_id";
inline constexpr const char* kUserIDKey = "logger.user_id";
inline constexpr const char* kTagKey = "logger.tag";
inline constexpr const char* kStackKey = "logger.stack";

util::Context NewTagContext(const util::Context& ctx, std::string tag);
std::string FromTraceIDContext(const util::Context& ctx);
std::string FromUserIDContext(const util::Context& ctx);
std::string FromTagContext(const util::Context& ctx);
const errors::Error* FromStackContext(const util::Context& ctx);

// Writes one entry (already formatted) with the given fields, sorted by name in the layouts.
void Write(Level level, std::string_view msg, const std::map<std::string, std::string>& fields);

class Entry {
 public:
  explicit Entry(std::map<std::string, std::string> fields) : fields_(std::move(fields)) {}
  const std::map<std::string, std::string>& fields() const { return fields_; }

  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(a)...), fields_);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }

 private:
  std::map<std::string, std::string> fields_;
};

// An entry carrying "version" and the context's trace_id, user_id, tag and stack.
Entry WithContext(const util::Context* ctx);
inline Entry WithContext(const util::Context& ctx) { return WithContext(&ctx); }

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(f, std::forward<A>(a)...), {});
}
// Warning whose message is the arguments' texts joined by single spaces (callers pass texts).
void Warnln(std::initializer_list<std::string_view> parts);
// The same for values of any formattable type, each in its default {fmt} form.
template <class... A>
requires(sizeof...(A) > 0) void Warnln(const A&... a) {
  if (!Enabled(Level::kWarn)) return;
  std::string msg;
  bool first = true;
  auto add = [&](const auto& v) {
    if (!first) msg += ' ';
    first = false;
    fmt::format_to(std::back_inserter(msg), "{}", v);
  };
  (add(a), ...);
  Write(Level::kWarn, msg, {});
}

}  // namespace marlit::logger

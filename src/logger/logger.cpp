/*
 * Keeps the process-wide logger state and turns each admitted message into one line for the
 * current writer. The setters swap parts of that state under its mutex, while the level is a
 * separate atomic, so a refused message costs no lock. WithContext gathers fields into an entry,
 * and what that entry logs comes back to Write, which stamps, formats and outputs under the same
 * mutex. Failures to format or write end up on standard error and are not returned to the caller.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "logger/format.h"
#include "util/file/file.h"

namespace marlit::logger {

namespace {

enum class Layout { kText, kJSON };

// The one shared logger. The level is read on every call without the lock; everything a write
// touches is guarded by `mu` so that each line is formatted and written as one unit.
struct Shared {
  std::atomic<std::uint32_t> level{static_cast<std::uint32_t>(Level::kInfo)};
  std::mutex mu;
  Layout layout = Layout::kText;
  // Never null once State() has returned: it starts as standard error and SetOutput replaces null,
  // so Write dereferences it unchecked.
  std::shared_ptr<Writer> output;
  Clock clock;
  std::string version;
};

Shared& State() {
  // Never destroyed: threads may still log while static destructors run at exit.
  static Shared* state = [] {
    auto* s = new Shared;
    s->output = StderrWriter();
    return s;
  }();
  return *state;
}

class FdWriter final : public Writer {
 public:
  // Neither argument is owned: the descriptor is not closed on destruction, and the name is kept
  // as a bare pointer, so it must outlive the writer, as a literal does.
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  errors::Status Write(std::string_view line) override {
    // One write(2) per line; the loop only finishes a write the kernel cut short.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // An interrupted call has written nothing, so the same remainder is tried again.
        if (errno == EINTR) continue;
        return errors::Error(fmt::format("write {}: {}", name_, util::file::ErrnoText(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return errors::Ok();
  }

 private:
  int fd_;
  const char* name_;
};

// Failure lines go straight to the standard error descriptor, never through the output.
void ReportFailure(const std::string& text) {
  std::string line = text + "\n";
  // Write calls this while holding the mutex, so logging the failure normally would lock it a
  // second time and hang. The status is dropped because a failed report has nowhere else to go.
  FdWriter(STDERR_FILENO, "/dev/stderr").Write(line).ok();
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return w;
}

std::shared_ptr<Writer> StdoutWriter() {
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return w;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

void SetVersion(std::string version) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.version = std::move(version);
}

void SetLevel(std::int64_t level) {
  // The cast wraps modulo 2^32: -1 becomes 4294967295, which admits every level. Relaxed order
  // suffices because no other data is published through this value.
  State().level.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed);
}

void SetFormatter(std::string_view format) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.layout = format == "json" ? Layout::kJSON : Layout::kText;
}

void SetOutput(std::shared_ptr<Writer> writer) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.output = writer ? std::move(writer) : StderrWriter();
}

void SetClock(Clock clock) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.clock = std::move(clock);
}

bool Enabled(Level level) {
  // Smaller numbers are more severe: at kWarn (3), kError (2) passes and kInfo (4) does not.
  return static_cast<std::uint32_t>(level) <= State().level.load(std::memory_order_relaxed);
}

util::Context NewTagContext(const util::Context& ctx, std::string tag) {
  return ctx.WithValue(kTagKey, std::move(tag));
}

namespace {
std::string TextOf(const util::Context& ctx, const char* key) {
  const std::string* v = ctx.Value(key);
  return v ? *v : std::string();
}
}  // namespace

std::string FromTraceIDContext(const util::Context& ctx) { return TextOf(ctx, kTraceIDKey); }
std::string FromUserIDContext(const util::Context& ctx) { return TextOf(ctx, kUserIDKey); }
std::string FromTagContext(const util::Context& ctx) { return TextOf(ctx, kTagKey); }
const errors::Error* FromStackContext(const util::Context& ctx) {
  return ctx.ErrorValue(kStackKey);
}

void Write(Level level, std::string_view msg, const std::map<std::string, std::string>& fields) {
  if (!Enabled(level)) return;
  auto& s = State();
  std::lock_guard lock(s.mu);
  Line line;
  // Read under the lock, so stamps are taken in the order the lines are written. A custom clock or
  // writer must not log from here, since the mutex is not recursive.
  line.time = FormatTime(s.clock ? s.clock() : std::chrono::system_clock::now());
  line.level = level;
  line.msg = msg;
  line.fields = &fields;
  std::string text;
  if (s.layout == Layout::kJSON) {
    auto json = FormatJSON(line);
    if (!json.ok()) {
      ReportFailure(fmt::format("Failed to obtain reader, {}", json.error().message()));
      return;
    }
    text = std::move(json).value();
  } else {
    text = FormatText(line);
  }
  auto st = s.output->Write(text);
  if (!st.ok()) ReportFailure(fmt::format("Failed to write to log, {}", st.error().message()));
}

Entry WithContext(const util::Context* ctx) {
  util::Context bg = util::Context::Background();
  const util::Context& c = ctx ? *ctx : bg;
  std::map<std::string, std::string> fields;
  {
    auto& s = State();
    std::lock_guard lock(s.mu);
    // Copied now, so a later SetVersion does not alter existing entries. The block frees the lock
    // before the context is read.
    fields["version"] = s.version;
  }
  if (auto v = FromTraceIDContext(c); !v.empty()) fields["trace_id"] = std::move(v);
  if (auto v = FromUserIDContext(c); !v.empty()) fields["user_id"] = std::move(v);
  if (auto v = FromTagContext(c); !v.empty()) fields["tag"] = std::move(v);
  if (const errors::Error* err = FromStackContext(c)) fields["stack"] = err->Detailed();
  return Entry(std::move(fields));
}

void Warnln(std::initializer_list<std::string_view> parts) {
  if (!Enabled(Level::kWarn)) return;
  std::string msg;
  bool first = true;
  for (auto p : parts) {
    // The flag, not an empty message, decides on the space, so "a", "" and "b" keep both
    // separators.
    if (!first) msg += ' ';
    first = false;
    msg.append(p);
  }
  Write(Level::kWarn, msg, {});
}

}  // namespace marlit::logger

/*
 * Loads the worker's configuration in a fixed order: derive name, format and folders from the
 * paths, find the file, parse it to a JSON tree, lay environment values over it, decode it into
 * the record, then check the values. The order matters, since overrides are texts that the decoder
 * must still convert and the checks need decoded numbers. MustLoad fills the one shared instance
 * and ends the process on failure; printing works on a copy with the password masked.
 */
#include "app/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "app/config/decode.h"
#include "app/config/formats.h"
#include "logger/format.h"
#include "util/file/file.h"
#include "util/json/json.h"

namespace marlit::app::config {

Config C;

namespace {

using util::json::Value;

// Each prefix ends in a space and Fatal adds another, which gives the two spaces seen in the
// messages.
constexpr const char* kFileError = "Fatal error config file: ";
constexpr const char* kDecodeError = "unable to decode into struct: ";
constexpr const char* kInvalidError = "invalid config: ";
// The format assumed when a path ends in a dot with nothing after it.
constexpr std::string_view kDefaultFormat = "env";
// A configuration of any real size is a few kilobytes; a file past this is not one.
constexpr std::size_t kMaxFileBytes = 16 << 20;

errors::Error Fatal(const char* fixed, const std::string& text) {
  return errors::Error(fmt::format("{} {}", fixed, text));
}

// A list of texts, each quoted, apart by spaces: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += logger::Quote(items[i]);
  }
  return out + "]";
}

// Follows symbolic links and takes anything but a directory; a path that cannot be examined counts
// as no file.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Replaces every leaf the file holds by a non-empty environment variable named after its key path
// in upper case ("LOG.LEVEL"); keys the file does not hold are never looked up.
void ApplyEnvironment(Value& node, const std::string& prefix, const LoadOptions& options) {
  // The node must hold an object. Only nested objects are descended into, so a list is a leaf and
  // is replaced as a whole.
  for (auto& [key, child] : node.as_object()) {
    std::string path = prefix;
    if (!path.empty()) path += '.';
    path += key;
    if (child.is_object()) {
      ApplyEnvironment(child, path, options);
      continue;
    }
    const std::string name = util::text::Upper(path);
    std::optional<std::string> value;
    // A lookup given in the options replaces the process environment entirely; there is no
    // fallback from one to the other.
    if (options.getenv) {
      value = options.getenv(name);
    } else if (const char* env = std::getenv(name.c_str())) {
      value = env;
    }
    // The override goes in as text whatever type the file had there, and the decoder converts it
    // later. An empty variable counts as unset.
    if (value && !value->empty()) child = Value(*value);
  }
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The C library counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as
  // 2024/01.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

errors::Status Load(const std::vector<std::string>& paths, Config* out,
                    const LoadOptions& options) {
  std::string name;
  std::string format(kDefaultFormat);
  std::vector<std::string> dirs;
  std::filesystem::path base = options.working_dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) return Fatal(kFileError, ec.message());
  }
  // Several paths share one name and one format, where the last path that supplies each wins,
  // while their folders add up in order. "conf/app.yaml" gives the folder "conf/", the name "app"
  // and the format "yaml".
  for (const std::string& path : paths) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot != std::string::npos) {
      // A leading dot gives no name: ".env" sets only the format. A trailing dot, as in "app.",
      // sets only the name.
      if (dot > 0) name = file.substr(0, dot);
      if (dot + 1 < file.size()) format = file.substr(dot + 1);
    }
    // A path without a slash adds no folder to the search.
    if (!dir.empty()) {
      std::string abs =
          (dir[0] == '/' ? std::filesystem::path(dir) : base / dir).lexically_normal().string();
      if (abs.empty() || abs.back() != '/') abs += '/';
      // Duplicates are dropped after normalising, so "conf/" and "./conf/" are searched once.
      if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
    }
  }
  // A path whose file name has no "." names no file: refused like a missing one.
  if (name.empty()) {
    return Fatal(kFileError, fmt::format("Config File Name Not Given in {}", QuoteList(paths)));
  }

  std::string found;
  for (const auto& dir : dirs) {
    // Folder order comes before extension order: all known extensions are tried in one folder,
    // then the bare name, before the next folder is looked at. The extension written in the path
    // does not steer this search; it selects the parser below.
    for (std::string_view ext : kExtensions) {
      std::string candidate = fmt::format("{}{}.{}", dir, name, ext);
      if (IsFile(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty() && IsFile(dir + name)) found = dir + name;
    if (!found.empty()) break;
  }
  if (found.empty()) {
    return Fatal(kFileError, fmt::format("Config File {} Not Found in {}", logger::Quote(name),
                                         QuoteList(dirs)));
  }

  // "hcl" is a known extension, but no reader for it is built in.
  bool known =
      std::find(std::begin(kExtensions), std::end(kExtensions), format) != std::end(kExtensions);
  if (!known || format == "hcl") {
    return Fatal(kFileError, fmt::format("Unsupported Config Type {}", logger::Quote(format)));
  }

  auto text = util::file::ReadCapped(found, kMaxFileBytes);
  if (!text.ok()) return Fatal(kFileError, text.error().message());
  auto doc = ParseDocument(format, *text);
  if (!doc.ok()) {
    return Fatal(kFileError, fmt::format("While parsing config: {}", doc.error().message()));
  }
  Value tree = std::move(doc).value();
  ApplyEnvironment(tree, "", options);

  Config cfg;
  Decoder decoder;
  // The decoder collects its errors instead of stopping at the first, so one run reports all it
  // found.
  decoder.Decode(tree, "", cfg);
  if (!decoder.errors().empty()) {
    return Fatal(kDecodeError, fmt::format("{} error(s) decoding: {}", decoder.errors().size(),
                                           fmt::join(decoder.errors(), "; ")));
  }
  // Recorded before the record is moved out, because the printer needs it to tell an empty list
  // from an absent one.
  cfg.given_lists = decoder.given_lists();
  // The caller's record is assigned only after this last check, which is why a failure leaves it
  // untouched.
  if (auto st = Check(cfg); !st.ok()) return Fatal(kInvalidError, st.error().message());
  *out = std::move(cfg);
  return errors::Ok();
}

errors::Status Check(const Config& cfg) {
  // Without a Worker section the built-in defaults apply, and there is nothing to check.
  if (!cfg.Worker) return errors::Ok();
  const Worker& w = *cfg.Worker;
  std::vector<std::string> found;
  // Records a message for a value out of range and reports whether it was in range, so later
  // comparisons can skip values already refused.
  auto bound = [&](const char* key, std::int64_t value, std::int64_t max) {
    if (value < 1 || value > max) {
      found.push_back(fmt::format("'Worker.{}' must be between 1 and {}, got {}", key, max, value));
      return false;
    }
    return true;
  };
  const bool threads = bound("Concurrency", w.Concurrency, kMaxConcurrency);
  // An absent maximum counts as in range, since its default is never below the concurrency: with
  // 40 threads it becomes max(32, 40) = 40. An explicit 32 with 40 threads passes both bounds and
  // is refused by the comparison below.
  const bool held = !w.MaxJobsActive || bound("MaxJobsActive", *w.MaxJobsActive, kMaxMaxJobsActive);
  // Handlers beyond the jobs held would never get a job.
  if (threads && held && w.MaxJobsActiveOrDefault() < w.Concurrency) {
    found.push_back(
        fmt::format("'Worker.MaxJobsActive' ({}) must not be below "
                    "'Worker.Concurrency' ({})",
                    w.MaxJobsActiveOrDefault(), w.Concurrency));
  }
  // The stream's read keeps one place for the job it brings; polling needs another.
  if (held && w.Stream && w.MaxJobsActiveOrDefault() < 2) {
    // Only an explicit maximum of 1 gets here, as 0 was refused above and an absent one counts as
    // at least 32.
    found.push_back(
        fmt::format("'Worker.MaxJobsActive' ({}) must be at least 2 with "
                    "'Worker.Stream' on",
                    w.MaxJobsActiveOrDefault()));
  }
  for (std::size_t i = 0; i < w.TenantIds.size(); ++i) {
    if (w.TenantIds[i].empty()) found.push_back(fmt::format("'Worker.TenantIds[{}]' is empty", i));
  }
  if (found.empty()) return errors::Ok();
  return errors::Error(fmt::format("{}", fmt::join(found, "; ")));
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  // The first call decides: later ones return without looking at their paths, and a concurrent one
  // waits until loading is done.
  std::call_once(once, [&] {
    auto st = Load(paths, &C);
    if (st.ok()) return;
    std::string line = fmt::format("{} {}\n", Stamp(), st.error().message());
    // Flushed by hand because the _Exit below need not write out buffered output.
    std::fflush(stdout);
    // Ends at once, as a fatal start-up error: no clean-up has anything to close yet.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
  });
}

std::string PrintText(const Config& cfg) {
  // Masking is done on a copy, so the live configuration keeps the real password. An empty
  // password stays empty in the print, which shows that none is set.
  Config shown = cfg;
  if (!shown.Redis.Password.empty()) shown.Redis.Password = kPasswordMask;
  auto text = util::json::MarshalIndent(Printer(cfg.given_lists).ToValue(shown, ""), "", " ");
  if (!text.ok()) return "[CONFIG] JSON marshal error: " + text.error().message();
  return std::move(text).value() + "\n";
}

void PrintWithJSON() {
  // Before MustLoad has run this flag is false, so nothing is printed.
  if (!C.PrintConfig) return;
  std::string text = PrintText(C);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace marlit::app::config

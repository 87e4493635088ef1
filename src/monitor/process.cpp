/*
 * Turns the text of two proc files, a count of directory entries and a few system calls into one
 * ProcessStats. ReadProcessStats reads and parses in sequence and returns the first error, so a
 * caller gets either a result from all three proc sources or none. The parsers take plain text and
 * touch no files, and both split it with Words and convert it with ParseNumber. Ticks and pages
 * become seconds and bytes only at the end.
 */
#include "monitor/process.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "util/file/file.h"

namespace marlit::monitor {

namespace {

// /proc/stat carries a line per interrupt source; a megabyte holds it on any machine.
constexpr std::size_t kMaxProcFile = 1 << 20;

template <class T>
bool ParseNumber(std::string_view s, T* out) {
  // The whole text must be used up: "12x" and an empty text fail, as does "-1" for an unsigned T.
  // *out may already be written when trailing characters cause the failure.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits at spaces and newlines, and runs of them yield no empty words. The views point into `s`,
// so its text must outlive the result.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

errors::Result<std::uint64_t> CountOpenFds(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return errors::Error(fmt::format("open {}: {}", dir, std::strerror(errno)));
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d.get())) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  // The directory stream itself holds one descriptor while it is counted.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

errors::Result<StatFields> ParseStat(const std::string& text) {
  // The command name sits in parentheses and may hold spaces and parentheses of its own.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return errors::Error("stat: no command name");
  const auto words = Words(std::string_view(text).substr(close + 1));
  // Words from the state (field 3): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  constexpr std::size_t kFirst = 3;
  // Maps the 1-based field number to an index: field 14 is words[11]. There is no range check
  // here, so the size test below, at least 22 words for field 24, must come before the first call.
  auto at = [&](std::size_t field) { return words[field - kFirst]; };
  if (words.size() < 24 - kFirst + 1) return errors::Error("stat: too few fields");
  StatFields f;
  if (!ParseNumber(at(14), &f.utime_ticks) || !ParseNumber(at(15), &f.stime_ticks) ||
      !ParseNumber(at(22), &f.start_ticks) || !ParseNumber(at(23), &f.vsize_bytes) ||
      !ParseNumber(at(24), &f.rss_pages)) {
    return errors::Error("stat: a field is not a number");
  }
  return f;
}

errors::Result<std::uint64_t> ParseBootTime(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may lack its newline; `rest` then becomes empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto words = Words(line);
    if (words.size() == 2 && words[0] == "btime") {
      std::uint64_t t = 0;
      if (!ParseNumber(words[1], &t)) return errors::Error("stat: btime is not a number");
      return t;
    }
  }
  return errors::Error("stat: no btime line");
}

errors::Result<ProcessStats> ReadProcessStats(const std::string& proc) {
  auto stat_text = util::file::ReadCapped(proc + "/self/stat", kMaxProcFile);
  if (!stat_text.ok()) return std::move(stat_text).error();
  auto stat = ParseStat(*stat_text);
  if (!stat.ok()) return std::move(stat).error();
  auto boot_text = util::file::ReadCapped(proc + "/stat", kMaxProcFile);
  if (!boot_text.ok()) return std::move(boot_text).error();
  auto boot = ParseBootTime(*boot_text);
  if (!boot.ok()) return std::move(boot).error();
  auto fds = CountOpenFds(proc + "/self/fd");
  if (!fds.ok()) return std::move(fds).error();

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessStats s;
  s.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks;
  // The clamp comes before the cast, since a negative page count would wrap to a huge unsigned
  // number.
  s.resident_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stat->rss_pages)) * page;
  s.virtual_bytes = stat->vsize_bytes;
  s.open_fds = *fds;
  // start_ticks counts from boot: with a boot time of 1000 and 250 ticks at 100 per second, the
  // start is 1002.5.
  s.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks;
  rlimit limit{};
  // If the call fails, max_fds stays 0 and the other stats are still returned.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.max_fds = limit.rlim_cur;
  return s;
}

}  // namespace marlit::monitor

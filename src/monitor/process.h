#pragma once
// The standard process metrics, read from /proc on each scrape.

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace marlit::monitor {

struct ProcessStats {
  double cpu_seconds = 0;  // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;      // the soft limit
  double start_time_seconds = 0;  // since the Unix epoch
};

// `proc` is the proc file system's root; tests give a folder of their own.
errors::Result<ProcessStats> ReadProcessStats(const std::string& proc = "/proc");

// The parts of /proc/<pid>/stat and /proc/stat the stats need, parsed from their texts.
struct StatFields {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t vsize_bytes = 0;
  std::int64_t rss_pages = 0;
};
errors::Result<StatFields> ParseStat(const std::string& text);
// The "btime" line of /proc/stat: boot time in seconds since the epoch.
errors::Result<std::uint64_t> ParseBootTime(const std::string& text);

}  // namespace marlit::monitor

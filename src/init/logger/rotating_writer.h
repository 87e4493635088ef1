#pragma once
// Log files named after the current period (a strftime pattern expanded with the period's start in
// local time), with size generations ".1", ".2"..., a symbolic link to the file being written and
// removal of old files on a background thread that the writer owns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "errors/error.h"
#include "init/logger/time_pattern.h"
#include "logger/logger.h"
#include "util/file/file.h"

namespace marlit::init::logger {

struct RotationOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Offset of local time from UTC at the given instant.
  using UtcOffset = std::function<std::chrono::seconds(std::chrono::system_clock::time_point)>;
  // Receives one "failed to rotate: ..." line (without line break).
  using Reporter = std::function<void(std::string_view)>;

  std::string pattern;    // file names, with strftime conversions
  std::string link_name;  // symbolic link to the file being written; empty: no link
  // Length of one period, counted from the start of year 1 in local time; 0 or less: no rounding.
  std::chrono::seconds rotation_time{0};
  std::int64_t rotation_size = 0;    // bytes; 0 or less: no size generations
  std::uint64_t rotation_count = 0;  // files kept; 0: no counting
  // Files modified this long ago are removed; 0 or less: none (7 days if rotation_count is 0 too).
  std::chrono::seconds max_age{0};

  Clock now;             // empty: the system clock
  UtcOffset utc_offset;  // empty: the process's local time zone
  Reporter report;       // empty: standard error
};

inline constexpr std::chrono::seconds kDefaultMaxAge = std::chrono::hours(24 * 7);

class RotatingWriter : public marlit::logger::Writer {
 public:
  // Refuses max_age and rotation_count both set, and an invalid pattern.
  static errors::Result<std::shared_ptr<RotatingWriter>> New(RotationOptions options);

  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line` to the current period's file, starting a new file when needed.
  errors::Status Write(std::string_view line) override;

  // The name of the period that contains `now` (no generation suffix).
  std::string PeriodName(std::chrono::system_clock::time_point now) const;
  // The file being written; empty before the first successful write.
  std::string CurrentFile() const;
  // Waits until every removal asked for so far has run; false if `timeout` passed first.
  bool WaitForRemovals(std::chrono::milliseconds timeout);

 private:
  struct Removal {
    std::chrono::system_clock::time_point now;
    std::string keep;  // the file being written, never removed
  };

  RotatingWriter(RotationOptions options, TimePattern pattern);
  errors::Status OpenFile(const std::string& name);
  void Rotate(const std::string& name, std::chrono::system_clock::time_point now);
  errors::Status PointLink(const std::string& name);
  void RemoveLoop();
  void RemoveOld(const Removal& removal) const;

  const RotationOptions options_;
  const TimePattern pattern_;
  const std::string glob_;

  mutable std::mutex mu_;  // guards the file state below and serialises writes
  util::file::UniqueFd file_;
  std::string base_;     // period name of the file being written
  std::string current_;  // the file being written (base_ or base_.N)
  int generation_ = 0;

  std::mutex remove_mu_;
  std::condition_variable remove_cv_;
  std::deque<Removal> removals_;
  bool removing_ = false;
  bool stop_ = false;
  std::thread remover_;  // last member: started after everything it reads
};

}  // namespace marlit::init::logger

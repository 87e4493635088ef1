#include "init/logger/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace marlit::init::logger {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Seconds from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kYear1ToUnixEpoch = 62135596800;

std::string Errno() { return std::strerror(errno); }

// mkdir -p with the given mode for every directory it creates.
errors::Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return errors::Ok();
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::Error(fmt::format("failed to create directory {}: {}", dir.string(), Errno()));
    }
  }
  return errors::Ok();
}

// Owns the matches of one glob(3) call.
class GlobMatches {
 public:
  explicit GlobMatches(const std::string& pattern) {
    ok_ = ::glob(pattern.c_str(), 0, nullptr, &glob_) == 0;
  }
  ~GlobMatches() { ::globfree(&glob_); }
  GlobMatches(const GlobMatches&) = delete;
  GlobMatches& operator=(const GlobMatches&) = delete;

  std::vector<std::string> Paths() const {
    if (!ok_) return {};
    return std::vector<std::string>(glob_.gl_pathv, glob_.gl_pathv + glob_.gl_pathc);
  }

 private:
  glob_t glob_{};
  bool ok_ = false;
};

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::chrono::seconds LocalUtcOffset(system_clock::time_point at) {
  std::time_t t = system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

// A lock file is held through flock(2), which the kernel drops when its holder exits however it
// ends; one that can be locked here has no live holder. The writer that left it died while
// rotating (SIGKILL, out of memory), and with it in place every later rotation would fail.
void RemoveStaleLocks(const std::string& glob) {
  for (const auto& path : GlobMatches(glob).Paths()) {
    if (!EndsWith(path, "_lock")) continue;
    util::file::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  }
}

// Log files in age order: by name, except that a size generation ("name.10") counts by its number,
// so ".10" follows ".2". A trailing ".N" is a generation only when the rest is itself a name of
// the pattern; otherwise the digits belong to the period.
struct AgeOrder {
  const std::string& glob;
  std::pair<std::string_view, std::uint64_t> Key(std::string_view path) const {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == path.size() || path.size() - dot > 20) {
      return {path, 0};
    }
    std::uint64_t generation = 0;
    for (char c : path.substr(dot + 1)) {
      if (c < '0' || c > '9') return {path, 0};
      generation = generation * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::string rest(path.substr(0, dot));
    if (::fnmatch(glob.c_str(), rest.c_str(), FNM_PATHNAME | FNM_PERIOD) != 0) return {path, 0};
    return {path.substr(0, dot), generation};
  }
  bool operator()(const std::string& a, const std::string& b) const { return Key(a) < Key(b); }
};

void ReportToStderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

errors::Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(RotationOptions options) {
  using std::chrono::seconds;
  if (options.max_age < seconds(0)) options.max_age = seconds(0);
  if (options.rotation_time < seconds(0)) options.rotation_time = seconds(0);
  if (options.rotation_size < 0) options.rotation_size = 0;
  if (options.max_age > seconds(0) && options.rotation_count > 0) {
    return errors::Error("options MaxAge and RotationCount cannot be both set");
  }
  if (options.max_age == seconds(0) && options.rotation_count == 0) {
    options.max_age = kDefaultMaxAge;
  }
  auto pattern = TimePattern::Compile(options.pattern);
  if (!pattern.ok()) return std::move(pattern).error();
  if (!options.now) options.now = [] { return system_clock::now(); };
  if (!options.utc_offset) options.utc_offset = LocalUtcOffset;
  if (!options.report) options.report = ReportToStderr;
  RemoveStaleLocks(pattern->Glob());
  return std::shared_ptr<RotatingWriter>(
      new RotatingWriter(std::move(options), std::move(pattern).value()));
}

RotatingWriter::RotatingWriter(RotationOptions options, TimePattern pattern)
    : options_(std::move(options)),
      pattern_(std::move(pattern)),
      glob_(pattern_.Glob()),
      remover_([this] { RemoveLoop(); }) {}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(remove_mu_);
    stop_ = true;
  }
  remove_cv_.notify_all();
  remover_.join();
}

std::string RotatingWriter::PeriodName(system_clock::time_point now) const {
  std::int64_t local = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() +
                       options_.utc_offset(now).count();
  if (const std::int64_t period = options_.rotation_time.count(); period > 0) {
    std::int64_t into = (local + kYear1ToUnixEpoch) % period;
    if (into < 0) into += period;
    local -= into;
  }
  // The shifted seconds broken down as UTC give the local wall-clock fields.
  std::time_t t = static_cast<std::time_t>(local);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return pattern_.Expand(tm);
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return current_;
}

errors::Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto now = options_.now();
  const std::string base = PeriodName(now);
  auto full = [this] {
    struct stat st {};
    return file_ && options_.rotation_size > 0 && ::fstat(file_.get(), &st) == 0 &&
           st.st_size >= options_.rotation_size;
  };
  // The first name upward from `generation` (0 is the plain name) that no file has.
  auto free_name = [&base](int& generation) {
    for (;; ++generation) {
      std::string name = generation == 0 ? base : fmt::format("{}.{}", base, generation);
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0) return name;
    }
  };

  std::string name;
  int generation = 0;
  if (file_ && base == base_) {
    if (full()) {
      generation = generation_ + 1;
      name = free_name(generation);
    }
  } else {
    name = full() ? free_name(generation) : base;
  }
  if (!name.empty()) {
    if (auto opened = OpenFile(name); !opened.ok()) return opened;
    base_ = base;
    current_ = name;
    generation_ = generation;
    Rotate(name, now);
  }

  while (!line.empty()) {
    ssize_t n = ::write(file_.get(), line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error(fmt::format("failed to write to {}: {}", current_, Errno()));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return errors::Ok();
}

errors::Status RotatingWriter::OpenFile(const std::string& name) {
  if (auto made = MakeDirs(fs::path(name).parent_path()); !made.ok()) return made;
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Error(fmt::format("failed to open file {}: {}", name, Errno()));
  file_ = util::file::UniqueFd(fd);
  return errors::Ok();
}

void RotatingWriter::Rotate(const std::string& name, system_clock::time_point now) {
  // The lock file keeps two writers sharing the pattern from rotating at once; its flock shows
  // that its holder still runs (see RemoveStaleLocks).
  const std::string lock_name = name + "_lock";
  util::file::UniqueFd lock(
      ::open(lock_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
  if (!lock) {
    options_.report(
        fmt::format("failed to rotate: failed to create lock file {}: {}", lock_name, Errno()));
    return;
  }
  (void)::flock(lock.get(), LOCK_EX | LOCK_NB);
  if (auto linked = PointLink(name); !linked.ok()) {
    options_.report("failed to rotate: " + linked.error().message());
  }
  {
    std::lock_guard guard(remove_mu_);
    removals_.push_back({now, name});
  }
  remove_cv_.notify_all();
  ::unlink(lock_name.c_str());  // while still holding it, so no one takes it for stale
}

errors::Status RotatingWriter::PointLink(const std::string& name) {
  if (options_.link_name.empty()) return errors::Ok();
  const fs::path link(options_.link_name);
  const fs::path file(name);
  const fs::path link_dir = link.parent_path();
  // Relative when the link's directory holds the file, so the pair can be moved together;
  // otherwise absolute, because a relative target is read from the link's directory.
  fs::path target;
  if (file.is_absolute() == link.is_absolute()) {
    fs::path rel =
        file.lexically_normal().lexically_relative(link_dir.empty() ? fs::path(".") : link_dir);
    if (!rel.empty() && *rel.begin() != "..") target = rel;
  }
  if (target.empty()) {
    std::error_code ec;
    target = fs::absolute(file, ec);
    if (ec) target = file;
  }
  const std::string tmp = name + "_symlink";
  ::unlink(tmp.c_str());  // left over from an interrupted rotation
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return errors::Error(fmt::format("failed to create new symlink {}: {}", tmp, Errno()));
  }
  if (auto made = MakeDirs(link_dir); !made.ok()) {
    ::unlink(tmp.c_str());
    return made;
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    auto error = errors::Error(
        fmt::format("failed to rename new symlink {} to {}: {}", tmp, options_.link_name, Errno()));
    ::unlink(tmp.c_str());
    return error;
  }
  return errors::Ok();
}

bool RotatingWriter::WaitForRemovals(std::chrono::milliseconds timeout) {
  std::unique_lock lock(remove_mu_);
  return remove_cv_.wait_for(lock, timeout, [this] { return removals_.empty() && !removing_; });
}

void RotatingWriter::RemoveLoop() {
  std::unique_lock lock(remove_mu_);
  for (;;) {
    remove_cv_.wait(lock, [this] { return stop_ || !removals_.empty(); });
    if (removals_.empty()) return;  // stopping with nothing left to do
    Removal removal = std::move(removals_.front());
    removals_.pop_front();
    removing_ = true;
    lock.unlock();
    RemoveOld(removal);
    lock.lock();
    removing_ = false;
    remove_cv_.notify_all();
  }
}

void RotatingWriter::RemoveOld(const Removal& removal) const {
  const bool by_age = options_.max_age > std::chrono::seconds(0);
  const bool by_count = options_.rotation_count > 0;
  const auto cutoff = removal.now - options_.max_age;
  std::vector<std::string> doomed;
  for (auto& path : GlobMatches(glob_).Paths()) {
    if (EndsWith(path, "_lock") || EndsWith(path, "_symlink")) continue;
    struct stat st {};
    struct stat lst {};
    if (::stat(path.c_str(), &st) != 0 || ::lstat(path.c_str(), &lst) != 0) continue;
    if (by_age) {
      const auto modified =
          system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (modified > cutoff) continue;
    }
    if (by_count && S_ISLNK(lst.st_mode)) continue;
    doomed.push_back(std::move(path));
  }
  if (by_count) {
    if (options_.rotation_count >= doomed.size()) return;
    std::sort(doomed.begin(), doomed.end(), AgeOrder{glob_});
    doomed.resize(doomed.size() - options_.rotation_count);
  }
  for (const auto& path : doomed) {
    // Removing the file being written would lose every line still to come.
    if (path != removal.keep) ::unlink(path.c_str());
  }
}

}  // namespace marlit::init::logger

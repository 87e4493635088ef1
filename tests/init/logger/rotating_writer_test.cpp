/*
 * Drives a rotating log writer against real files in a scratch directory, while the fixture
 * supplies the clock, the zone offset and the sink for error reports. A test typically takes
 * Options(), changes a few fields, opens the writer through Make() and assigns now_ to reach a
 * later period. Files from earlier periods are planted with Touch() before the first write.
 * Removal of old files may still be going on when Write() returns, so tests call WaitForRemovals()
 * before they look at what is left. The lock tests need a second process, which LockHolder forks
 * and kills.
 */
#include "init/logger/rotating_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace marlit::init::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;
using support::ReadFile;

// Upper bound for WaitForRemovals(), generous so that a slow machine does not fail a test.
constexpr auto kWait = std::chrono::milliseconds(10000);

// The instant whose wall-clock time in a zone `offset` east of UTC is the given one.
system_clock::time_point At(int year, int month, int day, int hour, int minute, int second,
                            seconds offset) {
  // The fields are read as if they were UTC and the offset is then taken off: 10:37:12 at +8 h
  // becomes 02:37:12 UTC. Using timegm rather than mktime keeps the result independent of the zone
  // of the machine running the tests.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return system_clock::from_time_t(timegm(&tm)) - offset;
}

// Plants a file with a chosen modification time. The time is set after the text is written, since
// the write itself would move it to the present. An existing file is truncated but stays the same
// inode, so a lock held on it survives.
void Touch(const fs::path& path, system_clock::time_point modified) {
  std::ofstream(path) << "old\n";
  const auto since = modified.time_since_epoch();
  // Access and modification time get the same whole second, which loses nothing as the tests'
  // instants have no fractions.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<seconds>(since).count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so sorting is what lets callers compare against a
  // fixed list, which must itself be in byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// A child process that creates and locks `path` as a rotating writer does, then waits to be killed.
class LockHolder {
 public:
  // Returns once the child holds the lock: the child sends one byte through the pipe after flock
  // succeeds, and the parent blocks until it arrives. The path must not exist yet, because the
  // child opens it with O_EXCL. EXPECT is used since a constructor cannot return early through
  // ASSERT.
  explicit LockHolder(const fs::path& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      // On failure the child leaves through _exit, which skips the exit handlers and buffered
      // output it inherited from the test process.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so a child that died without writing gives end of
    // file here (read returns 0) instead of a wait without end.
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not take the lock";
    ::close(ready[0]);
  }
  ~LockHolder() { Kill(); }
  // SIGKILL, as a crash or the out-of-memory killer would end it: nothing is cleaned up.
  void Kill() {
    // Covers a second call and a failed fork. The check matters because kill with -1 would signal
    // every process it may reach, and with 0 the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes the destructor's call do nothing after an explicit Kill(). The waitpid before it has
    // reaped the child, so by now its descriptors are closed and its lock is free, while the lock
    // file remains.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Holds the state shared between a test and its writer. The callbacks from Options() capture this
// fixture, so a writer must not be used after the test object is gone.
class RotatingWriterTest : public ::testing::Test {
 protected:
  static constexpr seconds kOffset = hours(8);

  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    now_ = At(2024, 3, 5, 10, 37, 12, kOffset);
  }

  RotationOptions Options() {
    RotationOptions options;
    options.pattern = (dir_ / "logs/app.log").string() + ".%Y%m%d%H%M";
    options.link_name = (dir_ / "logs/app.log").string();
    options.rotation_time = minutes(60);
    // Reads now_ at the time of the call, so assigning now_ in a test moves the clock of a writer
    // that is already open.
    options.now = [this] { return now_; };
    options.utc_offset = [](system_clock::time_point) { return kOffset; };
    // The line is copied into a string, as a string_view only points at text owned by the caller.
    options.report = [this](std::string_view line) { reports_.emplace_back(line); };
    return options;
  }

  // Opens a writer that is expected to be accepted. On refusal it records a test failure and
  // returns null, since ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<RotatingWriter> Make(RotationOptions options) {
    auto writer = RotatingWriter::New(std::move(options));
    EXPECT_TRUE(writer.ok()) << writer.error().message();
    return writer.ok() ? writer.value() : nullptr;
  }

  fs::path Logs(const std::string& name) const { return dir_ / "logs" / name; }

  support::TempDir scratch_{"rotating_writer"};
  // A reference bound to scratch_'s path, so scratch_ has to stay declared before it.
  const fs::path& dir_ = scratch_.path();
  system_clock::time_point now_;
  std::vector<std::string> reports_;
};

// One rounding case: the period length, the zone's offset and the file name wanted for the same
// instant.
struct PeriodCase {
  const char* label;
  seconds rotation_time;
  seconds offset;
  const char* want;
};

// Periods are whole multiples of the rotation time counted from 1 January of year 1 on the local
// clock. The starting point shows when the length does not divide a day: with 25 minutes, 10:37
// falls into the period from 10:15, whereas counting from 1970 would give 10:20. With seven hours
// the period starts at 04:00.
TEST_F(RotatingWriterTest, PeriodStartsAreCountedFromYearOneInLocalTime) {
  const auto instant = At(2024, 3, 5, 2, 37, 12, seconds(0));  // 10:37:12 at +8, 21:37:12 at -5
  const PeriodCase cases[] = {
      {"hour", minutes(60), hours(8), "app.log.202403051000"},
      {"no rounding keeps the minute", seconds(0), hours(8), "app.log.202403051037"},
      {"negative is no rounding", seconds(-60), hours(8), "app.log.202403051037"},
      {"day starts at local midnight", minutes(1440), hours(8), "app.log.202403050000"},
      {"quarter of an hour plus ten", minutes(25), hours(8), "app.log.202403051015"},
      {"seven hours from year one", hours(7), hours(8), "app.log.202403050400"},
      {"zone west of UTC", minutes(60), hours(-5), "app.log.202403042100"},
  };
  // PeriodName takes the instant as an argument, so now_ plays no part and no file is written.
  for (const auto& c : cases) {
    auto options = Options();
    options.pattern = "app.log.%Y%m%d%H%M";
    options.rotation_time = c.rotation_time;
    options.utc_offset = [offset = c.offset](system_clock::time_point) { return offset; };
    auto writer = Make(options);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->PeriodName(instant), c.want) << c.label;
  }
}

// Checks which settings New() turns down. A negative max_age counts as not set, so it may stand
// beside a rotation count, and zero for both is accepted too. In the pattern, an unknown
// conversion or a lone percent sign at the end is an error, while %% is a literal percent.
TEST_F(RotatingWriterTest, RefusesInconsistentSettings) {
  struct Case {
    const char* label;
    std::string pattern;
    seconds max_age;
    std::uint64_t count;
    std::string want_prefix;  // empty: accepted
  } cases[] = {
      {"both retention rules", "a.%Y", minutes(1440), 5,
       "options MaxAge and RotationCount cannot be both set"},
      {"negative age with a count", "a.%Y", seconds(-60), 5, ""},
      {"unknown conversion", "a%Q.%Y", seconds(0), 0, "invalid strftime pattern"},
      {"stray percent", "a.%Y%", seconds(0), 0, "invalid strftime pattern"},
      {"escaped percent", "a%%b.%Y", seconds(0), 0, ""},
  };
  for (const auto& c : cases) {
    auto options = Options();
    options.pattern = (dir_ / c.pattern).string();
    options.max_age = c.max_age;
    options.rotation_count = c.count;
    auto writer = RotatingWriter::New(options);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(writer.ok()) << c.label;
    } else {
      ASSERT_FALSE(writer.ok()) << c.label;
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the prefix.
      EXPECT_EQ(writer.error().message().rfind(c.want_prefix, 0), 0u)
          << c.label << ": " << writer.error().message();
    }
  }
}

// Follows one writer across an hour boundary: lines within 10:00 to 11:00 share a file, and the
// first write after it opens the next file and moves the link. The earlier file keeps its content.
TEST_F(RotatingWriterTest, WritesToThePeriodFileAndLinksToIt) {
  auto writer = Make(Options());
  ASSERT_TRUE(writer->Write("one\n").ok());
  ASSERT_TRUE(writer->Write("two\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000")), "one\ntwo\n");
  EXPECT_EQ(fs::read_symlink(Logs("app.log")), "app.log.202403051000");
  EXPECT_EQ(ReadFile(Logs("app.log")), "one\ntwo\n");

  // Exactly 11:00:00 already belongs to the new period.
  now_ = At(2024, 3, 5, 11, 0, 0, kOffset);
  ASSERT_TRUE(writer->Write("three\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051100")), "three\n");
  EXPECT_EQ(fs::read_symlink(Logs("app.log")), "app.log.202403051100");
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000")), "one\ntwo\n");
  ASSERT_TRUE(writer->WaitForRemovals(kWait));
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"app.log", "app.log.202403051000", "app.log.202403051100"}));
  EXPECT_TRUE(reports_.empty());
}

// A period file left from an earlier run is continued, not truncated.
TEST_F(RotatingWriterTest, AppendsToAnExistingPeriodFile) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(Logs("app.log.202403051000")) << "before\n";
  auto writer = Make(Options());
  ASSERT_TRUE(writer->Write("after\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000")), "before\nafter\n");
}

// The size is checked before a line is written, not after. With a limit of 10 and lines of 11
// bytes, the first line fills the plain name, the second finds it full and opens .1, and the third
// opens .2. No .3 exists until a fourth line comes.
TEST_F(RotatingWriterTest, SizeRotationStartsGenerationsThenThePlainNameOfTheNextPeriod) {
  auto options = Options();
  options.rotation_size = 10;
  auto writer = Make(options);
  const std::string line = "0123456789\n";  // each line fills a file
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Write(line).ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000")), line);
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000.1")), line);
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000.2")), line);
  EXPECT_EQ(fs::read_symlink(Logs("app.log")), "app.log.202403051000.2");

  // A new period drops the generation number and starts again from the plain name.
  now_ = At(2024, 3, 5, 11, 0, 0, kOffset);
  ASSERT_TRUE(writer->Write("x\n").ok());
  ASSERT_TRUE(writer->Write("y\n").ok());  // below the size: same file
  EXPECT_EQ(ReadFile(Logs("app.log.202403051100")), "x\ny\n");
  EXPECT_EQ(writer->CurrentFile(), Logs("app.log.202403051100").string());
}

// The first line (5 bytes, limit 4) fills the plain file. The second would go to .1, but that name
// is taken by a file this writer did not make, so it goes on to .2 and leaves .1 untouched.
TEST_F(RotatingWriterTest, GenerationsSkipNamesThatExist) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(Logs("app.log.202403051000.1")) << "someone else's\n";
  auto options = Options();
  options.rotation_size = 4;
  auto writer = Make(options);
  ASSERT_TRUE(writer->Write("aaaa\n").ok());
  ASSERT_TRUE(writer->Write("bbbb\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000.1")), "someone else's\n");
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000.2")), "bbbb\n");
}

// Tells apart the two reasons for leaving a file when the next period's plain name already exists.
// If only the period changed, the existing file is appended to. If the previous file was also
// full, a fresh name is wanted, so the writer goes to .1. With a limit of 8, the 9-byte line fills
// the file and the 2-byte line does not.
TEST_F(RotatingWriterTest, NewPeriodSkipsAnExistingPlainNameOnlyAfterAFullFile) {
  for (bool previous_full : {false, true}) {
    SCOPED_TRACE(previous_full ? "previous file full" : "previous file not full");
    // Each round starts from an empty directory and the earlier clock time, so files of the first
    // round cannot affect the second.
    fs::remove_all(dir_ / "logs");
    fs::create_directories(dir_ / "logs");
    std::ofstream(Logs("app.log.202403051100")) << "x\n";
    now_ = At(2024, 3, 5, 10, 37, 12, kOffset);
    auto options = Options();
    options.rotation_size = 8;
    auto writer = Make(options);
    ASSERT_TRUE(writer->Write(previous_full ? "12345678\n" : "1\n").ok());
    now_ = At(2024, 3, 5, 11, 5, 0, kOffset);
    ASSERT_TRUE(writer->Write("next\n").ok());
    if (previous_full) {
      EXPECT_EQ(ReadFile(Logs("app.log.202403051100")), "x\n");
      EXPECT_EQ(ReadFile(Logs("app.log.202403051100.1")), "next\n");
    } else {
      EXPECT_EQ(ReadFile(Logs("app.log.202403051100")), "x\nnext\n");
      EXPECT_FALSE(fs::exists(Logs("app.log.202403051100.1")));
    }
  }
}

// Applies when neither max_age nor rotation_count is set. Age is the modification time against the
// injected clock, and a file exactly seven days old goes while one a second younger stays. Names
// ending in _lock or _symlink and files that do not match the pattern survive at any age.
TEST_F(RotatingWriterTest, RemovesFilesOlderThanTheDefaultSevenDays) {
  fs::create_directories(dir_ / "logs");
  Touch(Logs("app.log.202402251000"), now_ - hours(24 * 8));
  Touch(Logs("app.log.202402270000"), now_ - hours(24 * 7));  // exactly at the limit: removed
  Touch(Logs("app.log.202402280000"), now_ - hours(24 * 7) + seconds(1));
  // The holder must come before the Touch of the same path, as it creates the file with O_EXCL. It
  // stays alive through the test because a lock file nobody holds would be removed when the writer
  // opens.
  LockHolder holder(Logs("app.log.202402250000_lock"));  // a live writer's lock
  Touch(Logs("app.log.202402250000_lock"), now_ - hours(24 * 30));
  Touch(Logs("app.log.202402250000_symlink"), now_ - hours(24 * 30));
  Touch(dir_ / "logs" / "other.log.202402250000", now_ - hours(24 * 30));
  auto writer = Make(Options());
  ASSERT_TRUE(writer->Write("line\n").ok());
  ASSERT_TRUE(writer->WaitForRemovals(kWait));
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"app.log", "app.log.202402250000_lock",
                                      "app.log.202402250000_symlink", "app.log.202402280000",
                                      "app.log.202403051000", "other.log.202402250000"}));
}

// The planted dates lie in 2024, so measured by the real clock both files would be far past the
// hour. The second also shows that the modification time decides and not the name: its name says
// 09:00, 97 minutes before now_, but it was modified 30 minutes ago and stays.
TEST_F(RotatingWriterTest, MaxAgeIsCountedFromTheInjectedClock) {
  fs::create_directories(dir_ / "logs");
  Touch(Logs("app.log.202403050800"), now_ - minutes(90));
  Touch(Logs("app.log.202403050900"), now_ - minutes(30));
  auto options = Options();
  options.max_age = minutes(60);
  auto writer = Make(options);
  ASSERT_TRUE(writer->Write("line\n").ok());
  ASSERT_TRUE(writer->WaitForRemovals(kWait));
  EXPECT_FALSE(fs::exists(Logs("app.log.202403050800")));
  EXPECT_TRUE(fs::exists(Logs("app.log.202403050900")));
}

// With a count of 2 the file just opened takes one place, so of the four older ones only 09:00 is
// kept. All planted files have the same modification time, which leaves the name as the sole basis
// for the order.
TEST_F(RotatingWriterTest, RotationCountKeepsTheLastFilesByNameAndIgnoresLinks) {
  fs::create_directories(dir_ / "logs");
  for (const char* name : {"app.log.202403050600", "app.log.202403050700", "app.log.202403050800",
                           "app.log.202403050900"}) {
    Touch(Logs(name), now_);
  }
  // This name sorts after all the dated ones. If links were counted it would use up a place and
  // push out the 09:00 file.
  fs::create_symlink("app.log.202403050600", Logs("app.log.zz_link"));
  auto options = Options();
  options.rotation_count = 2;
  auto writer = Make(options);
  ASSERT_TRUE(writer->Write("line\n").ok());
  ASSERT_TRUE(writer->WaitForRemovals(kWait));
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"app.log", "app.log.202403050900", "app.log.202403051000",
                                      "app.log.zz_link"}));
}

// Thirteen files compete for three places: the plain 09:00 file, its generations 1 to 11 and the
// new 10:00 file. The highest two generations and the new file remain.
TEST_F(RotatingWriterTest, RotationCountOrdersGenerationsByNumber) {
  fs::create_directories(dir_ / "logs");
  Touch(Logs("app.log.202403050900"), now_);
  for (int g = 1; g <= 11; ++g) Touch(Logs("app.log.202403050900." + std::to_string(g)), now_);
  auto options = Options();
  options.rotation_count = 3;
  auto writer = Make(options);
  ASSERT_TRUE(writer->Write("line\n").ok());
  ASSERT_TRUE(writer->WaitForRemovals(kWait));
  // As text ".10" and ".11" sort before ".2": the newest generations would go first.
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::vector<std::string>{"app.log", "app.log.202403050900.10",
                                      "app.log.202403050900.11", "app.log.202403051000"}));
}

// The limit of 2 bytes makes each 3-byte line fill its file, so each later write opens a new
// generation. The loop runs up to .10 because that is where order by text and order by number
// part.
TEST_F(RotatingWriterTest, NeverRemovesTheFileBeingWritten) {
  auto options = Options();
  options.rotation_count = 1;
  options.rotation_size = 2;
  auto writer = Make(options);
  // Eleven generations, each rotation keeping one file: always the one being written.
  for (int i = 0; i <= 10; ++i) {
    ASSERT_TRUE(writer->Write("ab\n").ok());
    ASSERT_TRUE(writer->WaitForRemovals(kWait));
  }
  EXPECT_EQ(writer->CurrentFile(), Logs("app.log.202403051000.10").string());
  EXPECT_TRUE(fs::exists(Logs("app.log.202403051000.10")));
  // Numbering goes on from the current generation to .11 and does not return to a lower number
  // that removal has freed.
  ASSERT_TRUE(writer->Write("cd\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000.11")), "cd\n");
  ASSERT_TRUE(writer->WaitForRemovals(kWait));
  EXPECT_TRUE(fs::exists(Logs("app.log.202403051000.11")));
}

// A target without a directory would be looked up beside the link, in links/, where the log file
// is not. Hence the absolute path, and the writer makes links/ itself.
TEST_F(RotatingWriterTest, LinkOutsideTheFilesDirectoryIsAbsoluteAndItsDirectoryIsMade) {
  auto options = Options();
  options.link_name = (dir_ / "links/current.log").string();
  auto writer = Make(options);
  ASSERT_TRUE(writer->Write("line\n").ok());
  EXPECT_EQ(fs::read_symlink(dir_ / "links/current.log"), Logs("app.log.202403051000"));
  EXPECT_EQ(ReadFile(dir_ / "links/current.log"), "line\n");
}

// A symlink's target is resolved from the link's own directory, not from the working directory.
// Storing "logs/app.log.202403051000" would therefore point into logs/logs/, so only the file name
// is stored.
TEST_F(RotatingWriterTest, RelativePathsGiveARelativeLink) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  auto options = Options();
  options.pattern = "logs/app.log.%Y%m%d%H%M";
  options.link_name = "logs/app.log";
  {
    auto writer = Make(options);
    // EXPECT and not ASSERT: an early return would skip restoring the working directory, which the
    // whole process shares.
    EXPECT_TRUE(writer->Write("line\n").ok());
    EXPECT_EQ(fs::read_symlink("logs/app.log"), "app.log.202403051000");
  }
  fs::current_path(old_cwd);
}

// The lock guards the moving of the link, not the writing. When another process holds it, the line
// still reaches its file, one report is made, no link appears, and the holder's lock file is left
// in place.
TEST_F(RotatingWriterTest, ALockHeldByARunningProcessIsReportedAndTheLineStillWritten) {
  fs::create_directories(dir_ / "logs");
  LockHolder holder(Logs("app.log.202403051000_lock"));
  auto writer = Make(Options());
  ASSERT_TRUE(writer->Write("line\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000")), "line\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].rfind("failed to rotate: ", 0), 0u) << reports_[0];
  EXPECT_FALSE(fs::exists(Logs("app.log")));
  EXPECT_TRUE(fs::exists(Logs("app.log.202403051000_lock")));
}

// The kernel frees the lock when its process dies but the file stays behind, and that file alone
// would get in the way of a rotation. Opening the writer removes such leftovers before the first
// write.
TEST_F(RotatingWriterTest, ALockLeftByAKilledProcessIsRemovedWhenTheWriterOpens) {
  fs::create_directories(dir_ / "logs");
  {
    LockHolder holder(Logs("app.log.202403051000_lock"));
    holder.Kill();
  }
  // Also one left in a period not yet reached: it would fail that period's first rotation.
  std::ofstream(Logs("app.log.202403051100_lock")) << "";
  ASSERT_TRUE(fs::exists(Logs("app.log.202403051000_lock")));
  auto writer = Make(Options());
  EXPECT_FALSE(fs::exists(Logs("app.log.202403051000_lock")));
  EXPECT_FALSE(fs::exists(Logs("app.log.202403051100_lock")));
  ASSERT_TRUE(writer->Write("line\n").ok());
  now_ = At(2024, 3, 5, 11, 0, 0, kOffset);
  ASSERT_TRUE(writer->Write("next\n").ok());
  // The message after << is evaluated only on failure, when there is a first report to show.
  EXPECT_TRUE(reports_.empty()) << reports_.front();
  EXPECT_EQ(fs::read_symlink(Logs("app.log")), "app.log.202403051100");
}

// A rename cannot replace a non-empty directory, so moving the link fails. The line is written all
// the same, and neither the temporary link nor the lock file is left behind.
TEST_F(RotatingWriterTest, ALinkThatCannotBeMovedIsReported) {
  fs::create_directories(Logs("app.log") / "blocker");  // a non-empty directory at the link name
  auto writer = Make(Options());
  ASSERT_TRUE(writer->Write("line\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000")), "line\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].rfind("failed to rotate: ", 0), 0u) << reports_[0];
  EXPECT_FALSE(fs::exists(Logs("app.log.202403051000_symlink")));
  EXPECT_FALSE(fs::exists(Logs("app.log.202403051000_lock")));
}

// The file is opened by Write() and not by New(), so Make() succeeds although the directory cannot
// be made. The failed line is not kept for later: after the obstacle is gone the file holds just
// the second line.
TEST_F(RotatingWriterTest, AFileThatCannotBeOpenedFailsTheWriteAndTheNextWriteRetries) {
  std::ofstream(dir_ / "logs") << "a file where the directory should be";
  auto writer = Make(Options());
  auto failed = writer->Write("lost\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("logs"), std::string::npos) << failed.error().message();
  fs::remove(dir_ / "logs");
  ASSERT_TRUE(writer->Write("kept\n").ok());
  EXPECT_EQ(ReadFile(Logs("app.log.202403051000")), "kept\n");
}

// Each thread writes lines of 100 copies of its own letter. A torn or mixed line would therefore
// show as a wrong length or as a second letter, and a lost one as a total below 4 * 200 = 800. The
// clock stands still, so all lines land in one file.
TEST_F(RotatingWriterTest, ConcurrentLinesDoNotInterleave) {
  auto writer = Make(Options());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer->Write(line).ok());
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream in(ReadFile(Logs("app.log.202403051000")));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.size(), 100u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace marlit::init::logger

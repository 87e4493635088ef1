/*
 * Checks how a log configuration section becomes the state of the process-wide logger: level,
 * layout, destination and rotation. The tests that log call NewLogger and then write through the
 * global front end, looking for the line in an in-memory writer, a redirected standard stream or a
 * file. Because that state is global, the fixture installs the in-memory writer before each test
 * and resets level, layout and output afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "init/logger/logger.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace marlit::init::logger {
namespace {

namespace fs = std::filesystem;
using support::ReadFile;
namespace front = marlit::logger;
using std::chrono::seconds;

// Lines pile up in text until a test clears it, so a check on its first character needs a clear
// beforehand.
class Capture : public front::Writer {
 public:
  errors::Status Write(std::string_view line) override {
    text += line;
    return errors::Ok();
  }
  std::string text;
};

// Sends one standard descriptor to a file for the life of the object.
class Redirect {
 public:
  // The duplicate keeps the original stream open while the descriptor points elsewhere; without it
  // the destructor would have nothing to restore.
  Redirect(int fd, const fs::path& to) : fd_(fd), saved_(::dup(fd)) {
    // Truncation empties the file on each use, so a line left by an earlier case cannot satisfy a
    // later one. Once duplicated onto fd_, the file stays open through it and the extra descriptor
    // can be closed.
    int file = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    capture_ = std::make_shared<Capture>();
    front::SetOutput(capture_);
  }
  // The logger outlives the fixture, so without this reset later tests in the process would
  // inherit the level, layout and writer set here.
  void TearDown() override {
    front::SetLevel(4);
    front::SetFormatter("text");
    front::SetOutput(front::StderrWriter());
  }

  support::TempDir scratch_{"new_logger"};
  // Refers into scratch_, so it must stay declared after it; members are initialised in
  // declaration order.
  const fs::path& dir_ = scratch_.path();
  std::shared_ptr<Capture> capture_;
};

// Ages and intervals are configured in minutes and converted to seconds: 1440 becomes 86400 and 60
// becomes 3600. Size and count pass through unchanged. The time suffix goes on the pattern only,
// leaving the plain name for the link.
TEST_F(NewLoggerTest, RotationSettingsComeFromTheLogSection) {
  config::Log log;
  log.OutputFile = "logs/app.log";
  log.MaxAge = 1440;
  log.RotationTime = 60;
  log.RotationSize = 1048576;
  log.RotationCount = 3;
  auto options = RotationOptionsFor(log);
  EXPECT_EQ(options.pattern, "logs/app.log.%Y%m%d%H%M");
  EXPECT_EQ(options.link_name, "logs/app.log");
  EXPECT_EQ(options.max_age, seconds(86400));
  EXPECT_EQ(options.rotation_time, seconds(3600));
  EXPECT_EQ(options.rotation_size, 1048576);
  EXPECT_EQ(options.rotation_count, 3u);
}

TEST_F(NewLoggerTest, LevelAndLayout) {
  struct Case {
    std::int64_t level;
    std::string format;
    bool info_written;
    bool warn_written;
    // Not checked for level 0, where neither line is written and there is no first character to
    // read.
    char first;  // first character of a written line
  } cases[] = {
      {4, "json", true, true, '{'},
      {3, "text", false, true, 't'},
      {0, "JSON", false, false, 't'},  // only "json" exactly selects JSON
      {9, "", true, true, 't'},        // above 6 admits everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    config::Log log;
    log.Level = c.level;
    log.Format = c.format;
    auto clean = NewLogger(log);
    ASSERT_TRUE(clean.ok());
    // Output is left unset, so NewLogger keeps the capture installed and the lines land there.
    // Clearing before each line also puts the warning at the start of the text for the layout
    // check.
    capture_->text.clear();
    front::Infof("info line");
    EXPECT_EQ(capture_->text.find("info line") != std::string::npos, c.info_written);
    capture_->text.clear();
    front::Warnf("warn line");
    EXPECT_EQ(capture_->text.find("warn line") != std::string::npos, c.warn_written);
    if (c.warn_written) {
      EXPECT_EQ(capture_->text[0], c.first) << capture_->text;
    }
  }
}

TEST_F(NewLoggerTest, DestinationByOutput) {
  struct Case {
    std::string output;
    std::string output_file;
    // The output name is matched exactly, so "FILE" changes nothing even with a file name given,
    // and "file" without a name also leaves the current writer in place.
    const char* want;  // "capture" (unchanged), "stdout", "stderr" or "file"
  } cases[] = {
      {"", "", "capture"},
      {"syslog", "", "capture"},
      {"FILE", "x.log", "capture"},
      {"file", "", "capture"},
      {"stdout", "", "stdout"},
      {"stderr", "", "stderr"},
      {"file", "logs/app.log", "file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " " + c.output_file);
    // An earlier case may have replaced the writer, so the capture goes back in before each one;
    // otherwise "unchanged" would mean the previous case's destination.
    front::SetOutput(capture_);
    capture_->text.clear();
    config::Log log;
    log.Level = 4;
    log.Output = c.output;
    if (!c.output_file.empty()) log.OutputFile = (dir_ / c.output_file).string();
    ASSERT_TRUE(NewLogger(log).ok());
    const std::string msg = "line " + std::to_string(++n);
    {
      // The redirection starts after NewLogger, so the line is found only if the writer uses the
      // descriptor as it stands at write time. Leaving the block restores both streams before the
      // expectations can print failures.
      Redirect out(STDOUT_FILENO, dir_ / "stdout");
      Redirect err(STDERR_FILENO, dir_ / "stderr");
      front::Infof("{}", msg);
    }
    const std::string want = c.want;
    EXPECT_EQ(capture_->text.find(msg) != std::string::npos, want == "capture");
    EXPECT_EQ(ReadFile(dir_ / "stdout").find(msg) != std::string::npos, want == "stdout");
    EXPECT_EQ(ReadFile(dir_ / "stderr").find(msg) != std::string::npos, want == "stderr");
    if (want == "file") {
      EXPECT_NE(ReadFile(dir_ / "logs/app.log").find(msg), std::string::npos);
      // The configured name is a link to the file actually written, which is why reading through
      // it above finds the line.
      EXPECT_TRUE(fs::is_symlink(dir_ / "logs/app.log"));
    }
  }
}

TEST_F(NewLoggerTest, RefusedRotationKeepsTheOutputButSetsLevelAndLayout) {
  config::Log log;
  log.Level = 3;
  log.Format = "json";
  log.Output = "file";
  log.OutputFile = (dir_ / "app.log").string();
  log.MaxAge = 1440;
  log.RotationCount = 5;
  auto clean = NewLogger(log);
  ASSERT_FALSE(clean.ok());
  EXPECT_EQ(clean.error().message(), "options MaxAge and RotationCount cannot be both set");
  // Although NewLogger failed, the warning still reaches the capture as JSON and info is disabled
  // by level 3, so level and layout take effect even when the rotation options are refused.
  front::Warnf("still here");
  EXPECT_EQ(capture_->text.rfind("{", 0), 0u) << capture_->text;
  EXPECT_NE(capture_->text.find("still here"), std::string::npos);
  EXPECT_FALSE(front::Enabled(front::Level::kInfo));

  // Both limits are cleared so that the conflict between them cannot hide the error under test,
  // the unsupported %Q that the file name brings into the pattern.
  log.MaxAge = 0;
  log.RotationCount = 0;
  log.OutputFile = (dir_ / "bad%Q.log").string();
  auto bad = NewLogger(log);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid strftime pattern", 0), 0u);
}

TEST_F(NewLoggerTest, CleanUpLeavesTheFilesOpen) {
  config::Log log;
  log.Level = 4;
  log.Output = "file";
  log.OutputFile = (dir_ / "app.log").string();
  auto clean = NewLogger(log);
  ASSERT_TRUE(clean.ok());
  (*clean)();
  // Written after the returned clean-up has run, this line must still reach the file, so the
  // clean-up may not close the writer.
  front::Infof("after clean-up");
  EXPECT_NE(ReadFile(dir_ / "app.log").find("after clean-up"), std::string::npos);
}

}  // namespace
}  // namespace marlit::init::logger

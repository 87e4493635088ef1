/*
 * Drives the logger through its public calls and inspects the finished lines that reach the
 * output. The logger's level, layout, output, clock and version are process-wide, so the fixture
 * sets a capturing output, a fixed clock and a fixed zone before a test and puts defaults back
 * afterwards. A call such as Infof is filtered by level, formatted, and then handed to the Writer
 * as one complete line. The tests at the end run without the fixture and look at the standard
 * streams and the default state.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/format.h"

namespace marlit::logger {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the lines handed to the output; can be told to fail.
class Capture : public Writer {
 public:
  // The mutex guards the counters and lines because the concurrency test logs from several threads
  // into one Capture.
  errors::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so a test can tell a failed write from one that was never
    // attempted.
    ++calls_;
    if (fail_) return errors::Error("disk full");
    lines_.emplace_back(line);
    return errors::Ok();
  }
  // Returns a copy made under the lock, so callers can walk it without holding the mutex.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  int calls_ = 0;
  bool fail_ = false;
};

// 2023-01-02T03:04:05Z, shown in UTC+8.
constexpr auto kInstant = seconds(1672628645);
// Must stay in step with kInstant and the zone set in SetUp: 03:04:05 UTC plus eight hours is
// 11:04:05.
constexpr const char* kTime = "2023-01-02T11:04:05+08:00";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    // CST-8 means eight hours east of UTC in POSIX notation.
    setenv("TZ", "CST-8", 1);
    tzset();
    out_ = std::make_shared<Capture>();
    SetOutput(out_);
    // With a fixed clock the time field is constant, which lets tests compare entire lines.
    SetClock([] { return system_clock::time_point(kInstant); });
  }
  // Undoes what tests may have changed in the shared logger state. DefaultStateIsInfoTextOnStderr
  // can run later in the same process and expects level info, text layout and stderr, so a new
  // global setting needs its reset here too.
  void TearDown() override {
    SetLevel(4);
    SetFormatter("text");
    SetOutput(nullptr);
    SetClock({});
    SetVersion("");
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::shared_ptr<Capture> out_;
  // Empty when TZ was not set, in which case TearDown removes the variable instead of setting it
  // to an empty string.
  std::optional<std::string> old_tz_;
};

TEST_F(LoggerTest, StartLineInTextLayout) {
  SetVersion("v3.0.9");
  auto ctx = NewTagContext(util::Context::Background(), "__main__");
  // The tag comes from the context and the version from SetVersion. Both follow msg as sorted
  // fields.
  WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", "debug", "v3.0.9", 42);
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_EQ(out_->lines()[0], std::string("time=\"") + kTime +
                                  "\" level=info msg=\"服务启动，运行模式：debug，版本号：v3.0.9，"
                                  "进程号：42\" tag=__main__ version=v3.0.9\n");
}

TEST_F(LoggerTest, MessageWithQuoteAndLineBreakStaysOneLine) {
  Infof("a \"b\"\nc");
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_EQ(out_->lines()[0],
            std::string("time=\"") + kTime + "\" level=info msg=\"a \\\"b\\\"\\nc\"\n");
}

TEST_F(LoggerTest, JsonLayoutSortsMembersAndEscapesHtml) {
  SetFormatter("json");
  SetVersion("v1");
  auto ctx = NewTagContext(util::Context::Background(), "a<b>&c");
  WithContext(ctx).Warnf("x<{}>&\"", 1);
  // Logged without WithContext, so the second line carries neither tag nor version even though a
  // version is set.
  Errorf("");
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(R"({"level":"warning","msg":"x\u003c1\u003e\u0026\"",)") +
                          R"("tag":"a\u003cb\u003e\u0026c","time":")" + kTime +
                          R"(","version":"v1"})" + "\n");
  // An empty message is still a member in JSON.
  EXPECT_EQ(lines[1], std::string(R"({"level":"error","msg":"","time":")") + kTime + "\"}\n");
}

TEST_F(LoggerTest, FormatterNameMustBeExact) {
  // Names are case-sensitive: "JSON" does not select the JSON layout, and the line still comes out
  // as text.
  SetFormatter("JSON");
  Infof("m");
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_THAT(out_->lines()[0], StartsWith("time="));
}

// Counts how often it is formatted, to show disabled levels never format.
struct Counted {
  // A pointer, because the formatter receives a const reference and still has to update the test's
  // counter.
  int* n;
};

}  // namespace
}  // namespace marlit::logger

// The specialization cannot sit inside marlit::logger, so that namespace is closed and reopened
// around it. It also has to appear before the first log call that formats a Counted.
template <>
struct fmt::formatter<marlit::logger::Counted> : fmt::formatter<int> {
  auto format(const marlit::logger::Counted& c, fmt::format_context& ctx) const {
    // Increments first and prints the new count, so the first message that is formatted reads 1.
    return fmt::formatter<int>::format(++*c.n, ctx);
  }
};

namespace marlit::logger {
namespace {

TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    // Higher numbers admit more: 2 lets errors through, 3 adds warnings, 4 info and 5 debug.
    std::int64_t level;
    std::vector<std::string> want;  // level names written, in call order
  } cases[] = {
      {0, {}},
      {2, {"error"}},
      {3, {"warning", "error"}},
      {4, {"info", "warning", "error"}},
      {5, {"debug", "info", "warning", "error"}},
      {7, {"debug", "info", "warning", "error"}},
      {-1, {"debug", "info", "warning", "error"}},  // stored unsigned: admits everything
  };
  for (const auto& c : cases) {
    // A fresh Capture for each case keeps lines of earlier levels out of the comparison.
    auto out = std::make_shared<Capture>();
    SetOutput(out);
    SetLevel(c.level);
    int formatted = 0;
    Debugf("{}", Counted{&formatted});
    Infof("{}", Counted{&formatted});
    Warnf("{}", Counted{&formatted});
    Errorf("{}", Counted{&formatted});
    std::vector<std::string> got;
    for (const auto& l : out->lines()) {
      // Skips the six characters of "level=" and reads up to the next space, so "level=info msg=1"
      // yields "info".
      auto p = l.find("level=") + 6;
      got.push_back(l.substr(p, l.find(' ', p) - p));
    }
    EXPECT_EQ(got, c.want) << "level " << c.level;
    // The number of formatted arguments must equal the number of lines written. At level 3 that is
    // two, so Debugf and Infof never touched their argument.
    EXPECT_EQ(formatted, static_cast<int>(c.want.size())) << "level " << c.level;
  }
  SetLevel(6);
  EXPECT_TRUE(Enabled(Level::kTrace));
  // Panic is still enabled at level 0, while fatal is already above the limit.
  SetLevel(0);
  EXPECT_TRUE(Enabled(Level::kPanic));
  EXPECT_FALSE(Enabled(Level::kFatal));
}

TEST_F(LoggerTest, WithContextFields) {
  SetVersion("v3.0.9");
  auto bg = util::Context::Background();
  auto full = bg.WithValue(kTraceIDKey, "t-1")
                  .WithValue(kUserIDKey, "u 2")
                  .WithError(kStackKey, errors::New("boom"));
  full = NewTagContext(full, "job");
  struct Case {
    const char* name;
    const util::Context* ctx;
    std::vector<std::string> keys;
  } cases[] = {
      {"no context", nullptr, {"version"}},
      {"empty tag", nullptr, {"version"}},
      {"all", &full, {"stack", "tag", "trace_id", "user_id", "version"}},
  };
  // Filled in after the table because the pointer needs a named context that outlives the loop. An
  // empty tag adds no field, just like a missing context.
  auto empty_tag = NewTagContext(bg, "");
  cases[1].ctx = &empty_tag;
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    // Held in a variable so the entry lives through the loop over its fields.
    auto entry = WithContext(c.ctx);
    for (const auto& [k, v] : entry.fields()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  // A mutable copy, since operator[] on a map is not available on a const one.
  auto fields = WithContext(full).fields();
  EXPECT_EQ(fields["trace_id"], "t-1");
  EXPECT_EQ(fields["user_id"], "u 2");
  EXPECT_EQ(fields["tag"], "job");
  EXPECT_EQ(fields["version"], "v3.0.9");
  // The stack field is the error's detailed form: its text, then the recorded frames.
  EXPECT_THAT(fields["stack"], StartsWith("boom\n"));
  // Longer than the bare text means that at least something was recorded after the first line.
  EXPECT_GT(fields["stack"].size(), std::string("boom\n").size());

  SetVersion("");
  // WithContext adds the version field even when the version is empty, hence the trailing
  // "version=". A direct Infof has no such field.
  WithContext(nullptr).Infof("m");
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_EQ(out_->lines()[0], std::string("time=\"") + kTime + "\" level=info msg=m version=\n");
}

TEST_F(LoggerTest, ContextReaders) {
  auto bg = util::Context::Background();
  EXPECT_EQ(FromTagContext(bg), "");
  EXPECT_EQ(FromTraceIDContext(bg), "");
  EXPECT_EQ(FromUserIDContext(bg), "");
  EXPECT_EQ(FromStackContext(bg), nullptr);
  auto ctx = NewTagContext(bg, "__main__");
  EXPECT_EQ(FromTagContext(ctx), "__main__");
  // A value of the other kind under a key counts as absent.
  EXPECT_EQ(FromTagContext(ctx.WithError(kTagKey, errors::Error("e"))), "");
  EXPECT_EQ(FromStackContext(ctx.WithValue(kStackKey, "text")), nullptr);
}

TEST_F(LoggerTest, WarnlnJoinsWithSingleSpaces) {
  // Three call forms are covered: a braced list, mixed argument types, and a single string, which
  // gets no separator.
  Warnln({"a", "b c"});
  Warnln("count", 5);
  Warnln(std::string("only"));
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(" level=warning msg=\"a b c\"\n"));
  EXPECT_THAT(lines[1], HasSubstr(" level=warning msg=\"count 5\"\n"));
  EXPECT_THAT(lines[2], HasSubstr(" level=warning msg=only\n"));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStderrAndLost) {
  out_->Fail();
  ::testing::internal::CaptureStderr();
  Infof("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The exact match shows that the lost line itself is not echoed to stderr, and the single call
  // below shows there is no retry.
  EXPECT_EQ(err, "Failed to write to log, disk full\n");
  EXPECT_EQ(out_->calls(), 1);
  EXPECT_TRUE(out_->lines().empty());
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Infof("thread {} line {}", t, i);
    });
  }
  // Joining first guarantees that all 4 * 200 = 800 writes are finished before the lines are read.
  for (auto& th : threads) th.join();
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& l : lines) {
    EXPECT_THAT(l, StartsWith(std::string("time=\"") + kTime + "\" level=info msg=\"thread "));
    // The only line break must be the last character. A second one would mean two lines arrived in
    // a single write.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

TEST(Writers, StandardStreamsTakeWholeLines) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(StdoutWriter()->Write("out line\n").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "out line\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(StderrWriter()->Write("err line\n").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "err line\n");
}

// Runs without the fixture, so the clock is not fixed and only the start of the time field can be
// checked.
TEST(Writers, DefaultStateIsInfoTextOnStderr) {
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));
  ::testing::internal::CaptureStderr();
  Infof("to stderr");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("time=\""));
  EXPECT_THAT(err, HasSubstr("\" level=info msg=\"to stderr\"\n"));
}

}  // namespace
}  // namespace marlit::logger

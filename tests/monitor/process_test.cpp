/*
 * Checks how process figures are read from Linux's /proc, in three stages. The parsers are first
 * given text directly, then the whole reader runs on a small made-up proc folder with known
 * numbers, and at last on the running test itself, where only relations and rough ranges can be
 * expected.
 */
#include "monitor/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace marlit::monitor {
namespace {

// A real line of /proc/<pid>/stat with a command name that holds spaces and parentheses; utime
// 250, stime 50, starttime 12345, vsize 987654321, rss 300.
constexpr const char* kStat =
    "4242 (my (odd) worker) S 1 4242 4242 0 -1 4194560 1234 0 0 0 250 50 0 0 20 0 9 0 12345 "
    "987654321 300 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";

// The name itself contains spaces and a ")", so splitting on blanks or stopping at the first
// parenthesis would shift every field after it.
TEST(ProcessStats, StatFieldsAfterAnOddCommandName) {
  auto f = ParseStat(kStat);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->utime_ticks, 250u);
  EXPECT_EQ(f->stime_ticks, 50u);
  EXPECT_EQ(f->start_ticks, 12345u);
  EXPECT_EQ(f->vsize_bytes, 987654321u);
  EXPECT_EQ(f->rss_pages, 300);
  // Refused in turn: empty text, too few fields, a name without parentheses, and a line of
  // sufficient length whose utime is not a number.
  for (const char* bad : {"", "4242 (x) S 1 2 3", "4242 x S",
                          "4242 (x) S 1 4242 4242 0 -1 4 1 0 0 0 "
                          "u 50 0 0 20 0 9 0 1 2 3"}) {
    EXPECT_FALSE(ParseStat(bad).ok()) << bad;
  }
}

TEST(ProcessStats, BootTimeLine) {
  auto t = ParseBootTime("cpu  1 2 3\nintr 5 0 0\nctxt 77\nbtime 1765800000\nprocesses 9\n");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, 1765800000u);
  // "btimes" only begins like the wanted key and must not be taken for it.
  EXPECT_FALSE(ParseBootTime("cpu 1\nbtimes 5\n").ok());
  EXPECT_FALSE(ParseBootTime("btime x\n").ok());
}

TEST(ProcessStats, FromAFakeProcRoot) {
  support::TempDir scratch("marlit-proc");
  ASSERT_TRUE(scratch.ok());
  const auto& root = scratch.path();
  std::filesystem::create_directories(root / "self" / "fd");
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // the reader opens it.
  std::ofstream(root / "self" / "stat") << kStat;
  std::ofstream(root / "stat") << "cpu 1 2\nbtime 1765800000\n";
  for (const char* fd : {"0", "1", "2", "3"}) std::ofstream(root / "self" / "fd" / fd) << "";
  auto s = ReadProcessStats(root.string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // User and system time together, 250 + 50 ticks; at 100 ticks per second that is 3 s.
  EXPECT_DOUBLE_EQ(s->cpu_seconds, 300 / ticks);
  EXPECT_EQ(s->resident_bytes, 300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(s->virtual_bytes, 987654321u);
  EXPECT_EQ(s->open_fds, 3u);  // the fake folder's four, less the one the count itself holds
  // The start is counted in ticks since boot: at 100 per second, 12345 ticks are 123.45 s after
  // the btime value.
  EXPECT_DOUBLE_EQ(s->start_time_seconds, 1765800000 + 12345 / ticks);
  EXPECT_FALSE(ReadProcessStats((root / "missing").string()).ok());
}

TEST(ProcessStats, ThisProcess) {
  auto before = ReadProcessStats();
  ASSERT_TRUE(before.ok()) << before.error().message();
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto after = ReadProcessStats();
  // Closed before the assertion below, which would leave the test early and leak them.
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->open_fds, before->open_fds + 5);
  EXPECT_GT(after->resident_bytes, 0u);
  EXPECT_GE(after->virtual_bytes, after->resident_bytes);
  EXPECT_GT(after->max_fds, 0u);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started within the last hour, and not in the future (boot time is whole seconds).
  EXPECT_LE(after->start_time_seconds, now + 1);
  EXPECT_GT(after->start_time_seconds, now - 3600);
}

}  // namespace
}  // namespace marlit::monitor

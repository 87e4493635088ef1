/*
 * Checks the ownership of file descriptors, the size-capped reading of files and the wording of
 * errno values, all against the real file system. The descriptor tests keep the raw number beside
 * its owner and ask the kernel whether it is still open, and the read tests compare the content or
 * the exact error text.
 */
#include "util/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace marlit::util::file {
namespace {

// Only EBADF counts as closed. The kernel hands out freed numbers again, so a check for closure
// must come before anything else opens a file.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFdTest, ClosesOnceWhenItsLastOwnerGoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the subject
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFdTest, AssigningOverAnOpenDescriptorClosesIt) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  UniqueFd held(a);
  held = UniqueFd(b);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_TRUE(IsOpen(b));
}

TEST(ReadCappedTest, ReadsWholeRegularFilesUpToTheCap) {
  support::TempDir dir("util_file");
  ASSERT_TRUE(dir.ok());
  const std::string big(200'000, 'x');  // several reads' worth
  dir.Write("big", big);
  dir.Write("empty", "");
  // Nothing opens the write end of this FIFO, so an open for reading that blocks would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The first two rows sit on either side of the limit: 200000 bytes pass a cap of 200000 and fail
  // one of 199999. The row with an empty name joins to the directory with a trailing slash, so the
  // directory itself is what gets read.
  struct Case {
    std::string name;
    std::size_t cap;
    std::string want;  // the content, or the error text
    bool ok;
  } cases[] = {
      {"big", big.size(), big, true},
      {"big", big.size() - 1, "read " + (dir / "big").string() + ": longer than 199999 bytes",
       false},
      {"empty", 0, "", true},
      {"missing", 10, "open " + (dir / "missing").string() + ": no such file or directory", false},
      {"", 10, "read " + dir.path().string() + "/: not a regular file", false},
      {"fifo", 10, "read " + (dir / "fifo").string() + ": not a regular file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " cap " + std::to_string(c.cap));
    auto got = ReadCapped((dir / c.name).string(), c.cap);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? got.value() : got.error().message(), c.want);
  }
}

TEST(ErrnoTextTest, LowersTheFirstLetterOfAWordOnly) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EBADF), "bad file descriptor");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");  // an abbreviation keeps its capitals
}

}  // namespace
}  // namespace marlit::util::file

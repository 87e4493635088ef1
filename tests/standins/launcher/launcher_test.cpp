/*
 * Runs real child processes to check how one is started, how its first line on standard output is
 * awaited as the sign that it is ready, and how it is ended. A successful start fills a Child
 * whose pipe descriptors the test then reads or writes directly, and Stop turns its pid into a
 * wait status that the W macros take apart. Tests that expect a normal exit wait with ExitsWithin
 * before calling Stop, because a signal sent too early would change the status. A failed start is
 * judged by its error text and by the pid of -1 it leaves.
 */
#include "standins/launcher/launcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace marlit::standins::launcher {
namespace {

using namespace std::chrono_literals;

// Long enough never to run out on a loaded machine; the cases that wait for it to run out give
// their own.
constexpr auto kBound = 20s;

SpawnOptions Shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

// Whether the child ends by itself within `timeout`; it stays a zombie for Stop to reap, so Stop's
// SIGTERM cannot overtake an exit already under way.
bool ExitsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd turns readable when the process terminates and does not collect its status, as waitpid
  // would, so the status is still there for Stop to return.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  // Only a result of 1 counts as an exit; a timeout (0) and a poll error (-1) both read as still
  // running.
  const bool exited = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(pidfd);
  return exited;
}

TEST(LauncherTest, FirstLineIsTheListeningLineAndTheRestStaysInThePipe) {
  Child child;
  auto line = SpawnListening(Shell("echo 'listening 127.0.0.1:1'; echo second"), kBound, &child);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "listening 127.0.0.1:1");
  auto next = ReadFirstLine(child.stdout_fd.get(), kBound);
  EXPECT_EQ(next.outcome, LineOutcome::kLine);
  EXPECT_EQ(next.text, "second");
  // End of file needs every write end of the pipe closed, so this also shows that the parent kept
  // no copy of it.
  EXPECT_EQ(ReadFirstLine(child.stdout_fd.get(), kBound).outcome, LineOutcome::kClosed);
  ASSERT_TRUE(ExitsWithin(child.pid, kBound));
  const int status = Stop(child.pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LauncherTest, AChildThatGivesNoListeningLineIsAnErrorNamingTheProgram) {
  struct Case {
    std::string name;
    SpawnOptions options;
    std::chrono::milliseconds timeout;
    // The texts cover three outcomes. A program that cannot be executed reads the same as one that
    // exits early; cat with an open input pipe prints nothing until its 50 ms are over; and 10000
    // letters before the first newline exceed the length allowed for a line.
    std::string want;
  } cases[] = {
      {"exits", Shell("exit 3"), kBound, "spawn /bin/sh: exited before listening"},
      {"no such program",
       {.argv = {"/nonexistent/standin"}},
       kBound,
       "spawn /nonexistent/standin: exited before listening"},
      {"silent",
       {.argv = {"/bin/cat"}, .stdin_pipe = true},
       50ms,
       "spawn /bin/cat: no ports within 50 ms"},
      {"endless line", Shell("head -c 10000 /dev/zero | tr '\\000' a; echo"), kBound,
       "spawn /bin/sh: first line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child;
    auto line = SpawnListening(c.options, c.timeout, &child);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().message(), c.want);
    EXPECT_EQ(child.pid, -1);  // stopped and reaped already, nothing left to the caller
  }
}

TEST(LauncherTest, ClosingTheStandardInputEndsAChildThatWatchesIt) {
  auto child = Spawn({.argv = {"/bin/cat"}, .stdin_pipe = true});
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_EQ(::write(child->stdin_fd.get(), "ping\n", 5), 5);
  auto echoed = ReadFirstLine(child->stdout_fd.get(), kBound);
  EXPECT_EQ(echoed.text, "ping");
  // Assigning an empty UniqueFd closes the write end held here. cat then reads end of file and
  // exits with 0; another open copy of that end would keep it waiting.
  child->stdin_fd = util::file::UniqueFd();
  EXPECT_EQ(ReadFirstLine(child->stdout_fd.get(), kBound).outcome, LineOutcome::kClosed);
  ASSERT_TRUE(ExitsWithin(child->pid, kBound));
  const int status = Stop(child->pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LauncherTest, StandardErrorGoesToTheGivenFile) {
  support::TempDir dir("launcher");
  ASSERT_TRUE(dir.ok());
  Child child;
  // The shell writes oops before ready, so the log already holds it when SpawnListening returns.
  SpawnOptions options = Shell("echo oops >&2; echo ready");
  options.stderr_file = (dir / "child.log").string();
  auto line = SpawnListening(options, kBound, &child);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "ready");
  Stop(child.pid);
  EXPECT_EQ(support::ReadFile(dir / "child.log"), "oops\n");
}

TEST(LauncherTest, StopEndsAChildWithSigtermAndOneThatIgnoresItWithSigkill) {
  struct Case {
    std::string name;
    std::string script;
    // The script that ignores SIGTERM sets its trap before printing ready, so the signal cannot
    // arrive first. In the other, exec puts sleep in the shell's place under the same pid, and the
    // signal reaches it directly.
    int want_signal;
  } cases[] = {
      {"obeys", "echo ready; exec sleep 60", SIGTERM},
      {"ignores", "trap '' TERM; echo ready; while :; do sleep 1; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child;
    auto line = SpawnListening(Shell(c.script), kBound, &child);
    ASSERT_TRUE(line.ok()) << line.error().message();
    // The first script dies of SIGTERM; the second outlives the 200 ms of grace and gets SIGKILL.
    const int status = Stop(child.pid, 200ms);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.want_signal);
    // Signal 0 only probes for the process and would still succeed on a zombie.
    EXPECT_EQ(::kill(child.pid, 0), -1);  // reaped: the id is gone
  }
  EXPECT_EQ(Stop(-1), -1);
}

}  // namespace
}  // namespace marlit::standins::launcher

#pragma once
// Starting a stand-in's binary as a child process for tests, benchmarks and the demo, reading the
// line it prints once it listens, and stopping it. Each stand-in's own launcher builds on this.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "errors/error.h"
#include "util/file/file.h"

namespace marlit::standins::launcher {

struct SpawnOptions {
  std::vector<std::string> argv = {};  // argv[0] is the program's path
  // Look argv[0] up on PATH (for interpreters such as node).
  bool search_path = false;
  // Give the child a pipe as its standard input; the caller holds the other end, and closing it
  // is the child's signal to stop however the caller ends.
  bool stdin_pipe = false;
  // SIGTERM to the child when the thread that spawned it ends.
  bool parent_death_signal = false;
  // The child's standard error is appended to this file (made 0600); empty: the caller's.
  std::string stderr_file = {};
};

struct Child {
  pid_t pid = -1;
  util::file::UniqueFd stdout_fd = {};  // the child's standard output
  util::file::UniqueFd stdin_fd = {};   // with `stdin_pipe`: the child's standard input
};

// Starts the child; errors read "pipe: ..." or "fork: ...". A child that cannot run its program
// exits with status 127 at once, which shows as kClosed when its first line is read.
errors::Result<Child> Spawn(const SpawnOptions& options);

enum class LineOutcome { kLine, kTimedOut, kClosed, kTooLong };

struct FirstLine {
  LineOutcome outcome = LineOutcome::kClosed;
  std::string text = {};  // without its newline; only with kLine
};

// Reads up to the first newline within `timeout`, keeping at most `cap` bytes.
FirstLine ReadFirstLine(int fd, std::chrono::milliseconds timeout, std::size_t cap = 4096);

// Spawn, then the child's first line, the one a stand-in prints once it listens. Errors name the
// program: "spawn PROGRAM: no ports within N ms", "spawn PROGRAM: exited before listening", ...;
// the child is stopped then, and `child` is left as it was.
errors::Result<std::string> SpawnListening(const SpawnOptions& options,
                                           std::chrono::milliseconds timeout, Child* child);

// SIGTERM, then SIGKILL when the child has not exited within `grace`; reaps it and returns its
// wait status (-1 when there was no child).
int Stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace marlit::standins::launcher

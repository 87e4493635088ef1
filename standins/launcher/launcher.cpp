/*
 * Starts a child with its standard output on a pipe, waits for the first line it prints, and ends
 * and reaps it. Spawn forks and hands back the caller's pipe ends, ReadFirstLine reads one of them
 * against a deadline, and SpawnListening joins the two, calling Stop when no line comes. The
 * functions share no state: the caller keeps the pid and descriptors in Child, and because the pid
 * is a plain number, dropping a Child does not reap its process; Stop does.
 */
#include "standins/launcher/launcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace marlit::standins::launcher {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  util::file::UniqueFd read;
  util::file::UniqueFd write;
};

errors::Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec keeps these originals out of the new program; without it the child would hold
  // the write end of its own stdin pipe and never see end of file there.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return errors::Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  return Pipe{util::file::UniqueFd(fds[0]), util::file::UniqueFd(fds[1])};
}

}  // namespace

errors::Result<Child> Spawn(const SpawnOptions& options) {
  auto out = MakePipe();
  if (!out.ok()) return std::move(out).error();
  Pipe in;
  if (options.stdin_pipe) {
    auto made = MakePipe();
    if (!made.ok()) return std::move(made).error();
    in = std::move(made).value();
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_text = options.argv;
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must stay unchanged until exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* stderr_file = options.stderr_file.empty() ? nullptr : options.stderr_file.c_str();
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) return errors::Error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    if (options.parent_death_signal) prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the signal was asked for.
    if (getppid() != parent) _exit(127);
    if (in.read) dup2(in.read.get(), STDIN_FILENO);
    dup2(out->write.get(), STDOUT_FILENO);
    if (stderr_file != nullptr) {
      const int err = open(stderr_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    // Exec returns only on failure, and _exit then skips the exit handlers and stdio buffers
    // copied from the caller.
    options.search_path ? execvp(argv[0], argv.data()) : execv(argv[0], argv.data());
    _exit(127);
  }
  Child child;
  child.pid = pid;
  child.stdout_fd = std::move(out->read);
  child.stdin_fd = std::move(in.write);
  return child;
}

FirstLine ReadFirstLine(int fd, std::chrono::milliseconds timeout, std::size_t cap) {
  FirstLine got;
  const auto end = Clock::now() + timeout;
  while (got.text.find('\n') == std::string::npos) {
    // With a cap of 4096, 4096 characters and their newline still make a line; a 4097th character
    // in the newline's place gives kTooLong.
    if (got.text.size() > cap) {
      got.text.clear();
      got.outcome = LineOutcome::kTooLong;
      return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      got.text.clear();
      got.outcome = LineOutcome::kTimedOut;
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // One byte at a time: what follows the line stays in the pipe for whoever reads it next.
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      got.text.clear();
      got.outcome = LineOutcome::kClosed;
      return got;
    }
    got.text.push_back(c);
  }
  got.text.pop_back();
  got.outcome = LineOutcome::kLine;
  return got;
}

errors::Result<std::string> SpawnListening(const SpawnOptions& options,
                                           std::chrono::milliseconds timeout, Child* child) {
  // Throws std::out_of_range on an empty argv, before anything is started.
  const std::string& program = options.argv.at(0);
  auto spawned = Spawn(options);
  if (!spawned.ok()) {
    return errors::Error(fmt::format("spawn {}: {}", program, spawned.error().message()));
  }
  auto line = ReadFirstLine(spawned->stdout_fd.get(), timeout);
  if (line.outcome != LineOutcome::kLine) {
    // The default grace applies here, so a failure can take some five seconds longer than
    // `timeout`.
    Stop(spawned->pid);
    switch (line.outcome) {
      case LineOutcome::kTimedOut:
        return errors::Error(
            fmt::format("spawn {}: no ports within {} ms", program, timeout.count()));
      case LineOutcome::kTooLong:
        return errors::Error(fmt::format("spawn {}: first line too long", program));
      default:
        return errors::Error(fmt::format("spawn {}: exited before listening", program));
    }
  }
  *child = std::move(spawned).value();
  return std::move(line.text);
}

int Stop(pid_t pid, std::chrono::milliseconds grace) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // Child's default pid must not get through.
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  // A pidfd turns readable when the child exits, so the wait needs no polling loop.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto end = Clock::now() + grace;
  int status = 0;
  while (true) {
    // Asked before the deadline is looked at, so a child that has already exited is reaped without
    // a SIGKILL even when no grace is left.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;  // reaped elsewhere
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait has no deadline and repeats only when a signal
      // interrupts it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Kernels without pidfd: look again shortly.
      poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 5)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return status;
}

}  // namespace marlit::standins::launcher

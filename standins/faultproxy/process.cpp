#include "process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace marlit::standins::faultproxy {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kReapPoll = std::chrono::milliseconds(5);
}  // namespace

std::string ProxyProcess::DefaultBinary() { return MARLIT_FAULT_PROXY_BINARY; }

errors::Result<std::unique_ptr<ProxyProcess>> ProxyProcess::Spawn(const std::string& upstream,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::string binary) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return errors::Error(fmt::format("spawn {}: pipe: {}", binary, std::strerror(errno)));
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_text = {binary, "--upstream", upstream};
  for (auto& a : args) argv_text.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return errors::Error(fmt::format("spawn {}: fork: {}", binary, std::strerror(errno)));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::unique_ptr<ProxyProcess> process(new ProxyProcess(pid, fds[0]));

  std::string line;
  const auto end = Clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      return errors::Error(fmt::format("spawn {}: no ports within {} ms", binary, timeout.count()));
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Error(fmt::format("spawn {}: exited before listening", binary));
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  if (std::sscanf(line.c_str(), "listening proxy=127.0.0.1:%d admin=127.0.0.1:%d",
                  &process->proxy_port_, &process->admin_port_) != 2) {
    return errors::Error(fmt::format("spawn {}: unexpected first line: {}", binary, line));
  }
  return process;
}

ProxyProcess::~ProxyProcess() {
  Stop();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

int ProxyProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto end = Clock::now() + kStopGrace;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  pid_ = -1;
  return status;
}

}  // namespace marlit::standins::faultproxy

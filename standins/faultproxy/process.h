#pragma once
// Runs the fault-proxy binary as a child process for tests: spawns it in front of one upstream,
// reads the ports from its first line and stops it (SIGTERM, then SIGKILL) when destroyed. The
// child also gets SIGTERM if the thread that spawned it ends first.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "util/file/file.h"

namespace marlit::standins::faultproxy {

class ProxyProcess {
 public:
  // The binary built beside this library.
  static std::string DefaultBinary();

  // `upstream` is "host:port"; `args` are further flags (see main.cpp); waits at most `timeout`
  // for the ports.
  static errors::Result<std::unique_ptr<ProxyProcess>> Spawn(
      const std::string& upstream, std::vector<std::string> args = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20),
      std::string binary = DefaultBinary());

  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Stops the child and reaps it; idempotent. Returns its wait status (-1 if it was gone).
  int Stop();

  pid_t pid() const { return pid_; }
  int proxy_port() const { return proxy_port_; }
  int admin_port() const { return admin_port_; }

 private:
  ProxyProcess(pid_t pid, util::file::UniqueFd stdout_fd)
      : pid_(pid), stdout_fd_(std::move(stdout_fd)) {}

  pid_t pid_;
  util::file::UniqueFd stdout_fd_;  // kept open so the child never writes into a closed pipe
  int proxy_port_ = 0;
  int admin_port_ = 0;
};

}  // namespace marlit::standins::faultproxy

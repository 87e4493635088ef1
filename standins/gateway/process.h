#pragma once
// Runs the gateway-standin binary as a child process for end-to-end tests: spawns it, reads the
// ports from its first line and stops it (SIGTERM, then SIGKILL) when destroyed. The child also
// gets SIGTERM if the thread that spawned it ends first.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "util/file/file.h"

namespace marlit::standins::gateway {

class StandinProcess {
 public:
  // The binary built beside this library.
  static std::string DefaultBinary();

  // `args` are the binary's flags (see main.cpp); waits at most `timeout` for the ports.
  static errors::Result<std::unique_ptr<StandinProcess>> Spawn(
      std::vector<std::string> args = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20),
      std::string binary = DefaultBinary());

  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Stops the child and reaps it; idempotent. Returns its wait status (-1 if it was gone).
  int Stop();

  pid_t pid() const { return pid_; }
  int grpc_port() const { return grpc_port_; }
  int admin_port() const { return admin_port_; }
  std::string grpc_address() const;
  std::string admin_address() const;

 private:
  StandinProcess(pid_t pid, util::file::UniqueFd stdout_fd)
      : pid_(pid), stdout_fd_(std::move(stdout_fd)) {}

  pid_t pid_;
  util::file::UniqueFd stdout_fd_;  // kept open so the child never writes into a closed pipe
  int grpc_port_ = 0;
  int admin_port_ = 0;
};

}  // namespace marlit::standins::gateway

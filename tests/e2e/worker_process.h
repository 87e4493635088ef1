#pragma once
// The marlit binary as a child process: started with a configuration file, its standard error
// kept in a file, stopped with a signal and reaped with a bounded wait.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"

namespace marlit::e2e {

class WorkerProcess {
 public:
  // `env` ("NAME=value") adds to the test's environment; the engine client's ZEEBE_* variables
  // come from `env` alone.
  static errors::Result<std::unique_ptr<WorkerProcess>> Start(
      const std::string& config_path, const std::string& log_path,
      const std::vector<std::string>& env = {});
  // The binary with these arguments (the program name is added), standard error into `log_path`;
  // `env` as for Start.
  static errors::Result<std::unique_ptr<WorkerProcess>> Run(
      const std::vector<std::string>& args, const std::string& log_path,
      const std::vector<std::string>& env = {});
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  void Signal(int sig) const;
  // The exit status once it has ended within `timeout`, else an error (the child is then killed).
  errors::Result<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Log() const;

 private:
  WorkerProcess(pid_t pid, std::string log_path) : pid_(pid), log_path_(std::move(log_path)) {}
  pid_t pid_;
  std::string log_path_;
};

}  // namespace marlit::e2e

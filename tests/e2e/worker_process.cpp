/*
 * Forks and execs the worker, then follows it through pid_, which is positive while the child is
 * unreaped and -1 afterwards. Running and Wait clear the field when they reap, so a later Signal
 * or the destructor can't hit an unrelated process that was given the same number. The child
 * itself opens the log, and Log reads that path at the moment of the call, whether the worker
 * still runs or has ended.
 */
#include "e2e/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace marlit::e2e {

errors::Result<std::unique_ptr<WorkerProcess>> WorkerProcess::Start(
    const std::string& config_path, const std::string& log_path,
    const std::vector<std::string>& env) {
  return Run({"-c", config_path}, log_path, env);
}

errors::Result<std::unique_ptr<WorkerProcess>> WorkerProcess::Run(
    const std::vector<std::string>& args, const std::string& log_path,
    const std::vector<std::string>& env) {
  std::vector<std::string> argv_text = {"marlit"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, so they are taken after its last insertion; a later
  // reallocation would leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Prepared before the fork: the child only sets and execs. The engine client's ZEEBE_*
  // variables, and every name `env` sets, come from `env` alone.
  auto name = [](std::string_view var) { return var.substr(0, var.find('=')); };
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const bool replaced = std::any_of(
        env.begin(), env.end(), [&](const std::string& given) { return name(given) == name(var); });
    // An inherited entry is dropped, not just followed by the new one: lookups commonly stop at
    // the first match, so a duplicate could hide the value from `env`.
    if (!replaced && !var.starts_with("ZEEBE_")) env_text.emplace_back(var);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return errors::Error("fork failed");
  if (pid == 0) {
    // Linux sends this signal when the thread that forked the child ends, so a crashed test leaves
    // no worker behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(MARLIT_WORKER_BINARY, argv.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stream buffers copied from the
    // test process. Run has already succeeded in the parent, so the failure shows up as status 127
    // from Wait.
    _exit(127);
  }
  return std::unique_ptr<WorkerProcess>(new WorkerProcess(pid, log_path));
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void WorkerProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

bool WorkerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaping here discards the exit status; a Wait after Running has returned false gives an error.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

errors::Result<int> WorkerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Death by signal uses the shell's convention: SIGTERM is 15, so it gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return errors::Error("the worker did not end in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return errors::Error("the worker was not running");
}

std::string WorkerProcess::Log() const { return support::ReadFile(log_path_); }

}  // namespace marlit::e2e

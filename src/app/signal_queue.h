#pragma once
// Stop signals taken synchronously: they are blocked in the calling thread (and in every thread it
// starts afterwards) and collected by Wait, never handled inside an asynchronous handler.
// The queue has room for one signal: a signal that arrives while another is pending is dropped.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace marlit::app {

class SignalQueue {
 public:
  // Must run before any thread is started, so that no thread can take the signals instead.
  explicit SignalQueue(std::vector<int> signals);
  // Drops what is pending and restores the previous signal mask.
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The next signal, waiting as long as it takes.
  int Wait();
  // The next signal, or nothing when none arrives within `timeout`.
  std::optional<int> WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::optional<int> Take(const timespec* timeout);

  std::vector<int> signals_;
  sigset_t set_;
  sigset_t previous_;
};

// The name a signal is logged with: "hangup", "interrupt", "quit", "terminated", else "signal N".
std::string SignalName(int signal);

}  // namespace marlit::app

#include "app/signal_queue.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>

namespace marlit::app {

namespace {

sigset_t SetOf(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

// Takes one pending instance of `signal` without waiting.
void Discard(int signal) {
  const sigset_t one = SetOf(signal);
  const timespec zero{0, 0};
  while (sigtimedwait(&one, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

}  // namespace

SignalQueue::SignalQueue(std::vector<int> signals) : signals_(std::move(signals)) {
  // Ascending numbers: the order in which the system hands over signals pending together.
  std::sort(signals_.begin(), signals_.end());
  sigemptyset(&set_);
  for (int s : signals_) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

SignalQueue::~SignalQueue() {
  sigset_t pending;
  sigpending(&pending);
  for (int s : signals_) {
    if (sigismember(&pending, s) == 1) Discard(s);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int SignalQueue::Wait() {
  for (;;) {
    if (auto s = Take(nullptr)) return *s;
  }
}

std::optional<int> SignalQueue::WaitFor(std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
  return Take(&ts);
}

std::optional<int> SignalQueue::Take(const timespec* timeout) {
  // Signals already pending arrived while nobody was reading: the first holds the one place and
  // the others found the queue full. The system keeps no arrival order across signal numbers, so
  // the lowest number counts as first.
  sigset_t pending;
  sigpending(&pending);
  std::optional<int> first;
  for (int s : signals_) {
    if (sigismember(&pending, s) != 1) continue;
    Discard(s);
    if (!first) first = s;
  }
  if (first) return first;
  for (;;) {
    int s = timeout ? sigtimedwait(&set_, nullptr, timeout) : sigwaitinfo(&set_, nullptr);
    if (s > 0) return s;
    if (errno != EINTR) return std::nullopt;  // EAGAIN: the time is up
  }
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", signal);
  }
}

}  // namespace marlit::app

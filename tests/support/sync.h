#pragma once
// Waits between a test and the threads it drives; every wait is bounded, so a fault fails the test
// instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace marlit::support {

// Permits handed out by the test, taken by handlers.
class Gate {
 public:
  void Release(int permits) {
    {
      std::lock_guard lock(mu_);
      permits_ += permits;
    }
    cv_.notify_all();
  }
  bool Acquire(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return permits_ > 0; })) return false;
    --permits_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
};

// Waits for a condition on state guarded by `mu` and signalled through `cv`.
template <class Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, pred);
}

}  // namespace marlit::support

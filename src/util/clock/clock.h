#pragma once
// Time for code that waits on it: the steady clock in production, a manual clock in tests. Waits
// with an end go through the clock, so that a manual clock wakes them when a test moves its time
// past their end, and a test sees when a loop has parked in a wait instead of guessing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace marlit::util {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;

  // Waits on `cv` with `lock` held until `done()` holds or the clock reaches `deadline`
  // (time_point::max(): no end); returns done(). What `done` reads is guarded by `lock`'s mutex,
  // and `cv` is notified when it changes.
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline, const std::function<bool()>& done) {
    return Wait(cv, lock, deadline, &done);
  }
  // One wake: returns after a notify of `cv`, at `deadline`, or spuriously.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) {
    Wait(cv, lock, deadline, nullptr);
  }

 protected:
  // `done` empty: one wake. Returns done() when given, else false.
  virtual bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    time_point deadline, const std::function<bool()>* done) = 0;
};

// std::chrono::steady_clock, for the whole process.
Clock& SteadyClock();

// Time that moves only when the test moves it. Waits on it end when Advance reaches their end;
// every wait on it must end before it goes away.
class ManualClock final : public Clock {
 public:
  // Starts a day after the steady clock's epoch, so that "no time yet" (the epoch) is in the past.
  ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point Now() const override;
  // Moves time on and wakes the waits whose end it reached.
  void Advance(duration d);
  void AdvanceTo(time_point t);  // an earlier time: nothing happens

  // Waits (in real time, at most `timeout`) until at least `n` waits are parked on this clock
  // with their end still ahead; a wait that Advance has ended no longer counts. True once there
  // are.
  bool AwaitParked(std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The waits begun so far. A thread woken by something else than the clock may still look
  // parked in its old wait for a moment; AwaitParkedSince counts only the waits begun after
  // `mark`, so a test sees the thread parked again after what it did.
  std::uint64_t Mark() const;
  bool AwaitParkedSince(std::uint64_t mark, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The earliest end of the parked waits; empty when none has one.
  std::optional<time_point> NextDeadline() const;

 protected:
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
            const std::function<bool()>* done) override;

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    time_point deadline;
    std::uint64_t seq;
    int waking = 0;  // Advances about to notify it: it stays registered until none is
  };

  std::size_t Parked(std::uint64_t since) const;  // mu_ held

  std::atomic<duration::rep> now_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // waiters came or went, or a wake-up ended
  std::list<Waiter*> waiters_;
  std::uint64_t begun_ = 0;
};

}  // namespace marlit::util

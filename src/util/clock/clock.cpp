/*
 * Waits go either to the steady clock, which sleeps in real time, or to a clock whose time moves
 * when AdvanceTo is called. The manual Wait lists a Waiter from its own stack, parks on the
 * caller's condition variable and takes the entry out again; AdvanceTo marks the due entries,
 * notifies them and then lets go of them. The list and its counts are guarded by mu_, and changed_
 * makes both the test's queries and finishing waits look again.
 */
#include "util/clock/clock.h"

#include <algorithm>
#include <vector>

namespace marlit::util {

namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }

 protected:
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
            const std::function<bool()>* done) override {
    // No end: a plain wait, since the library's timed wait may overflow converting the maximum.
    if (deadline == time_point::max()) {
      if (!done) {
        cv.wait(lock);
        return false;
      }
      cv.wait(lock, *done);
      return true;
    }
    if (!done) {
      cv.wait_until(lock, deadline);
      return false;
    }
    return cv.wait_until(lock, deadline, *done);
  }
};

}  // namespace

Clock& SteadyClock() {
  static Steady clock;
  return clock;
}

ManualClock::ManualClock()
    : now_((time_point{} + std::chrono::hours(24)).time_since_epoch().count()) {}

Clock::time_point ManualClock::Now() const {
  return time_point(duration(now_.load(std::memory_order_acquire)));
}

void ManualClock::Advance(duration d) { AdvanceTo(Now() + d); }

void ManualClock::AdvanceTo(time_point t) {
  std::vector<Waiter*> due;
  {
    std::lock_guard lock(mu_);
    if (t <= Now()) return;
    // Stored under mu_, so a waiter is either in the list already and examined below, or registers
    // later and reads the new time before it sleeps.
    now_.store(t.time_since_epoch().count(), std::memory_order_release);
    for (Waiter* w : waiters_) {
      if (w->deadline <= t) {
        // The count keeps the entry alive once mu_ is released, since it sits on the waiter's
        // stack. Overlapping advances can each hold the same pointer, hence a count and not a
        // flag.
        ++w->waking;
        due.push_back(w);
      }
    }
  }
  // A waiter holds its mutex from its look at the time until its wait has begun: taking the mutex
  // here means the notify finds it waiting, or it saw the new time.
  for (Waiter* w : due) {
    // mu_ is not held here: Wait takes it while holding the caller's mutex, so the opposite order
    // could deadlock.
    std::lock_guard lock(*w->mu);
    w->cv->notify_all();
  }
  {
    std::lock_guard lock(mu_);
    for (Waiter* w : due) --w->waking;
  }
  changed_.notify_all();
}

bool ManualClock::Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       time_point deadline, const std::function<bool()>* done) {
  Waiter waiter{&cv, lock.mutex(), deadline, 0};
  std::list<Waiter*>::iterator entry;
  {
    std::lock_guard guard(mu_);
    // Numbers start at 1, so a mark of 0 takes in all waits, while a mark of 3 counts from the
    // fourth on.
    waiter.seq = ++begun_;
    entry = waiters_.insert(waiters_.end(), &waiter);
  }
  changed_.notify_all();
  if (done) {
    while (!(*done)() && Now() < deadline) cv.wait(lock);
  } else if (Now() < deadline) {
    cv.wait(lock);
  }
  std::unique_lock guard(mu_);
  if (waiter.waking > 0) {
    // An Advance is on its way to this waiter's mutex: let it through before the entry goes.
    guard.unlock();
    lock.unlock();
    guard.lock();
    changed_.wait(guard, [&] { return waiter.waking == 0; });
    waiters_.erase(entry);
    guard.unlock();
    lock.lock();
  } else {
    waiters_.erase(entry);
    guard.unlock();
  }
  changed_.notify_all();
  // Asked afresh, because the branch above may have released the caller's mutex and let the state
  // change.
  return done ? (*done)() : false;
}

std::size_t ManualClock::Parked(std::uint64_t since) const {
  const time_point now = Now();
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(),
                    [&](const Waiter* w) { return w->seq > since && w->deadline > now; }));
}

bool ManualClock::AwaitParked(std::size_t n, std::chrono::milliseconds timeout) const {
  return AwaitParkedSince(0, n, timeout);
}

std::uint64_t ManualClock::Mark() const {
  std::lock_guard lock(mu_);
  return begun_;
}

bool ManualClock::AwaitParkedSince(std::uint64_t mark, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return Parked(mark) >= n; });
}

std::optional<Clock::time_point> ManualClock::NextDeadline() const {
  std::lock_guard lock(mu_);
  const time_point now = Now();
  std::optional<time_point> next;
  for (const Waiter* w : waiters_) {
    // Ends already reached and waits without an end give no time to advance to.
    if (w->deadline <= now || w->deadline == time_point::max()) continue;
    if (!next || w->deadline < *next) next = w->deadline;
  }
  return next;
}

}  // namespace marlit::util

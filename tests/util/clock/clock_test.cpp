#include "util/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace marlit::util {
namespace {

using namespace std::chrono_literals;

// One thread waiting on a clock, with the state it waits for.
struct Sleeper {
  explicit Sleeper(Clock& c) : clock(c) {}
  Clock& clock;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable ended;
  bool flag = false;  // guarded by mu
  bool returned = false;
  bool result = true;
  Clock::time_point woke{};

  void Wait(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    result = clock.WaitUntil(cv, lock, deadline, [&] { return flag; });
    woke = clock.Now();
    returned = true;
    ended.notify_all();
  }
  // In real time, bounded.
  bool AwaitReturned() {
    std::unique_lock lock(mu);
    return ended.wait_for(lock, 10s, [&] { return returned; });
  }
  void Set() {
    {
      std::lock_guard lock(mu);
      flag = true;
    }
    cv.notify_all();
  }
};

TEST(ManualClockTest, TimeMovesOnlyWhenAdvancedAndNeverBack) {
  ManualClock clock;
  const auto start = clock.Now();
  EXPECT_GT(start, Clock::time_point{});
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(250ms);
  EXPECT_EQ(clock.Now(), start + 250ms);
  clock.AdvanceTo(start + 100ms);
  EXPECT_EQ(clock.Now(), start + 250ms);
  clock.AdvanceTo(start + 1s);
  EXPECT_EQ(clock.Now(), start + 1s);
}

TEST(ManualClockTest, AWaitEndsWhenTimeReachesItsEndAndNotBefore) {
  ManualClock clock;
  const auto end = clock.Now() + 100ms;
  Sleeper s{clock};
  std::thread t([&] { s.Wait(end); });
  ASSERT_TRUE(clock.AwaitParked(1));
  EXPECT_EQ(clock.NextDeadline(), end);
  clock.Advance(99ms);
  // Still parked: its entry goes only when the wait returns.
  EXPECT_TRUE(clock.AwaitParked(1, 0ms));
  clock.Advance(1ms);
  t.join();
  EXPECT_TRUE(s.returned);
  EXPECT_FALSE(s.result);
  EXPECT_EQ(s.woke, end);
  EXPECT_FALSE(clock.AwaitParked(1, 0ms));
}

TEST(ManualClockTest, AWaitEndsWhenItsConditionHoldsWithoutTimeMoving) {
  ManualClock clock;
  const auto start = clock.Now();
  Sleeper s{clock};
  std::thread t([&] { s.Wait(Clock::time_point::max()); });
  ASSERT_TRUE(clock.AwaitParked(1));
  EXPECT_FALSE(clock.NextDeadline()) << "a wait without an end has no deadline";
  s.Set();
  t.join();
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.woke, start);
}

TEST(ManualClockTest, AdvanceWakesOnlyTheWaitsItsTimeReached) {
  ManualClock clock;
  const auto start = clock.Now();
  Sleeper early{clock}, late{clock};
  std::thread a([&] { early.Wait(start + 1s); });
  std::thread b([&] { late.Wait(start + 5s); });
  ASSERT_TRUE(clock.AwaitParked(2));
  EXPECT_EQ(clock.NextDeadline(), start + 1s);
  clock.Advance(2s);
  a.join();
  EXPECT_EQ(early.woke, start + 2s);
  EXPECT_TRUE(clock.AwaitParked(1, 0ms));
  EXPECT_EQ(clock.NextDeadline(), start + 5s);
  {
    std::lock_guard lock(late.mu);
    EXPECT_FALSE(late.returned);
  }
  clock.AdvanceTo(start + 5s);
  b.join();
  EXPECT_EQ(late.woke, start + 5s);
}

TEST(ManualClockTest, AOneWakeWaitReturnsOnANotifyOrAtItsEnd) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([&] {
    std::unique_lock lock(mu);
    clock.WaitUntil(cv, lock, clock.Now() + 1s);
  });
  ASSERT_TRUE(clock.AwaitParked(1));
  clock.Advance(1s);
  t.join();

  bool notified = false;
  std::thread u([&] {
    std::unique_lock lock(mu);
    clock.WaitUntil(cv, lock, Clock::time_point::max());
    notified = true;
  });
  ASSERT_TRUE(clock.AwaitParked(1));
  {
    // Parked and the mutex free: it is in its wait.
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  u.join();
  EXPECT_TRUE(notified);
}

// A thread woken by its condition, not by the clock, is seen parked again only in a wait begun
// after the mark.
TEST(ManualClockTest, AWaitBegunAfterAMarkShowsTheThreadParkedAgain) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;  // guarded by mu
  bool stop = false;
  std::thread loop([&] {
    std::unique_lock lock(mu);
    while (!stop) {
      clock.WaitUntil(cv, lock, clock.Now() + 1h);
      ++wakes;
    }
  });
  ASSERT_TRUE(clock.AwaitParked(1));
  for (int i = 1; i <= 50; ++i) {
    const auto mark = clock.Mark();
    {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    ASSERT_TRUE(clock.AwaitParkedSince(mark, 1));
    std::lock_guard lock(mu);
    // Spurious wakes may add some.
    ASSERT_GE(wakes, i);
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  loop.join();
}

// A loop that parks again at once, as the poll loop does: no advance may be lost between its look
// at the time and the start of its wait, whichever thread gets there first.
TEST(ManualClockTest, NoAdvanceIsLostByALoopThatParksAgainAtOnce) {
  ManualClock clock;
  constexpr int kRounds = 2000;
  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;
  std::thread loop([&] {
    std::unique_lock lock(mu);
    for (int i = 0; i < kRounds; ++i) {
      const auto end = clock.Now() + 1ms;
      clock.WaitUntil(cv, lock, end, [] { return false; });
      ++rounds;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(clock.AwaitParked(1)) << "round " << i << ": the loop missed an advance";
    clock.Advance(1ms);
  }
  loop.join();
  EXPECT_EQ(rounds, kRounds);
}

// Several threads park and are woken at random moments while others notify their own condition.
TEST(ManualClockTest, ManyWaitersEachEndAtTheirOwnEnd) {
  ManualClock clock;
  const auto start = clock.Now();
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    sleepers.push_back(std::make_unique<Sleeper>(clock));
    threads.emplace_back([&, i, s = sleepers.back().get()] { s->Wait(start + i * 10ms); });
  }
  ASSERT_TRUE(clock.AwaitParked(8));
  sleepers[7]->Set();  // the last ends by its condition
  for (int i = 1; i <= 7; ++i) {
    ASSERT_EQ(clock.NextDeadline(), start + i * 10ms);
    clock.AdvanceTo(*clock.NextDeadline());
    ASSERT_TRUE(sleepers[i - 1]->AwaitReturned()) << i;
    ASSERT_TRUE(clock.AwaitParked(7 - static_cast<std::size_t>(i)));
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(sleepers[i]->result) << i;
    EXPECT_EQ(sleepers[i]->woke, start + (i + 1) * 10ms) << i;
  }
  EXPECT_TRUE(sleepers[7]->result);
}

TEST(SteadyClockTest, WaitsEndAtTheirConditionOrTheirEnd) {
  Clock& clock = SteadyClock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  const auto before = clock.Now();
  EXPECT_FALSE(clock.WaitUntil(cv, lock, before + 5ms, [] { return false; }));
  EXPECT_GE(clock.Now(), before + 5ms);
  EXPECT_TRUE(clock.WaitUntil(cv, lock, Clock::time_point::max(), [] { return true; }));
  lock.unlock();

  bool flag = false;
  std::thread setter([&] {
    std::lock_guard guard(mu);
    flag = true;
    cv.notify_all();
  });
  lock.lock();
  EXPECT_TRUE(clock.WaitUntil(cv, lock, Clock::time_point::max(), [&] { return flag; }));
  lock.unlock();
  setter.join();
}

}  // namespace
}  // namespace marlit::util

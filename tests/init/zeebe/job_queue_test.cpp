/*
 * Pins down a bounded first-in, first-out queue: a push onto a full queue is refused, and closing
 * stops both pushes and pops while leaving the queued jobs to be drained.
 */
#include "init/zeebe/job_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace marlit::init::zeebe {
namespace {

QueuedJob Queued(std::int64_t key) {
  QueuedJob queued;
  queued.job.key = key;
  return queued;
}

TEST(JobQueueTest, HandsOutJobsInOrderUpToItsCapacity) {
  JobQueue queue(2);
  EXPECT_TRUE(queue.TryPush(Queued(1)));
  EXPECT_TRUE(queue.TryPush(Queued(2)));
  EXPECT_FALSE(queue.TryPush(Queued(3)));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Pop()->job.key, 1);
  EXPECT_EQ(queue.Pop()->job.key, 2);
}

TEST(JobQueueTest, CloseWakesWaitersAndKeepsQueuedJobsForTheHandBack) {
  JobQueue queue(4);
  // Starts out filled, so finding it empty after the join proves that Pop returned nothing.
  std::optional<QueuedJob> got = Queued(99);
  std::thread waiter([&] { got = queue.Pop(); });
  // May run before or after the waiter blocks in Pop; both orders must end the same way.
  queue.Close();
  waiter.join();
  EXPECT_FALSE(got.has_value());

  JobQueue full(4);
  ASSERT_TRUE(full.TryPush(Queued(1)));
  ASSERT_TRUE(full.TryPush(Queued(2)));
  full.Close();
  EXPECT_FALSE(full.Pop().has_value());  // not started once closed
  EXPECT_FALSE(full.TryPush(Queued(3)));
  const auto left = full.Drain();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].key, 1);
  EXPECT_EQ(left[1].key, 2);
  EXPECT_TRUE(full.Drain().empty());
}

}  // namespace
}  // namespace marlit::init::zeebe

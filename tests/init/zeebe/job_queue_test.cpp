#include "init/zeebe/job_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace marlit::init::zeebe {
namespace {

ActivatedJob Job(std::int64_t key) {
  ActivatedJob job;
  job.key = key;
  return job;
}

TEST(JobQueueTest, HandsOutJobsInOrderUpToItsCapacity) {
  JobQueue queue(2);
  EXPECT_TRUE(queue.TryPush(Job(1)));
  EXPECT_TRUE(queue.TryPush(Job(2)));
  EXPECT_FALSE(queue.TryPush(Job(3)));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Pop()->key, 1);
  EXPECT_EQ(queue.Pop()->key, 2);
}

TEST(JobQueueTest, CloseLeavesQueuedJobsAndWakesWaiters) {
  JobQueue queue(4);
  std::optional<ActivatedJob> got = Job(99);
  std::thread waiter([&] { got = queue.Pop(); });
  queue.Close();
  waiter.join();
  EXPECT_FALSE(got.has_value());

  JobQueue full(4);
  ASSERT_TRUE(full.TryPush(Job(1)));
  full.Close();
  EXPECT_FALSE(full.Pop().has_value());  // not started: left to the engine's timeout
  EXPECT_FALSE(full.TryPush(Job(2)));
}

}  // namespace
}  // namespace marlit::init::zeebe

/*
 * Passes jobs to waiting threads in arrival order under one mutex, refusing a job instead of
 * making the producer wait for room.
 */
#include "init/zeebe/job_queue.h"

#include <utility>

namespace marlit::init::zeebe {

bool JobQueue::TryPush(QueuedJob job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::optional<QueuedJob> JobQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  // Tested before the deque, so closing wins: with three jobs left, Pop returns nothing and Drain
  // gets all three.
  if (closed_) return std::nullopt;
  QueuedJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes every waiter, since one notification would leave the others blocked.
  cv_.notify_all();
}

std::vector<ActivatedJob> JobQueue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<ActivatedJob> out;
  out.reserve(jobs_.size());
  for (auto& queued : jobs_) out.push_back(std::move(queued.job));
  jobs_.clear();
  return out;
}

std::size_t JobQueue::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace marlit::init::zeebe

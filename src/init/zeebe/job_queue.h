#pragma once
// The bounded hand-over between the poller and the handler threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "init/zeebe/job.h"

namespace marlit::init::zeebe {

struct QueuedJob {
  ActivatedJob job;
  // When the engine's claim on the job ends, by this process's clock (arrival + job timeout).
  std::chrono::steady_clock::time_point claim_end{};
  // When it arrived, for the job duration metric.
  std::chrono::steady_clock::time_point received{};
};

class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; never blocks.
  bool TryPush(QueuedJob job);
  // Waits for the next job; empty once the queue is closed, even if jobs are left in it.
  std::optional<QueuedJob> Pop();
  void Close();
  // Takes the jobs that were queued but never handed out (meant for after Close).
  std::vector<ActivatedJob> Drain();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedJob> jobs_;
  bool closed_ = false;
};

}  // namespace marlit::init::zeebe

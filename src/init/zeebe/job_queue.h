#pragma once
// The bounded hand-over between the poller and the handler threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "init/zeebe/job.h"

namespace marlit::init::zeebe {

class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; never blocks.
  bool TryPush(ActivatedJob job);
  // Waits for the next job; empty once the queue is closed, even if jobs are left in it (those
  // are left to the engine's job timeout).
  std::optional<ActivatedJob> Pop();
  void Close();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ActivatedJob> jobs_;
  bool closed_ = false;
};

}  // namespace marlit::init::zeebe

#pragma once
// Asks the gateway for jobs whenever few enough are held, one request at a time, and queues what
// arrives. Wakes on a finished job, on the poll interval and on close.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "init/zeebe/activator.h"
#include "init/zeebe/backoff.h"
#include "init/zeebe/job_queue.h"
#include "init/zeebe/worker_options.h"

namespace marlit::init::zeebe {

class Poller {
 public:
  Poller(std::shared_ptr<JobActivator> activator, JobQueue& queue, const JobWorkerOptions& options);

  // The poll loop; returns after Close.
  void Run();
  // The "job finished" signal from the handler threads.
  void JobFinished();
  // Stops asking for jobs and aborts a request in flight; jobs that still arrive are not queued.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;

  void Poll(std::unique_lock<std::mutex>& lock);
  void Enqueue(std::vector<ActivatedJob> jobs);
  void Report(const ActivateOutcome& outcome);
  void Recovered();

  const std::shared_ptr<JobActivator> activator_;
  JobQueue& queue_;
  const JobWorkerOptions& options_;
  const int threshold_;
  std::unique_ptr<Backoff> backoff_;
  CallCanceller canceller_;

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool finished_signal_ = false;
  bool closing_ = false;
  Clock::time_point next_attempt_{};
  std::int64_t failed_attempts_ = 0;  // since the last success
};

}  // namespace marlit::init::zeebe

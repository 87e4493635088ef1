#pragma once
// Asks the gateway for jobs whenever few enough are held, one request at a time, and queues what
// arrives. Wakes on a finished job, on the poll interval and on close.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "init/zeebe/activator.h"
#include "init/zeebe/backoff.h"
#include "init/zeebe/job_queue.h"
#include "init/zeebe/worker_options.h"
#include "logger/logger.h"

namespace marlit::init::zeebe {

class Poller {
 public:
  Poller(std::shared_ptr<JobActivator> activator, JobQueue& queue, const JobWorkerOptions& options);

  // The poll loop; returns after Close.
  void Run();
  // The "job finished" signal from the handler threads.
  void JobFinished();
  // Stops asking for jobs and aborts a request in flight; jobs that still arrive are kept aside.
  void Close();
  // The jobs that arrived after Close and were never queued.
  std::vector<ActivatedJob> TakeLeftovers();

 private:
  using Clock = std::chrono::steady_clock;

  // Written after the mutex is released, so handler threads never wait on log output.
  struct LogLine {
    logger::Level level;
    std::string text;
    void Write() const;
  };

  void Poll(std::unique_lock<std::mutex>& lock);
  void Enqueue(std::vector<ActivatedJob> jobs);
  std::optional<LogLine> Report(const ActivateOutcome& outcome, Clock::time_point started);
  std::optional<LogLine> Recovered();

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
  std::vector<ActivatedJob> leftovers_;
};

}  // namespace marlit::init::zeebe

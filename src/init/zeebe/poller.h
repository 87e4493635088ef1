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
  // Stops asking for jobs. A request in flight is let to end (the gateway may be answering it
  // with jobs); jobs that still arrive are kept aside.
  void Close();
  // Aborts the request in flight, for a close that cannot wait any longer.
  void Cut();

  struct Leftovers {
    std::vector<ActivatedJob> jobs;  // arrived after Close and never queued
    bool ended = false;              // Run has returned: no more will arrive
  };
  // Waits until jobs have arrived after Close, or Run has returned, at most until `deadline`.
  Leftovers AwaitLeftovers(std::chrono::steady_clock::time_point deadline);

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
  bool ended_ = false;
  std::condition_variable leftovers_cv_;  // leftovers_ grew or ended_ was set
  std::vector<ActivatedJob> leftovers_;
};

}  // namespace marlit::init::zeebe

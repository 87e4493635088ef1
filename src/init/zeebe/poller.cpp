#include "init/zeebe/poller.h"

#include <algorithm>
#include <utility>

#include "logger/logger.h"

namespace marlit::init::zeebe {

Poller::Poller(std::shared_ptr<JobActivator> activator, JobQueue& queue,
               const JobWorkerOptions& options)
    : activator_(std::move(activator)),
      queue_(queue),
      options_(options),
      threshold_(ActivationThreshold(options)),
      backoff_(options.backoff ? options.backoff() : NewDefaultBackoff()) {}

void Poller::Run() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    // The second test matters only for a threshold of 100 %: never ask for zero jobs.
    if (held_ <= threshold_ && held_ < options_.max_jobs_active && Clock::now() >= next_attempt_) {
      Poll(lock);
    }
    if (closing_) break;
    const auto now = Clock::now();
    auto wake = now + options_.poll_interval;
    if (next_attempt_ > now) wake = std::min(wake, next_attempt_);
    // A job that finished while the request ran wakes this wait at once.
    cv_.wait_until(lock, wake, [&] { return closing_ || finished_signal_; });
    finished_signal_ = false;
  }
}

void Poller::Poll(std::unique_lock<std::mutex>& lock) {
  ActivateJobsCommand command{
      .type = options_.job_type,
      .worker = options_.worker_name,
      .timeout = options_.job_timeout,
      .max_jobs_to_activate = options_.max_jobs_active - held_,
      .fetch_variables = options_.fetch_variables,
      .request_timeout = options_.request_timeout,
      .request_deadline = options_.request_deadline,
  };
  lock.unlock();
  ActivateOutcome outcome = activator_->ActivateJobs(
      command, canceller_, [this](std::vector<ActivatedJob> jobs) { Enqueue(std::move(jobs)); });
  lock.lock();
  Report(outcome);
}

void Poller::Report(const ActivateOutcome& outcome) {
  switch (outcome.end) {
    case ActivateEnd::kEnded:
      Recovered();
      next_attempt_ = Clock::time_point{};
      return;
    case ActivateEnd::kCanceled:
      // Closing, either this worker or the engine client under it: nothing to report.
      if (!closing_) next_attempt_ = Clock::now() + backoff_->NextDelay();
      return;
    case ActivateEnd::kBackPressure:
      logger::Debugf("job worker {}: the gateway is busy, activating jobs of type {} later",
                     options_.worker_name, options_.job_type);
      next_attempt_ = Clock::now() + backoff_->NextDelay();
      return;
    case ActivateEnd::kFailed:
      break;
  }
  // Report the start of a failing spell once; its end is reported by Recovered.
  if (failed_attempts_ == 0) {
    logger::Errorf("job worker {}: activating jobs of type {} failed: {}", options_.worker_name,
                   options_.job_type, outcome.error);
  } else {
    logger::Debugf("job worker {}: activating jobs of type {} failed again ({} attempts): {}",
                   options_.worker_name, options_.job_type, failed_attempts_ + 1, outcome.error);
  }
  ++failed_attempts_;
  next_attempt_ = Clock::now() + backoff_->NextDelay();
}

void Poller::Recovered() {
  if (failed_attempts_ > 0) {
    logger::Infof("job worker {}: activating jobs of type {} works again after {} failed attempts",
                  options_.worker_name, options_.job_type, failed_attempts_);
  }
  failed_attempts_ = 0;
  backoff_->Reset();
}

void Poller::Enqueue(std::vector<ActivatedJob> jobs) {
  std::lock_guard lock(mu_);
  // Jobs prove the gateway works, even if the call is then cut short by a close.
  if (!jobs.empty()) Recovered();
  for (auto& job : jobs) {
    if (closing_) return;  // left to the engine's job timeout
    const std::int64_t key = job.key;
    ++held_;
    if (!queue_.TryPush(std::move(job))) {
      --held_;
      logger::Warnf(
          "job worker {}: more jobs arrived than asked for, job {} is left to its timeout",
          options_.worker_name, key);
    }
  }
}

void Poller::JobFinished() {
  {
    std::lock_guard lock(mu_);
    --held_;
    finished_signal_ = true;
  }
  cv_.notify_all();
}

void Poller::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  canceller_.Cancel();
  cv_.notify_all();
}

}  // namespace marlit::init::zeebe

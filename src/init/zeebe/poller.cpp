#include "init/zeebe/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "monitor/metrics.h"

namespace marlit::init::zeebe {

void Poller::LogLine::Write() const {
  if (logger::Enabled(level)) logger::Write(level, text, {});
}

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
    monitor::PollLoopAlive();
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
  ended_ = true;
  lock.unlock();
  leftovers_cv_.notify_all();
}

void Poller::Poll(std::unique_lock<std::mutex>& lock) {
  ActivateJobsCommand command{
      .type = options_.job_type,
      .worker = options_.worker_name,
      .timeout = options_.job_timeout,
      .max_jobs_to_activate = options_.max_jobs_active - held_,
      .fetch_variables = options_.fetch_variables,
      .tenant_ids = options_.tenant_ids,
      .request_timeout = options_.request_timeout,
      .request_deadline = options_.request_deadline,
  };
  lock.unlock();
  const auto started = Clock::now();
  ActivateOutcome outcome = activator_->ActivateJobs(
      command, canceller_, [this](std::vector<ActivatedJob> jobs) { Enqueue(std::move(jobs)); });
  lock.lock();
  if (auto line = Report(outcome, started)) {
    lock.unlock();
    line->Write();
    lock.lock();
  }
}

// Delays count from the start of the failed attempt: a call that already waited for the gateway
// (activation waits for the connection) has served its delay, and the next one starts at once, so
// a call is always waiting when the gateway returns.
std::optional<Poller::LogLine> Poller::Report(const ActivateOutcome& outcome,
                                              Clock::time_point started) {
  switch (outcome.end) {
    case ActivateEnd::kEnded: {
      monitor::GatewayReached();
      auto line = Recovered();
      next_attempt_ = Clock::time_point{};
      return line;
    }
    case ActivateEnd::kCanceled:
      // Closing, either this worker or the engine client under it: nothing to report.
      if (!closing_) next_attempt_ = started + backoff_->NextDelay();
      return std::nullopt;
    case ActivateEnd::kBackPressure:
      monitor::GatewayReached();  // busy, but it answered
      next_attempt_ = started + backoff_->NextDelay();
      return LogLine{
          logger::Level::kDebug,
          fmt::format("job worker {}: the gateway is busy, activating jobs of type {} later",
                      options_.worker_name, options_.job_type)};
    case ActivateEnd::kFailed:
      break;
  }
  monitor::ActivationFailed();
  next_attempt_ = started + backoff_->NextDelay();
  // Report the start of a failing spell once; its end is reported by Recovered.
  if (failed_attempts_++ == 0) {
    return LogLine{logger::Level::kError,
                   fmt::format("job worker {}: activating jobs of type {} failed: {}",
                               options_.worker_name, options_.job_type, outcome.error)};
  }
  return LogLine{
      logger::Level::kDebug,
      fmt::format("job worker {}: activating jobs of type {} failed again ({} attempts): {}",
                  options_.worker_name, options_.job_type, failed_attempts_, outcome.error)};
}

std::optional<Poller::LogLine> Poller::Recovered() {
  std::optional<LogLine> line;
  if (failed_attempts_ > 0) {
    line = LogLine{
        logger::Level::kInfo,
        fmt::format(
            "job worker {}: activating jobs of type {} works again after {} failed attempts",
            options_.worker_name, options_.job_type, failed_attempts_)};
  }
  failed_attempts_ = 0;
  backoff_->Reset();
  return line;
}

void Poller::Enqueue(std::vector<ActivatedJob> jobs) {
  std::optional<LogLine> recovered;
  std::vector<std::int64_t> overflow;
  bool kept_aside = false;
  {
    std::lock_guard lock(mu_);
    // Jobs prove the gateway works, even if the call is then cut short by a close.
    if (!jobs.empty()) recovered = Recovered();
    monitor::JobsActivated(jobs.size());
    const auto received = Clock::now();
    const auto claim_end = received + options_.job_timeout;
    for (auto& job : jobs) {
      if (closing_) {
        leftovers_.push_back(std::move(job));
        kept_aside = true;
        continue;
      }
      const std::int64_t key = job.key;
      ++held_;
      if (!queue_.TryPush(QueuedJob{std::move(job), claim_end, received})) {
        --held_;
        overflow.push_back(key);
      }
    }
  }
  if (kept_aside) leftovers_cv_.notify_all();
  if (recovered) recovered->Write();
  for (const std::int64_t key : overflow) {
    logger::Warnf("job worker {}: more jobs arrived than asked for, job {} is left to its timeout",
                  options_.worker_name, key);
  }
}

void Poller::JobFinished() {
  {
    std::lock_guard lock(mu_);
    --held_;
    // Above the threshold a woken loop would find nothing to do: the poll interval's wake-up
    // looks again, and a finished job wakes the loop only once the jobs held allow a request.
    if (held_ > threshold_) return;
    finished_signal_ = true;
  }
  cv_.notify_all();
}

void Poller::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  canceller_.Refuse();
  cv_.notify_all();
}

void Poller::Cut() { canceller_.Cancel(); }

Poller::Leftovers Poller::AwaitLeftovers(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  leftovers_cv_.wait_until(lock, deadline, [&] { return ended_ || !leftovers_.empty(); });
  return {std::exchange(leftovers_, {}), ended_};
}

}  // namespace marlit::init::zeebe

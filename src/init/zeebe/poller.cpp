#include "init/zeebe/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "monitor/metrics.h"

namespace marlit::init::zeebe {

void Poller::LogLine::Write() const {
  if (logger::Enabled(level)) logger::Write(level, text, {});
}

namespace {
// The request timeout that asks the gateway to answer at once, even with no job.
constexpr std::chrono::milliseconds kAnswerAtOnce{-1};
// How long the first request waits for the stream to open.
constexpr std::chrono::milliseconds kStreamOpenWait{1000};
}  // namespace

Poller::Poller(std::shared_ptr<JobActivator> activator, JobQueue& queue,
               const JobWorkerOptions& options, std::function<void()> place_freed)
    : activator_(std::move(activator)),
      queue_(queue),
      options_(options),
      clock_(options.clock ? *options.clock : util::SteadyClock()),
      threshold_(ActivationThreshold(options)),
      backoff_(options.backoff ? options.backoff() : NewDefaultBackoff()),
      place_freed_(std::move(place_freed)),
      empty_delay_(options.poll_interval) {}

void Poller::Run() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    monitor::PollLoopAlive();
    // The stream's read waits for a job that may never come (a backlog is never pushed): it does
    // not keep polling away. Never ask for zero jobs.
    if (held_ - (stream_place_ ? 1 : 0) <= threshold_ && Askable() > 0 &&
        clock_.Now() >= next_attempt_) {
      // An attempt that failed after its delay had passed is followed at once, not a poll
      // interval later.
      if (Poll(lock) && !closing_) continue;
    }
    if (closing_) break;
    const auto now = clock_.Now();
    auto wake = now + options_.poll_interval;
    if (next_attempt_ > now) wake = std::min(wake, next_attempt_);
    // A job that finished while the request ran wakes this wait at once.
    clock_.WaitUntil(cv_, lock, wake, [&] { return closing_ || finished_signal_; });
    finished_signal_ = false;
  }
  ended_ = true;
  lock.unlock();
  leftovers_cv_.notify_all();
}

bool Poller::Poll(std::unique_lock<std::mutex>& lock) {
  const int asked = Askable();
  // A stream brings new jobs as they come; polling only picks up what it cannot (a backlog,
  // yielded and timed-out jobs), so it does not hold places through a long poll.
  const bool at_once = stream_open_;
  ActivateJobsCommand command{
      .type = options_.job_type,
      .worker = options_.worker_name,
      .timeout = options_.job_timeout,
      .max_jobs_to_activate = asked,
      .fetch_variables = options_.fetch_variables,
      .tenant_ids = options_.tenant_ids,
      .request_timeout = at_once ? kAnswerAtOnce : options_.request_timeout,
      .request_deadline = options_.request_deadline,
  };
  held_ += asked;
  reserved_ = asked;
  lock.unlock();
  const auto started = clock_.Now();
  ActivateOutcome outcome = activator_->ActivateJobs(
      command, canceller_, [this](std::vector<ActivatedJob> jobs) { Enqueue(std::move(jobs)); });
  lock.lock();
  const int unused = reserved_;
  const int received = asked - unused;
  held_ -= unused;
  reserved_ = 0;
  auto line = Report(outcome, started);
  empty_wait_ = false;
  if (received > 0) {
    empty_delay_ = options_.poll_interval;
  } else if (outcome.end == ActivateEnd::kEnded && at_once && stream_open_) {
    // Never longer apart than a long poll would have been.
    next_attempt_ = clock_.Now() + empty_delay_;
    empty_delay_ =
        std::min(empty_delay_ * 2, std::max(options_.request_timeout, options_.poll_interval));
    empty_wait_ = true;
  }
  const bool served = next_attempt_ > started && clock_.Now() >= next_attempt_;
  lock.unlock();
  if (line) line->Write();
  if (unused > 0 && place_freed_) place_freed_();
  lock.lock();
  return served;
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
    case ActivateEnd::kNotOffered:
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
    // The engine's claim runs on real time, and so do the job's context and its duration metric.
    const auto received = std::chrono::steady_clock::now();
    const auto claim_end = received + options_.job_timeout;
    for (auto& job : jobs) {
      const std::int64_t key = job.key;
      if (reserved_ == 0) {
        overflow.push_back(key);
        continue;
      }
      --reserved_;  // the job takes its reserved place
      ++polled_jobs_;
      if (closing_) {
        --held_;  // handed back, not held
        leftovers_.push_back(std::move(job));
        kept_aside = true;
      } else if (!queue_.TryPush(QueuedJob{std::move(job), claim_end, received})) {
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

int Poller::Askable() const {
  int free = options_.max_jobs_active - held_;
  // A request holds its places until it ends: leave the stream one to read into.
  if (streaming_ && !stream_place_) --free;
  return free;
}

void Poller::EnqueuePushed(ActivatedJob job) {
  const std::int64_t key = job.key;
  bool kept_aside = false;
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    monitor::JobsActivated(1);
    const auto received = std::chrono::steady_clock::now();
    // The job takes the place its read held. A read without one is made only while closing.
    if (stream_place_) {
      stream_place_ = false;
      if (closing_) --held_;
    }
    if (closing_) {
      leftovers_.push_back(std::move(job));
      kept_aside = true;
    } else if (!queue_.TryPush(
                   QueuedJob{std::move(job), received + options_.job_timeout, received})) {
      // The queue holds as many jobs as there are places: a place counted wrong somewhere.
      --held_;
      lost = true;
    }
  }
  if (kept_aside) leftovers_cv_.notify_all();
  if (lost) {
    logger::Errorf("job worker {}: a pushed job found no place, job {} is left to its timeout",
                   options_.worker_name, key);
  }
}

bool Poller::TakePlace() {
  std::lock_guard lock(mu_);
  if (closing_ || stream_place_ || held_ >= options_.max_jobs_active) return false;
  ++held_;
  stream_place_ = true;
  return true;
}

void Poller::ReleasePlace() {
  {
    std::lock_guard lock(mu_);
    if (!stream_place_) return;
    stream_place_ = false;
    --held_;
    finished_signal_ = true;
  }
  cv_.notify_all();
}

void Poller::SetStreamOpen(bool open) {
  {
    std::lock_guard lock(mu_);
    stream_open_ = open;
    // Without the stream, polling takes every job again: no waiting out empty answers.
    if ((!open && empty_wait_) || awaiting_stream_) {
      next_attempt_ = Clock::time_point{};
      empty_wait_ = false;
      empty_delay_ = options_.poll_interval;
    }
    awaiting_stream_ = false;
    finished_signal_ = true;
  }
  cv_.notify_all();
}

void Poller::SetStreaming(bool on) {
  {
    std::lock_guard lock(mu_);
    streaming_ = on;
    if (on) {
      stream_ended_ = false;
      // The first request waits for the stream to open (or fail), so that it is answered at once
      // and a stop soon after start is not held by a long poll; but only briefly: a gateway may
      // send the stream's headers only with its first job, and a backlog is never pushed.
      awaiting_stream_ = true;
      next_attempt_ = clock_.Now() + std::max(kStreamOpenWait, options_.poll_interval);
    } else if (awaiting_stream_) {
      awaiting_stream_ = false;
      next_attempt_ = Clock::time_point{};
    }
  }
  cv_.notify_all();
}

void Poller::StreamEnded() {
  {
    std::lock_guard lock(mu_);
    stream_ended_ = true;
  }
  leftovers_cv_.notify_all();
}

std::int64_t Poller::PolledJobs() const {
  std::lock_guard lock(mu_);
  return polled_jobs_;
}

int Poller::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::optional<Poller::LogLine> Poller::CheckHeld() const {
  if (held_ >= 0 && held_ <= options_.max_jobs_active) return std::nullopt;
  return LogLine{logger::Level::kError,
                 fmt::format("job worker {}: {} jobs held, outside 0..{}", options_.worker_name,
                             held_, options_.max_jobs_active)};
}

void Poller::JobFinished() {
  std::optional<LogLine> wrong;
  {
    std::lock_guard lock(mu_);
    // A full worker cannot take pushed jobs, so the gateway gives them to polling: the next
    // request goes out as soon as places allow, not after a wait for empty answers.
    if (held_ >= options_.max_jobs_active && empty_wait_) {
      empty_wait_ = false;
      empty_delay_ = options_.poll_interval;
      next_attempt_ = Clock::time_point{};
    }
    --held_;
    wrong = CheckHeld();
    // Above the threshold a woken loop would find nothing to do: the poll interval's wake-up
    // looks again, and a finished job wakes the loop only once the jobs held allow a request.
    if (!wrong && held_ > threshold_) return;
    finished_signal_ = true;
  }
  cv_.notify_all();
  if (wrong) wrong->Write();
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
  const auto done = [&] { return ended_ && stream_ended_; };
  clock_.WaitUntil(leftovers_cv_, lock, deadline, [&] { return done() || !leftovers_.empty(); });
  return {std::exchange(leftovers_, {}), done()};
}

}  // namespace marlit::init::zeebe

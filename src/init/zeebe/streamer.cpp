#include "init/zeebe/streamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "logger/logger.h"

namespace marlit::init::zeebe {

namespace {
double Seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }
}  // namespace

Streamer::Streamer(std::shared_ptr<JobActivator> activator, Poller& poller,
                   const JobWorkerOptions& options)
    : activator_(std::move(activator)),
      poller_(poller),
      options_(options),
      clock_(options.clock ? *options.clock : util::SteadyClock()),
      backoff_(options.backoff ? options.backoff() : NewDefaultBackoff()),
      random_(std::random_device{}()) {}

StreamState Streamer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Streamer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = clock_.Now();
    std::optional<Clock::time_point> wake;
    switch (state_) {
      case StreamState::kIdle:
        if (closing_) {
          state_ = StreamState::kOff;
        } else {
          Open(lock, now);
        }
        continue;
      case StreamState::kOpening:
      case StreamState::kOpen:
        if (closing_) {
          // No read is made from here on: the window holds no whole job, so the gateway can only
          // finish a job for the read still pending (handed back if it comes) and gives back what
          // it could not deliver. Reading on would invite it to push handed-back jobs again.
          CloseStream(lock, StreamState::kDraining);
          continue;
        }
        if (now >= recycle_at_) {
          CloseStream(lock, StreamState::kRecycling);
          continue;
        }
        if (Stalled(now)) {
          // While a backlog drains through polling the stream rightly gets nothing, so only the
          // first of a run of stalls warns; the run ends with the next pushed job.
          const bool first = stalls_++ == 0;
          const std::string line =
              first ? fmt::format(
                          "job worker {}: the job stream of type {} brought no job for {}s while "
                          "polling found some, opening a new one",
                          options_.worker_name, options_.job_type,
                          Seconds(options_.stream_stall_limit))
                    : fmt::format(
                          "job worker {}: the job stream of type {} again brought no job for {}s "
                          "while polling found some ({} streams in a row), opening a new one",
                          options_.worker_name, options_.job_type,
                          Seconds(options_.stream_stall_limit), stalls_);
          lock.unlock();
          const auto level = first ? logger::Level::kWarn : logger::Level::kInfo;
          if (logger::Enabled(level)) logger::Write(level, line, {});
          lock.lock();
          CloseStream(lock, StreamState::kRecycling);
          continue;
        }
        // The stall test needs a look now and then; polling moves on meanwhile.
        wake = std::min(recycle_at_,
                        now + std::max(options_.poll_interval, std::chrono::milliseconds(100)));
        break;
      case StreamState::kDraining:
      case StreamState::kRecycling:
        break;  // OnStreamDone moves on
      case StreamState::kBackingOff:
        if (closing_) {
          state_ = StreamState::kOff;
          continue;
        }
        if (now >= retry_at_) {
          state_ = StreamState::kIdle;
          continue;
        }
        wake = retry_at_;
        break;
      case StreamState::kOff:
        if (closing_) {
          poller_.StreamEnded();
          run_ended_ = true;
          cv_.notify_all();
          return;
        }
        break;
    }
    clock_.WaitUntil(cv_, lock, wake.value_or(Clock::time_point::max()));
  }
}

void Streamer::Open(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  // Recycled streams spread out instead of every worker of a fleet reopening at once.
  std::uniform_real_distribution<double> jitter(0.9, 1.1);
  state_ = StreamState::kOpening;
  ended_by_us_ = false;
  recycle_at_ =
      now + std::chrono::duration_cast<Clock::duration>(options_.stream_recycle * jitter(random_));
  last_job_ = now;
  polled_at_last_job_ = poller_.PolledJobs();
  const StreamJobsCommand command{
      .type = options_.job_type,
      .worker = options_.worker_name,
      .timeout = options_.job_timeout,
      .fetch_variables = options_.fetch_variables,
      .tenant_ids = options_.tenant_ids,
  };
  // A close does not wait out a wait for a token.
  auto [ctx, cancel] = util::Context::Background().WithTimeout(kStreamOpenTimeout).WithCancel();
  cancel_open_ = cancel;
  lock.unlock();
  std::shared_ptr<JobStream> stream = activator_->StreamJobs(ctx, command, *this);
  lock.lock();
  cancel_open_ = nullptr;
  if (!stream) {
    state_ = StreamState::kOff;
    poller_.SetStreaming(false);
    return;
  }
  // Unless it has ended already.
  if (state_ == StreamState::kOpening || state_ == StreamState::kOpen) {
    stream_ = std::move(stream);
    ReadIfFree(lock);
  }
}

void Streamer::CloseStream(std::unique_lock<std::mutex>& lock, StreamState next) {
  state_ = next;
  ended_by_us_ = true;
  std::shared_ptr<JobStream> stream = stream_;
  if (!stream) return;
  lock.unlock();
  stream->Close();
  lock.lock();
}

bool Streamer::Stalled(Clock::time_point now) const {
  return (state_ == StreamState::kOpening || state_ == StreamState::kOpen) &&
         now - last_job_ >= options_.stream_stall_limit &&
         poller_.PolledJobs() > polled_at_last_job_;
}

void Streamer::ReadIfFree(std::unique_lock<std::mutex>& lock) {
  if (reading_ || !stream_ || ended_by_us_) return;
  // A gateway may send its headers only with the first job: reading does not wait for them.
  if (state_ != StreamState::kOpening && state_ != StreamState::kOpen) return;
  if (!poller_.TakePlace()) return;
  reading_ = true;
  std::shared_ptr<JobStream> stream = stream_;
  lock.unlock();
  stream->Read();
  lock.lock();
}

void Streamer::PlaceFreed() {
  std::unique_lock lock(mu_);
  ReadIfFree(lock);
}

void Streamer::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  if (cancel_open_) cancel_open_();
  cv_.notify_all();
}

bool Streamer::AwaitEnd(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return clock_.WaitUntil(cv_, lock, deadline, [&] { return run_ended_; });
}

void Streamer::OnStreamOpen() {
  std::unique_lock lock(mu_);
  if (state_ != StreamState::kOpening) return;
  state_ = StreamState::kOpen;
  poller_.SetStreamOpen(true);
  ReadIfFree(lock);
  cv_.notify_all();
}

void Streamer::OnStreamJob(ActivatedJob job) {
  std::optional<std::string> recovered;
  {
    std::unique_lock lock(mu_);
    reading_ = false;
    if (state_ == StreamState::kOpening) {
      state_ = StreamState::kOpen;
      poller_.SetStreamOpen(true);
    }
    last_job_ = clock_.Now();
    polled_at_last_job_ = poller_.PolledJobs();
    stalls_ = 0;
    if (failures_ > 0) {
      recovered = fmt::format(
          "job worker {}: the job stream of type {} works again after {} failed streams",
          options_.worker_name, options_.job_type, failures_);
      failures_ = 0;
    }
    backoff_->Reset();
    poller_.EnqueuePushed(std::move(job));
    ReadIfFree(lock);
    cv_.notify_all();
  }
  if (recovered) logger::Infof("{}", *recovered);
}

void Streamer::OnStreamDone(const ActivateOutcome& outcome) {
  std::optional<std::pair<logger::Level, std::string>> line;
  {
    std::lock_guard lock(mu_);
    // A read still pending will not bring a job now.
    poller_.ReleasePlace();
    reading_ = false;
    stream_.reset();
    poller_.SetStreamOpen(false);
    const bool ours = ended_by_us_;
    ended_by_us_ = false;
    if (closing_) {
      state_ = StreamState::kOff;
    } else if (ours) {
      state_ = StreamState::kIdle;
    } else if (outcome.end == ActivateEnd::kNotOffered) {
      state_ = StreamState::kOff;
      poller_.SetStreaming(false);
      line = {logger::Level::kWarn,
              fmt::format("job worker {}: the gateway does not offer job streams ({}), taking jobs "
                          "by polling only",
                          options_.worker_name, outcome.error)};
    } else {
      state_ = StreamState::kBackingOff;
      retry_at_ = clock_.Now() + backoff_->NextDelay();
      if (outcome.end != ActivateEnd::kEnded && failures_++ == 0) {
        line = {logger::Level::kWarn,
                fmt::format("job worker {}: the job stream of type {} failed, polling goes on: {}",
                            options_.worker_name, options_.job_type, outcome.error)};
      } else if (outcome.end != ActivateEnd::kEnded) {
        line = {
            logger::Level::kDebug,
            fmt::format("job worker {}: the job stream of type {} failed again ({} streams): {}",
                        options_.worker_name, options_.job_type, failures_, outcome.error)};
      }
    }
    // Under the lock: once Run sees the end it may return and this object go away.
    cv_.notify_all();
  }
  if (line && logger::Enabled(line->first)) logger::Write(line->first, line->second, {});
}

}  // namespace marlit::init::zeebe

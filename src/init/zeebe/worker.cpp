#include "init/zeebe/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace marlit::init::zeebe {

namespace {
double Seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }
}  // namespace

int ActivationThreshold(const JobWorkerOptions& options) {
  return static_cast<int>(std::lround(options.max_jobs_active * options.poll_threshold));
}

errors::Result<std::unique_ptr<JobWorker>> JobWorker::Open(std::shared_ptr<JobActivator> activator,
                                                           std::shared_ptr<JobCommands> client,
                                                           JobWorkerOptions options,
                                                           JobHandler handler) {
  if (!activator || !client) return errors::Error("job worker: no engine client");
  if (options.job_type.empty()) return errors::Error("job worker: no job type");
  if (!handler) return errors::Error("job worker: no handler");
  if (options.max_jobs_active < 1) return errors::Error("job worker: max jobs active must be > 0");
  if (options.concurrency < 1) return errors::Error("job worker: concurrency must be > 0");
  if (options.stream && options.max_jobs_active < 2) {
    return errors::Error("job worker: streaming needs max jobs active >= 2");
  }
  return std::unique_ptr<JobWorker>(new JobWorker(std::move(activator), std::move(client),
                                                  std::move(options), std::move(handler)));
}

JobWorker::JobWorker(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobCommands> client,
                     JobWorkerOptions options, JobHandler handler)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : util::SteadyClock()),
      client_(client),
      queue_(static_cast<std::size_t>(options_.max_jobs_active)),
      poller_(activator, queue_, options_,
              [this] {
                if (streamer_) streamer_->PlaceFreed();
              }),
      streamer_(options_.stream
                    ? std::make_unique<Streamer>(std::move(activator), poller_, options_)
                    : nullptr),
      reporter_(std::move(client), kReportTimeout, clock_),
      dispatcher_(
          queue_, reporter_, std::move(handler),
          [this] {
            poller_.JobFinished();
            if (streamer_) streamer_->PlaceFreed();
          },
          options_.concurrency, options_.claim_margin, clock_) {
  if (streamer_) {
    poller_.SetStreaming(true);
    stream_thread_ = std::thread([this] { streamer_->Run(); });
  }
  poll_thread_ = std::thread([this] { poller_.Run(); });
}

StreamState JobWorker::stream_state() const {
  return streamer_ ? streamer_->state() : StreamState::kOff;
}

JobWorker::~JobWorker() {
  Close();
  AwaitClose();
  // ~Dispatcher then joins any handler that outlived the cut.
}

void JobWorker::Close() {
  poller_.Close();
  // Reads what the transport already holds, then ends the stream: the gateway gives back what it
  // had not delivered.
  if (streamer_) streamer_->Close();
  queue_.Close();
}

bool JobWorker::AwaitClose() {
  std::lock_guard lock(await_mu_);
  if (drained_) return *drained_;
  Close();
  const auto start = clock_.Now();
  const auto grace_end = start + std::max(options_.shutdown_grace, std::chrono::milliseconds(0));
  // Hand-backs get a moment even when there is no grace at all.
  const auto hand_back_until = std::max(grace_end, start + kAbortWait);
  // A job handed back while the stream is open would be pushed straight back to it: end the
  // stream first (a job its pending read still brings is handed back with the others).
  if (streamer_) streamer_->AwaitEnd(grace_end);
  HandBack(queue_.Drain(), hand_back_until);
  // The request in flight is let to end by itself (the gateway answers within its long poll), so
  // the jobs it brings are handed back instead of waiting for their timeout, and so are those the
  // stream still brings; the grace cuts both.
  for (bool cut = false;;) {
    const auto until = cut ? clock_.Now() + kAbortWait : grace_end;
    Poller::Leftovers left = poller_.AwaitLeftovers(until);
    HandBack(left.jobs, hand_back_until);
    if (left.ended || (cut && clock_.Now() >= until)) break;
    if (!cut && clock_.Now() >= grace_end) {
      poller_.Cut();
      cut = true;
    }
  }
  if (poll_thread_.joinable()) poll_thread_.join();
  if (stream_thread_.joinable()) stream_thread_.join();
  HandBack(poller_.AwaitLeftovers(clock_.Now()).jobs, hand_back_until);

  drained_ = dispatcher_.JoinUntil(grace_end);
  if (!*drained_) {
    const std::vector<std::int64_t> left = dispatcher_.CancelRunning();
    logger::Warnf("job worker {}: the shutdown grace of {}s ran out, jobs left to the engine: {}",
                  options_.worker_name, Seconds(options_.shutdown_grace), fmt::join(left, ", "));
    if (!dispatcher_.JoinUntil(clock_.Now() + kAbortWait)) {
      logger::Errorf("job worker {}: handlers still running {}s after their calls were cut",
                     options_.worker_name, Seconds(kAbortWait));
    }
  }
  if (const auto reporting = reporter_.Drain(grace_end); !reporting.empty()) {
    reporter_.Cut();
    drained_ = false;
    logger::Warnf("job worker {}: the shutdown grace of {}s ran out, reports still in flight: {}",
                  options_.worker_name, Seconds(options_.shutdown_grace),
                  fmt::join(reporting, ", "));
  }
  return *drained_;
}

void JobWorker::HandBack(const std::vector<ActivatedJob>& jobs, Clock::time_point until) {
  if (jobs.empty()) return;
  std::vector<std::int64_t> handed;
  std::vector<std::string> refused;
  for (const auto& job : jobs) {
    // The call's own deadline is on real time: what is left of the hand-back's time, at most
    // the report budget.
    const auto left =
        std::clamp<Clock::duration>(until - clock_.Now(), Clock::duration::zero(), kReportTimeout);
    const auto ctx = util::Context::Background().WithTimeout(left);
    if (auto st = client_->FailJob(ctx, job.key, job.retries, kHandBackMessage); st.ok()) {
      handed.push_back(job.key);
    } else {
      refused.push_back(fmt::format("{} ({})", job.key, st.error().message()));
    }
  }
  if (!handed.empty()) {
    logger::Infof("job worker {}: handed {} jobs that had not started back to the engine: {}",
                  options_.worker_name, handed.size(), fmt::join(handed, ", "));
  }
  if (!refused.empty()) {
    logger::Warnf("job worker {}: could not hand back jobs, left to their timeout: {}",
                  options_.worker_name, fmt::join(refused, "; "));
  }
}

}  // namespace marlit::init::zeebe

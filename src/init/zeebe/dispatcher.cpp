#include "init/zeebe/dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "logger/logger.h"
#include "monitor/metrics.h"

namespace marlit::init::zeebe {

Dispatcher::Dispatcher(JobQueue& queue, std::shared_ptr<JobClient> client, JobHandler handler,
                       std::function<void()> job_finished, int concurrency,
                       std::chrono::milliseconds claim_margin)
    : queue_(queue),
      client_(std::move(client)),
      handler_(std::move(handler)),
      job_finished_(std::move(job_finished)),
      claim_margin_(claim_margin),
      live_(concurrency) {
  threads_.reserve(concurrency);
  for (int i = 0; i < concurrency; ++i) threads_.emplace_back([this] { Work(); });
}

Dispatcher::~Dispatcher() {
  queue_.Close();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool Dispatcher::JoinUntil(Clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    if (!ended_.wait_until(lock, deadline, [&] { return live_ == 0; })) return false;
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  return true;
}

std::vector<std::int64_t> Dispatcher::CancelRunning() {
  std::vector<std::int64_t> keys;
  std::lock_guard lock(mu_);
  for (const auto& [id, running] : running_) {
    running.cancel();
    keys.push_back(running.key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void Dispatcher::Work() {
  while (auto queued = queue_.Pop()) {
    auto [ctx, cancel] =
        util::Context::Background().WithDeadline(queued->claim_end - claim_margin_).WithCancel();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      running_.emplace(id, Running{queued->job.key, cancel});
    }
    monitor::JobStarted();
    // A throwing handler must not take the thread down; the job is left to the engine's timeout.
    try {
      handler_(ctx, *client_, queued->job);
    } catch (const std::exception& e) {
      logger::Errorf("job handler for job {} threw: {}", queued->job.key, e.what());
    } catch (...) {
      logger::Errorf("job handler for job {} threw", queued->job.key);
    }
    cancel();
    monitor::JobEnded(queued->received);
    {
      std::lock_guard lock(mu_);
      running_.erase(id);
    }
    job_finished_();
  }
  {
    std::lock_guard lock(mu_);
    --live_;
  }
  ended_.notify_all();
}

}  // namespace marlit::init::zeebe

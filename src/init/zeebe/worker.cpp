#include "init/zeebe/worker.h"

#include <cmath>
#include <utility>

namespace marlit::init::zeebe {

int ActivationThreshold(const JobWorkerOptions& options) {
  return static_cast<int>(std::lround(options.max_jobs_active * options.poll_threshold));
}

errors::Result<std::unique_ptr<JobWorker>> JobWorker::Open(std::shared_ptr<JobActivator> activator,
                                                           std::shared_ptr<JobClient> client,
                                                           JobWorkerOptions options,
                                                           JobHandler handler) {
  if (!activator || !client) return errors::Error("job worker: no engine client");
  if (options.job_type.empty()) return errors::Error("job worker: no job type");
  if (!handler) return errors::Error("job worker: no handler");
  if (options.max_jobs_active < 1) return errors::Error("job worker: max jobs active must be > 0");
  if (options.concurrency < 1) return errors::Error("job worker: concurrency must be > 0");
  return std::unique_ptr<JobWorker>(new JobWorker(std::move(activator), std::move(client),
                                                  std::move(options), std::move(handler)));
}

JobWorker::JobWorker(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobClient> client,
                     JobWorkerOptions options, JobHandler handler)
    : options_(std::move(options)),
      queue_(static_cast<std::size_t>(options_.max_jobs_active)),
      poller_(std::move(activator), queue_, options_),
      dispatcher_(
          queue_, std::move(client), std::move(handler), [this] { poller_.JobFinished(); },
          options_.concurrency),
      poll_thread_([this] { poller_.Run(); }) {}

JobWorker::~JobWorker() {
  Close();
  AwaitClose();
}

void JobWorker::Close() {
  poller_.Close();
  queue_.Close();
}

void JobWorker::AwaitClose() {
  std::lock_guard lock(await_mu_);
  if (poll_thread_.joinable()) poll_thread_.join();
  dispatcher_.Join();
}

}  // namespace marlit::init::zeebe

#pragma once
// The job worker: owns the poller and the dispatcher, wires them through the bounded queue and
// the "job finished" signal, and offers close and await.

#include <memory>
#include <mutex>
#include <thread>

#include "errors/error.h"
#include "init/zeebe/activator.h"
#include "init/zeebe/dispatcher.h"
#include "init/zeebe/job_client.h"
#include "init/zeebe/job_queue.h"
#include "init/zeebe/poller.h"
#include "init/zeebe/worker_options.h"

namespace marlit::init::zeebe {

class JobWorker {
 public:
  // Starts polling at once. Fails on options that cannot work (no job type, no handler, a
  // non-positive job limit or thread count).
  static errors::Result<std::unique_ptr<JobWorker>> Open(std::shared_ptr<JobActivator> activator,
                                                         std::shared_ptr<JobClient> client,
                                                         JobWorkerOptions options,
                                                         JobHandler handler);
  // Close, then await.
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Stops asking for jobs (aborting a request in flight) and lets no queued job start; returns
  // at once. Jobs that were queued but not started are left to the engine's job timeout.
  // Idempotent, any thread.
  void Close();
  // Waits until every handler has finished its job and every thread has ended. Must not be
  // called from a handler.
  void AwaitClose();

 private:
  JobWorker(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobClient> client,
            JobWorkerOptions options, JobHandler handler);

  const JobWorkerOptions options_;
  JobQueue queue_;
  Poller poller_;
  Dispatcher dispatcher_;
  std::thread poll_thread_;
  std::mutex await_mu_;
};

}  // namespace marlit::init::zeebe

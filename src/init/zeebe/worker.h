#pragma once
// The job worker: owns the poller, the streamer (when streaming is on) and the dispatcher, wires
// them through the bounded queue and the "job finished" signal, and offers close and await.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "init/zeebe/activator.h"
#include "init/zeebe/dispatcher.h"
#include "init/zeebe/job_client.h"
#include "init/zeebe/job_queue.h"
#include "init/zeebe/poller.h"
#include "init/zeebe/reporter.h"
#include "init/zeebe/streamer.h"
#include "init/zeebe/worker_options.h"
#include "util/clock/clock.h"

namespace marlit::init::zeebe {

// The failure message of a job handed back because the worker stopped before starting it.
inline constexpr char kHandBackMessage[] = "handed back unstarted: the job worker is stopping";
// After the grace, how long handlers whose calls were cut get to return.
inline constexpr std::chrono::milliseconds kAbortWait{3000};

class JobWorker {
 public:
  // Starts polling at once. Fails on options that cannot work (no job type, no handler, a
  // non-positive job limit or thread count).
  static errors::Result<std::unique_ptr<JobWorker>> Open(std::shared_ptr<JobActivator> activator,
                                                         std::shared_ptr<JobCommands> client,
                                                         JobWorkerOptions options,
                                                         JobHandler handler);
  // Close, await, then wait for any handler still running.
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Stops asking for jobs and lets no queued job start; returns at once. A request in flight runs
  // on until the gateway ends it. Idempotent, any thread.
  void Close();
  // Closes and hands the jobs that never started back to the engine (failed with their retries
  // unchanged): the queued ones at once, those the request in flight still brings as they come.
  // That request is cut when the shutdown grace runs out. Then waits for the running handlers and
  // then for the reports in flight until the grace has passed, cancels the contexts of the jobs
  // still running, logs in one line which were left to the engine, and gives their handlers
  // kAbortWait to return; reports still in flight are named in one line and left to end by their
  // own deadline or the client's close. True when every handler and report finished within the
  // grace; a later call gives the same answer. Must not be called from a handler.
  bool AwaitClose();

  // Jobs held and places reserved for them, for tests.
  int held() const { return poller_.held(); }
  // The stream's state; kOff when streaming is off.
  StreamState stream_state() const;

 private:
  using Clock = util::Clock;

  JobWorker(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobCommands> client,
            JobWorkerOptions options, JobHandler handler);
  // Fails each job with its retries unchanged, so the engine offers it again at once.
  void HandBack(const std::vector<ActivatedJob>& jobs, Clock::time_point until);

  const JobWorkerOptions options_;
  util::Clock& clock_;
  const std::shared_ptr<JobCommands> client_;
  JobQueue queue_;
  Poller poller_;
  std::unique_ptr<Streamer> streamer_;  // null: streaming off
  Reporter reporter_;                   // after the poller: its reports give places back to it
  Dispatcher dispatcher_;
  std::thread poll_thread_;
  std::thread stream_thread_;
  std::mutex await_mu_;
  std::optional<bool> drained_;  // guarded by await_mu_
};

}  // namespace marlit::init::zeebe

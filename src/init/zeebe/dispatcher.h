#pragma once
// Runs the handler on a fixed pool of threads, one queued job after another, each job under a
// context of its own that the dispatcher can cancel. A job keeps its place among the jobs held
// until its handler has returned and its report has ended; the thread is free for the next job as
// soon as the handler returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "init/zeebe/job_client.h"
#include "init/zeebe/job_queue.h"
#include "init/zeebe/reporter.h"
#include "init/zeebe/worker_options.h"
#include "util/clock/clock.h"

namespace marlit::init::zeebe {

class Dispatcher {
 public:
  using Clock = util::Clock;

  // Starts `concurrency` threads that take jobs from `queue` until it is closed. Handlers report
  // through `reporter`; `job_finished` is called once per job, when its handler has returned and
  // the report it sent has ended. A job's context ends `claim_margin` before its claim does (on
  // real time, as the engine's claim); JoinUntil's deadline is on `clock`.
  Dispatcher(JobQueue& queue, Reporter& reporter, JobHandler handler,
             std::function<void()> job_finished, int concurrency,
             std::chrono::milliseconds claim_margin, util::Clock& clock = util::SteadyClock());
  // Closes the queue and waits for every thread.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Waits until every thread has ended, at most until `deadline`; the queue must have been
  // closed. True when they all ended (and were joined).
  bool JoinUntil(Clock::time_point deadline);
  // Cancels the context of every job being handled; their keys, in ascending order.
  std::vector<std::int64_t> CancelRunning();

 private:
  struct Running {
    std::int64_t key;
    std::function<void()> cancel;
  };

  void Work();

  JobQueue& queue_;
  Reporter& reporter_;
  const JobHandler handler_;
  const std::function<void()> job_finished_;
  const std::chrono::milliseconds claim_margin_;
  util::Clock& clock_;

  std::mutex mu_;
  std::condition_variable ended_;
  int live_ = 0;  // threads that have not left Work
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Running> running_;
  std::vector<std::thread> threads_;  // last: started once the rest is ready
};

}  // namespace marlit::init::zeebe

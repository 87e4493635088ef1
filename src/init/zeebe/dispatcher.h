#pragma once
// Runs the handler on a fixed pool of threads, one queued job after another.

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "init/zeebe/job_client.h"
#include "init/zeebe/job_queue.h"
#include "init/zeebe/worker_options.h"

namespace marlit::init::zeebe {

class Dispatcher {
 public:
  // Starts `concurrency` threads that take jobs from `queue` until it is closed; `job_finished`
  // is called after each handler call returns.
  Dispatcher(JobQueue& queue, std::shared_ptr<JobClient> client, JobHandler handler,
             std::function<void()> job_finished, int concurrency);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Waits for every thread; the queue must have been closed.
  void Join();

 private:
  void Work();

  JobQueue& queue_;
  const std::shared_ptr<JobClient> client_;
  const JobHandler handler_;
  const std::function<void()> job_finished_;
  std::vector<std::thread> threads_;
};

}  // namespace marlit::init::zeebe

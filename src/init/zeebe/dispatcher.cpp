#include "init/zeebe/dispatcher.h"

#include <exception>
#include <utility>

#include "logger/logger.h"

namespace marlit::init::zeebe {

Dispatcher::Dispatcher(JobQueue& queue, std::shared_ptr<JobClient> client, JobHandler handler,
                       std::function<void()> job_finished, int concurrency)
    : queue_(queue),
      client_(std::move(client)),
      handler_(std::move(handler)),
      job_finished_(std::move(job_finished)) {
  threads_.reserve(concurrency);
  for (int i = 0; i < concurrency; ++i) threads_.emplace_back([this] { Work(); });
}

Dispatcher::~Dispatcher() {
  queue_.Close();
  Join();
}

void Dispatcher::Join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Dispatcher::Work() {
  while (auto job = queue_.Pop()) {
    // A throwing handler must not take the thread down; the job is left to the engine's timeout.
    try {
      handler_(*client_, *job);
    } catch (const std::exception& e) {
      logger::Errorf("job handler for job {} threw: {}", job->key, e.what());
    } catch (...) {
      logger::Errorf("job handler for job {} threw", job->key);
    }
    job_finished_();
  }
}

}  // namespace marlit::init::zeebe

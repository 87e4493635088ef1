/*
 * Runs queued jobs on a fixed set of threads and ties the release of a job's place to shared
 * ownership. Work pops a job, registers its cancel function in running_, calls the handler with a
 * PlacedReport and then unregisters it. Place's destructor calls job_finished_, so that happens
 * once the thread and any report callback have dropped their copies. Shutdown must close the queue
 * first, because Work ends only when Pop returns nothing.
 */
#include "init/zeebe/dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "logger/logger.h"
#include "monitor/metrics.h"

namespace marlit::init::zeebe {

namespace {

// A job's place among the jobs held: given back when the last of its holders, the handler and
// the report it sent, lets go.
class Place {
 public:
  explicit Place(const std::function<void()>& give_back) : give_back_(give_back) {}
  ~Place() { give_back_(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  // A reference to the dispatcher's job_finished_, so the dispatcher must outlive every report
  // callback that still holds a Place.
  const std::function<void()>& give_back_;
};

// The handler's view of the reporter, holding the job's place until the report has ended.
class PlacedReport final : public JobClient {
 public:
  PlacedReport(Reporter& reporter, std::shared_ptr<Place> place)
      : reporter_(reporter), place_(std::move(place)) {}

  void Complete(const ActivatedJob& job, std::string variables_json) override {
    reporter_.Complete(job, std::move(variables_json), [place = place_] {});
  }
  void Fail(const ActivatedJob& job, std::string message) override {
    reporter_.Fail(job, std::move(message), [place = place_] {});
  }

 private:
  Reporter& reporter_;
  const std::shared_ptr<Place> place_;
};

}  // namespace

Dispatcher::Dispatcher(JobQueue& queue, Reporter& reporter, JobHandler handler,
                       std::function<void()> job_finished, int concurrency,
                       std::chrono::milliseconds claim_margin, util::Clock& clock)
    : queue_(queue),
      reporter_(reporter),
      handler_(std::move(handler)),
      job_finished_(std::move(job_finished)),
      claim_margin_(claim_margin),
      clock_(clock),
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
    // live_ starts at the full thread count, so zero cannot be seen before the threads have run.
    // On a timeout nothing is joined, and the destructor still waits for them without a limit.
    if (!clock_.WaitUntil(ended_, lock, deadline, [&] { return live_ == 0; })) return false;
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
    // With a claim ending at 60 s and a margin of 5 s, the handler's context ends at 55 s.
    auto [ctx, cancel] =
        util::Context::Background().WithDeadline(queued->claim_end - claim_margin_).WithCancel();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      running_.emplace(id, Running{queued->job.key, cancel});
    }
    monitor::JobStarted();
    auto place = std::make_shared<Place>(job_finished_);
    // A throwing handler must not take the thread down; the job is left to the engine's timeout.
    try {
      PlacedReport report(reporter_, place);
      handler_(ctx, report, queued->job);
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
    // Dropped after the erase and outside mu_: if no report is pending, job_finished_ runs right
    // here, with the job already gone from running_.
    place.reset();
  }
  {
    std::lock_guard lock(mu_);
    --live_;
  }
  // A JoinUntil that already sees zero still joins this thread, so ended_ outlives this call.
  ended_.notify_all();
}

}  // namespace marlit::init::zeebe

/*
 * Sends job outcomes through asynchronous commands and tracks each one from before it is sent
 * until its last callback has run. Begin registers a report, the command's callback lands in
 * Completed or Failed, and End removes it; a refused completion normally passes through
 * SendFailure first, still as the same report. The map of reports in flight, guarded by the mutex,
 * is what Drain and the destructor wait on.
 */
#include "init/zeebe/reporter.h"

#include <algorithm>
#include <utility>

#include "init/zeebe/fail_job.h"
#include "logger/logger.h"

namespace marlit::init::zeebe {

// What the log lines and the fall-back need of the job: not its variables, which can be large.
struct Reporter::Report {
  std::uint64_t id = 0;
  std::int64_t key = 0;
  std::int32_t retries_after_failure = 0;
  std::string process_id;
  std::function<void()> on_end;
};

Reporter::Reporter(std::shared_ptr<JobCommands> commands, std::chrono::milliseconds timeout,
                   util::Clock& clock)
    : commands_(std::move(commands)), timeout_(timeout), clock_(clock) {}

// The callbacks capture `this`, so the object must outlive them; unlike Drain, this wait has no
// deadline.
Reporter::~Reporter() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return in_flight_.empty(); });
}

void Reporter::Complete(const ActivatedJob& job, std::string variables_json) {
  Complete(job, std::move(variables_json), nullptr);
}

void Reporter::Fail(const ActivatedJob& job, std::string message) {
  Fail(job, std::move(message), nullptr);
}

void Reporter::Complete(const ActivatedJob& job, std::string variables_json,
                        std::function<void()> on_end) {
  auto report = Begin(job, std::move(on_end));
  commands_->CompleteJobAsync(job.key, std::move(variables_json), timeout_,
                              [this, report](const errors::Status& st) { Completed(report, st); });
}

void Reporter::Fail(const ActivatedJob& job, std::string message, std::function<void()> on_end) {
  auto report = Begin(job, std::move(on_end));
  logger::Errorf("流程 [{}] {}", report->process_id, message);
  SendFailure(std::move(report), std::move(message));
}

// Must run before the command is sent: a callback that comes at once then finds its entry to
// erase, and Drain cannot miss the report.
std::shared_ptr<Reporter::Report> Reporter::Begin(const ActivatedJob& job,
                                                  std::function<void()> on_end) {
  auto report = std::make_shared<Report>(Report{.key = job.key,
                                                .retries_after_failure = RetriesAfterFailure(job),
                                                .process_id = job.bpmnProcessId,
                                                .on_end = std::move(on_end)});
  std::lock_guard lock(mu_);
  // Entries go by report id, not job key, so two reports for one job are counted separately.
  report->id = next_id_++;
  in_flight_.emplace(report->id, job.key);
  return report;
}

void Reporter::SendFailure(std::shared_ptr<Report> report, std::string message) {
  // Copied out first because the call below moves `report` into the lambda, and arguments are
  // evaluated in no fixed order.
  const std::int64_t key = report->key;
  const std::int32_t retries = report->retries_after_failure;
  commands_->FailJobAsync(
      key, retries, std::move(message), timeout_,
      [this, report = std::move(report)](const errors::Status& st) { Failed(report, st); });
}

void Reporter::Completed(const std::shared_ptr<Report>& report, const errors::Status& status) {
  if (status.ok()) {
    logger::Debugf("执行任务 [{}] 成功", report->process_id);
    return End(*report);
  }
  std::string message = "发请求错误," + status.error().message();
  if (cut()) {
    logger::Debugf("流程 [{}] {}", report->process_id, message);
    return End(*report);
  }
  logger::Errorf("流程 [{}] {}", report->process_id, message);
  // The report keeps its id and `on_end`, so it counts as in flight until the failure has ended
  // too.
  SendFailure(report, std::move(message));
}

void Reporter::Failed(const std::shared_ptr<Report>& report, const errors::Status& status) {
  if (!status.ok()) {
    const errors::Error error = FailJobError(report->key, status.error());
    if (cut()) {
      logger::Debugf("流程 [{}] 失败请求错误,{}", report->process_id, error.message());
    } else {
      logger::Errorf("流程 [{}] 失败请求错误,{}", report->process_id, error.message());
    }
  }
  // A refused failure is not sent again; the report ends either way.
  End(*report);
}

// Runs `on_end` without the mutex held, and destroys it before the entry is erased.
void Reporter::End(Report& report) {
  // The owner's signal goes first, so a drained reporter has given every place back.
  if (auto on_end = std::exchange(report.on_end, nullptr)) on_end();
  std::lock_guard lock(mu_);
  in_flight_.erase(report.id);
  // Notified under the lock: once the destructor sees no report in flight it may return.
  if (in_flight_.empty()) ended_.notify_all();
}

std::vector<std::int64_t> Reporter::Drain(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  clock_.WaitUntil(ended_, lock, deadline, [&] { return in_flight_.empty(); });
  std::vector<std::int64_t> keys;
  keys.reserve(in_flight_.size());
  for (const auto& [id, key] : in_flight_) keys.push_back(key);
  // The map is ordered by report id: ids 0 and 1 with keys 90 and 40 come out as 40, 90.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void Reporter::Cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
}

bool Reporter::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

}  // namespace marlit::init::zeebe

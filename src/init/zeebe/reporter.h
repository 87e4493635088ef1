#pragma once
// The one owner of job reporting: sends a job's completion or failure without holding the caller,
// each with a budget of its own from when it is sent, logs what goes wrong, fails a job whose
// completion the gateway refused, and knows which reports are in flight so a closing worker can
// wait for them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "init/zeebe/job.h"
#include "init/zeebe/job_client.h"
#include "util/clock/clock.h"

namespace marlit::init::zeebe {

class Reporter final : public JobClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Each report's budget runs on real time (it is the call's deadline); Drain's deadline is on
  // `clock`.
  explicit Reporter(std::shared_ptr<JobCommands> commands,
                    std::chrono::milliseconds timeout = kReportTimeout,
                    util::Clock& clock = util::SteadyClock());
  // Waits for the reports in flight: each ends by its own deadline, or at once when the client
  // under it closes.
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Logged on success: "执行任务 [<bpmnProcessId>] 成功" (debug). On a refused completion the job
  // is failed as by Fail with "发请求错误,<error>".
  void Complete(const ActivatedJob& job, std::string variables_json) override;
  // Logs "流程 [<bpmnProcessId>] <message>" (error), then sends the failure; when that is refused,
  // "流程 [<bpmnProcessId>] 失败请求错误,fail job <key>: <error>" (error).
  void Fail(const ActivatedJob& job, std::string message) override;
  // The same; `on_end` is called once the report has ended, whatever its outcome (after a refused
  // completion, once the failure has ended), and destroyed right after, on the thread that ended
  // the report.
  void Complete(const ActivatedJob& job, std::string variables_json, std::function<void()> on_end);
  void Fail(const ActivatedJob& job, std::string message, std::function<void()> on_end);

  // Waits until no report is in flight, at most until `deadline` (on the clock given). The keys of
  // the jobs whose reports are still in flight then, ascending; empty when all have ended.
  std::vector<std::int64_t> Drain(Clock::time_point deadline);
  // The worker has given up waiting: from now on a refused completion is left to the engine
  // instead of failing the job, and reports that go wrong are logged at debug level.
  void Cut();

 private:
  struct Report;

  std::shared_ptr<Report> Begin(const ActivatedJob& job, std::function<void()> on_end);
  void SendFailure(std::shared_ptr<Report> report, std::string message);
  void Completed(const std::shared_ptr<Report>& report, const errors::Status& status);
  void Failed(const std::shared_ptr<Report>& report, const errors::Status& status);
  void End(Report& report);
  bool cut() const;

  const std::shared_ptr<JobCommands> commands_;
  const std::chrono::milliseconds timeout_;
  util::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::int64_t> in_flight_;  // report id to job key
  bool cut_ = false;
};

}  // namespace marlit::init::zeebe

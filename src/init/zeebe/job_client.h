#pragma once
// The engine's two job commands, and what a job handler may do with them: report its job's
// outcome. Handlers get a JobClient, never the gRPC stub or the commands, so tests can stand in for
// the engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "errors/error.h"
#include "init/zeebe/job.h"
#include "util/context/context.h"

namespace marlit::init::zeebe {

// Reporting a job's outcome has a budget of its own, counted from when the command is sent, so a
// job whose work is done is reported however long the work took.
inline constexpr std::chrono::milliseconds kReportTimeout{10000};

// CompleteJob and FailJob as the gateway takes them.
class JobCommands {
 public:
  // Called exactly once with the command's outcome: on the sending thread when the command ends
  // before it is sent (a closed client, no token), else on a gRPC thread, so it must not block or
  // close the client, and must not own the last reference to it.
  using Done = std::function<void(errors::Status)>;

  virtual ~JobCommands() = default;

  // `variables_json` is a JSON object (empty text: none). Bounded by the context's deadline.
  virtual errors::Status CompleteJob(const util::Context& ctx, std::int64_t job_key,
                                     const std::string& variables_json) = 0;
  virtual errors::Status FailJob(const util::Context& ctx, std::int64_t job_key,
                                 std::int32_t retries, const std::string& error_message) = 0;

  // The same, sent without waiting for the answer; `timeout` counts from now.
  virtual void CompleteJobAsync(std::int64_t job_key, std::string variables_json,
                                std::chrono::milliseconds timeout, Done done) = 0;
  virtual void FailJobAsync(std::int64_t job_key, std::int32_t retries, std::string error_message,
                            std::chrono::milliseconds timeout, Done done) = 0;
};

// A handler's report of its job. Both return at once: the command is sent in the background, with
// kReportTimeout from when it is sent, and what goes wrong with it is logged.
class JobClient {
 public:
  virtual ~JobClient() = default;

  // Completes `job` with `variables_json` (a JSON object). A completion the gateway refuses fails
  // the job with "发请求错误,<error>".
  virtual void Complete(const ActivatedJob& job, std::string variables_json) = 0;
  // Fails `job` with `message` verbatim and one retry fewer, after logging the message.
  virtual void Fail(const ActivatedJob& job, std::string message) = 0;
};

}  // namespace marlit::init::zeebe

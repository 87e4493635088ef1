#pragma once
// What a job handler may do with the engine: complete or fail a job. Handlers get this, never the
// gRPC stub, so tests can stand in for the engine.

#include <chrono>
#include <cstdint>
#include <string>

#include "errors/error.h"
#include "util/context/context.h"

namespace marlit::init::zeebe {

// Reporting a job's outcome has a budget of its own, counted from when the command is sent, so a
// job whose work is done is reported however long the work took.
inline constexpr std::chrono::milliseconds kReportTimeout{10000};

class JobClient {
 public:
  virtual ~JobClient() = default;

  // `variables_json` is a JSON object (empty text: none). Bounded by the context's deadline.
  virtual errors::Status CompleteJob(const util::Context& ctx, std::int64_t job_key,
                                     const std::string& variables_json) = 0;
  virtual errors::Status FailJob(const util::Context& ctx, std::int64_t job_key,
                                 std::int32_t retries, const std::string& error_message) = 0;
};

}  // namespace marlit::init::zeebe

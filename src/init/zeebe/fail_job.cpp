/*
 * Reports a failed job to the engine with its retry count lowered by one, so 3 is sent as 2, and
 * puts the job key into the error if the command itself fails.
 */
#include "init/zeebe/fail_job.h"

#include <limits>
#include <string>

namespace marlit::init::zeebe {

std::int32_t RetriesAfterFailure(const ActivatedJob& job) {
  // Only the int32 range bounds it, so the subtraction cannot overflow.
  return job.retries == std::numeric_limits<std::int32_t>::min() ? job.retries : job.retries - 1;
}

errors::Error FailJobError(std::int64_t job_key, const errors::Error& error) {
  return errors::Error(fmt::format("fail job {}: {}", job_key, error.message()), error.code());
}

errors::Status FailJob(const util::Context& ctx, JobCommands& client, const ActivatedJob& job,
                       std::string_view message) {
  auto status = client.FailJob(ctx, job.key, RetriesAfterFailure(job), std::string(message));
  // Only the command's own failure is returned; a job failed successfully gives Ok.
  if (!status.ok()) return FailJobError(job.key, status.error());
  return errors::Ok();
}

}  // namespace marlit::init::zeebe

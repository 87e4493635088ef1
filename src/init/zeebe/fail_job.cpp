#include "init/zeebe/fail_job.h"

#include <cstdint>
#include <limits>
#include <string>

namespace marlit::init::zeebe {

errors::Status FailJob(const util::Context& ctx, JobClient& client, const ActivatedJob& job,
                       std::string_view message) {
  // No lower bound: a job that came with 0 retries is failed with -1. Only the int32 range bounds
  // it, so the subtraction cannot overflow.
  const std::int32_t retries =
      job.retries == std::numeric_limits<std::int32_t>::min() ? job.retries : job.retries - 1;
  auto status = client.FailJob(ctx, job.key, retries, std::string(message));
  if (!status.ok()) {
    return errors::Error(fmt::format("fail job {}: {}", job.key, status.error().message()),
                         status.error().code());
  }
  return errors::Ok();
}

}  // namespace marlit::init::zeebe

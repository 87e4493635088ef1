#pragma once
// Failing a job with one retry fewer, as the flow job frame does after any error.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "init/zeebe/job.h"
#include "init/zeebe/job_client.h"
#include "util/context/context.h"

namespace marlit::init::zeebe {

// The job's retries minus one. No lower bound: a job that came with 0 retries is failed with -1.
std::int32_t RetriesAfterFailure(const ActivatedJob& job);
// "fail job {key}: {error}", keeping the error's code.
errors::Error FailJobError(std::int64_t job_key, const errors::Error& error);

// Sends the failure with `message` unchanged (braces and percent signs included) and the job's
// retries minus one; "fail job {key}: {error}" when the command fails.
errors::Status FailJob(const util::Context& ctx, JobCommands& client, const ActivatedJob& job,
                       std::string_view message);

// The same with the message formatted from `format` and the arguments.
template <class A0, class... A>
errors::Status FailJob(const util::Context& ctx, JobCommands& client, const ActivatedJob& job,
                       fmt::format_string<A0, A...> format, A0&& arg0, A&&... args) {
  const std::string message = fmt::format(format, std::forward<A0>(arg0), std::forward<A>(args)...);
  return FailJob(ctx, client, job, std::string_view(message));
}

}  // namespace marlit::init::zeebe

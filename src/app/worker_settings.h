#pragma once
// The job worker's options, built from the configuration in this one place.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "errors/error.h"
#include "init/zeebe/worker_options.h"

namespace marlit::app {

// The configured shutdown grace (whole seconds; absent: the job worker's default; below 0: none).
// Capped at a day, far beyond any supervisor's patience, so the time arithmetic cannot overflow.
inline constexpr std::chrono::seconds kMaxShutdownGrace{24 * 3600};
std::chrono::milliseconds ShutdownGrace(const std::optional<std::int64_t>& seconds);

// The options of the job worker for `cfg`: its job type, shutdown grace, handler threads, jobs
// held, streaming and tenants; everything else at the job worker's defaults. Without a Worker
// section exactly the defaults. Fails with the text of config::Check for values that cannot work.
errors::Result<init::zeebe::JobWorkerOptions> JobWorkerSettings(const config::Config& cfg);

}  // namespace marlit::app

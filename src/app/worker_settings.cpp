/*
 * Turns the loaded configuration into job worker options, checking it as a whole before any value
 * is copied.
 */
#include "app/worker_settings.h"

#include <algorithm>

namespace marlit::app {

std::chrono::milliseconds ShutdownGrace(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return init::zeebe::kDefaultShutdownGrace;
  // Clamping comes before the conversion to milliseconds, where a huge count could overflow: -5
  // gives 0 and 100000 gives 86400 seconds.
  return std::chrono::seconds(std::clamp<std::int64_t>(*seconds, 0, kMaxShutdownGrace.count()));
}

errors::Result<init::zeebe::JobWorkerOptions> JobWorkerSettings(const config::Config& cfg) {
  // An early return here means no partly filled options reach the caller.
  if (auto st = config::Check(cfg); !st.ok()) return std::move(st).error();
  init::zeebe::JobWorkerOptions out;
  out.job_type = cfg.FlowTypeName;
  out.shutdown_grace = ShutdownGrace(cfg.ShutdownGrace);
  if (cfg.Worker) {
    // Check bounds both to what an int holds.
    out.concurrency = static_cast<int>(cfg.Worker->Concurrency);
    out.max_jobs_active = static_cast<int>(cfg.Worker->MaxJobsActiveOrDefault());
    out.stream = cfg.Worker->Stream;
    out.tenant_ids = cfg.Worker->TenantIds;
  }
  return out;
}

}  // namespace marlit::app

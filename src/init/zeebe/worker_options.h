#pragma once
// The job worker's parameters, with the defaults the worker runs with in production.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "init/zeebe/backoff.h"
#include "init/zeebe/job.h"
#include "init/zeebe/job_client.h"
#include "util/clock/clock.h"
#include "util/context/context.h"

namespace marlit::init::zeebe {

inline constexpr char kDefaultWorkerName[] = "default";
inline constexpr std::chrono::milliseconds kDefaultJobTimeout{300000};
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultRequestDeadline{20000};
inline constexpr int kDefaultMaxJobsActive = 32;
inline constexpr double kDefaultPollThreshold = 0.3;
inline constexpr std::chrono::milliseconds kDefaultPollInterval{100};
inline constexpr int kDefaultConcurrency = 4;
inline constexpr std::chrono::milliseconds kDefaultClaimMargin{10000};
inline constexpr std::chrono::milliseconds kDefaultShutdownGrace{20000};
inline constexpr std::chrono::milliseconds kDefaultStreamRecycle{3600000};
inline constexpr std::chrono::milliseconds kDefaultStreamStallLimit{10000};

// Called on a handler thread for each job; the thread is free when it returns, and the job stops
// counting as held once it has returned and the report it sent through the client has ended. `ctx`
// ends before the engine's claim on the job does (arrival + job timeout - claim margin) and is
// cancelled when the shutdown grace runs out: the job's own calls must stop with it.
using JobHandler =
    std::function<void(const util::Context& ctx, JobClient& client, const ActivatedJob& job)>;

struct JobWorkerOptions {
  std::string job_type{};  // required
  std::string worker_name = kDefaultWorkerName;
  std::chrono::milliseconds job_timeout = kDefaultJobTimeout;
  // How long the gateway may hold an ActivateJobs request open while it waits for jobs.
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  // The worker abandons an ActivateJobs request that has not ended by then.
  std::chrono::milliseconds request_deadline = kDefaultRequestDeadline;
  int max_jobs_active = kDefaultMaxJobsActive;  // jobs queued or being handled, at most
  // A request is made only when the jobs held are at most max_jobs_active * this, rounded.
  double poll_threshold = kDefaultPollThreshold;
  // While no request runs, the threshold is tested after each finished job and at least this often.
  std::chrono::milliseconds poll_interval = kDefaultPollInterval;
  int concurrency = kDefaultConcurrency;       // handler threads
  std::vector<std::string> fetch_variables{};  // empty: every variable
  std::vector<std::string>
      tenant_ids{};  // whose jobs are taken (polled and pushed); empty: the default tenant
  // A job's context ends this long before the engine may offer the job to another worker.
  std::chrono::milliseconds claim_margin = kDefaultClaimMargin;
  // After close, how long running jobs get to finish before their calls are cut (0: none).
  std::chrono::milliseconds shutdown_grace = kDefaultShutdownGrace;
  // Also take the jobs the gateway pushes over a stream; polling goes on beside it. The stream's
  // read keeps one of the places, so this needs max_jobs_active of at least 2.
  bool stream = false;
  // A stream is replaced after about this long (10 % jitter either way).
  std::chrono::milliseconds stream_recycle = kDefaultStreamRecycle;
  // A stream that brought no job for this long while polls found some is replaced as stalled.
  std::chrono::milliseconds stream_stall_limit = kDefaultStreamStallLimit;
  // Delays after failed requests; empty: 50 ms growing x1.6 up to 5 s with 10 % jitter.
  std::function<std::unique_ptr<Backoff>()> backoff{};
  // What the worker's waits and delays are measured on (gRPC deadlines and a job's claim stay on
  // real time); empty: the steady clock.
  std::shared_ptr<util::Clock> clock{};
};

// Jobs held at or below which the worker asks for more.
int ActivationThreshold(const JobWorkerOptions& options);

}  // namespace marlit::init::zeebe

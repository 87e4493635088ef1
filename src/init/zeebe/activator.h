#pragma once
// The one engine call the poller makes, behind an interface so the poller does not know gRPC.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "init/zeebe/job.h"
#include "util/context/context.h"

namespace marlit::init::zeebe {

struct ActivateJobsCommand {
  std::string type{};
  std::string worker{};
  std::chrono::milliseconds timeout{0};  // how long the engine reserves each job
  std::int32_t max_jobs_to_activate = 0;
  std::vector<std::string> fetch_variables{};  // empty: every variable
  std::vector<std::string> tenant_ids{};       // empty: the engine's default tenant
  // Long poll the gateway may hold the call; below zero: answer at once, even with no job.
  std::chrono::milliseconds request_timeout{0};
  std::chrono::milliseconds request_deadline{0};  // local bound of the whole call; 0: none
};

struct StreamJobsCommand {
  std::string type{};
  std::string worker{};
  std::chrono::milliseconds timeout{0};        // how long the engine reserves each pushed job
  std::vector<std::string> fetch_variables{};  // empty: every variable
  std::vector<std::string> tenant_ids{};       // empty: the engine's default tenant
};

enum class ActivateEnd {
  kEnded,         // the stream ended normally
  kBackPressure,  // the gateway refused with RESOURCE_EXHAUSTED
  kCanceled,      // aborted on purpose (worker or client closing)
  kNotOffered,    // the gateway does not know the call (UNIMPLEMENTED)
  kFailed,        // anything else: `error` tells what
};

struct ActivateOutcome {
  ActivateEnd end = ActivateEnd::kEnded;
  std::string error{};
};

// Lets another thread stop one running call. Both stops are sticky: a call attached after them is
// refused, so a close that races with the start of a call still stops it.
class CallCanceller {
 public:
  // Aborts the attached call, whatever it is doing, and refuses later ones.
  void Cancel() {
    std::lock_guard lock(mu_);
    canceled_ = true;
    refused_ = true;
    if (abort_) abort_();
  }
  // Refuses later calls and tells the attached one, which decides what to give up.
  void Refuse() {
    std::lock_guard lock(mu_);
    refused_ = true;
    if (on_refuse_) on_refuse_();
  }
  bool canceled() const {
    std::lock_guard lock(mu_);
    return canceled_;
  }
  bool refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // False when already refused. Both functions must stay callable until Detach returns;
  // `on_refuse` may be empty.
  bool Attach(std::function<void()> abort, std::function<void()> on_refuse) {
    std::lock_guard lock(mu_);
    if (refused_) return false;
    abort_ = std::move(abort);
    on_refuse_ = std::move(on_refuse);
    return true;
  }
  void Detach() {
    std::lock_guard lock(mu_);
    abort_ = nullptr;
    on_refuse_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  bool canceled_ = false;
  bool refused_ = false;
  std::function<void()> abort_;
  std::function<void()> on_refuse_;
};

// What an open stream of pushed jobs tells its owner, on gRPC's threads.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // The gateway has taken the stream in.
  virtual void OnStreamOpen() = 0;
  // The job the last JobStream::Read asked for.
  virtual void OnStreamJob(ActivatedJob job) = 0;
  // Exactly once, last; nothing is called after it returns.
  virtual void OnStreamDone(const ActivateOutcome& outcome) = 0;
};

// One open stream of pushed jobs. A job is read only when asked for, so a worker with no free
// place leaves them to the gateway (HTTP/2 flow control holds back its pushes).
class JobStream {
 public:
  virtual ~JobStream() = default;
  // Asks for the next job; at most one read at a time. Ignored once the stream is ending.
  virtual void Read() = 0;
  // Ends the stream; OnStreamDone follows.
  virtual void Close() = 0;
};

class JobActivator {
 public:
  virtual ~JobActivator() = default;
  // Opens a stream of the jobs the gateway pushes; `observer` must outlive its OnStreamDone, which
  // may come before this returns. `ctx` bounds what is done before the stream starts (a wait for
  // a token). Empty when this activator offers none.
  virtual std::shared_ptr<JobStream> StreamJobs(const util::Context& /*ctx*/,
                                                const StreamJobsCommand& /*command*/,
                                                StreamObserver& /*observer*/) {
    return nullptr;
  }
  // Runs one ActivateJobs call to its end; every batch of jobs goes to `on_jobs` as it arrives.
  // A refusal gives up only what cannot have reached the gateway yet (a wait for a token or for
  // the connection); a request out on a connection ends by itself, by Cancel or by its deadline.
  virtual ActivateOutcome ActivateJobs(
      const ActivateJobsCommand& command, CallCanceller& canceller,
      const std::function<void(std::vector<ActivatedJob>)>& on_jobs) = 0;
};

}  // namespace marlit::init::zeebe

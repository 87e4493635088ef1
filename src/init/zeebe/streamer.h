#pragma once
// Keeps one stream of pushed jobs open beside the poller: reads a job only while the poller's count
// of held jobs has a free place, recycles the stream on a jittered timer and when it stays silent
// while polls find jobs, reopens it with the activation backoff after an error, and turns
// streaming off for good when the gateway does not know the call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "init/zeebe/activator.h"
#include "init/zeebe/backoff.h"
#include "init/zeebe/poller.h"
#include "init/zeebe/worker_options.h"
#include "util/clock/clock.h"

namespace marlit::init::zeebe {

// The limit of what comes before a stream starts (a wait for a token).
inline constexpr std::chrono::milliseconds kStreamOpenTimeout{10000};

enum class StreamState {
  kIdle,        // no stream: one is opened next
  kOpening,     // asked for, the gateway has not taken it in yet
  kOpen,        // taken in: jobs may come
  kRecycling,   // closed by us to open a new one
  kBackingOff,  // ended by an error, a new one after the backoff delay
  kDraining,    // stopping: closed by us, waiting for its end
  kOff,         // the gateway does not offer streams, or the worker stopped
};

class Streamer final : public StreamObserver {
 public:
  Streamer(std::shared_ptr<JobActivator> activator, Poller& poller,
           const JobWorkerOptions& options);
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // The stream's loop; returns after Close, once the stream has ended.
  void Run();
  // A held job finished: read the next pushed job if a place is free.
  void PlaceFreed();
  // Ends the stream; a job its pending read still brings is handed back.
  void Close();
  // Waits until Run has returned, at most until `deadline` on the worker's clock; true when it has.
  bool AwaitEnd(util::Clock::time_point deadline);
  StreamState state() const;

  void OnStreamOpen() override;
  void OnStreamJob(ActivatedJob job) override;
  void OnStreamDone(const ActivateOutcome& outcome) override;

 private:
  using Clock = util::Clock;

  // Issues a read when none is pending, the stream is not closing and a place is free.
  void ReadIfFree(std::unique_lock<std::mutex>& lock);
  // Ends the stream and moves to `next`; OnStreamDone then takes it on.
  void CloseStream(std::unique_lock<std::mutex>& lock, StreamState next);
  void Open(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  bool Stalled(Clock::time_point now) const;

  const std::shared_ptr<JobActivator> activator_;
  Poller& poller_;
  const JobWorkerOptions& options_;
  util::Clock& clock_;
  std::unique_ptr<Backoff> backoff_;
  std::mt19937_64 random_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  StreamState state_ = StreamState::kIdle;
  bool closing_ = false;
  bool ended_by_us_ = false;  // the current stream was closed by us
  bool run_ended_ = false;
  std::shared_ptr<JobStream> stream_;  // the stream until its OnStreamDone
  std::function<void()> cancel_open_;  // ends the wait of an opening stream
  bool reading_ = false;               // a read is pending
  Clock::time_point recycle_at_{};
  Clock::time_point retry_at_{};
  Clock::time_point last_job_{};         // or when the stream opened
  std::int64_t polled_at_last_job_ = 0;  // the poller's count of polled jobs then
  std::int64_t failures_ = 0;            // streams ended by an error since the last job
  std::int64_t stalls_ = 0;              // streams replaced as stalled since the last job
};

}  // namespace marlit::init::zeebe

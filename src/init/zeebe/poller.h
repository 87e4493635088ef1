#pragma once
// Asks the gateway for jobs whenever few enough are held, one request at a time, and queues what
// arrives. Wakes on a finished job, on the poll interval and on close. Owns the count of places
// (jobs held, and places reserved for a request in flight or a stream read): every job, polled or
// pushed, comes into a place reserved for it, and each place is given back once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "init/zeebe/activator.h"
#include "init/zeebe/backoff.h"
#include "init/zeebe/job_queue.h"
#include "init/zeebe/worker_options.h"
#include "logger/logger.h"
#include "util/clock/clock.h"

namespace marlit::init::zeebe {

class Poller {
 public:
  // `place_freed` is called (without a lock held) when places a request had reserved come free.
  Poller(std::shared_ptr<JobActivator> activator, JobQueue& queue, const JobWorkerOptions& options,
         std::function<void()> place_freed = nullptr);

  // The poll loop; returns after Close.
  void Run();
  // The "job finished" signal from the handler threads.
  void JobFinished();
  // Stops asking for jobs. A request in flight is let to end (the gateway may be answering it
  // with jobs); jobs that still arrive are kept aside.
  void Close();
  // Aborts the request in flight, for a close that cannot wait any longer.
  void Cut();

  struct Leftovers {
    std::vector<ActivatedJob> jobs;  // arrived after Close and never queued
    bool ended = false;              // Run has returned: no more will arrive
  };
  // Waits until jobs have arrived after Close, or Run has returned (and the stream has ended, when
  // there is one), at most until `deadline` on the worker's clock.
  Leftovers AwaitLeftovers(util::Clock::time_point deadline);

  // The stream's side of the places. TakePlace reserves one for the stream's next read (false
  // when none is free, one is reserved already or the worker is closing); ReleasePlace gives it
  // back when the read ends without a job (no-op when none is reserved).
  bool TakePlace();
  void ReleasePlace();
  // A job the stream read: it takes the reserved place, or is kept aside for the hand-back once
  // closing (reads while closing need no place).
  void EnqueuePushed(ActivatedJob job);
  // While a stream is open, requests are answered at once and repeated less often while they
  // come back empty; while streaming is on, a request leaves a place for the stream's read.
  void SetStreamOpen(bool open);
  void SetStreaming(bool on);
  // The stream will bring nothing more.
  void StreamEnded();
  // Jobs that came by polling so far.
  std::int64_t PolledJobs() const;
  // Places taken, for tests.
  int held() const;

 private:
  using Clock = util::Clock;

  // Written after the mutex is released, so handler threads never wait on log output.
  struct LogLine {
    logger::Level level;
    std::string text;
    void Write() const;
  };

  // True when the attempt failed and its delay has passed already.
  bool Poll(std::unique_lock<std::mutex>& lock);
  // How many jobs the next request may ask for.
  int Askable() const;
  // A line when held_ has left 0..max_jobs_active: a place given back twice or taken without room.
  std::optional<LogLine> CheckHeld() const;
  void Enqueue(std::vector<ActivatedJob> jobs);
  std::optional<LogLine> Report(const ActivateOutcome& outcome, Clock::time_point started);
  std::optional<LogLine> Recovered();

  const std::shared_ptr<JobActivator> activator_;
  JobQueue& queue_;
  const JobWorkerOptions& options_;
  util::Clock& clock_;
  const int threshold_;
  std::unique_ptr<Backoff> backoff_;
  const std::function<void()> place_freed_;
  CallCanceller canceller_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  int reserved_ = 0;  // places of held_ kept for the request in flight that no job took yet
  std::int64_t polled_jobs_ = 0;
  bool stream_place_ = false;  // one of held_ is reserved for the stream's pending read
  bool streaming_ = false;
  bool stream_open_ = false;
  bool stream_ended_ = true;
  // After empty answers while a stream is open: the wait before the next request.
  std::chrono::milliseconds empty_delay_{0};
  bool empty_wait_ = false;       // next_attempt_ is such a wait
  bool awaiting_stream_ = false;  // next_attempt_ waits for the first stream to open or fail
  bool finished_signal_ = false;
  bool closing_ = false;
  Clock::time_point next_attempt_{};
  std::int64_t failed_attempts_ = 0;  // since the last success
  bool ended_ = false;
  std::condition_variable leftovers_cv_;  // leftovers_ grew or ended_ was set
  std::vector<ActivatedJob> leftovers_;
};

}  // namespace marlit::init::zeebe

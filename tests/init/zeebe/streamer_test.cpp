// The streamer on a manual clock: the recycle timer, the reopening after errors and the stall
// detection, without waiting for them in real time.
#include "init/zeebe/streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manual_time.h"
#include "support/fake_activator.h"
#include "support/log_capture.h"

namespace marlit::init::zeebe::streamer_test {
namespace {

using support::ClockedActivator;
using support::MakeJob;
using support::OnJobs;
using namespace std::chrono_literals;

constexpr char kType[] = "update-property";

// Streams the test ends or pushes into; each is taken in at once, and a close ends it at once (as
// gRPC ends a cancelled call). Polls go to a ClockedActivator.
class FakeStreams final : public JobActivator {
 public:
  struct Record {
    util::Clock::time_point opened{};
    std::optional<util::Clock::time_point> ended{};
    bool closed_by_worker = false;
  };

  FakeStreams(util::Clock& clock, ClockedActivator::Answer polls)
      : clock_(clock), polls_(clock, std::move(polls)) {}

  ActivateOutcome ActivateJobs(const ActivateJobsCommand& command, CallCanceller& canceller,
                               const OnJobs& on_jobs) override {
    return polls_.ActivateJobs(command, canceller, on_jobs);
  }
  std::shared_ptr<JobStream> StreamJobs(const util::Context&, const StreamJobsCommand&,
                                        StreamObserver& observer) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = records_.size();
      records_.push_back({.opened = clock_.Now()});
      observers_.push_back(&observer);
    }
    observer.OnStreamOpen();
    return std::make_shared<Stream>(*this, index);
  }

  // Ends stream `i` as the gateway would, unless it has ended.
  void End(std::size_t i, const ActivateOutcome& outcome) { Finish(i, outcome, false); }
  // Hands `job` to stream `i`'s pending read; false when none is pending.
  bool Push(std::size_t i, ActivatedJob job) {
    StreamObserver* observer = nullptr;
    {
      std::lock_guard lock(mu_);
      if (reads_ == 0 || records_[i].ended) return false;
      --reads_;
      observer = observers_[i];
    }
    observer->OnStreamJob(std::move(job));
    return true;
  }
  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  ClockedActivator& polls() { return polls_; }

 private:
  class Stream final : public JobStream {
   public:
    Stream(FakeStreams& owner, std::size_t index) : owner_(owner), index_(index) {}
    void Read() override {
      std::lock_guard lock(owner_.mu_);
      ++owner_.reads_;
    }
    void Close() override { owner_.Finish(index_, {ActivateEnd::kCanceled, "canceled"}, true); }

   private:
    FakeStreams& owner_;
    const std::size_t index_;
  };

  void Finish(std::size_t i, const ActivateOutcome& outcome, bool by_worker) {
    StreamObserver* observer = nullptr;
    {
      std::lock_guard lock(mu_);
      if (records_[i].ended) return;
      records_[i].ended = clock_.Now();
      records_[i].closed_by_worker = by_worker;
      reads_ = 0;
      observer = observers_[i];
    }
    observer->OnStreamDone(outcome);
  }

  util::Clock& clock_;
  ClockedActivator polls_;
  std::mutex mu_;
  std::vector<Record> records_;
  std::vector<StreamObserver*> observers_;
  int reads_ = 0;  // pending reads of the open stream
};

class StreamerTest : public ::testing::Test {
 protected:
  StreamerTest() { options_.clock = clock_; }
  void TearDown() override {
    if (streamer_) streamer_->Close();
    if (poller_) {
      poller_->Close();
      poller_->Cut();
    }
    if (stream_thread_.joinable()) stream_thread_.join();
    if (poll_thread_.joinable()) poll_thread_.join();
  }

  // The poller answers polls by `polls`; its loop runs only when `polling`.
  void Start(ClockedActivator::Answer polls = nullptr) {
    if (!polls) {
      polls = [](int, const ActivateJobsCommand&, CallCanceller&, const OnJobs&) {
        return ActivateOutcome{};
      };
    }
    streams_ = std::make_shared<FakeStreams>(*clock_, std::move(polls));
    poller_ = std::make_unique<Poller>(streams_, queue_, options_);
    poller_->SetStreaming(true);
    streamer_ = std::make_unique<Streamer>(streams_, *poller_, options_);
    stream_thread_ = std::thread([this] { streamer_->Run(); });
  }
  void StartPolling() {
    poll_thread_ = std::thread([this] { poller_->Run(); });
  }
  bool StepToStreams(std::size_t n, std::size_t parked = 1) {
    return support::StepUntil(
        *clock_, [&] { return streams_->records().size() >= n; }, parked);
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  JobWorkerOptions options_{.job_type = kType};
  JobQueue queue_{static_cast<std::size_t>(kDefaultMaxJobsActive)};
  std::shared_ptr<FakeStreams> streams_;
  std::unique_ptr<Poller> poller_;
  std::unique_ptr<Streamer> streamer_;
  std::thread stream_thread_;
  std::thread poll_thread_;
};

// Each stream is replaced after the recycle time, 10 % either way, and the next one opens at once.
TEST_F(StreamerTest, AStreamIsRecycledOnAJitteredTimerAndReplacedAtOnce) {
  options_.stream_recycle = 60s;
  Start();
  ASSERT_TRUE(StepToStreams(4));
  const auto records = streams_->records();
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    ASSERT_TRUE(records[i].ended) << i;
    EXPECT_TRUE(records[i].closed_by_worker) << i;
    const auto lived = *records[i].ended - records[i].opened;
    EXPECT_GE(lived, 54s) << i;
    // The loop looks at least every 100 ms.
    EXPECT_LE(lived, 66s + 100ms) << i;
    EXPECT_EQ(records[i + 1].opened, *records[i].ended) << i;
  }
}

// A stream that ends in an error is reopened after the activation backoff (50 ms growing x1.6,
// 10 % jitter); a pushed job starts the backoff again. The spell is logged once at its start and
// once at its end.
TEST_F(StreamerTest, AStreamEndedByAnErrorIsReopenedWithTheBackoff) {
  support::ScopedLogCapture capture;
  Start();
  const ActivateOutcome error{ActivateEnd::kFailed, "rpc error: code = Unavailable desc = gone"};
  std::vector<std::chrono::milliseconds> waits;
  const auto fail_and_reopen = [&](std::size_t i) {
    ASSERT_TRUE(StepToStreams(i + 1));
    const auto failed = clock_->Now();
    const auto mark = clock_->Mark();
    streams_->End(i, error);
    // Parked again for the backoff, not in the wait it was in when the stream ended.
    ASSERT_TRUE(clock_->AwaitParkedSince(mark, 1));
    ASSERT_TRUE(StepToStreams(i + 2));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        streams_->records()[i + 1].opened - failed));
  };
  for (std::size_t i = 0; i < 3; ++i) fail_and_reopen(i);
  ASSERT_TRUE(streams_->Push(3, MakeJob(1))) << "no read pending";
  for (std::size_t i = 3; i < 5; ++i) fail_and_reopen(i);
  ASSERT_EQ(waits.size(), 5u);
  const double steps_ms[] = {50, 80, 128, 50, 80};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(static_cast<double>(waits[i].count()), steps_ms[i] * 0.9 - 1) << i;
    EXPECT_LE(static_cast<double>(waits[i].count()), steps_ms[i] * 1.1 + 1) << i;
  }
  EXPECT_EQ(capture.log().Count("the job stream of type update-property failed, polling goes on"),
            2)
      << capture.log().All();
  EXPECT_EQ(capture.log().Count("works again after 3 failed streams"), 1) << capture.log().All();
}

struct StallCase {
  const char* name;
  bool polls_find_jobs;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StreamerStallTest : public StreamerTest, public ::testing::WithParamInterface<StallCase> {};

// A stream that brings nothing while polls find jobs is taken for stalled and replaced once the
// stall limit has passed since it opened; a quiet stream beside quiet polls is left alone.
TEST_P(StreamerStallTest, AStreamSilentWhilePollsFindJobsIsReplacedAtTheStallLimit) {
  const StallCase& c = GetParam();
  support::ScopedLogCapture capture;
  Start([&](int call, const ActivateJobsCommand&, CallCanceller&, const OnJobs& on_jobs) {
    if (call == 0 && c.polls_find_jobs) on_jobs({MakeJob(1)});
    return ActivateOutcome{};
  });
  // Open before the first poll, so that poll's job counts against the stream.
  ASSERT_TRUE(StepToStreams(1));
  StartPolling();
  const auto opened = streams_->records()[0].opened;
  const auto limit = options_.stream_stall_limit;
  ASSERT_TRUE(support::StepUntil(
      *clock_,
      [&] { return streams_->records().size() >= 2 || clock_->Now() >= opened + 3 * limit; }, 2));
  const auto records = streams_->records();
  if (c.polls_find_jobs) {
    ASSERT_GE(records.size(), 2u);
    ASSERT_TRUE(records[0].ended);
    EXPECT_TRUE(records[0].closed_by_worker);
    EXPECT_GE(*records[0].ended - opened, limit);
    EXPECT_LE(*records[0].ended - opened, limit + 100ms);
    EXPECT_EQ(capture.log().Count("brought no job for 10s while polling found some"), 1)
        << capture.log().All();
  } else {
    EXPECT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].ended);
    EXPECT_EQ(capture.log().Count("brought no job"), 0) << capture.log().All();
  }
}

// While a backlog drains through polling, every stream is replaced as stalled in turn: only the
// first of such a run warns, the others are told at info, and a pushed job ends the run.
TEST_F(StreamerTest, OnlyTheFirstOfARunOfStallsWarns) {
  support::ScopedLogCapture capture(logger::Level::kInfo, "json");
  // A polled job every 2 s, as a backlog would give; nothing is ever pushed unless the test does.
  util::Clock::time_point next_job{};
  Start([&](int call, const ActivateJobsCommand&, CallCanceller&, const OnJobs& on_jobs) {
    if (clock_->Now() >= next_job) {
      on_jobs({MakeJob(call + 1)});
      next_job = clock_->Now() + 2s;
    }
    return ActivateOutcome{};
  });
  // Held jobs are finished at once, so polling goes on for the whole run.
  struct Handler {
    JobQueue& queue;
    std::thread thread;
    ~Handler() {
      queue.Close();
      thread.join();
    }
  } handler{queue_, std::thread([this] {
              while (queue_.Pop()) poller_->JobFinished();
            })};
  ASSERT_TRUE(StepToStreams(1));
  StartPolling();
  ASSERT_TRUE(StepToStreams(4, 2));
  const auto infos = [&] {
    std::vector<std::string> out;
    for (auto& m : capture.log().messages("info")) {
      if (m.find("brought no job") != std::string::npos) out.push_back(m);
    }
    return out;
  };
  const auto warns = [&] {
    int n = 0;
    for (const auto& m : capture.log().messages("warning")) {
      n += m.find("brought no job for 10s while polling found some") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(warns(), 1) << capture.log().All();
  ASSERT_EQ(infos().size(), 2u) << capture.log().All();
  EXPECT_NE(infos()[0].find("again brought no job for 10s while polling found some (2 streams in "
                            "a row)"),
            std::string::npos)
      << infos()[0];
  EXPECT_NE(infos()[1].find("(3 streams in a row)"), std::string::npos) << infos()[1];

  // A job pushed on the fourth stream ends the run: its own stall warns again.
  ASSERT_TRUE(support::StepUntil(
      *clock_, [&] { return streams_->Push(3, MakeJob(100)); }, 2))
      << "no read pending";
  ASSERT_TRUE(StepToStreams(5, 2));
  EXPECT_EQ(warns(), 2) << capture.log().All();
  EXPECT_EQ(infos().size(), 2u) << capture.log().All();
}

INSTANTIATE_TEST_SUITE_P(Polls, StreamerStallTest,
                         ::testing::Values(StallCase{"polls_find_jobs", true},
                                           StallCase{"polls_find_nothing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marlit::init::zeebe::streamer_test

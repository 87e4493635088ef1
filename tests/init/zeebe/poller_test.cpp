// The poller on a manual clock: the delays between its requests after failures, empty answers and
// full queues, as the gateway would see them, without waiting for them in real time.
#include "init/zeebe/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "manual_time.h"
#include "support/fake_activator.h"
#include "support/log_capture.h"

namespace marlit::init::zeebe::poller_test {
namespace {

using support::ClockedActivator;
using support::Gaps;
using support::MakeJob;
using support::OnJobs;
using support::StepUntil;
using namespace std::chrono_literals;

constexpr char kType[] = "update-property";
constexpr char kDown[] = "rpc error: code = Unavailable desc = down";

// The backoff's k-th delay (from 0) before jitter: 50 ms growing x1.6 up to 5 s.
double StepMs(int k) { return std::min(50.0 * std::pow(1.6, k), 5000.0); }

// Within the 10 % jitter of the k-th step (a millisecond more for the rounding).
::testing::AssertionResult WithinStep(std::chrono::milliseconds gap, int k) {
  const double step = StepMs(k);
  const auto ms = static_cast<double>(gap.count());
  if (ms >= step * 0.9 - 1 && ms <= step * 1.1 + 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "gap " << gap.count() << " ms, step " << k << " is " << step << " ms +-10 %";
}

class PollerTest : public ::testing::Test {
 protected:
  PollerTest() { options_.clock = clock_; }
  void TearDown() override { Stop(); }

  void Start(ClockedActivator::Answer answer) {
    activator_ = std::make_shared<ClockedActivator>(*clock_, std::move(answer));
    poller_ = std::make_unique<Poller>(activator_, queue_, options_);
  }
  void Run() {
    run_ = std::thread([this] { poller_->Run(); });
  }
  void Stop() {
    if (!poller_) return;
    poller_->Close();
    poller_->Cut();
    if (run_.joinable()) run_.join();
  }
  bool StepToCalls(std::size_t n) {
    return StepUntil(*clock_, [&] { return activator_->calls() >= n; });
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  // What calls held on the clock wait on; outlives the poll loop.
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool release_ = false;  // guarded by hold_mu_
  JobWorkerOptions options_{.job_type = kType};
  JobQueue queue_{static_cast<std::size_t>(kDefaultMaxJobsActive)};
  std::shared_ptr<ClockedActivator> activator_;
  std::unique_ptr<Poller> poller_;
  std::thread run_;
};

struct SpellCase {
  const char* name;
  ActivateOutcome outcome;
  int error_lines;     // "activating jobs ... failed:" at the start of each spell, if at all
  int recovery_lines;  // "works again" at the end of each, if at all
};

void PrintTo(const SpellCase& c, std::ostream* os) { *os << c.name; }

class PollerBackoffStepsTest : public PollerTest,
                               public ::testing::WithParamInterface<SpellCase> {};

// Twelve attempts end badly, the thirteenth well (no job), then four badly again.
TEST_P(PollerBackoffStepsTest, GapsGrowFromFiftyMillisecondsToTheCapAndStartAgainAfterASuccess) {
  const SpellCase& c = GetParam();
  support::ScopedLogCapture capture;
  constexpr int kFailing = 12;
  Start([&](int call, const ActivateJobsCommand&, CallCanceller&, const OnJobs&) {
    return call == kFailing ? ActivateOutcome{} : c.outcome;
  });
  Run();
  ASSERT_TRUE(StepToCalls(kFailing + 5));
  const auto gaps = Gaps(activator_->starts());
  for (int k = 0; k < kFailing - 1; ++k) {
    EXPECT_TRUE(WithinStep(gaps[k], k)) << "after failure " << k;
    EXPECT_LE(gaps[k], 5500ms + 1ms);
  }
  EXPECT_TRUE(WithinStep(gaps[kFailing - 1], kFailing - 1));
  // After a success the loop asks again at the poll interval, and the next failure waits 50 ms.
  EXPECT_EQ(gaps[kFailing], options_.poll_interval);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(WithinStep(gaps[kFailing + 1 + k], k)) << k;

  EXPECT_EQ(capture.log().Count("activating jobs of type update-property failed: "), c.error_lines)
      << capture.log().All();
  EXPECT_EQ(capture.log().Count("works again after 12 failed attempts"), c.recovery_lines)
      << capture.log().All();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PollerBackoffStepsTest,
    ::testing::Values(SpellCase{"failure", {ActivateEnd::kFailed, kDown}, 2, 1},
                      SpellCase{"back_pressure",
                                {ActivateEnd::kBackPressure,
                                 "rpc error: code = ResourceExhausted desc = busy"},
                                0,
                                0},
                      // The engine client under the worker closing, not the worker itself.
                      SpellCase{"canceled_by_the_client",
                                {ActivateEnd::kCanceled, "grpc: the client connection is closing"},
                                0,
                                0},
                      SpellCase{"not_offered",
                                {ActivateEnd::kNotOffered,
                                 "rpc error: code = Unimplemented desc = unknown method"},
                                2,
                                1}),
    [](const auto& info) { return std::string(info.param.name); });

struct HoldCase {
  const char* name;
  std::chrono::milliseconds hold;  // how long each failing call waits for the gateway
  std::chrono::milliseconds delay;
  // From one call's end to the next one's start.
  std::chrono::milliseconds idle;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class PollerDelayStartTest : public PollerTest, public ::testing::WithParamInterface<HoldCase> {};

struct FixedBackoff final : Backoff {
  explicit FixedBackoff(std::chrono::milliseconds d) : delay(d) {}
  std::chrono::milliseconds delay;
  std::chrono::milliseconds NextDelay() override { return delay; }
  void Reset() override {}
};

// A call that waited for the gateway in vain has served its delay: had the delay been added after
// the call, no attempt would be waiting when the gateway returns.
TEST_P(PollerDelayStartTest, TheDelayCountsFromTheStartOfTheFailedAttempt) {
  const HoldCase& c = GetParam();
  support::ScopedLogCapture capture;
  options_.backoff = [d = c.delay] { return std::make_unique<FixedBackoff>(d); };
  Start([&](int, const ActivateJobsCommand&, CallCanceller& canceller, const OnJobs&) {
    support::Hold(*clock_, canceller, hold_mu_, hold_cv_, clock_->Now() + c.hold,
                  [] { return false; });
    return ActivateOutcome{ActivateEnd::kFailed,
                           "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"};
  });
  Run();
  ASSERT_TRUE(StepToCalls(4));
  const auto starts = activator_->starts();
  const auto ends = activator_->ends();
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
    EXPECT_EQ(starts[i + 1] - starts[i], std::max(c.hold, c.delay)) << i;
    EXPECT_EQ(starts[i + 1] - ends[i], c.idle) << i;
  }
  EXPECT_EQ(capture.log().Count("failed: rpc error"), 1) << capture.log().All();
}

INSTANTIATE_TEST_SUITE_P(Holds, PollerDelayStartTest,
                         ::testing::Values(HoldCase{"call_longer_than_the_delay", 2s, 1500ms, 0ms},
                                           HoldCase{"call_shorter_than_the_delay", 1s, 1500ms,
                                                    500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// What else happens during a spell of back-pressure (a job finishing, the stream opening or
// closing, the stream's read giving its place back, an attempt cut by the engine client) wakes
// the loop but neither shortens nor lengthens the wait: 25 s of it, every gap on its step and none
// above the cap plus jitter.
TEST_F(PollerTest, NothingElseDuringABackPressureSpellStretchesTheWait) {
  const char* given = std::getenv("MARLIT_TEST_SEED");
  const auto seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::mt19937 random(seed);
  options_.max_jobs_active = 8;
  const auto spell_end = clock_->Now() + 25s;
  auto spell_over = std::make_shared<std::atomic<bool>>(false);
  Start([this, spell_end, spell_over](int call, const ActivateJobsCommand&, CallCanceller&,
                                      const OnJobs& on_jobs) {
    if (call == 0) {
      on_jobs({MakeJob(1), MakeJob(2)});  // held until the test finishes them
      return ActivateOutcome{};
    }
    // The attempt that finds the spell over ends it (the test stops there).
    if (clock_->Now() >= spell_end) *spell_over = true;
    if (call % 3 == 0) return ActivateOutcome{ActivateEnd::kCanceled, "closing"};
    return ActivateOutcome{ActivateEnd::kBackPressure, "rpc error: code = ResourceExhausted"};
  });
  poller_->SetStreaming(true);
  poller_->SetStreamOpen(true);
  Run();
  int finished = 0;
  bool stream_open = true;
  const bool over = StepUntil(*clock_, [&] {
    if (*spell_over) return true;
    switch (random() % 4) {
      case 0:
        if (finished < 2 && activator_->calls() > 1) {
          poller_->JobFinished();
          ++finished;
        }
        break;
      case 1:
        stream_open = !stream_open;
        poller_->SetStreamOpen(stream_open);
        break;
      case 2:
        if (poller_->TakePlace()) poller_->ReleasePlace();
        break;
      default:
        break;
    }
    return false;
  });
  ASSERT_TRUE(over) << "seed " << seed;
  const auto gaps = Gaps(activator_->starts());
  ASSERT_GE(gaps.size(), 10u);
  // The first call brought jobs; the spell starts with the second.
  for (std::size_t k = 1; k < gaps.size(); ++k) {
    EXPECT_TRUE(WithinStep(gaps[k], static_cast<int>(k - 1))) << "seed " << seed << " gap " << k;
    EXPECT_LE(gaps[k], 5500ms + 1ms) << "seed " << seed;
  }
}

// While the jobs held are above the threshold the loop still looks every poll interval, asks
// nothing, and asks as soon as a finished job brings them down to it.
TEST_F(PollerTest, AFullWorkerLooksEveryPollIntervalAndAsksAtTheThreshold) {
  options_.max_jobs_active = 4;  // threshold 1
  Start([&](int call, const ActivateJobsCommand&, CallCanceller&, const OnJobs& on_jobs) {
    if (call == 0) on_jobs({MakeJob(1), MakeJob(2), MakeJob(3), MakeJob(4)});
    return ActivateOutcome{};
  });
  Run();
  ASSERT_TRUE(activator_->WaitCalls(1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_->AwaitParked(1));
    EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + options_.poll_interval) << i;
    clock_->Advance(options_.poll_interval);
  }
  poller_->JobFinished();
  poller_->JobFinished();
  ASSERT_TRUE(StepUntil(*clock_, [] { return true; }));
  clock_->Advance(10 * options_.poll_interval);
  ASSERT_TRUE(clock_->AwaitParked(1));
  EXPECT_EQ(activator_->calls(), 1u) << "asked with two of four held";
  const auto at = clock_->Now();
  poller_->JobFinished();
  ASSERT_TRUE(activator_->WaitCalls(2));
  EXPECT_EQ(activator_->starts()[1], at) << "waited after the threshold was reached";
  EXPECT_EQ(activator_->commands()[1].max_jobs_to_activate, 3);
}

// Beside an open stream requests are answered at once and, while they come back empty, spaced
// out from the poll interval doubling up to the long-poll time; after a job found the next one
// goes at the poll interval and the spacing starts again; the stream's end brings a long poll at
// once.
TEST_F(PollerTest, EmptyAnswersBesideAnOpenStreamSpaceTheRequestsOut) {
  constexpr int kEmpty = 10;
  Start([this](int call, const ActivateJobsCommand& command, CallCanceller& canceller,
               const OnJobs& on_jobs) {
    if (call == kEmpty) on_jobs({MakeJob(1)});
    // A long poll ends empty at its end.
    if (command.request_timeout.count() > 0) {
      support::Hold(*clock_, canceller, hold_mu_, hold_cv_, clock_->Now() + command.request_timeout,
                    [] { return false; });
    }
    return ActivateOutcome{};
  });
  poller_->SetStreaming(true);
  poller_->SetStreamOpen(true);
  Run();
  ASSERT_TRUE(StepToCalls(kEmpty + 4));
  const auto gaps = Gaps(activator_->starts());
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms,
                                                10s,   10s,   10s,   100ms, 100ms,  200ms};
  ASSERT_GE(gaps.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(gaps[i], expected[i]) << i;
  for (const auto& command : activator_->commands()) {
    EXPECT_LT(command.request_timeout.count(), 0) << "a long poll beside the stream";
  }

  // The stream ends in the middle of a 400 ms wait: the next request goes at once, as a long poll.
  ASSERT_TRUE(clock_->AwaitParked(1));
  clock_->Advance(100ms);
  ASSERT_TRUE(clock_->AwaitParked(1));
  const auto at = clock_->Now();
  poller_->SetStreamOpen(false);
  ASSERT_TRUE(activator_->WaitCalls(kEmpty + 5));
  EXPECT_EQ(activator_->starts().back(), at);
  EXPECT_EQ(activator_->commands().back().request_timeout, options_.request_timeout);
}

// A stop lets the request in flight end, and the worker's wait for what it still brings ends at
// its deadline on the worker's clock.
TEST_F(PollerTest, TheWaitForLeftoversEndsAtItsDeadline) {
  Start([this](int, const ActivateJobsCommand&, CallCanceller& canceller, const OnJobs& on_jobs) {
    // Held open until the test lets it answer or the call is cut.
    if (!support::Hold(*clock_, canceller, hold_mu_, hold_cv_, util::Clock::time_point::max(),
                       [&] { return release_; })) {
      return ActivateOutcome{ActivateEnd::kCanceled, "canceled"};
    }
    on_jobs({MakeJob(7)});
    return ActivateOutcome{};
  });
  Run();
  ASSERT_TRUE(clock_->AwaitParked(1));  // the call, held
  poller_->Close();
  const auto deadline = clock_->Now() + 3s;
  Poller::Leftovers left;
  std::thread waiter([&] { left = poller_->AwaitLeftovers(deadline); });
  ASSERT_TRUE(clock_->AwaitParked(2));
  clock_->Advance(3s);
  waiter.join();
  EXPECT_TRUE(left.jobs.empty());
  EXPECT_FALSE(left.ended) << "the request is still open";

  // Let it answer: its job is kept aside for the hand-back, then the loop ends.
  {
    std::lock_guard lock(hold_mu_);
    release_ = true;
  }
  hold_cv_.notify_all();
  ASSERT_TRUE(activator_->WaitCalls(1));
  run_.join();
  left = poller_->AwaitLeftovers(clock_->Now());
  ASSERT_EQ(left.jobs.size(), 1u);
  EXPECT_EQ(left.jobs[0].key, 7);
  EXPECT_TRUE(left.ended);
}

}  // namespace
}  // namespace marlit::init::zeebe::poller_test

// The job worker's stop on a manual clock: the shutdown grace and the time left for hand-backs,
// without waiting for them in real time.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "init/zeebe/worker.h"
#include "manual_time.h"
#include "support/fake_activator.h"
#include "support/fake_job_client.h"
#include "support/log_capture.h"

namespace marlit::init::zeebe::worker_clock_test {
namespace {

using support::ClockedActivator;
using support::MakeJob;
using support::OnJobs;
using namespace std::chrono_literals;

constexpr char kType[] = "update-property";

class WorkerClockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Release({});
    if (closer_.joinable()) closer_.join();
    worker_.reset();
  }

  // Every request is held open until `long_poll` has passed on the clock (empty then), until the
  // test releases it (with the jobs given) or until it is cut.
  void Open(JobWorkerOptions options, std::chrono::milliseconds long_poll) {
    options.job_type = kType;
    options.clock = clock_;
    activator_ = std::make_shared<ClockedActivator>(
        *clock_, [this, long_poll](int, const ActivateJobsCommand&, CallCanceller& canceller,
                                   const OnJobs& on_jobs) {
          if (!support::Hold(
                  *clock_, canceller, mu_, cv_, clock_->Now() + long_poll,
                  [this] { return release_.has_value(); }, &cut_at_)) {
            return ActivateOutcome{ActivateEnd::kCanceled, "canceled"};
          }
          std::vector<ActivatedJob> jobs;
          {
            std::lock_guard lock(mu_);
            if (release_) jobs = std::exchange(*release_, {});
          }
          if (!jobs.empty()) on_jobs(std::move(jobs));
          return ActivateOutcome{};
        });
    auto worker = JobWorker::Open(activator_, commands_, options,
                                  [](const util::Context&, JobClient&, const ActivatedJob&) {});
    ASSERT_TRUE(worker.ok()) << worker.error().message();
    worker_ = std::move(worker).value();
  }
  void Release(std::vector<ActivatedJob> jobs) {
    {
      std::lock_guard lock(mu_);
      release_ = std::move(jobs);
    }
    cv_.notify_all();
  }
  // Closes and awaits the close on a thread of its own; the time of the close.
  util::Clock::time_point StartClose() {
    worker_->Close();
    const auto at = clock_->Now();
    closer_ = std::thread([this] { worker_->AwaitClose(); });
    return at;
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<support::RecordingCommands> commands_ =
      std::make_shared<support::RecordingCommands>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<ActivatedJob>> release_;  // guarded by mu_
  std::optional<util::Clock::time_point> cut_at_;     // guarded by mu_
  std::shared_ptr<ClockedActivator> activator_;
  std::unique_ptr<JobWorker> worker_;
  std::thread closer_;
};

struct GraceCase {
  const char* name;
  std::chrono::milliseconds long_poll;
  std::chrono::milliseconds grace;
  std::chrono::milliseconds request_end;  // from the close
  bool cut;
};

void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

class WorkerGraceTest : public WorkerClockTest, public ::testing::WithParamInterface<GraceCase> {};

// The request open at the stop is let to end by itself within the grace, and is cut when the
// grace runs out first; nothing is asked after the stop. (Whether the idle handler threads left
// within the grace is not asked: they leave on real time, the grace passes on the test's clock.)
TEST_P(WorkerGraceTest, TheOpenRequestEndsByItselfOrIsCutWhenTheGraceRunsOut) {
  const GraceCase& c = GetParam();
  Open({.shutdown_grace = c.grace}, c.long_poll);
  ASSERT_TRUE(activator_->WaitCalls(1));
  ASSERT_TRUE(clock_->AwaitParked(1));
  const auto closed = StartClose();
  // The request and the close's wait for it.
  ASSERT_TRUE(support::StepUntil(
      *clock_, [&] { return !activator_->ends().empty(); }, 2));
  const auto ends = activator_->ends();
  closer_.join();
  std::optional<util::Clock::time_point> cut_at;
  {
    std::lock_guard lock(mu_);
    cut_at = cut_at_;
  }
  EXPECT_EQ(cut_at.has_value(), c.cut);
  EXPECT_EQ(cut_at.value_or(ends[0]) - closed, c.request_end);
  EXPECT_EQ(activator_->calls(), 1u) << "asked again after the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WorkerGraceTest,
    ::testing::Values(
        GraceCase{"long_poll_within_the_grace", 10s, 20s, 10s, false},
        GraceCase{"grace_shorter_than_the_long_poll", 10s, 400ms, 400ms, true},
        // The production defaults: the 10 s long poll ends well within the 20 s grace.
        GraceCase{"defaults", kDefaultRequestTimeout, kDefaultShutdownGrace, kDefaultRequestTimeout,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Jobs that the open request brings late in the grace are handed back with what is left of it as
// their calls' time limit, not a full report budget past the stop.
TEST_F(WorkerClockTest, JobsBroughtLateInTheGraceAreHandedBackWithinWhatIsLeftOfIt) {
  Open({.shutdown_grace = 20s}, 60s);
  ASSERT_TRUE(activator_->WaitCalls(1));
  ASSERT_TRUE(clock_->AwaitParked(1));
  const auto closed = StartClose();
  ASSERT_TRUE(clock_->AwaitParked(2));
  clock_->AdvanceTo(closed + 18s);
  ASSERT_TRUE(clock_->AwaitParked(2));
  Release({MakeJob(4, 2), MakeJob(5, 7)});
  ASSERT_TRUE(commands_->WaitFails(2));
  closer_.join();
  const auto fails = commands_->fails();
  ASSERT_EQ(fails.size(), 2u);
  const std::pair<std::int64_t, std::int32_t> expected[] = {{4, 2}, {5, 7}};
  for (std::size_t i = 0; i < fails.size(); ++i) {
    EXPECT_EQ(fails[i].key, expected[i].first);
    EXPECT_EQ(fails[i].retries, expected[i].second) << "retries unchanged";
    EXPECT_EQ(fails[i].message, kHandBackMessage);
    ASSERT_TRUE(fails[i].budget);
    // Two seconds of the grace were left (less the real time the test took to get here).
    EXPECT_LE(*fails[i].budget, 2s);
    EXPECT_GT(*fails[i].budget, 1s);
  }
}

}  // namespace
}  // namespace marlit::init::zeebe::worker_clock_test

/*
 * Checks the counters, histograms, label tables and health rules in memory, without a server.
 * Health receives every instant as an argument, so the tables of cases test its time limits
 * without sleeping. Threads hammer the histogram and the label table to show that no update is
 * lost. The hooks write to one registry shared by the whole process, so their test mostly compares
 * values before and after.
 */
#include "monitor/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace marlit::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bounds in seconds, ascending. Reads return one bucket more than there are bounds, the last
// one taking everything.
constexpr std::array<double, 3> kBounds = {0.01, 0.1, 1};

// Buckets are read cumulatively: 10 ms fits the 0.01 bound and so counts in all four, while one
// nanosecond more misses the first and gives 0, 1, 1, 1.
TEST(Histogram, EachObservationLandsInTheFirstBucketItFits) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds d;
    std::vector<std::uint64_t> cumulative;  // le 0.01, 0.1, 1, +Inf
  } cases[] = {
      {"zero", 0ns, {1, 1, 1, 1}},
      {"negative counts as zero", -5ms, {1, 1, 1, 1}},
      {"on a bound belongs to it", 10ms, {1, 1, 1, 1}},
      {"just above a bound", 10ms + 1ns, {0, 1, 1, 1}},
      {"last bound", 1s, {0, 0, 1, 1}},
      {"beyond every bound", 90s, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Histogram h(kBounds);
    h.Observe(c.d);
    EXPECT_EQ(h.Read().cumulative, c.cumulative) << c.name;
  }
}

TEST(Histogram, SumAndCountOverManyThreads) {
  Histogram h(kBounds);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h] {
      // Even rounds land in the first bucket, odd ones only from the 1 s bound on. Of 80000
      // observations the cumulative counts are therefore 40000, 40000, 80000, 80000.
      for (int i = 0; i < kEach; ++i) h.Observe(i % 2 == 0 ? 5ms : 500ms);
    });
  }
  for (auto& t : threads) t.join();
  const auto s = h.Read();
  EXPECT_THAT(s.cumulative, ElementsAre(kThreads * kEach / 2, kThreads * kEach / 2,
                                        kThreads * kEach, kThreads * kEach));
  // 40000 pairs of 0.005 s and 0.5 s make 20200 s. One lost observation would shift the sum by at
  // least 0.005, far beyond the tolerance.
  EXPECT_NEAR(s.sum_seconds, kThreads * kEach / 2 * 0.505, 1e-6);
}

TEST(LabelTable, ConcurrentWritersShareOneCellPerLabel) {
  LabelTable<Counter, 64> table;
  // Names repeat with different codes and codes with different names, so a table that keyed on
  // only one of them would merge cells.
  const std::vector<std::pair<std::string, int>> labels = {{"FindNodeById", 200},
                                                           {"FindNodeById", 404},
                                                           {"UpdateNodeById", 200},
                                                           {"FindModelById", 200},
                                                           {"FindNodeById", kNoAnswer}};
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // All threads begin with the same label, so they compete to create its cell as well as to
        // count in it.
        for (const auto& [name, code] : labels) table.Find(name, code)->Add();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::pair<std::string, int>, std::uint64_t> seen;
  table.ForEach([&](std::string_view name, int code, const Counter& c) {
    // emplace reports false when the label was already seen, which would mean that two threads had
    // each made a cell for it.
    EXPECT_TRUE(seen.emplace(std::make_pair(std::string(name), code), c.Value()).second)
        << name << " " << code << " has two cells";
  });
  ASSERT_EQ(seen.size(), labels.size());
  // Each of the 4 threads adds once per round, so every label ends at 4 * 5000 = 20000.
  for (const auto& label : labels) EXPECT_EQ(seen[label], kThreads * kRounds) << label.first;
}

TEST(LabelTable, FullTableAndOverlongNamesGiveNoCell) {
  LabelTable<Counter, 4> table;
  // Codes 0 to 3 take all four cells, so a fifth label gets a null pointer and callers have to
  // check for it.
  for (int code = 0; code < 4; ++code) ASSERT_NE(table.Find("op", code), nullptr);
  EXPECT_EQ(table.Find("op", 4), nullptr);
  EXPECT_NE(table.Find("op", 2), nullptr);  // known labels are still found
  // A fresh table is needed: the full one would refuse any new name, whatever its length. kMaxKey
  // itself is still accepted, one character more is not.
  LabelTable<Counter, 4> roomy;
  EXPECT_EQ(roomy.Find(std::string(LabelTable<Counter, 4>::kMaxKey + 1, 'x'), 0), nullptr);
  EXPECT_NE(roomy.Find(std::string(LabelTable<Counter, 4>::kMaxKey, 'x'), 0), nullptr);
}

TEST(Registry, PlatformRequestCountsByOperationAndCodeAndTimesByOperation) {
  auto r = std::make_unique<Registry>();
  r->PlatformRequest("FindNodeById", 200, 3ms);
  r->PlatformRequest("FindNodeById", 500, 30ms);
  r->PlatformRequest("FindNodeById", 200, 3ms);
  // Too long for a cell. The sample is counted as dropped once, although a request normally goes
  // into both the count and the duration table.
  r->PlatformRequest(std::string(100, 'x'), 200, 3ms);
  EXPECT_EQ(r->platform_requests.Find("FindNodeById", 200)->Value(), 2u);
  EXPECT_EQ(r->platform_requests.Find("FindNodeById", 500)->Value(), 1u);
  // Durations are kept under code 0 whatever the answer was, so the two 200s and the one 500 add
  // up to 3.
  EXPECT_EQ(r->platform_request_duration.Find("FindNodeById", 0)->Read().cumulative.back(), 3u);
  EXPECT_EQ(r->dropped_samples.Value(), 1u);
}

// The age runs from the last poll, or from arming when no poll has happened. Armed at 0 s and
// polled at 100 s, a check at 150 s sees 50 s and passes; at 161 s it sees 61 s and fails.
TEST(Health, Liveness) {
  const Clock::time_point t0{1000s};
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> armed;
    std::optional<std::chrono::seconds> poll;
    std::chrono::seconds now;
    std::string reason;  // "" when alive
  } cases[] = {
      {"nothing yet", {}, {}, 0s, "the job worker's poll loop has not started"},
      {"armed, loop not run yet", 0s, {}, 59s, ""},
      {"armed long ago, loop never ran",
       0s,
       {},
       61s,
       "the job worker's poll loop last ran 61 s ago"},
      {"loop ran recently", 0s, 100s, 150s, ""},
      {"loop stuck", 0s, 100s, 161s, "the job worker's poll loop last ran 61 s ago"},
  };
  for (const auto& c : cases) {
    Health h;
    if (c.armed) h.Arm(t0 + *c.armed);
    if (c.poll) h.PollLoopAlive(t0 + *c.poll);
    EXPECT_EQ(h.Liveness(t0 + c.now), c.reason) << c.name;
  }
}

// A gateway reached at 10 s still counts at 40 s (30 s old) but not at 41 s. Four jobs in flight
// excuse even a 90 s silence, since a busy worker asks for no more, but not a failure newer than
// the last success.
TEST(Health, Readiness) {
  const Clock::time_point t0{1000s};
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> reached;
    std::optional<std::chrono::seconds> failed;
    std::int64_t in_flight;
    bool stopping;
    std::chrono::seconds now;
    std::string reason;  // "" when ready
  } cases[] = {
      {"never asked", {}, {}, 0, false, 5s, "no activation request has reached the gateway yet"},
      {"never reached",
       {},
       3s,
       0,
       false,
       5s,
       "activation requests have not reached the gateway; the last failed 2 s ago"},
      {"reached recently", 10s, {}, 0, false, 40s, ""},
      {"reached, then recovered from a failure", 10s, 5s, 0, false, 20s, ""},
      {"reached too long ago",
       10s,
       {},
       0,
       false,
       41s,
       "the last activation request reached the gateway 31 s ago"},
      {"busy with its full share of jobs", 10s, {}, 4, false, 100s, ""},
      {"last request failed", 10s, 12s, 4, false, 13s,
       "the last activation request did not reach the gateway (failed 1 s ago)"},
      {"stopping", 10s, {}, 0, true, 11s, "shutting down"},
  };
  for (const auto& c : cases) {
    Health h;
    if (c.reached) h.GatewayReached(t0 + *c.reached);
    // Called after GatewayReached even where the failure is the older event (5 s against 10 s), so
    // the verdict has to rest on the timestamps and not on the order of calls.
    if (c.failed) h.GatewayFailed(t0 + *c.failed);
    h.SetStopping(c.stopping);
    EXPECT_EQ(h.Readiness(t0 + c.now, c.in_flight), c.reason) << c.name;
  }
}

TEST(Hooks, CountIntoTheGlobalRegistry) {
  // Other tests in the same process may have counted here already, so the starting values are
  // noted first.
  Registry& r = Global();
  const auto activated = r.jobs_activated.Value();
  const auto completed = r.jobs_completed.Value();
  const auto failed = r.jobs_failed.Value();
  const auto in_flight = r.jobs_in_flight.Value();
  const auto jobs_timed = r.job_duration.Read().cumulative.back();
  const auto timeouts = r.script_evaluations[2].Value();
  const auto cache = r.cache_errors.Value();
  const auto activation = r.activation_failures.Value();

  JobsActivated(3);
  JobStarted();
  EXPECT_EQ(r.jobs_in_flight.Value(), in_flight + 1);
  JobEnded(Clock::now() - 20ms);
  JobStarted();
  // Still has to lower the in-flight gauge, which is expected back at its starting value below.
  JobEnded(Clock::time_point{});  // arrival unknown: not timed
  JobCompleted();
  JobFailed();
  ScriptEvaluated(ScriptOutcome::kTimeout, Clock::now());
  CacheError();
  ActivationFailed();
  PlatformRequest("HooksTestOperation", kNoAnswer, Clock::now());

  EXPECT_EQ(r.jobs_activated.Value(), activated + 3);
  EXPECT_EQ(r.jobs_completed.Value(), completed + 1);
  EXPECT_EQ(r.jobs_failed.Value(), failed + 1);
  EXPECT_EQ(r.jobs_in_flight.Value(), in_flight);
  const auto timed = r.job_duration.Read();
  EXPECT_EQ(timed.cumulative.back(), jobs_timed + 1);
  // An absolute zero, so it holds only while nothing else in this process has timed a job of 5 ms
  // or less.
  EXPECT_EQ(timed.cumulative[0], 0u);  // 20 ms is above the first bound (5 ms)
  EXPECT_EQ(r.script_evaluations[2].Value(), timeouts + 1);
  EXPECT_EQ(r.cache_errors.Value(), cache + 1);
  EXPECT_EQ(r.activation_failures.Value(), activation + 1);
  EXPECT_EQ(r.platform_requests.Find("HooksTestOperation", kNoAnswer)->Value(), 1u);
  // Only "failed" is matched, because the full sentence depends on whether the gateway was reached
  // earlier in this process.
  EXPECT_THAT(GlobalHealth().Readiness(Clock::now(), 0), HasSubstr("failed"));
  // Newer than the failure, so it clears it; the global health is also left ready for tests that
  // run later.
  GatewayReached();
  EXPECT_EQ(GlobalHealth().Readiness(Clock::now(), 0), "");
}

}  // namespace
}  // namespace marlit::monitor

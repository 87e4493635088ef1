/*
 * Checks how JobWorkerSettings turns a configuration into the job worker's options. One table
 * covers accepted values, including defaults, limits and fields that must stay untouched; the
 * other covers refused values with their exact messages. Both build their input through With and
 * Section, so a case names just the settings it is about.
 */
#include "app/worker_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace marlit::app {
namespace {

using namespace std::chrono_literals;

// Builds a configuration with a fixed flow type name, which the first test expects back as the job
// type. An absent worker or grace stands for a setting the file did not give.
config::Config With(std::optional<config::Worker> worker,
                    std::optional<std::int64_t> grace = std::nullopt) {
  config::Config cfg;
  cfg.FlowTypeName = "update-property";
  cfg.ShutdownGrace = grace;
  cfg.Worker = std::move(worker);
  return cfg;
}

// An absent held leaves MaxJobsActive unset, which is not the same as 0: unset gets a default, 0
// is refused. Designated initializers must follow the order in which the members are declared.
config::Worker Section(std::int64_t concurrency, std::optional<std::int64_t> held = std::nullopt,
                       bool stream = false, std::vector<std::string> tenants = {}) {
  return {.Stream = stream,
          .Concurrency = concurrency,
          .MaxJobsActive = held,
          .TenantIds = std::move(tenants)};
}

// Cases that leave a setting out also pin its default as a number: 4 threads, 32 jobs held and 20
// seconds of grace. With 64 threads and no MaxJobsActive, the default of 32 would be below the
// thread count, so 64 is expected.
TEST(JobWorkerSettings, FromTheConfiguration) {
  const init::zeebe::JobWorkerOptions defaults;
  struct Case {
    const char* name;
    config::Config cfg;
    int concurrency;
    int held;
    // The configuration gives the grace in whole seconds: 7 becomes 7s, -3 becomes 0s, and
    // 1'000'000, more than eleven days, is cut to 24h.
    std::chrono::milliseconds grace;
    bool stream = false;
    std::vector<std::string> tenant_ids{};
  } cases[] = {
      {"no section: the job worker's own defaults",
       With(std::nullopt),
       defaults.concurrency,
       defaults.max_jobs_active,
       defaults.shutdown_grace,
       false,
       {}},
      {"an empty section: the same",
       With(config::Worker{}),
       defaults.concurrency,
       defaults.max_jobs_active,
       defaults.shutdown_grace,
       false,
       {}},
      {"threads and jobs held", With(Section(16, 48)), 16, 48, 20s, false, {}},
      {"held defaults to the concurrency when that is larger",
       With(Section(64)),
       64,
       64,
       20s,
       false,
       {}},
      {"held may equal the concurrency", With(Section(1, 1)), 1, 1, 20s, false, {}},
      {"grace given", With(std::nullopt, 7), 4, 32, 7s, false, {}},
      {"grace below zero: none", With(std::nullopt, -3), 4, 32, 0s, false, {}},
      {"grace capped at a day", With(std::nullopt, 1'000'000), 4, 32, 24h, false, {}},
      {"streaming with two places", With(Section(1, 2, true)), 1, 2, 20s, true, {}},
      {"stream and tenants are handed on",
       With(Section(4, 32, true, {"t1", "t2"})),
       4,
       32,
       20s,
       true,
       {"t1", "t2"}},
  };
  for (const auto& c : cases) {
    auto got = JobWorkerSettings(c.cfg);
    // Stops the test on a refusal, since there are no options to read from a failed result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    const auto& o = *got;
    EXPECT_EQ(o.job_type, "update-property") << c.name;
    EXPECT_EQ(o.concurrency, c.concurrency) << c.name;
    EXPECT_EQ(o.max_jobs_active, c.held) << c.name;
    EXPECT_EQ(o.shutdown_grace, c.grace) << c.name;
    EXPECT_EQ(o.stream, c.stream) << c.name;
    EXPECT_EQ(o.tenant_ids, c.tenant_ids) << c.name;
    // Everything the configuration does not name stays at the job worker's defaults.
    EXPECT_EQ(o.worker_name, defaults.worker_name) << c.name;
    // These comparisons use a default-built JobWorkerOptions, not numbers, so changing one of
    // these defaults needs no edit here.
    EXPECT_EQ(o.job_timeout, defaults.job_timeout) << c.name;
    EXPECT_EQ(o.request_timeout, defaults.request_timeout) << c.name;
    EXPECT_EQ(o.request_deadline, defaults.request_deadline) << c.name;
    EXPECT_EQ(o.poll_threshold, defaults.poll_threshold) << c.name;
    EXPECT_EQ(o.poll_interval, defaults.poll_interval) << c.name;
    EXPECT_EQ(o.claim_margin, defaults.claim_margin) << c.name;
    EXPECT_EQ(o.stream_recycle, defaults.stream_recycle) << c.name;
    EXPECT_EQ(o.stream_stall_limit, defaults.stream_stall_limit) << c.name;
    EXPECT_TRUE(o.fetch_variables.empty()) << c.name;
  }
}

// The bad values lie just outside the limits where possible: 0 and 1025 threads, 0 and 65537 jobs.
// Some rules join two settings: 7 jobs for 8 threads is refused, and one job for one thread,
// accepted in the test above, is refused once streaming is on.
TEST(JobWorkerSettings, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    config::Worker section;
    // The whole message is compared, so it has to name the setting and the value received. Tenants
    // are counted from zero: the empty second entry is reported as TenantIds[1].
    const char* error;
  } cases[] = {
      {"no threads", Section(0), "'Worker.Concurrency' must be between 1 and 1024, got 0"},
      {"negative threads", Section(-4), "'Worker.Concurrency' must be between 1 and 1024, got -4"},
      {"a thread per job beyond reason", Section(1025),
       "'Worker.Concurrency' must be between 1 and 1024, got 1025"},
      {"no jobs held", Section(4, 0), "'Worker.MaxJobsActive' must be between 1 and 65536, got 0"},
      {"more jobs than a request can name", Section(4, 65537),
       "'Worker.MaxJobsActive' must be between 1 and 65536, got 65537"},
      {"held below the threads", Section(8, 7),
       "'Worker.MaxJobsActive' (7) must not be below 'Worker.Concurrency' (8)"},
      {"streaming with a single place", Section(1, 1, true),
       "'Worker.MaxJobsActive' (1) must be at least 2 with 'Worker.Stream' on"},
      {"an empty tenant", Section(4, 32, false, {"t1", ""}), "'Worker.TenantIds[1]' is empty"},
  };
  for (const auto& c : cases) {
    auto got = JobWorkerSettings(With(c.section));
    // Must hold before error() is read in the next line.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace marlit::app

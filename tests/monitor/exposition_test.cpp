/*
 * Checks the metrics text that Render produces from a Registry and optional process statistics.
 * Filled builds a registry with known values, and one test looks for the exact sample lines those
 * values must give. Other tests pipe the same kind of text through the external promtool, which
 * must be on the PATH, to confirm that a real parser accepts it. Label escaping is checked both
 * directly and through a rendered request.
 */
#include "monitor/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "monitor/process.h"
#include "support/temp_dir.h"

namespace marlit::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct PromtoolResult {
  // Stays -1 when the command could not be started or did not exit normally, so it can't be
  // mistaken for success.
  int status = -1;
  std::string output;
};

// `promtool check metrics` reads the exposition on standard input and lints it.
PromtoolResult Promtool(const std::string& text) {
  support::TempDir scratch("marlit-exposition");
  const auto path = scratch / "exposition.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << text;
  // Standard error is merged in, because popen only reads standard output and lint messages would
  // otherwise be missed.
  const std::string command = "promtool check metrics < " + path.string() + " 2>&1";
  PromtoolResult r;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // pclose waits for the command and returns a wait status, which has to be decoded to get the
    // exit code.
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

std::unique_ptr<Registry> Filled() {
  auto r = std::make_unique<Registry>();
  // The job counts add up: 7 activated are 5 completed, 1 failed and 1 in flight.
  r->jobs_activated.Add(7);
  r->jobs_completed.Add(5);
  r->jobs_failed.Add(1);
  r->jobs_in_flight.Add(1);
  // The two durations land in different buckets, 0.04 s under le 0.05 and 3 s under le 5, and sum
  // to 3.04.
  r->job_duration.Observe(40ms);
  r->job_duration.Observe(3s);
  r->activation_failures.Add(2);
  r->PlatformRequest("FindNodeById", 200, 4ms);
  // A request without an answer is rendered with code "error" and still counts in the duration
  // histogram, so FindNodeById has two observations.
  r->PlatformRequest("FindNodeById", kNoAnswer, 10s);
  r->PlatformRequest("UpdateNodeById", 200, 8ms);
  // Outcomes are array indexes here: 0 renders as "ok" and 3 as "memory". For token_requests
  // below, 1 renders as "refused".
  r->script_evaluations[0].Add(3);
  r->script_evaluations[3].Add(1);
  r->script_duration.Observe(2ms);
  r->cache_errors.Add(4);
  r->jobs_in_flight_limit.Set(6);
  r->token_requests[0].Add(6);
  r->token_requests[1].Add(2);
  return r;
}

TEST(Exposition, SamplesOfEveryKind) {
  // The fractions 1.5 and .25 are exact in binary, so the printed values do not depend on
  // rounding.
  ProcessStats p{.cpu_seconds = 1.5,
                 .resident_bytes = 1 << 20,
                 .virtual_bytes = 1 << 30,
                 .open_fds = 12,
                 .max_fds = 1024,
                 .start_time_seconds = 1765899999.25};
  const std::string text = Render(*Filled(), p, false);
  // The leading line break pins a sample to the start of a line, and the trailing one keeps 7 from
  // matching 70. Histogram buckets are cumulative: le 2.5 still shows 1, and le 5 shows 2 because
  // it includes the 40 ms job. Outcomes that never occurred must still appear with value 0.
  for (const char* line : {
           "# TYPE marlit_jobs_activated_total counter\nmarlit_jobs_activated_total 7\n",
           "\nmarlit_jobs_completed_total 5\n",
           "\nmarlit_jobs_failed_total 1\n",
           "# TYPE marlit_jobs_in_flight gauge\nmarlit_jobs_in_flight 1\n",
           "# TYPE marlit_jobs_in_flight_limit gauge\nmarlit_jobs_in_flight_limit 6\n",
           "# TYPE marlit_ready gauge\nmarlit_ready 0\n",
           "# TYPE marlit_job_duration_seconds histogram\n",
           "\nmarlit_job_duration_seconds_bucket{le=\"0.025\"} 0\n",
           "\nmarlit_job_duration_seconds_bucket{le=\"0.05\"} 1\n",
           "\nmarlit_job_duration_seconds_bucket{le=\"2.5\"} 1\n",
           "\nmarlit_job_duration_seconds_bucket{le=\"5\"} 2\n",
           "\nmarlit_job_duration_seconds_bucket{le=\"+Inf\"} 2\n",
           "\nmarlit_job_duration_seconds_sum 3.04\n",
           "\nmarlit_job_duration_seconds_count 2\n",
           "\nmarlit_activation_failures_total 2\n",
           "\nmarlit_platform_requests_total{operation=\"FindNodeById\",code=\"error\"} 1\n"
           "marlit_platform_requests_total{operation=\"FindNodeById\",code=\"200\"} 1\n"
           "marlit_platform_requests_total{operation=\"UpdateNodeById\",code=\"200\"} 1\n",
           "\nmarlit_platform_request_duration_seconds_bucket{operation=\"FindNodeById\",le="
           "\"0.005\"} 1\n",
           "\nmarlit_platform_request_duration_seconds_count{operation=\"FindNodeById\"} 2\n",
           "\nmarlit_platform_request_duration_seconds_sum{operation=\"UpdateNodeById\"} 0.008\n",
           "\nmarlit_script_evaluations_total{outcome=\"ok\"} 3\n"
           "marlit_script_evaluations_total{outcome=\"error\"} 0\n"
           "marlit_script_evaluations_total{outcome=\"timeout\"} 0\n"
           "marlit_script_evaluations_total{outcome=\"memory\"} 1\n",
           "\nmarlit_script_duration_seconds_count 1\n",
           "\nmarlit_cache_errors_total 4\n",
           "# TYPE marlit_token_requests_total counter\n"
           "marlit_token_requests_total{outcome=\"ok\"} 6\n"
           "marlit_token_requests_total{outcome=\"refused\"} 2\n"
           "marlit_token_requests_total{outcome=\"unreachable\"} 0\n"
           "marlit_token_requests_total{outcome=\"invalid\"} 0\n",
           "\nprocess_cpu_seconds_total 1.5\n",
           "\nprocess_resident_memory_bytes 1048576\n",
           "\nprocess_virtual_memory_bytes 1073741824\n",
           "\nprocess_open_fds 12\n",
           "\nprocess_max_fds 1024\n",
           "\nprocess_start_time_seconds 1765899999.25\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Without process statistics the process_ group is left out, and without the third argument so
  // is marlit_ready. An unset gauge such as the in-flight limit is still written as 0.
  const std::string fresh = Render(*std::make_unique<Registry>(), std::nullopt);
  EXPECT_THAT(fresh, Not(HasSubstr("process_")));
  EXPECT_THAT(fresh, Not(HasSubstr("marlit_ready")));
  EXPECT_THAT(fresh, HasSubstr("\nmarlit_jobs_in_flight_limit 0\n"));
  EXPECT_THAT(Render(*std::make_unique<Registry>(), std::nullopt, true),
              HasSubstr("\nmarlit_ready 1\n"));
}

TEST(Exposition, PromtoolAcceptsItFreshAndFilled) {
  // Uses the live values of the test process, so promtool also sees realistic numbers.
  auto stats = ReadProcessStats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  auto fresh = std::make_unique<Registry>();
  // Covers both extremes: a registry with no observations and no ready gauge, and a filled one
  // with it.
  for (const std::string& text : {Render(*fresh, *stats), Render(*Filled(), *stats, true)}) {
    const auto r = Promtool(text);
    EXPECT_EQ(r.status, 0) << r.output << "\n" << text;
    EXPECT_EQ(r.output, "") << text;  // no lint complaint either
  }
}

TEST(Exposition, LabelValuesAreEscaped) {
  // Only the double quote, backslash and line break change. UTF-8 text passes through as it is.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FindNodeById", "FindNodeById"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"设备", "设备"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabel(c.in), c.out) << c.in;
  auto r = std::make_unique<Registry>();
  // An operation name with all three special characters goes through the full render path. Left
  // raw, the quote would end the label early and the line break would split the sample.
  r->PlatformRequest("odd\"name\\\n", 200, 1ms);
  const std::string text = Render(*r, std::nullopt);
  EXPECT_THAT(text, HasSubstr("{operation=\"odd\\\"name\\\\\\n\",code=\"200\"} 1\n"));
  const auto checked = Promtool(text);
  EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace
}  // namespace marlit::monitor

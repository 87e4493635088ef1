/*
 * Renders a metrics registry as one text page for a scrape. Render walks the metric families in a
 * fixed order, writing a header and then that family's samples onto the end of a single string.
 * Tables keyed by operation are first collected and sorted, since their own order is not relied
 * upon. Values are read as each family is reached, so the page is not one atomic picture of the
 * registry. Readiness and process figures are left out altogether when the caller has none, rather
 * than shown as zero.
 */
#include "monitor/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace marlit::monitor {

namespace {

// Must come once per family, before its samples. The help text goes out as given, so a line feed
// in it would break the page.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The labels arrive already rendered and escaped, without their braces; empty labels leave the
// braces out too.
template <class T>
void Sample(std::string& out, std::string_view name, std::string_view labels, T value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  } else {
    // Doubled braces are literal ones in {fmt}: name x, labels a="b" and value 3 give x{a="b"} 3.
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  }
}

void Counter1(std::string& out, std::string_view name, std::string_view help, const Counter& c) {
  Header(out, name, "counter", help);
  Sample(out, name, "", c.Value());
}

// The samples of one histogram; `labels` are its own labels ("" or `a="b"`), before "le".
void HistogramSamples(std::string& out, std::string_view name, std::string_view labels,
                      const Histogram& h) {
  // One snapshot feeds the bucket and total lines below, so they agree with each other even if
  // observations arrive meanwhile.
  const Histogram::Snapshot s = h.Read();
  // The comma belongs to the prefix: operation="get" yields {operation="get",le="0.5"}, while no
  // labels yield {le="0.5"}.
  const std::string sep = labels.empty() ? "" : std::string(labels) + ",";
  const Bounds bounds = h.bounds();
  // Counts are already cumulative, so each is printed as it stands. The snapshot needs an entry
  // for each bound, in the same order, plus the overall total at the end.
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, sep, bounds[i],
                   s.cumulative[i]);
  }
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, sep,
                 s.cumulative.back());
  // The sum and count carry the histogram's own labels but no "le". The count repeats the +Inf
  // value, as the format requires.
  Sample(out, std::string(name) + "_sum", labels, s.sum_seconds);
  Sample(out, std::string(name) + "_count", labels, s.cumulative.back());
}

// kNoAnswer marks a request that got no HTTP status, so it is shown as a word instead of a number.
std::string CodeText(int code) { return code == kNoAnswer ? "error" : std::to_string(code); }

}  // namespace

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Working byte by byte is fine for UTF-8, because the escaped characters are ASCII and never
  // occur inside a multi-byte sequence. For example, a"b becomes a\"b.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Render(const Registry& r, const std::optional<ProcessStats>& process,
                   std::optional<bool> ready) {
  std::string out;
  // Only spares regrowth while appending; a page beyond 16384 bytes still fits.
  out.reserve(std::size_t{16} * 1024);

  Counter1(out, "marlit_jobs_activated_total", "Jobs the gateway handed to this worker.",
           r.jobs_activated);
  Counter1(out, "marlit_jobs_completed_total", "Jobs this worker reported as completed.",
           r.jobs_completed);
  Counter1(out, "marlit_jobs_failed_total", "Jobs this worker reported as failed.", r.jobs_failed);
  Header(out, "marlit_jobs_in_flight", "gauge", "Jobs being handled right now.");
  Sample(out, "marlit_jobs_in_flight", "", r.jobs_in_flight.Value());
  Header(out, "marlit_jobs_in_flight_limit", "gauge",
         "The most jobs this worker handles at once (0 before its job worker opens).");
  Sample(out, "marlit_jobs_in_flight_limit", "", r.jobs_in_flight_limit.Value());
  // Tests whether readiness was given at all; its value is read below.
  if (ready) {
    Header(out, "marlit_ready", "gauge", "1 when /readyz would answer 200, else 0.");
    // Converted to a number because {fmt} would print a bool as "true" or "false".
    Sample(out, "marlit_ready", "", *ready ? 1 : 0);
  }
  Header(out, "marlit_job_duration_seconds", "histogram",
         "Time from a job's activation to the end of its handling (completed or failed).");
  HistogramSamples(out, "marlit_job_duration_seconds", "", r.job_duration);
  Counter1(out, "marlit_activation_failures_total",
           "Job activation requests that did not reach the gateway.", r.activation_failures);

  // Sorted, so that a scrape reads the same from one time to the next.
  std::vector<std::tuple<std::string_view, int, const Counter*>> requests;
  // Only a view of the name and a pointer to the counter are kept, so both must stay valid after
  // ForEach returns, until the loop below is done.
  r.platform_requests.ForEach([&](std::string_view op, int code, const Counter& c) {
    requests.emplace_back(op, code, &c);
  });
  // Orders by operation, then by numeric code, so 200 precedes 404 for the same operation.
  // kNoAnswer is placed by its number, not by the word "error".
  std::sort(requests.begin(), requests.end());
  Header(out, "marlit_platform_requests_total", "counter",
         "Requests to the platform's REST service by operation and HTTP status (error: no "
         "answer).");
  for (const auto& [op, code, c] : requests) {
    Sample(out, "marlit_platform_requests_total",
           fmt::format("operation=\"{}\",code=\"{}\"", EscapeLabel(op), CodeText(code)),
           c->Value());
  }
  std::vector<std::pair<std::string_view, const Histogram*>> durations;
  // The code is ignored because durations are labelled by operation alone. This relies on one
  // histogram per operation; two would print the same series twice.
  r.platform_request_duration.ForEach(
      [&](std::string_view op, int, const Histogram& h) { durations.emplace_back(op, &h); });
  std::sort(durations.begin(), durations.end());
  Header(out, "marlit_platform_request_duration_seconds", "histogram",
         "Duration of requests to the platform's REST service by operation.");
  for (const auto& [op, h] : durations) {
    HistogramSamples(out, "marlit_platform_request_duration_seconds",
                     fmt::format("operation=\"{}\"", EscapeLabel(op)), *h);
  }

  Header(out, "marlit_script_evaluations_total", "counter",
         "Script placeholders evaluated, by outcome.");
  // The index ties each name to its counter, so both arrays must keep the same order. Outcomes
  // that never happened still appear with their zero.
  for (std::size_t i = 0; i < kScriptOutcomeNames.size(); ++i) {
    Sample(out, "marlit_script_evaluations_total",
           fmt::format("outcome=\"{}\"", kScriptOutcomeNames[i]), r.script_evaluations[i].Value());
  }
  Header(out, "marlit_script_duration_seconds", "histogram", "Duration of script evaluations.");
  HistogramSamples(out, "marlit_script_duration_seconds", "", r.script_duration);
  Counter1(out, "marlit_cache_errors_total", "Redis commands that failed.", r.cache_errors);
  Header(out, "marlit_token_requests_total", "counter",
         "Requests for the gateway's access token, by outcome.");
  // Names and counters are paired by position here as well, so a new outcome needs its place in
  // both.
  for (std::size_t i = 0; i < kTokenOutcomeNames.size(); ++i) {
    Sample(out, "marlit_token_requests_total", fmt::format("outcome=\"{}\"", kTokenOutcomeNames[i]),
           r.token_requests[i].Value());
  }
  Counter1(out, "marlit_metrics_dropped_samples_total",
           "Samples not counted because a label table was full.", r.dropped_samples);

  // Without process figures the whole group is absent, so a failed reading cannot pass for real
  // zeros.
  if (process) {
    Header(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in "
           "seconds.");
    Sample(out, "process_cpu_seconds_total", "", process->cpu_seconds);
    Header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", "", process->resident_bytes);
    Header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    Sample(out, "process_virtual_memory_bytes", "", process->virtual_bytes);
    Header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    Sample(out, "process_open_fds", "", process->open_fds);
    Header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    Sample(out, "process_max_fds", "", process->max_fds);
    Header(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    Sample(out, "process_start_time_seconds", "", process->start_time_seconds);
  }
  return out;
}

}  // namespace marlit::monitor

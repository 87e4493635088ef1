// Resident memory while many handlers evaluate heavy scripts at once: 64 threads (the handlers of
// a worker with Worker.Concurrency 64) each run a script that builds about 40 MiB, all started
// together. Without the process-wide script budget their heaps could hold 64 x 40 MiB; with it,
// the peak resident set must stay under the budget + 64 MiB. Prints the peak beside that target,
// then the same with a budget of the heaps' own sum (16 threads only, to stay kind to the machine).
// Usage: budget_rss [threads, default 64]

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flow/js/budget.h"
#include "flow/js/script.h"
#include "proc_status.h"

namespace {

using marlit::bench::StatusMiB;
using marlit::flow::js::MemoryBudget;
using marlit::util::json::Object;
using marlit::util::json::Value;

// Lets the next VmHWM reading show the peak from now on.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const char* const kHeavy =
    "function handler(c) { var a = []; for (var i = 0; i < 40000; i++) a.push(c[\"s\"] + i); "
    "return a.length }";

struct Round {
  double peak_mib;
  int ok;
  int spent;
  int other;
  std::size_t drawn_peak;
};

Round Run(int threads, const std::shared_ptr<MemoryBudget>& budget) {
  marlit::flow::js::Options options;
  options.diagnostics = [](std::string_view) {};
  options.memory_budget = budget;
  options.timeout = std::chrono::milliseconds(0);  // 64 threads on a few cores take their time
  // Strings of under a kilobyte, which the heaps keep in their small blocks.
  Value args(Object{{"s", Value(std::string(900, 'x'))}});
  std::atomic<int> ok{0}, spent{0}, other{0};
  std::mutex mu;
  std::string first_other;
  std::barrier start(threads);
  ResetPeak();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      auto r = marlit::flow::js::DoScript(kHeavy, {args}, options);
      if (r.ok()) {
        ++ok;
      } else if (r.error().message().find("out of script memory") != std::string::npos) {
        ++spent;
      } else if (other++ == 0) {
        std::lock_guard lock(mu);
        first_other = r.error().message();
      }
    });
  }
  for (auto& t : pool) t.join();
  if (!first_other.empty()) std::fprintf(stderr, "an error: %s\n", first_other.c_str());
  return {StatusMiB("VmHWM:"), ok.load(), spent.load(), other.load(), budget->peak()};
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 64;
  // Warm: the libraries compiled, and each thread's first evaluation done.
  marlit::flow::js::Options quiet;
  quiet.diagnostics = [](std::string_view) {};
  (void)marlit::flow::js::DoScript("function handler(c) { return 1 }", {Value(Object{})}, quiet);
  const double base = StatusMiB("VmRSS:");

  auto budget = std::make_shared<MemoryBudget>(marlit::flow::js::kDefaultScriptMemoryBudget);
  const Round bounded = Run(threads, budget);
  const double limit_mib = static_cast<double>(budget->limit()) / (1 << 20);
  const double target = limit_mib + 64;
  std::printf(
      "%d heavy scripts at once, budget %.0f MiB: peak RSS %.1f MiB (start %.1f), "
      "target < %.0f MiB %s; heaps held at most %.1f MiB; %d finished, %d out of script "
      "memory, %d other errors\n",
      threads, limit_mib, bounded.peak_mib, base, target,
      bounded.peak_mib < target ? "met" : "missed",
      static_cast<double>(bounded.drawn_peak) / (1 << 20), bounded.ok, bounded.spent,
      bounded.other);

  const int few = 16;
  auto roomy = std::make_shared<MemoryBudget>(std::size_t{few} << 26);
  const Round unbounded = Run(few, roomy);
  std::printf(
      "%d heavy scripts at once, budget %d x 64 MiB: peak RSS %.1f MiB; heaps held at "
      "most %.1f MiB; %d finished\n",
      few, few, unbounded.peak_mib, static_cast<double>(unbounded.drawn_peak) / (1 << 20),
      unbounded.ok);
  return bounded.other == 0 && bounded.peak_mib < target ? 0 : 1;
}

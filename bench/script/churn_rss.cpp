// Resident memory and speed while many handlers keep evaluating mid-sized scripts, as a worker
// with Worker.Concurrency 64 does on a backlog of script jobs: each thread evaluates the fleet
// bench's heavy placeholder (a few MiB of strings) again and again until the threads together
// have done the count. Heaps come and go on every thread all the time, so what the process keeps
// beside the heaps (pooled chunks, memory freed in one thread's malloc arena and taken fresh in
// another's) shows in the peak. Prints the peak resident set beside the budget + 64 MiB, the most
// the heaps held at once, and evaluations per second.
// malloc is set up as the worker sets it up (glibc's environment variables still win, so
// MALLOC_ARENA_MAX=16 MALLOC_MMAP_THRESHOLD_=33554432 shows glibc's own defaults on 2 cores).
// Usage: churn_rss [threads, default 64] [evaluations, default 2000]

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/malloc_settings.h"
#include "flow/js/budget.h"
#include "flow/js/script.h"
#include "proc_status.h"

namespace {

using marlit::bench::StatusMiB;
using marlit::flow::js::MemoryBudget;
using marlit::util::json::Value;

// The fleet bench's HEAVY_NOTE as a handler.
const char* const kHeavy =
    "function handler(n) { var a = []; for (var i = 0; i < 40000; i++) a.push(n + '-' + i); "
    "return 'job ' + n + ' ' + a.length }";

}  // namespace

int main(int argc, char** argv) {
  marlit::app::ApplyMallocSettings();
  const int threads = argc > 1 ? std::atoi(argv[1]) : 64;
  const int total = argc > 2 ? std::atoi(argv[2]) : 2000;
  marlit::flow::js::Options options;
  options.diagnostics = [](std::string_view) {};
  options.timeout = std::chrono::milliseconds(0);  // 64 threads on a few cores take their time
  options.memory_budget =
      std::make_shared<MemoryBudget>(marlit::flow::js::kDefaultScriptMemoryBudget);
  (void)marlit::flow::js::DoScript(kHeavy, {Value(0)}, options);
  const double base = StatusMiB("VmRSS:");

  std::atomic<int> next{0}, ok{0}, spent{0}, other{0};
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = next++; n < total; n = next++) {
        auto r = marlit::flow::js::DoScript(kHeavy, {Value(n)}, options);
        if (r.ok()) {
          ++ok;
        } else if (r.error().message().find("out of script memory") != std::string::npos) {
          ++spent;
        } else {
          ++other;
        }
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double peak = StatusMiB("VmHWM:");
  const double target = static_cast<double>(options.memory_budget->limit() >> 20) + 64;
  std::printf(
      "%d threads, %d evaluations: peak RSS %.1f MiB (start %.1f, target < %.0f %s), heaps held at "
      "most %.1f MiB, RSS at the end %.1f MiB; %.1f evaluations/s; %d finished, %d out of script "
      "memory, %d other errors\n",
      threads, total, peak, base, target, peak < target ? "met" : "missed",
      static_cast<double>(options.memory_budget->peak()) / (1 << 20), StatusMiB("VmRSS:"),
      total / seconds, ok.load(), spent.load(), other.load());
  return other == 0 ? 0 : 1;
}

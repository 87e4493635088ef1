// What monitoring costs the worker. BM_OneJobsCounting makes the hook calls one job of the worker
// bench makes (its activation, start and end, five platform requests, the completion), the clock
// reads that feed them included; compare it with the worker's CPU per job from
// bench/worker/run_bench.py. BM_Scrape renders /metrics as the listener does, /proc included.
// ThreadRange runs the counting on up to four threads at once, as the handler threads do.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "monitor/exposition.h"
#include "monitor/metrics.h"

namespace marlit::monitor {
namespace {

constexpr std::array<std::string_view, 3> kOperations = {"QueryNodeById", "QueryModelById",
                                                         "UpdateNodeById"};

void BM_OneJobsCounting(benchmark::State& state) {
  for (auto _ : state) {
    const auto activated = Clock::now();
    JobsActivated(1);
    JobStarted();
    for (int i = 0; i < 5; ++i) {
      PlatformRequest(kOperations[i % kOperations.size()], 200, Clock::now());
    }
    JobCompleted();
    JobEnded(activated);
  }
}
BENCHMARK(BM_OneJobsCounting)->ThreadRange(1, 4)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  // Labels as a worker that has run every operation a few times shows them.
  for (auto op : kOperations) {
    for (int code : {200, 404, 500, kNoAnswer}) PlatformRequest(op, code, Clock::now());
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto process = ReadProcessStats();
    std::string text = Render(Global(), process.ok() ? std::optional(*process) : std::nullopt);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace marlit::monitor

BENCHMARK_MAIN();

// Every evaluation is counted by its outcome and timed, for the worker's metrics.
#include "monitor/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "flow/js/eval.h"
#include "flow/js/script.h"

namespace marlit::flow::js {
namespace {

using namespace std::chrono_literals;
using monitor::ScriptOutcome;
using testing::Eval;
using testing::Object;
using testing::Value;

TEST(ScriptMetrics, EachEvaluationCountsOnceByOutcome) {
  // Each case gives its own bounds so that only the intended outcome can occur: the endless loop
  // gets 200 ms, the endless allocation gets 60 s but only 8 MiB.
  struct Case {
    const char* expression;
    std::chrono::milliseconds timeout;
    std::size_t memory;
    ScriptOutcome outcome;
  } cases[] = {
      {"_.max([1, 5])", 5s, 64 << 20, ScriptOutcome::kOk},
      {"(function () { throw new Error('no') })()", 5s, 64 << 20, ScriptOutcome::kError},
      {"undefinedName.x", 5s, 64 << 20, ScriptOutcome::kError},
      {"(function () { while (true) {} })()", 200ms, 64 << 20, ScriptOutcome::kTimeout},
      {"(function () { var a = []; while (true) a.push(new Array(1e5)) })()", 60s, 8 << 20,
       ScriptOutcome::kMemory},
      {"1", 0ms, 1024, ScriptOutcome::kMemory},  // the interpreter itself does not fit
  };
  auto& r = monitor::Global();
  for (const auto& c : cases) {
    // The counters are global to the process and keep their values between cases, so the test
    // compares differences. An evaluation running elsewhere at the same time would upset them.
    std::array<std::uint64_t, 4> before;
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = r.script_evaluations[i].Value();
    const auto timed = r.script_duration.Read().cumulative.back();
    Options options;
    options.timeout = c.timeout;
    options.memory_limit = c.memory;
    auto result = Eval(c.expression, Value(Object{}), options);
    EXPECT_EQ(result.ok(), c.outcome == ScriptOutcome::kOk) << c.expression;
    // Looks at all four counters, so an evaluation counted twice or under a second outcome fails
    // too. The outcome's enum value is its index.
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(r.script_evaluations[i].Value() - before[i],
                i == static_cast<std::size_t>(c.outcome) ? 1u : 0u)
          << c.expression << ": outcome " << monitor::kScriptOutcomeNames[i];
    }
    // The last cumulative bucket must grow by one even when the script failed or the interpreter
    // could not start.
    EXPECT_EQ(r.script_duration.Read().cumulative.back(), timed + 1) << c.expression;
  }
}

}  // namespace
}  // namespace marlit::flow::js

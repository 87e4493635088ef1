// Runaway scripts end with an error and leave the thread and the process fine; evaluations on
// several threads do not disturb each other.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "flow/js/eval.h"
#include "flow/js/script.h"
#include "util/json/json.h"

namespace marlit::flow::js {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::Eval;
using testing::Handler;
using testing::Object;
using testing::Value;

// Tests make one bound tight and the other generous, so that it is clear which one ends the
// script: 200 ms with 64 MiB for loops, 60 s with 8 MiB for allocation.
Options Bounded(std::chrono::milliseconds timeout, std::size_t memory) {
  Options options;
  options.timeout = timeout;
  options.memory_limit = memory;
  return options;
}

TEST(LimitsTest, EndlessLoopsEndWithTheTimeout) {
  // The message prefix tells where the script was stopped: 脚本函数执行错误 while the handler was being
  // called, 脚本执行错误 while the program's top level ran.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Handler("(function () { while (true) {} })()"),
       "脚本函数执行错误,RangeError: execution timeout"},
      {"while (true) {} " + Handler("1"), "脚本执行错误,RangeError: execution timeout"},
      // Catching the timeout does not help: it is thrown again until the script is left.
      {Handler("(function () { for (;;) { try { while (true) {} } catch (e) {} } })()"),
       "脚本函数执行错误,RangeError: execution timeout"},
      {Handler("_.times(1e9, function (i) { return i })"),
       "脚本函数执行错误,RangeError: execution timeout"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(script);
    Capture capture;
    auto result = DoScript(script, {}, capture.Configure(Bounded(200ms, 64 << 20)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), message);
  }
  // A new evaluation on the same thread shows that the timeout left nothing behind.
  auto after = Eval("1 + 1");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after->String(), "2");
}

TEST(LimitsTest, EndlessAllocationEndsWithTheMemoryBound) {
  const std::vector<std::string> expressions = {
      "(function () { var a = []; while (true) a.push(new Array(1e5)) })()",
      "(function () { var a = []; while (true) a.push({x: [1, 2, 3]}) })()",
      "(function () { var s = 'x'; while (true) s += s })()",
      "(function () { var a = []; for (var i = 0; ; i++) a[i] = 'v' + i })()",
  };
  for (const auto& expression : expressions) {
    SCOPED_TRACE(expression);
    auto result = Eval(expression, Value(Object{}), Bounded(60s, 8 << 20));
    ASSERT_FALSE(result.ok());
    const std::string& message = result.error().message();
    EXPECT_TRUE(message.starts_with("脚本函数执行错误,")) << message;
    // With 60 s allowed, the memory bound has to strike first; a timeout here would mean that the
    // allocation was not bounded.
    EXPECT_EQ(message.find("timeout"), std::string::npos) << message;
    EXPECT_NE(message.find("Error"), std::string::npos) << message;
  }
  // Built-ins that grow memory natively, where the executor's checks do not reach.
  auto native = Eval(
      "(function () { var a = [1]; for (var i = 0; i < 40; i++) a = [a, a]; "
      "return a.join() })()",
      Value(Object{}), Bounded(60s, 16 << 20));
  // Each round refers twice to the previous array, so 41 small arrays stand for 2^40 elements.
  // Building them is cheap; it is join that runs into the 16 MiB.
  ASSERT_FALSE(native.ok());
  EXPECT_EQ(native.error().message(), "脚本函数执行错误,Error: alloc failed");
  auto after = Eval("_.max([1, 5])");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after->String(), "5");
}

TEST(LimitsTest, InterpreterThatCannotStartFails) {
  // 1024 bytes are too few to create the interpreter. The failure is reported as one of
  // allocation, although the timeout is zero as well.
  auto result = Eval("1", Value(Object{}), Bounded(0ms, 1024));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "脚本执行错误,RangeError: alloc failed");
}

TEST(LimitsTest, UnexportableResultsFailOnlyTheirExport) {
  // These scripts finish normally and only Export refuses their values. The doubled array is small
  // in memory but would export 2^40 elements, since a shared array is written out once per
  // reference; the one with length 1e6 has no elements assigned at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(function () { var o = {}; o.self = {back: o}; return o })()",
       "脚本函数执行错误,TypeError: script result contains itself, cannot export"},
      {"(function () { var a = []; for (var i = 0; i < 2000; i++) a = [a]; return a })()",
       "脚本函数执行错误,RangeError: script result nests too deeply to export"},
      {"(function () { var a = [1]; for (var i = 0; i < 40; i++) a = [a, a]; return a })()",
       "脚本函数执行错误,RangeError: script result too large to export"},
      {"(function () { var a = []; a.length = 1e6; return a })()",
       "脚本函数执行错误,RangeError: script result too large to export"},
  };
  for (const auto& [expression, message] : cases) {
    SCOPED_TRACE(expression);
    auto result = Eval(expression, Value(Object{}), Bounded(5s, 4 << 20));
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_FALSE(result->Export().ok());
    // Export is called a second time here, so its error must be repeatable.
    EXPECT_EQ(result->Export().error().message(), message);
  }
  // The text form is taken on its own: [object Object] for the object that contains itself.
  auto cyclic = Eval("(function () { var o = {}; o.self = o; return o })()");
  ASSERT_TRUE(cyclic.ok());
  EXPECT_FALSE(cyclic->Export().ok());
  EXPECT_EQ(*cyclic->String(), "[object Object]");
  // Shared, not cyclic: exported once per reference.
  auto shared = Eval("(function () { var s = {v: 1}; return [s, s] })()");
  ASSERT_TRUE(shared.ok());
  // The same object appears twice without containing itself. A cycle check that rejected every
  // object already seen would wrongly fail here.
  EXPECT_EQ(util::json::TextForm(*shared->Export()), "[map[v:1] map[v:1]]");
}

TEST(LimitsTest, ThreadsEvaluateIndependently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        Capture capture;
        Options options = capture.Configure();
        Value c(Object{{"n", t * 100 + round}, {"t", "2024-01-31"}});
        // The runaway ends by its own 200 ms timeout, and the other threads' results must stay
        // correct meanwhile.
        if (t == 3 && round == 0) {
          // One runaway script among the others.
          auto runaway = DoScript("while (true) {} " + Handler("1"), {c},
                                  capture.Configure(Bounded(200ms, 64 << 20)));
          if (runaway.ok() ||
              runaway.error().message() != "脚本执行错误,RangeError: execution timeout") {
            ++wrong;
          }
          continue;
        }
        // Each thread stores its own number in a global, so a global shared between evaluations
        // could show another thread's number in the result.
        auto result =
            DoScript("globalThis.mine = " + std::to_string(t) + "; " +
                         Handler("[_.sum([c[\"n\"], 1]), moment(c[\"t\"]).add(c[\"n\"] % 7, 'days')"
                                 ".format('DD'), mine].join()"),
                     {c}, options);
        const int n = t * 100 + round;
        // Adding n % 7 days to 31 January gives 31 for zero and otherwise that day of February.
        // For t = 1 and round = 2, n is 102 and 102 % 7 is 4, so the expected text is "103,04,1".
        const std::string day = n % 7 == 0 ? "31" : "0" + std::to_string(n % 7);
        const std::string expected = std::to_string(n + 1) + "," + day + "," + std::to_string(t);
        if (!result.ok() || *result->String() != expected) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace marlit::flow::js

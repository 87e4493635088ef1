// Scripts evaluating at once on many threads share one memory budget: together their heaps never
// hold more, the evaluation that cannot draw fails with the budget's error, the others go on, and
// every byte is given back when they end.
#include "flow/js/budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flow/js/eval.h"
#include "flow/js/script.h"

namespace marlit::flow::js {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using testing::Handler;
using testing::Object;
using ::testing::StartsWith;
using testing::Value;

// Builds `c.n` strings of about a kilobyte and keeps them all, says so on the console (where the
// test may hold it), and returns how many it kept.
const std::string kHolder = Handler(
    "(function () { var a = []; for (var i = 0; i < c[\"n\"]; i++) a.push(c[\"s\"] + i); "
    "console.log('holding'); return a.length })()");

Value HolderArgs(int n) {
  return Value(Object{{"n", Value(std::int64_t{n})}, {"s", Value(std::string(1000, 'x'))}});
}

constexpr char kSpent[] =
    "脚本函数执行错误,RangeError: out of script memory: scripts running at once may hold {} MiB "
    "together";

std::string SpentText(std::size_t limit) {
  std::string text = kSpent;
  return text.replace(text.find("{}"), 2, std::to_string(limit >> 20));
}

// Holds evaluations in their console call until released (at most 30 s, so nothing hangs).
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++holding_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return holding_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool open_ = false;
};

Options Quiet(std::shared_ptr<MemoryBudget> budget, std::function<void()> on_console = {}) {
  Options options;
  options.memory_budget = std::move(budget);
  options.diagnostics = [](std::string_view) {};
  options.console = [on_console = std::move(on_console)](std::string_view) {
    if (on_console) on_console();
  };
  return options;
}

TEST(BudgetTest, TheEvaluationThatCannotDrawFailsWhileTheOthersFinish) {
  constexpr int kStrings = 6000;  // about 6 MiB held by each holder
  // What one holder holds at its console call, and the most it holds at any time.
  std::size_t held = 0;
  std::size_t peak = 0;
  {
    auto roomy = std::make_shared<MemoryBudget>(std::size_t{1} << 30);
    auto probe =
        DoScript(kHolder, {HolderArgs(kStrings)}, Quiet(roomy, [&] { held = roomy->drawn(); }));
    ASSERT_TRUE(probe.ok()) << probe.error().message();
    peak = roomy->peak();
    ASSERT_GT(held, std::size_t{4} << 20);
    ASSERT_EQ(roomy->drawn(), 0u);
  }
  // Three holders fit, one after the other; a fourth on top of them does not.
  auto budget = std::make_shared<MemoryBudget>(3 * held + peak / 2);
  Gate gate;
  std::vector<errors::Result<ScriptValue>> results;
  results.reserve(3);
  std::vector<std::thread> holders;
  int started = 0;
  for (; started < 3; ++started) {
    results.emplace_back(errors::Error("not run"));
    holders.emplace_back([&, i = started] {
      results[i] = DoScript(kHolder, {HolderArgs(kStrings)}, Quiet(budget, [&] { gate.Arrive(); }));
    });
    if (!gate.WaitHolding(started + 1)) break;
  }
  std::optional<errors::Result<ScriptValue>> late;
  if (started == 3) late = DoScript(kHolder, {HolderArgs(kStrings)}, Quiet(budget));
  gate.Open();
  for (auto& t : holders) t.join();
  ASSERT_EQ(started, 3) << "a holder did not get its memory";

  ASSERT_FALSE(late->ok());
  EXPECT_EQ(late->error().message(), SpentText(budget->limit()));
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r->String(), std::to_string(kStrings));
  }
  EXPECT_LE(budget->peak(), budget->limit());
  EXPECT_GE(budget->peak(), 3 * held);
  EXPECT_EQ(budget->drawn(), 0u);
}

TEST(BudgetTest, ManyGreedyEvaluationsAtOnceStayWithinTheBudget) {
  auto budget = std::make_shared<MemoryBudget>(std::size_t{48} << 20);
  const std::vector<std::string> greedy = {
      Handler("(function () { var a = []; while (true) a.push(c[\"s\"] + a.length) })()"),
      Handler("(function () { var s = c[\"s\"]; while (true) s += s })()"),
  };
  constexpr int kThreads = 16;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Options options = Quiet(budget);
      options.timeout = 20s;
      auto r = DoScript(greedy[i % greedy.size()], {HolderArgs(0)}, options);
      errors[i] = r.ok() ? "succeeded" : r.error().message();
    });
  }
  for (auto& t : threads) t.join();

  int spent = 0;
  const std::string message = SpentText(budget->limit()).substr(SpentText(0).find("RangeError"));
  for (const auto& e : errors) {
    // Each met the budget, in its call or already while its heap was made or its program ran, or,
    // having drawn enough, its own 64 MiB bound (which the interpreter reports in its own words).
    EXPECT_THAT(e, AnyOf("脚本函数执行错误," + message, "脚本执行错误," + message,
                         StartsWith("脚本函数执行错误,RangeError")));
    spent += e.ends_with(message) ? 1 : 0;
  }
  // 16 heaps of up to 64 MiB could hold 1 GiB: most must have been stopped by the budget.
  EXPECT_GE(spent, kThreads / 2);
  EXPECT_LE(budget->peak(), budget->limit());
  EXPECT_GT(budget->peak(), budget->limit() / 2);
  EXPECT_EQ(budget->drawn(), 0u);

  // Spent is not broken: once the heaps are gone, evaluations draw again.
  auto after = DoScript(kHolder, {HolderArgs(100)}, Quiet(budget));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after->String(), "100");
}

TEST(BudgetTest, DrawsUpToTheLimitAndNeverPastIt) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.TryDraw(60));
  EXPECT_FALSE(budget.TryDraw(41));
  EXPECT_TRUE(budget.TryDraw(40));
  EXPECT_FALSE(budget.TryDraw(1));
  EXPECT_FALSE(budget.TryDraw(std::size_t(-1)));  // no wrap-around past the limit
  budget.Give(60);
  EXPECT_EQ(budget.drawn(), 40u);
  EXPECT_EQ(budget.peak(), 100u);
}

}  // namespace
}  // namespace marlit::flow::js

/*
 * Runs engine jobs through Flow against fake job and API clients and checks what comes back: a
 * completion with merged variables, a failure with an exact text, or no report. The fixture holds
 * the fakes, a log capture and the recorded handler calls; a test builds a job from header and
 * variable text, hands Flow a handler, then reads the fakes. Reports and calls pile up within one
 * test, so loops that count them take a fresh job client or clear the calls for each case. The
 * last test decodes variables directly, without the fixture.
 */
#include "flow/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flow/test_util.h"
#include "support/fake_api_client.h"
#include "support/fake_job_client.h"
#include "support/log_capture.h"

namespace marlit::flow {
namespace {

using support::FakeApiClient;
using support::FakeJobClient;
using support::ScopedLogCapture;
using testing::Json;
using testing::PinnedOptions;
using util::json::Object;
using util::json::Value;

// Assertions elsewhere depend on these constants: failures are expected with key 7 and retries 2,
// one less than the 3 set here, log lines carry [proc], and a handler's result is stored under the
// variable Task_1.
init::zeebe::ActivatedJob Job(std::string headers, std::string variables) {
  init::zeebe::ActivatedJob job;
  job.key = 7;
  job.bpmnProcessId = "proc";
  job.elementId = "Task_1";
  job.retries = 3;
  job.customHeaders = std::move(headers);
  job.variables = std::move(variables);
  return job;
}

// A "config" header holding `config` as its text.
std::string Headers(std::string_view config) {
  // The config is JSON text inside a JSON string, so Marshal has to escape it: Headers("[]") gives
  // {"config":"[]"}. If encoding fails, the result is an empty string, not an error.
  auto text = util::json::Marshal(Value(Object{{"config", Value(config)}}));
  return text.ok() ? *text : std::string();
}

// What the handler received: the project in its text form and the configuration after its
// placeholders were replaced.
struct HandlerCall {
  std::string project;
  Value config;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.emplace(logger::Level::kDebug, "json"); }
  void TearDown() override { log_.reset(); }

  // A handler that records its call and answers with `result`.
  Handler Returning(errors::Result<std::optional<Object>> result) {
    // The lambda keeps a copy of the result, so one handler can answer several runs, and it
    // captures this, so it must not outlive the fixture. The push into calls_ takes no lock; a
    // test that runs jobs on several threads needs a handler of its own.
    return [this, result](const std::string& project, Value config) {
      calls_.push_back({project, std::move(config)});
      return result;
    };
  }

  // Uses the fixture's shared job client. Tests that need one client per case call Flow directly.
  void Run(const init::zeebe::ActivatedJob& job, const Handler& handler,
           const util::Context& ctx = kCtx) {
    Flow(ctx, jobs_, job, api_, handler, pinned_.options);
  }

  // The job was failed once, with `message` verbatim and retries 2, and that was logged.
  void ExpectFailed(const std::string& message) {
    const auto fails = jobs_.fails();
    // Guards the fails[0] reads below. An ASSERT inside a helper returns only from the helper, so
    // the calling test goes on after it.
    ASSERT_EQ(fails.size(), 1u) << message;
    EXPECT_EQ(fails[0].key, 7);
    EXPECT_EQ(fails[0].retries, 2);
    EXPECT_EQ(fails[0].message, message);
    // Comparing the whole list also proves that exactly one error line was written.
    EXPECT_EQ(log_->log().messages("error"), std::vector<std::string>{"流程 [proc] " + message});
  }

  FakeJobClient jobs_;
  FakeApiClient api_;
  PinnedOptions pinned_;
  // Optional so that a test can emplace a capture with another level or an empty log; emplace
  // destroys the old capture before it builds the new one.
  std::optional<ScopedLogCapture> log_;
  std::vector<HandlerCall> calls_;
};

TEST_F(FlowTest, CompletesWithResolvedConfigurationAndAllVariables) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show up as ...992. The variable Task_1 is there to be overwritten by the result.
  const std::string vars =
      R"({"#project":"p1","big":9007199254740993,"one":1.0,"Task_1":"old","s":"a<b"})";
  Run(Job(Headers(R"([{"id":"${s}","value":"{{big}}","n":"#{{one}}"}])"), vars),
      Returning(std::optional<Object>(Object{{"done", Value(true)}})));

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].project, "p1");
  // A placeholder that fills the whole string keeps its value's type, so {{big}} becomes a number.
  // One inside other text is written as text, so #{{one}} with 1.0 becomes "#1".
  EXPECT_EQ(calls_[0].config, Json(R"([{"id":"a<b","value":9007199254740993,"n":"#1"}])"));
  ASSERT_EQ(jobs_.completes().size(), 1u);
  EXPECT_EQ(jobs_.completes()[0].key, 7);
  // Every variable as it came (numbers exact), the result replacing the variable Task_1.
  EXPECT_EQ(jobs_.completes()[0].variables,
            R"({"#project":"p1","Task_1":{"done":true},"big":9007199254740993,"one":1.0,)"
            R"("s":"a\u003cb"})");
  EXPECT_TRUE(jobs_.fails().empty());
  EXPECT_TRUE(log_->log().messages("error").empty());
}

TEST_F(FlowTest, EmptyOrAbsentResultKeepsTheJobsVariables) {
  // Spaced, unordered and with characters that are escaped: the completion carries the variables
  // in their compact, sorted encoding, not the text as it came.
  const std::string vars =
      R"({ "one": 1.0, "s": "a<b", "#project": "p1", "big": 9007199254740993 })";
  // An absent result and an empty object must behave alike: the completion carries the job's
  // variables and no Task_1 entry.
  for (auto result : {std::optional<Object>(), std::optional<Object>(Object{})}) {
    // A new client for each pass keeps the count of completions at one.
    FakeJobClient jobs;
    Flow(kCtx, jobs, Job(Headers("[]"), vars), api_, Returning(result), pinned_.options);
    ASSERT_EQ(jobs.completes().size(), 1u);
    EXPECT_EQ(jobs.completes()[0].variables,
              R"({"#project":"p1","big":9007199254740993,"one":1.0,"s":"a\u003cb"})");
  }
}

// A null project still counts as present and gives the empty string, whereas a missing #project
// fails the job. A number gives its digits and an object its compact JSON.
TEST_F(FlowTest, ProjectIdentifierIsTheTextForm) {
  struct Case {
    std::string vars, project;
  };
  const std::vector<Case> cases = {
      {R"({"#project":null})", ""},
      {R"({"#project":42})", "42"},
      {R"({"#project":"p-9"})", "p-9"},
      {R"({"#project":{"a":1}})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    // The configuration need not be a list or an object: the header text 1 reaches the handler as
    // the number 1.
    Run(Job(Headers("1"), c.vars), Returning(std::optional<Object>()));
    ASSERT_EQ(calls_.size(), 1u) << c.vars;
    EXPECT_EQ(calls_[0].project, c.project) << c.vars;
    EXPECT_EQ(calls_[0].config, Value(1));
  }
}

// Each case breaks one step that comes before the handler: reading the headers, finding the
// config, reading the variables, finding the project, decoding the config or replacing its
// placeholders. Hence no handler call and no completion is expected in any of them.
TEST_F(FlowTest, EveryFailingStepFailsTheJobWithItsText) {
  struct Case {
    std::string name, headers, vars;
    std::string message;  // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
  };
  const std::string ok_vars = R"({"#project":"p1","a":1})";
  // The cases marked true end in the decoder's own words, so only their prefix is fixed. In the
  // last case the template is quoted whole, while the variable name x%d{ stops at the first
  // closing brace.
  const std::vector<Case> cases = {
      {"headers not JSON", "{", ok_vars, "获取header错误,", true},
      {"header not a text", R"({"config":1})", ok_vars, "获取header错误,", true},
      {"headers a list", R"(["config"])", ok_vars, "获取header错误,", true},
      {"no config header", "{}", ok_vars, "未找到配置字段"},
      {"variables not JSON", Headers("[]"), "{", "获取变量错误,", true},
      {"variables a list", Headers("[]"), "[1]", "获取变量错误,", true},
      {"no project", Headers("[]"), R"({"a":1})", "未找到项目ID"},
      {"project nested only", Headers("[]"), R"({"x":{"#project":"p"}})", "未找到项目ID"},
      {"empty config", Headers(""), ok_vars, "转换配置信息错误,", true},
      {"config not JSON", Headers("[1,"), ok_vars, "转换配置信息错误,", true},
      {"resolution", Headers(R"(["${nope}"])"), ok_vars,
       "变量替换错误,替换模版[${nope}]数据错误,变量值[nope]不存在或格式不正确"},
      // Percent signs and braces reach the engine as they are.
      {"percent", Headers(R"({"v":"${x%d{}%%}"})"), ok_vars,
       "变量替换错误,替换模版[${x%d{}%%}]数据错误,变量值[x%d{]不存在或格式不正确"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobClient jobs;
    // Starts an empty log for this case; otherwise the error lines of earlier cases would break
    // the comparison at the end of the loop.
    log_.emplace(logger::Level::kDebug, "json");
    calls_.clear();
    Flow(kCtx, jobs, Job(c.headers, c.vars), api_, Returning(std::optional<Object>()),
         pinned_.options);
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(jobs.completes().empty());
    const auto fails = jobs.fails();
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].key, 7);
    EXPECT_EQ(fails[0].retries, 2);
    if (c.prefix_only) {
      EXPECT_TRUE(fails[0].message.starts_with(c.message)) << fails[0].message;
      EXPECT_GT(fails[0].message.size(), c.message.size()) << "decoder message missing";
    } else {
      EXPECT_EQ(fails[0].message, c.message);
    }
    // The logged line must repeat the message sent to the engine, decoder text included.
    EXPECT_EQ(log_->log().messages("error"),
              std::vector<std::string>{"流程 [proc] " + fails[0].message});
  }
}

TEST_F(FlowTest, HandlerErrorIsWrapped) {
  // The percent sign checks that the handler's text is passed on as data and not read as a format
  // string.
  Run(Job(Headers("[]"), R"({"#project":"p1"})"), Returning(errors::Error("设备[d1]不存在 100%")));
  ExpectFailed("处理结果错误,设备[d1]不存在 100%");
  EXPECT_TRUE(jobs_.completes().empty());
}

// The handler succeeds here, but a function value cannot be encoded as JSON. The job therefore
// fails while the completion is being built, before one is sent.
TEST_F(FlowTest, UnencodableResultFailsBuildingTheRequest) {
  Run(Job(Headers("[]"), R"({"#project":"p1"})"),
      Returning(std::optional<Object>(Object{{"f", Value(util::json::Function{"function(){}"})}})));
  EXPECT_TRUE(jobs_.completes().empty());
  const auto fails = jobs_.fails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_TRUE(fails[0].message.starts_with("创建请求错误,")) << fails[0].message;
}

TEST_F(FlowTest, RefusedCompletionFailsTheJob) {
  jobs_.FailCompletesWith("rpc error: code = NotFound");
  Run(Job(Headers("[]"), R"({"#project":"p1"})"), Returning(std::optional<Object>()));
  // The fake records a completion even when it refuses it, so one completion and one failure are
  // both expected.
  EXPECT_EQ(jobs_.completes().size(), 1u);
  ExpectFailed("发请求错误,rpc error: code = NotFound");
}

// The job's context bounds its work, not its report: complete and fail each get a budget of
// their own from when they are sent.
TEST_F(FlowTest, TheReportHasABudgetOfItsOwnWhateverIsLeftOfTheJobsContext) {
  // The deadline passed a second ago, so a report that inherited this context would have no time
  // left.
  const util::Context ended =
      kCtx.WithDeadline(util::Context::Clock::now() - std::chrono::seconds(1));
  // Taken before the run, so the time measured from here is at least as long as the report's
  // budget has been running.
  const auto sent = util::Context::Clock::now();
  Run(Job(Headers("[]"), R"({"#project":"p1"})"), Returning(std::optional<Object>()), ended);
  ASSERT_EQ(jobs_.completes().size(), 1u);
  EXPECT_TRUE(jobs_.fails().empty());
  EXPECT_TRUE(log_->log().messages("error").empty());
  const auto budget = jobs_.completes()[0].budget;
  ASSERT_TRUE(budget.has_value());
  EXPECT_LE(*budget, init::zeebe::kReportTimeout);
  // Lower bound for the remaining budget: the full timeout less all the time since before the run,
  // with one millisecond of slack. It holds on a slow machine too, because a delay lowers the
  // bound as well.
  EXPECT_GT(*budget, init::zeebe::kReportTimeout - (util::Context::Clock::now() - sent) -
                         std::chrono::milliseconds(1));

  jobs_.FailCompletesWith("rpc error: code = NotFound");
  Run(Job(Headers("[]"), R"({"#project":"p1"})"), Returning(std::optional<Object>()), ended);
  ASSERT_EQ(jobs_.fails().size(), 1u);
  EXPECT_EQ(jobs_.fails()[0].message, "发请求错误,rpc error: code = NotFound");
  ASSERT_TRUE(jobs_.fails()[0].budget.has_value());
  // The failure follows a refused completion. Having more than half the timeout left shows that it
  // has a budget of its own and not the remains of an ended context.
  EXPECT_GT(*jobs_.fails()[0].budget, init::zeebe::kReportTimeout / 2);
}

TEST_F(FlowTest, AJobCutByTheWorkersStopIsLeftToTheEngine) {
  auto [cut, cancel] = kCtx.WithCancel();
  // Cancelled before the run, so the handler's error arrives under a context that is already cut.
  // Under a live context such an error fails the job; here neither a report nor an error line may
  // appear.
  cancel();
  Run(Job(Headers("[]"), R"({"#project":"p1"})"),
      Returning(errors::Error("更新资产属性报错:request canceled")), cut);
  EXPECT_TRUE(jobs_.completes().empty());
  EXPECT_TRUE(jobs_.fails().empty());
  EXPECT_TRUE(log_->log().messages("error").empty());

  // Work that finished before the cut is still reported.
  Run(Job(Headers("[]"), R"({"#project":"p1"})"), Returning(std::optional<Object>()), cut);
  EXPECT_EQ(jobs_.completes().size(), 1u);
}

TEST_F(FlowTest, DebugLinesOnlyWhenDebugIsEnabled) {
  const auto job = Job(Headers(R"(["${a}"])"), R"({"#project":"p1","a":5})");
  Run(job, Returning(std::optional<Object>()));
  // The lines come in the order of the work: headers, variables, resolved configuration, success.
  // ${a} with a = 5 gives the number 5, hence [5].
  EXPECT_EQ(log_->log().messages("debug"),
            (std::vector<std::string>{R"(流程 [proc] 头数据: map[config:["${a}"]])",
                                      "流程 [proc] 变量数据: map[#project:p1 a:5]",
                                      "处理后的数据: [5]", "执行任务 [proc] 成功"}));

  // Checks all entries, not just debug ones: a job that succeeds logs nothing at info level or
  // above.
  log_.emplace(logger::Level::kInfo, "json");
  Run(job, Returning(std::optional<Object>()));
  EXPECT_TRUE(log_->log().entries().empty());
}

TEST_F(FlowTest, ConcurrentJobsStayApart) {
  log_.emplace(logger::Level::kInfo, "json");
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 20;
  api_.SetRecord("FindNodeById", "d1", Json(R"({"name":"pump"})"));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobsEach; ++i) {
        // Distinct for every job because i stays below 1000: t = 2 and i = 5 give n = 2005 and
        // project p2005. Data leaking from another job would therefore show as a mismatch.
        const std::string n = std::to_string(t * 1000 + i);
        // The second placeholder goes through the reference under #$d, whose id d1 and table node
        // lead to the record set above, and takes its name, pump.
        auto job = Job(Headers(R"(["${n}","${r.#$d.name}"])"),
                       R"({"#project":"p)" + n + R"(","n":)" + n +
                           R"(,"r":{"#$d":{"id":"d1","_tableName":"node"}}})");
        job.key = t * 1000 + i;
        Flow(
            kCtx, jobs_, job, api_,
            [&, n](const std::string& project, Value config) {
              // Counts in an atomic and does not touch calls_, since handlers run on several
              // threads at once.
              if (project != "p" + n || config != Json("[" + n + R"(,"pump"])")) ++mismatches;
              return errors::Result<std::optional<Object>>(std::optional<Object>());
            },
            pinned_.options);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 4 threads with 20 jobs each make 80 completions on the one shared client.
  EXPECT_EQ(jobs_.completes().size(), static_cast<std::size_t>(kThreads * kJobsEach));
  EXPECT_TRUE(jobs_.fails().empty());
  for (const auto& call : api_.calls()) {
    EXPECT_EQ(call.op, "FindNodeById");
  }
}

TEST(DecodeVariablesTest, DocumentIsCompactSortedAndEscaped) {
  auto vars = DecodeVariables("p", R"({ "z":1, "#project":"p1", "s":"<&>", "n":1.50 })");
  ASSERT_TRUE(vars.ok()) << vars.error().message();
  EXPECT_EQ(vars->document, R"({"#project":"p1","n":1.50,"s":"\u003c\u0026\u003e","z":1})");
  EXPECT_EQ(vars->project, "p1");
  EXPECT_EQ(vars->variables.size(), 4u);
}

}  // namespace
}  // namespace marlit::flow

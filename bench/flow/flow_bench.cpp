// Flow frame figures: one whole job (decode, resolve, handler, complete) against in-memory engine
// and REST stand-ins, so only the worker's own CPU is measured. Run:
// build/<dir>/bench/flow/flow_bench

#include <benchmark/benchmark.h>

#include <string>

#include "flow/flow.h"
#include "flow/placeholders.h"
#include "flow/template.h"
#include "support/fake_api_client.h"
#include "support/fake_job_client.h"
#include "util/json/json.h"

namespace marlit::flow {
namespace {

using util::json::Object;
using util::json::Value;

// A job's variables as a form-driven workflow carries them: the project, a record reference,
// form fields and some larger values that are only passed along.
std::string Variables() {
  std::string v =
      R"({"#project":"p1","form1":{"#$device":{"id":"d42","_tableName":"node"},)"
      R"("setpoint":21.5,"mode":"auto","operator":"li"},"count":3,"big":9007199254740993)";
  for (int i = 0; i < 40; ++i) {
    v += ",\"field" + std::to_string(i) + "\":{\"label\":\"Field number " + std::to_string(i) +
         "\",\"value\":" + std::to_string(i * 1.5) + ",\"tags\":[\"a\",\"b\",\"c\"]}";
  }
  return v + "}";
}

// Three requested changes with variable, record and time placeholders; no script.
const char* const kConfig =
    R"([{"id":"${form1.#$device.uid}","property":"setpoint","value":"${form1.setpoint}"},)"
    R"({"id":"${form1.#$device.uid}","property":"mode","value":"{{form1.mode}}"},)"
    R"({"id":"${form1.#$device.uid}","property":"note","value":"set by ${form1.operator} at )"
    R"(${#$time} on ${form1.#$device.name}"}])";

const char* const kScriptConfig =
    R"([{"id":"d42","property":"setpoint","value":"{#${form1.setpoint} * 2#}"}])";

init::zeebe::ActivatedJob Job(const char* config) {
  init::zeebe::ActivatedJob job;
  job.key = 1;
  job.bpmnProcessId = "bench";
  job.elementId = "Task_1";
  job.retries = 3;
  job.customHeaders = *util::json::Marshal(Value(Object{{"config", Value(config)}}));
  job.variables = Variables();
  return job;
}

void RunJobs(benchmark::State& state, const char* config) {
  support::FakeApiClient api;
  api.SetRecord("FindNodeById", "d42", *util::json::Parse(R"({"name":"pump","custom":{}})"));
  const auto job = Job(config);
  Options options;
  options.script.diagnostics = [](std::string_view) {};
  const Handler handler = [](const std::string&, Value config) {
    benchmark::DoNotOptimize(config);
    return errors::Result<std::optional<Object>>(Object{{"done", Value(true)}});
  };
  for (auto _ : state) {
    // A fresh engine stand-in per job keeps its record of completions from growing.
    support::FakeJobClient jobs;
    Flow(util::Context::Background(), jobs, job, api, handler, options);
    if (jobs.completes().size() != 1) state.SkipWithError("job not completed");
  }
}

void BM_JobWithoutScripts(benchmark::State& state) { RunJobs(state, kConfig); }
BENCHMARK(BM_JobWithoutScripts);

void BM_JobWithOneScript(benchmark::State& state) { RunJobs(state, kScriptConfig); }
BENCHMARK(BM_JobWithOneScript)->Unit(benchmark::kMillisecond);

// A text without placeholders: the pattern scans alone.
void BM_PlainText(benchmark::State& state) {
  support::FakeApiClient api;
  const std::string doc = *util::json::Marshal(*util::json::Parse(Variables()));
  for (auto _ : state) {
    auto v = ConvertVariable(util::Context::Background(), api, doc,
                             Value("a plain text value of moderate length, no placeholders"));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PlainText);

// Finding the placeholders of one configuration text: the scanner the template path uses against
// the two patterns it stands in for.
const std::string kTemplateText = "after {{who}} at #${round}, reading ${reading} by {{who}}";

void BM_PlaceholdersScanned(benchmark::State& state) {
  for (auto _ : state) {
    PlaceholderTable table;
    RegisterMarked("${", "}", kTemplateText, &table);
    RegisterMarked("{{", "}}", kTemplateText, &table);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_PlaceholdersScanned);

void BM_PlaceholdersMatched(benchmark::State& state) {
  for (auto _ : state) {
    PlaceholderTable table;
    Register(Reg, kTemplateText, &table);
    Register(RegTemplate, kTemplateText, &table);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_PlaceholdersMatched);

}  // namespace
}  // namespace marlit::flow

BENCHMARK_MAIN();

// Decoding the documents of a property-update job: the strict decoder that Unmarshal tries first
// against the SAX decoder it falls back to, on the same texts in one run.

#include <benchmark/benchmark.h>

#include <string>

#include "util/json/internal.h"
#include "util/json/json.h"

namespace marlit::util::json {
namespace {

// A device answer, a model answer and job variables as the platform and the engine send them.
const std::string kDevice =
    R"({"id":"dev-001","name":"Boiler room sensor","model":{"id":"m-sensor"},)"
    R"("custom":{"temperature":19.5,"status":0,"note":"installed","serial":"SN-7781"}})";
const std::string kModel =
    R"({"id":"m-sensor","name":"Temperature sensor","custom":{"schema":{"form":["temperature",)"
    R"("status","lastCheck","location","note","level"],"properties":{"temperature":{"title":)"
    R"("Temperature","fieldType":"InputNumber"},"status":{"title":"Status","fieldType":"Select"},)"
    R"("lastCheck":{"title":"Last check","fieldType":"DatePicker"},"location":{"title":)"
    R"("Location","fieldType":"Map"},"note":{"title":"备注","fieldType":"Input"},"level":)"
    R"({"title":"Alarm level","fieldType":"Select"}}}}})";
const std::string kVariables =
    R"({"#project":"p1","round":417,"who":"bench","reading":23,"state":1,"note":"a \"quoted\" )"
    R"(text\nover two lines"})";

const std::string& Document(int which) {
  switch (which) {
    case 0:
      return kDevice;
    case 1:
      return kModel;
    default:
      return kVariables;
  }
}

void BM_Fast(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Value v;
    if (!internal::FastParse(text, &v)) state.SkipWithError("declined");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Fast)->ArgName("device0_model1_variables2")->DenseRange(0, 2);

void BM_Sax(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Value v;
    if (!internal::SaxParse(text, &v).ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sax)->ArgName("device0_model1_variables2")->DenseRange(0, 2);

}  // namespace
}  // namespace marlit::util::json

BENCHMARK_MAIN();

// Times DoScript, each evaluation with a fresh interpreter, for three placeholders:
//   a  {#${a} * 2#}                                            with a = 5
//   b  {#_.max(${list})#}                                      with list = [3, 9, 4]
//   c  {#moment(${t}).add(1, 'days').format('YYYY-MM-DD')#}    with t = "2024-01-31"
// Prints one line per case: name, median and 90th percentile in microseconds.
// Usage: script_bench [evaluations per case, default 300]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flow/js/script.h"

namespace {

using marlit::util::json::Array;
using marlit::util::json::Number;
using marlit::util::json::Object;
using marlit::util::json::Value;

struct Case {
  const char* name;
  std::string script;
  Value args;
  std::string expected;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  if (rounds <= 0) rounds = 300;

  // The diagnostic lines cost what they cost in the worker: one write each, here to /dev/null.
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  marlit::flow::js::Options options;
  options.diagnostics = [sink](std::string_view line) {
    if (::write(sink, line.data(), line.size()) < 0) std::perror("write");
  };

  const std::vector<Case> cases = {
      {"a", "function handler(c) { return c[\"a\"] * 2 }", Value(Object{{"a", Number{5, "5"}}}),
       "10"},
      {"b", "function handler(c) { return _.max(c[\"list\"]) }",
       Value(Object{{"list", Array{Number{3, "3"}, Number{9, "9"}, Number{4, "4"}}}}), "9"},
      {"c", "function handler(c) { return moment(c[\"t\"]).add(1, 'days').format('YYYY-MM-DD') }",
       Value(Object{{"t", "2024-01-31"}}), "2024-02-01"},
  };

  // The libraries' one-time compilation is not part of any evaluation.
  (void)marlit::flow::js::DoScript(cases[0].script, {cases[0].args}, options);

  for (const Case& c : cases) {
    std::vector<double> micros;
    micros.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto result = marlit::flow::js::DoScript(c.script, {c.args}, options);
      auto end = std::chrono::steady_clock::now();
      if (!result.ok() || !result->String().ok() || *result->String() != c.expected) {
        std::fprintf(stderr, "case %s gave a wrong result\n", c.name);
        return 1;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%s %.1f %.1f\n", c.name, micros[micros.size() / 2],
                micros[micros.size() * 9 / 10]);
  }
  ::close(sink);
  return 0;
}

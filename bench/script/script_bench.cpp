// Times DoScript, each evaluation with a fresh interpreter, for three placeholders:
//   a  {#${a} * 2#}                                            with a = 5
//   b  {#_.max(${list})#}                                      with list = [3, 9, 4]
//   c  {#moment(${t}).add(1, 'days').format('YYYY-MM-DD')#}    with t = "2024-01-31"
// and, for newer JavaScript, side by side with what it is measured against:
//   es5     {#_.map(${list}, function (x) { return x * 2; })#}   the hand-written ES5 twin of
//   es6     {#_.map(${list}, x => x * 2)#}                       later evaluations (transformed
//   once) es6new  the same with a text never seen before each time    first evaluations
//   (transformed) idx     {#${list}.indexOf(9) >= 0#}                          without a built-in
//   of core-js inc     {#${list}.includes(9)#}                              with
//   Array.prototype.includes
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

  std::vector<Case> cases = {
      {"a", "function handler(c) { return c[\"a\"] * 2 }", Value(Object{{"a", Number{5, "5"}}}),
       "10"},
      {"b", "function handler(c) { return _.max(c[\"list\"]) }",
       Value(Object{{"list", Array{Number{3, "3"}, Number{9, "9"}, Number{4, "4"}}}}), "9"},
      {"c", "function handler(c) { return moment(c[\"t\"]).add(1, 'days').format('YYYY-MM-DD') }",
       Value(Object{{"t", "2024-01-31"}}), "2024-02-01"},
  };

  Value list(Object{{"list", Array{Number{3, "3"}, Number{9, "9"}, Number{4, "4"}}}});
  cases.push_back({"es5",
                   "function handler(c) { return _.map(c[\"list\"], function (x) { return "
                   "x * 2; }) }",
                   list, "6,18,8"});
  cases.push_back(
      {"es6", "function handler(c) { return _.map(c[\"list\"], x => x * 2) }", list, "6,18,8"});
  cases.push_back({"es6new", "", list, "6,18,8"});
  cases.push_back(
      {"idx", "function handler(c) { return c[\"list\"].indexOf(9) >= 0 }", list, "true"});
  cases.push_back({"inc", "function handler(c) { return c[\"list\"].includes(9) }", list, "true"});

  // One-time work is not part of any evaluation: compiling the libraries, loading the
  // transpiler, compiling the built-ins' program.
  for (const Case& c : cases) {
    if (!c.script.empty()) (void)marlit::flow::js::DoScript(c.script, {c.args}, options);
  }
  (void)marlit::flow::js::DoScript("function handler(c) { return [1].map(x => x) }", {list},
                                   options);

  int fresh = 0;
  for (const Case& c : cases) {
    std::vector<double> micros;
    micros.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
      std::string script = c.script;
      if (script.empty()) {
        script = "function handler(c) { return _.map(c[\"list\"], x => x * 2 + 0 * " +
                 std::to_string(++fresh) + ") }";
      }
      auto start = std::chrono::steady_clock::now();
      auto result = marlit::flow::js::DoScript(script, {c.args}, options);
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

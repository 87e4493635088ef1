#pragma once
// Helpers for the script tests: evaluations that keep their diagnostics and console lines.

#include <mutex>
#include <string>
#include <vector>

#include "flow/js/script.h"
#include "util/json/value.h"

namespace marlit::flow::js::testing {

using util::json::Array;
using util::json::Object;
using util::json::Value;

// Collects lines written by the evaluations it configures.
struct Capture {
  std::mutex mu;
  std::vector<std::string> diagnostics;
  std::vector<std::string> console;

  Options Configure(Options options = {}) {
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mu);
      diagnostics.emplace_back(line);
    };
    options.console = [this](std::string_view line) {
      std::lock_guard lock(mu);
      console.emplace_back(line);
    };
    return options;
  }
};

inline std::string Handler(const std::string& expression) {
  return "function handler(c) { return " + expression + " }";
}

// Runs `expression` as the handler's body with one argument `c`, quietly.
inline errors::Result<ScriptValue> Eval(const std::string& expression, Value c = Value(Object{}),
                                        Options options = {}) {
  Capture capture;
  return DoScript(Handler(expression), {std::move(c)}, capture.Configure(std::move(options)));
}

}  // namespace marlit::flow::js::testing

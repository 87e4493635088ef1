#pragma once
// Script evaluation: runs a script text in a fresh JavaScript interpreter in which Moment.js
// (`moment`) and Lodash (`_`) are available, then calls its global function `handler` with the
// given arguments. A text the interpreter (ES5) cannot compile runs in the ES5 form buble gives
// it (transpile.h); built-ins of ES2015-2017 it lacks come from core-js (polyfill.h). Each
// evaluation has an interpreter of its own, dropped when it returns; nothing a script does survives
// into the next one. Evaluations on different threads run independently.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "flow/js/budget.h"
#include "util/json/value.h"

namespace marlit::flow::js {

struct Options {
  // Bound on one evaluation, libraries included; past it the script fails with "RangeError:
  // execution timeout" (or, inside a built-in that keeps allocating, an allocation error). A
  // built-in that loops without allocating, such as indexOf over {length: 4e9}, is not
  // interrupted and ends by itself. Zero: unbounded.
  std::chrono::milliseconds timeout{5000};
  // Bound on the interpreter's heap; past it allocations fail ("RangeError: alloc failed" or
  // similar) and so does the script. It also bounds module files and the exported result (four
  // times this). Zero: unbounded (results still at most 1 GiB).
  std::size_t memory_limit = std::size_t{64} * 1024 * 1024;
  // What all evaluations of the process hold together is bounded too: the heap draws from this
  // budget as it grows, and past it the script fails with "...RangeError: out of script memory:
  // ..." (kBudgetSpent). Empty: the process's (ProcessMemoryBudget()).
  std::shared_ptr<MemoryBudget> memory_budget;
  // The scripts' folder: base of require's relative and node_modules names, and the only folder
  // require reads from; empty: the process's working directory.
  std::filesystem::path working_directory;
  // Receives each console line (time prefix and newline included); empty: standard error.
  std::function<void(std::string_view)> console;
  // Receives each of the two diagnostic lines (newline included); empty: standard output.
  std::function<void(std::string_view)> diagnostics;
  // Load a library only when the script can reach it (same results, much faster). False runs the
  // combined program text, both libraries compiled from source, every time.
  bool skip_unreachable_libraries = true;
};

// What a script returned, in the two forms its callers use. Both are taken while the interpreter
// still exists; either may have failed on its own (the other can still be fine).
class ScriptValue {
 public:
  ScriptValue(errors::Result<util::json::Value> exported, errors::Result<std::string> text)
      : exported_(std::move(exported)), text_(std::move(text)) {}
  // A script string made without an interpreter.
  static ScriptValue FromString(std::string text) {
    util::json::Value exported(text);  // copied first: argument order is unspecified
    return ScriptValue(std::move(exported), std::move(text));
  }

  // The dynamic value: undefined and null give null; booleans; whole numbers within +-2^53 give
  // Value::Int, other numbers (also -0, NaN, infinities) doubles; strings; arrays give lists;
  // Dates give Time (an invalid Date null); functions give Function; other objects give maps of
  // their own enumerable properties. Objects made from an argument keep the argument's numbers
  // as they came. A result that contains itself, nests deeper than 1000 levels or is too large
  // fails with "脚本函数执行错误,...".
  const errors::Result<util::json::Value>& Export() const { return exported_; }
  // JavaScript's String(x): 10, 0.30000000000000004, null, undefined, "1,2", "[object Object]".
  const errors::Result<std::string>& String() const { return text_; }

 private:
  errors::Result<util::json::Value> exported_;
  errors::Result<std::string> text_;
};

// Prints "脚本处理的值 <args in text form>" and "脚本 <script_text>", runs Moment, Lodash and
// `script_text` as one program, then calls the global `handler` with an undefined receiver and
// `args` converted (null, booleans, numbers, strings, lists as arrays, maps as objects).
// Errors: "脚本执行错误,<message>" when the program fails to compile (in both dialects: the
// message is then the interpreter's own for the text as written) or throws, "脚本函数获取错误"
// when handler is not a function, "脚本函数执行错误,<message>" when the call throws; <message> is
// String(thrown value), e.g. "TypeError: cannot read property 'x' of undefined". The time and
// memory bounds of `options` end a runaway script with one of these errors.
errors::Result<ScriptValue> DoScript(std::string_view script_text,
                                     const std::vector<util::json::Value>& args,
                                     const Options& options = {});

}  // namespace marlit::flow::js

#include "flow/js/script.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "flow/js/convert.h"
#include "flow/js/heap.h"
#include "flow/js/host.h"
#include "flow/js/libraries.h"
#include "flow/js/polyfill.h"
#include "flow/js/preload.h"
#include "flow/js/require.h"
#include "flow/js/transpile.h"
#include "monitor/metrics.h"
#include "util/json/json.h"

namespace marlit::flow::js {
namespace {

using util::json::Value;

constexpr std::string_view kRunFailed = "脚本执行错误,";
constexpr std::string_view kNoHandler = "脚本函数获取错误";
constexpr std::string_view kCallFailed = "脚本函数执行错误,";
// Bound on an exported result when the heap has none (C++ values take more room than the
// interpreter's, and shared references are exported once per reference).
constexpr std::size_t kUnboundedExport = std::size_t{1} << 30;

// What a script fails with when the heaps of all running scripts hold the whole budget.
std::string BudgetSpentText(const MemoryBudget& budget) {
  return fmt::format(
      "RangeError: out of script memory: scripts running at once may hold {} MiB "
      "together",
      budget.limit() >> 20);
}

// One write per line, so that lines of concurrent evaluations never mix within a line.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stream loses the line; the evaluation goes on
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteDiagnostics(const Options& options, std::string_view script,
                      const std::vector<Value>& args) {
  std::string values = "脚本处理的值 [";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) values.push_back(' ');
    util::json::AppendTextForm(values, args[i]);
  }
  values.append("]\n");
  std::string text = "脚本 ";
  text.append(script).push_back('\n');
  if (options.diagnostics) {
    options.diagnostics(values);
    options.diagnostics(text);
  } else {
    WriteAll(STDOUT_FILENO, values);
    WriteAll(STDOUT_FILENO, text);
  }
}

errors::Error Failure(std::string_view prefix, std::string_view message) {
  std::string text(prefix);
  text.append(message);
  return errors::New(std::move(text));
}

void LoadLibrary(duk_context* ctx, const std::string& bytecode) {
  duk_push_external_buffer(ctx);
  duk_config_buffer(ctx, -1, const_cast<char*>(bytecode.data()), bytecode.size());
  duk_load_function(ctx);
  duk_call(ctx, 0);
  duk_pop(ctx);
}

// The combined program installs the built-ins between Lodash and the script through this global,
// which removes itself first, so neither the libraries nor the script ever see it.
constexpr std::string_view kPolyfillHook = "__marlitPolyfills";
constexpr const char* kProgramKey = DUK_HIDDEN_SYMBOL("program");

duk_ret_t InstallPolyfills(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_del_prop_lstring(ctx, -1, kPolyfillHook.data(), kPolyfillHook.size());
  duk_pop(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kProgramKey);
  const auto* program = static_cast<const std::string*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  if (program != nullptr) LoadLibrary(ctx, *program);
  return 0;
}

// What one evaluation runs: the script text (as written, or buble's ES5 form of it) and what it
// can reach.
struct Program {
  std::string_view script;
  LibraryPlan plan;
  const std::string* polyfills = nullptr;  // bytecode of the built-ins to install, if any
};

Program Plan(std::string_view script, const Options& options, const CompiledLibraries& libraries) {
  Program program{
      .script = script,
      .plan = {.moment = true, .lodash = true, .combined = true, .polyfills = kAllPolyfills}};
  if (options.skip_unreachable_libraries && libraries.ok) program.plan = PlanLibraries(script);
  if (program.plan.polyfills != 0) program.polyfills = PolyfillProgram(program.plan.polyfills);
  return program;
}

// Leaves the compiled program on the stack. A script that does not compile stops the whole
// program before any library runs.
void CompileProgram(duk_context* ctx, const Program& program, const CompiledLibraries& libraries) {
  std::string text;
  if (program.plan.combined) {
    text.reserve(Moment.size() + Lodash.size() + kPolyfillHook.size() + program.script.size() + 6);
    text.append(Moment).append(";").append(Lodash).append(";");
    if (program.polyfills != nullptr) text.append(kPolyfillHook).append("();");
    text.append(program.script).append(";");
  } else {
    text.reserve(libraries.script_prefix.size() + program.script.size() + 1);
    text.append(libraries.script_prefix).append(program.script).append(";");
  }
  duk_push_string(ctx, kProgramName);
  duk_compile_lstring_filename(ctx, 0, text.data(), text.size());
}

// Runs the compiled program on top of the stack after the libraries and built-ins it needs.
void RunProgram(duk_context* ctx, const Program& program, const CompiledLibraries& libraries) {
  if (program.plan.combined) {
    if (program.polyfills != nullptr) {
      duk_push_c_function(ctx, InstallPolyfills, 0);
      duk_push_pointer(ctx, const_cast<std::string*>(program.polyfills));
      duk_put_prop_string(ctx, -2, kProgramKey);
      duk_put_global_lstring(ctx, kPolyfillHook.data(), kPolyfillHook.size());
    }
  } else {
    if (program.plan.moment) LoadLibrary(ctx, libraries.moment);
    if (program.plan.lodash) LoadLibrary(ctx, libraries.lodash);
    if (program.polyfills != nullptr) LoadLibrary(ctx, *program.polyfills);
  }
  duk_call(ctx, 0);
}

}  // namespace

namespace {

errors::Result<ScriptValue> Evaluate(std::string_view script_text, const std::vector<Value>& args,
                                     const Options& options, monitor::ScriptOutcome* failure);

}  // namespace

errors::Result<ScriptValue> DoScript(std::string_view script_text, const std::vector<Value>& args,
                                     const Options& options) {
  const auto started = monitor::Clock::now();
  auto failure = monitor::ScriptOutcome::kError;
  auto result = Evaluate(script_text, args, options, &failure);
  const bool ok = result.ok() && result->Export().ok();
  monitor::ScriptEvaluated(ok ? monitor::ScriptOutcome::kOk : failure, started);
  return result;
}

namespace {

errors::Result<ScriptValue> Evaluate(std::string_view script_text, const std::vector<Value>& args,
                                     const Options& options, monitor::ScriptOutcome* failure) {
  WriteDiagnostics(options, script_text, args);

  Host host;
  host.console = options.console ? options.console
                                 : [](std::string_view line) { WriteAll(STDERR_FILENO, line); };
  host.working_directory = options.working_directory;
  host.max_module_bytes = options.memory_limit;

  const CompiledLibraries& libraries = Compiled();
  Program program = Plan(script_text, options, libraries);

  const std::shared_ptr<MemoryBudget>& budget =
      options.memory_budget ? options.memory_budget : ProcessMemoryBudget();
  bool budget_spent = false;
  auto heap = Heap::Create({options.timeout, options.memory_limit, budget}, &host, &budget_spent);
  if (heap == nullptr) {
    *failure = monitor::ScriptOutcome::kMemory;
    return Failure(kRunFailed,
                   budget_spent ? BudgetSpentText(*budget) : "RangeError: alloc failed");
  }
  duk_context* ctx = heap->ctx();
  // The interpreter's own message for a refused allocation does not say that the budget, not this
  // script's bound, refused it.
  auto fail = [&](std::string_view prefix, std::string_view message) {
    return heap->BudgetSpent() ? Failure(prefix, BudgetSpentText(*budget))
                               : Failure(prefix, message);
  };
  // Read on every way out, while the heap still exists.
  struct Classify {
    const Heap& heap;
    monitor::ScriptOutcome* failure;
    ~Classify() {
      if (heap.TimedOut()) {
        *failure = monitor::ScriptOutcome::kTimeout;
      } else if (heap.OutOfMemory()) {
        *failure = monitor::ScriptOutcome::kMemory;
      }
    }
  } classify{*heap, failure};

  std::string_view stage = kRunFailed;
  try {
    bool globals = false;
    bool compiled = false;
    auto run = [&](duk_context* c) {
      if (!globals) InstallGlobals(c);
      globals = true;
      CompileProgram(c, program, libraries);
      compiled = true;
      RunProgram(c, program, libraries);
    };
    std::string es5;
    if (!Protected(ctx, run)) {
      if (compiled || duk_get_error_code(ctx, -1) != DUK_ERR_SYNTAX_ERROR) {
        return fail(kRunFailed, ErrorText(ctx, -1));
      }
      // Newer syntax, perhaps: run buble's ES5 form instead. A script broken in both dialects
      // keeps the interpreter's own message.
      std::string message = ErrorText(ctx, -1);
      duk_pop(ctx);
      auto transpiled = Transpile(script_text, {options.timeout, options.memory_limit, budget});
      if (!transpiled.ok()) return Failure(kRunFailed, message);
      es5 = std::move(*transpiled);
      program = Plan(es5, options, libraries);
      if (!Protected(ctx, run)) return fail(kRunFailed, compiled ? ErrorText(ctx, -1) : message);
    }
    duk_pop(ctx);

    stage = kNoHandler;
    auto get = [](duk_context* c) { duk_get_global_string(c, "handler"); };
    if (!Protected(ctx, get) || !duk_is_function(ctx, -1))
      return errors::New(std::string(kNoHandler));
    duk_idx_t handler = duk_get_top_index(ctx);

    stage = kCallFailed;
    ArgumentTable table;
    auto call = [&](duk_context* c) {
      duk_dup(c, handler);
      duk_push_undefined(c);
      for (const Value& arg : args) table.Push(c, arg);
      duk_call_method(c, static_cast<duk_idx_t>(args.size()));
    };
    if (!Protected(ctx, call)) return fail(kCallFailed, ErrorText(ctx, -1));
    duk_idx_t result = duk_get_top_index(ctx);

    Value exported;
    std::size_t budget = options.memory_limit != 0 ? options.memory_limit * 4 : kUnboundedExport;
    auto to_value = [&](duk_context* c) { exported = Export(c, result, table, budget); };
    errors::Result<Value> value = Protected(ctx, to_value)
                                      ? errors::Result<Value>(std::move(exported))
                                      : fail(kCallFailed, ErrorText(ctx, -1));
    duk_pop(ctx);

    std::string converted;
    auto to_text = [&](duk_context* c) {
      PushJsString(c, result);
      converted = DukString(c, -1);
    };
    errors::Result<std::string> text = Protected(ctx, to_text)
                                           ? errors::Result<std::string>(std::move(converted))
                                           : fail(kCallFailed, ErrorText(ctx, -1));
    duk_pop(ctx);
    return ScriptValue(std::move(value), std::move(text));
  } catch (const std::exception& e) {
    // A fatal interpreter error: the heap is not touched again, only dropped with its arena.
    if (stage == kNoHandler) return errors::New(std::string(kNoHandler));
    return fail(stage, e.what());
  }
}

}  // namespace

}  // namespace marlit::flow::js

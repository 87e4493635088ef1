#include "flow/js/polyfill.h"

#include <charconv>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "flow/js/heap.h"
#include "flow/js/libraries.h"

namespace marlit::flow::js {
namespace {

// Distinct sets compiled and kept; further sets get the program of every built-in.
constexpr std::size_t kMaxPrograms = 64;

// How a built-in's own module shows in core-js's bundle: its export call, a constructor made by
// the collection helper, or an iterator definition.
struct Feature {
  std::uint32_t bit;
  std::string_view word;        // the name through which scripts reach it
  std::string_view target;      // "Array", "Object", "String"; empty: a collection
  std::string_view kind;        // "proto" or "stat"
  std::uint32_t iterators = 0;  // kArrayIterator, kStringIterator
};

constexpr std::uint32_t kArrayIterator = 1;
constexpr std::uint32_t kStringIterator = 2;

constexpr Feature kFeatures[] = {
    {kArrayIncludes, "includes", "Array", "proto"},
    {kArrayFind, "find", "Array", "proto"},
    {kArrayFindIndex, "findIndex", "Array", "proto"},
    {kArrayFill, "fill", "Array", "proto"},
    {kArrayFrom, "from", "Array", "stat", kArrayIterator | kStringIterator},
    {kArrayOf, "of", "Array", "stat"},
    {kObjectEntries, "entries", "Object", "stat", kArrayIterator},
    {kObjectValues, "values", "Object", "stat", kArrayIterator},
    {kStringPadStart, "padStart", "String", "proto"},
    {kStringPadEnd, "padEnd", "String", "proto"},
    {kMap, "Map", "", "", kArrayIterator},
    {kSet, "Set", "", "", kArrayIterator},
    {kWeakMap, "WeakMap", "", "", kArrayIterator},
};

constexpr std::string_view kModuleStart =
    "/***/ (function(module, exports, __webpack_require__) {\n";
constexpr std::string_view kModuleEnd = "/***/ })";
constexpr std::string_view kRequire = "__webpack_require__(";

// core-js's bundle taken apart: its modules by number, and the modules of each built-in.
struct Bundle {
  bool ok = false;
  std::map<int, std::string_view> modules;
  std::map<std::uint32_t, std::vector<int>> roots;  // by Feature::bit
};

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether `body` exports `word` on `target` the way core-js does:
// $({ target: 'Array', proto: true, ... }, { word: ...
bool Exports(std::string_view body, const Feature& f) {
  std::string head =
      "$({ target: '" + std::string(f.target) + "', " + std::string(f.kind) + ": true";
  for (std::size_t at = body.find(head); at != std::string_view::npos;
       at = body.find(head, at + 1)) {
    std::size_t open = body.find("}, {", at);
    if (open == std::string_view::npos) return false;
    std::size_t i = open + 4;
    while (i < body.size() && IsSpace(body[i])) ++i;
    std::string_view rest = body.substr(i);
    if (rest.starts_with(f.word) && rest.substr(f.word.size()).starts_with(":")) return true;
  }
  return false;
}

bool Matches(std::string_view body, const Feature& f) {
  if (f.target.empty()) {
    return body.find("collection('" + std::string(f.word) + "', ") != std::string_view::npos;
  }
  return Exports(body, f);
}

Bundle TakeApart(std::string_view text) {
  Bundle bundle;
  // Every module: "/* N */\n" then the start line, its body, and "/***/ })".
  for (std::size_t at = text.find(kModuleStart); at != std::string_view::npos;
       at = text.find(kModuleStart, at + 1)) {
    std::size_t number_end = text.rfind(" */\n", at);
    std::size_t number_start = text.rfind("/* ", number_end);
    if (number_end == std::string_view::npos || number_start == std::string_view::npos) return {};
    int id = -1;
    const char* first = text.data() + number_start + 3;
    if (std::from_chars(first, text.data() + number_end, id).ec != std::errc()) return {};
    std::size_t begin = at + kModuleStart.size();
    std::size_t end = text.find(kModuleEnd, begin);
    if (end == std::string_view::npos) return {};
    bundle.modules[id] = text.substr(begin, end - begin);
  }
  int array_iterator = -1;
  int string_iterator = -1;
  for (const auto& [id, body] : bundle.modules) {
    if (id == 0) continue;  // the entry that requires everything
    if (body.find("defineIterator(Array, 'Array', ") != std::string_view::npos) {
      array_iterator = id;
    }
    if (body.find("defineIterator(String, 'String', ") != std::string_view::npos) {
      string_iterator = id;
    }
    for (const Feature& f : kFeatures) {
      if (Matches(body, f)) bundle.roots[f.bit].push_back(id);
    }
  }
  if (array_iterator < 0 || string_iterator < 0) return {};
  for (const Feature& f : kFeatures) {
    auto& roots = bundle.roots[f.bit];
    if (roots.size() != 1) return {};  // missing or ambiguous: the bundle is not what we know
    if ((f.iterators & kArrayIterator) != 0) roots.push_back(array_iterator);
    if ((f.iterators & kStringIterator) != 0) roots.push_back(string_iterator);
  }
  bundle.ok = true;
  return bundle;
}

const Bundle& TheBundle() {
  static const Bundle bundle = TakeApart(CoreJs);
  return bundle;
}

void Require(const Bundle& bundle, int id, std::set<int>& needed) {
  if (!needed.insert(id).second) return;
  auto found = bundle.modules.find(id);
  if (found == bundle.modules.end()) return;
  std::string_view body = found->second;
  for (std::size_t at = body.find(kRequire); at != std::string_view::npos;
       at = body.find(kRequire, at + 1)) {
    int dependency = -1;
    const char* first = body.data() + at + kRequire.size();
    if (std::from_chars(first, body.data() + body.size(), dependency).ec == std::errc()) {
      Require(bundle, dependency, needed);
    }
  }
}

// The modules of the built-ins in `polyfills` and everything they require, under a loader like
// core-js's own, run in ascending module order as core-js's entry runs them.
std::string Source(const Bundle& bundle, std::uint32_t polyfills) {
  std::set<int> needed;
  std::set<int> roots;
  for (const Feature& f : kFeatures) {
    if ((polyfills & f.bit) == 0) continue;
    for (int id : bundle.roots.at(f.bit)) {
      roots.insert(id);
      Require(bundle, id, needed);
    }
  }
  std::string text = "!function (undefined) { 'use strict'; var modules = {\n";
  for (int id : needed) {
    auto found = bundle.modules.find(id);
    if (found == bundle.modules.end()) continue;
    text.append(std::to_string(id)).append(": function (module, exports, __webpack_require__) {\n");
    text.append(found->second).append("\n},\n");
  }
  text.append(
      "};\nvar cache = {};\n"
      "function require(id) {\n"
      "  var module = cache[id];\n"
      "  if (module) return module.exports;\n"
      "  module = cache[id] = { exports: {} };\n"
      "  modules[id].call(module.exports, module, module.exports, require);\n"
      "  return module.exports;\n"
      "}\n");
  for (int id : roots) text.append("require(").append(std::to_string(id)).append(");\n");
  text.append("}();\n");
  return text;
}

std::string Compile(const std::string& source) {
  auto heap = Heap::Create({}, nullptr);
  if (heap == nullptr) return {};
  std::string bytecode;
  auto body = [&](duk_context* c) {
    duk_push_string(c, "core-js");
    duk_compile_lstring_filename(c, 0, source.data(), source.size());
    duk_dump_function(c);
    duk_size_t size = 0;
    const void* data = duk_get_buffer(c, -1, &size);
    bytecode.assign(static_cast<const char*>(data), size);
  };
  try {
    if (!Protected(heap->ctx(), body)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return bytecode;
}

}  // namespace

std::uint32_t PolyfillsNamed(std::string_view word) {
  for (const Feature& f : kFeatures) {
    if (f.word == word) return f.bit;
  }
  return 0;
}

const std::string* PolyfillProgram(std::uint32_t polyfills) {
  polyfills &= kAllPolyfills;
  const Bundle& bundle = TheBundle();
  if (!bundle.ok || polyfills == 0) return nullptr;
  static std::mutex mu;
  // Never destroyed: evaluations on other threads may still run one while the process exits.
  static auto* programs = new std::map<std::uint32_t, std::string>();
  std::lock_guard lock(mu);
  if (programs->size() >= kMaxPrograms && !programs->contains(polyfills)) {
    polyfills = kAllPolyfills;
  }
  auto [it, fresh] = programs->try_emplace(polyfills);
  if (fresh) it->second = Compile(Source(bundle, polyfills));
  return it->second.empty() ? nullptr : &it->second;
}

}  // namespace marlit::flow::js

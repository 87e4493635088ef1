#include "flow/js/preload.h"

#include <exception>
#include <unordered_set>

#include "flow/js/duktape_internal.h"
#include "flow/js/heap.h"
#include "flow/js/libraries.h"
#include "flow/js/polyfill.h"

namespace marlit::flow::js {
namespace {

// Names through which a script can reach globals without naming them: the global object itself,
// code from text, the Function constructor (also by walking to a constructor by reflection), and
// modules, which may name anything.
const std::unordered_set<std::string_view> kReachAnything = {
    "this",
    "eval",
    "Function",
    "globalThis",
    "global",
    "constructor",
    "require",
    "Duktape",
    "Reflect",
    "Proxy",
    "getOwnPropertyDescriptor",
    "getOwnPropertyDescriptors",
    "getOwnPropertyNames",
    "defineProperty",
    "defineProperties",
    "getPrototypeOf",
    "setPrototypeOf",
    "__proto__",
    "__lookupGetter__",
    "__lookupSetter__",
    "__defineGetter__",
    "__defineSetter__",
};

// Declarations that may sit at the script's top level and so be hoisted above the libraries.
const std::unordered_set<std::string_view> kDeclarations = {"var", "let", "const", "class"};

// ASCII identifier characters; other bytes end a word, so an unusual character next to a name
// never hides it.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <class F>
void ForEachWord(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!IsWordChar(s[i])) {
      ++i;
      continue;
    }
    std::size_t begin = i;
    while (i < s.size() && IsWordChar(s[i])) ++i;
    f(s.substr(begin, i - begin), i);
  }
}

// Every word of the two library texts: a superset of the names they read or write.
const std::unordered_set<std::string_view>& LibraryWords() {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> set;
    auto add = [&set](std::string_view w, std::size_t) { set.insert(w); };
    ForEachWord(Moment, add);
    ForEachWord(Lodash, add);
    return set;
  }();
  return words;
}

// Whether the text after a "[" at `open` is a plain string or digit literal and then "]".
bool PlainIndex(std::string_view s, std::size_t open) {
  std::size_t i = open + 1;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i >= s.size()) return false;
  if (s[i] == '"' || s[i] == '\'') {
    char quote = s[i++];
    while (i < s.size() && s[i] != quote) {
      if (s[i] == '\\' || s[i] == '\n' || s[i] == '\r') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;
  } else if (s[i] >= '0' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i < s.size() && s[i] == ']';
}

// Keywords after which "[" starts an array literal.
const std::unordered_set<std::string_view> kBeforeOperand = {
    "return", "typeof", "void", "delete", "throw", "case", "in", "of", "else", "do", "instanceof",
};

// Whether some "[" may be a computed member access with a key that is not a plain literal. A "["
// after an operator, an opening bracket or one of those keywords starts an array literal; after
// anything else it may be an access.
bool HasComputedAccess(std::string_view s) {
  constexpr std::string_view kStartsLiteral = "(,=:[!&|?{;+-*%<>~^";
  for (std::size_t open = s.find('['); open != std::string_view::npos;
       open = s.find('[', open + 1)) {
    std::size_t j = open;
    while (j > 0 && IsSpace(s[j - 1])) --j;
    bool literal = j == 0 || kStartsLiteral.find(s[j - 1]) != std::string_view::npos;
    if (!literal && IsWordChar(s[j - 1])) {
      std::size_t begin = j;
      while (begin > 0 && IsWordChar(s[begin - 1])) --begin;
      literal = kBeforeOperand.contains(s.substr(begin, j - begin));
    }
    if (!literal && !PlainIndex(s, open)) return true;
  }
  return false;
}

// Whether the word starting at `begin` is a member of Lodash's `_` (as in _.find), which is
// Lodash's own and never a built-in.
bool LodashMember(std::string_view s, std::size_t begin) {
  std::size_t i = begin;
  while (i > 0 && IsSpace(s[i - 1])) --i;
  if (i == 0 || s[i - 1] != '.') return false;
  --i;
  while (i > 0 && IsSpace(s[i - 1])) --i;
  return i > 0 && s[i - 1] == '_' && (i == 1 || !IsWordChar(s[i - 2]));
}

std::size_t CountLineBreaks(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool separator = s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
                           (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');  // U+2028, U+2029
    if (s[i] == '\n' || separator) {
      ++n;
    } else if (s[i] == '\r') {
      if (i + 1 >= s.size() || s[i + 1] != '\n') ++n;
    }
  }
  return n;
}

bool Dump(duk_context* ctx, std::string_view text, std::string* out) {
  auto body = [&](duk_context* c) {
    duk_push_string(c, kProgramName);
    duk_compile_lstring_filename(c, 0, text.data(), text.size());
    duk_dump_function(c);
    duk_size_t size = 0;
    const void* data = duk_get_buffer(c, -1, &size);
    out->assign(static_cast<const char*>(data), size);
  };
  try {
    bool ok = Protected(ctx, body);
    duk_pop(ctx);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

CompiledLibraries Compile() {
  CompiledLibraries out;
  std::size_t moment_lines = CountLineBreaks(Moment);
  out.script_prefix = std::string(moment_lines + CountLineBreaks(Lodash), '\n') + ";";
  auto heap = Heap::Create({}, nullptr);
  if (heap == nullptr) return out;
  std::string lodash = std::string(moment_lines, '\n') + ";" + std::string(Lodash);
  out.ok = Dump(heap->ctx(), Moment, &out.moment) && Dump(heap->ctx(), lodash, &out.lodash);
  return out;
}

}  // namespace

LibraryPlan PlanLibraries(std::string_view script) {
  LibraryPlan plan;
  bool everything = script.find('\\') != std::string_view::npos || HasComputedAccess(script);
  const auto& library_words = LibraryWords();
  ForEachWord(script, [&](std::string_view word, std::size_t end) {
    if (word == "_") {
      plan.lodash = true;
    } else if (word == "moment") {
      plan.moment = true;
    } else if (kReachAnything.contains(word)) {
      everything = true;
    } else if (std::uint32_t named = PolyfillsNamed(word); named != 0) {
      if (!LodashMember(script, end - word.size())) plan.polyfills |= named;
    } else if (kDeclarations.contains(word)) {
      plan.combined = true;
    } else if (word == "function") {
      std::size_t i = end;
      while (i < script.size() && IsSpace(script[i])) ++i;
      if (i < script.size() && script[i] == '(') return;
      std::size_t begin = i;
      while (i < script.size() && IsWordChar(script[i])) ++i;
      if (i == begin || library_words.contains(script.substr(begin, i - begin))) {
        plan.combined = true;
      }
    }
  });
  if (everything) {
    plan.moment = plan.lodash = true;
    plan.polyfills = kAllPolyfills;
  }
  return plan;
}

const CompiledLibraries& Compiled() {
  static const CompiledLibraries compiled = Compile();
  return compiled;
}

}  // namespace marlit::flow::js

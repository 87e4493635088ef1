#pragma once
// The ES2015-2017 built-ins the interpreter lacks, from core-js: Array.prototype.includes, find,
// findIndex and fill, Array.from and Array.of, Object.entries and Object.values,
// String.prototype.padStart and padEnd, Map, Set and WeakMap (with the array and string iterators
// they and Array.from take). The interpreter has Object.assign, String.prototype.includes,
// startsWith, endsWith and repeat, Number.isInteger, isFinite and isNaN, and Symbol itself; those
// are left as they are. Each built-in comes with the core-js modules it needs and nothing else,
// so installing one adds what is missing and replaces no built-in the interpreter has (core-js
// wraps Function.prototype.toString and Object.getOwnPropertyNames for its own bookkeeping; they
// give the same results for scripts' values).
//
// Only the built-ins a script can reach are installed, after the libraries (Lodash changes its
// behaviour when it sees core-js loaded before it), and each set of them is compiled to bytecode
// once per process.

#include <cstdint>
#include <string>
#include <string_view>

namespace marlit::flow::js {

// One bit per built-in above.
enum Polyfill : std::uint32_t {
  kArrayIncludes = 1u << 0,
  kArrayFind = 1u << 1,
  kArrayFindIndex = 1u << 2,
  kArrayFill = 1u << 3,
  kArrayFrom = 1u << 4,
  kArrayOf = 1u << 5,
  kObjectEntries = 1u << 6,
  kObjectValues = 1u << 7,
  kStringPadStart = 1u << 8,
  kStringPadEnd = 1u << 9,
  kMap = 1u << 10,
  kSet = 1u << 11,
  kWeakMap = 1u << 12,
};
inline constexpr std::uint32_t kAllPolyfills = (1u << 13) - 1;

// The built-ins a script that contains the name `word` may reach through it (0: none).
std::uint32_t PolyfillsNamed(std::string_view word);

// The program that installs the built-ins of `polyfills` (not 0) as bytecode, to load and call
// with no arguments; shared read-only until the process ends. Null when core-js could not be
// taken apart as expected; nothing is installed then.
const std::string* PolyfillProgram(std::uint32_t polyfills);

}  // namespace marlit::flow::js

/*
 * Checks the core-js programs in a bare interpreter heap, without going through DoScript. RunWith
 * runs one script, installs the bytecode that PolyfillProgram gives for a set of bits, then
 * evaluates a second script, so a test can compare the globals on both sides of the installation.
 * Two tests use it to show that the full set replaces none of the listed natives and that a single
 * bit adds a single built-in. The other two need no heap: they check that a program is shared per
 * set of bits and that PlanLibraries picks the bits from the text of a script.
 */
#include "flow/js/polyfill.h"

#include <gtest/gtest.h>

#include <string>

#include "flow/js/convert.h"
#include "flow/js/heap.h"
#include "flow/js/preload.h"

namespace marlit::flow::js {
namespace {

// Runs `before`, installs `polyfills`, then runs `after` and gives String() of its value.
std::string RunWith(std::uint32_t polyfills, const std::string& before, const std::string& after) {
  // A new heap for each call keeps the built-ins installed for one case from showing up in the
  // next.
  auto heap = Heap::Create({}, nullptr);
  const std::string* program = PolyfillProgram(polyfills);
  // PolyfillProgram gives null for an empty set, so RunWith(0, ...) answers "no program" and runs
  // neither script.
  if (heap == nullptr || program == nullptr) return "no program";
  std::string text;
  // An error raised outside a protected call is fatal in Duktape, so the whole sequence runs under
  // Protected. The text is declared outside the lambda so that it is still there once the call has
  // ended.
  auto body = [&](duk_context* c) {
    duk_eval_lstring_noresult(c, before.data(), before.size());
    // The external buffer points at the program's own bytes instead of copying them, so the
    // program has to stay alive until it is loaded. The cast only satisfies the parameter type of
    // duk_config_buffer. duk_load_function then replaces the buffer on the stack with a callable
    // function.
    duk_push_external_buffer(c);
    duk_config_buffer(c, -1, const_cast<char*>(program->data()), program->size());
    duk_load_function(c);
    duk_call(c, 0);
    // Drops the value the program returned, so that -1 below refers to the result of the second
    // script.
    duk_pop(c);
    duk_eval_lstring(c, after.data(), after.size());
    PushJsString(c, -1);
    text = DukString(c, -1);
  };
  // A failed run gives the error's text as its result, so the test that called it reports the
  // message in its mismatch.
  if (!Protected(heap->ctx(), body)) return ErrorText(heap->ctx(), -1);
  return text;
}

// The interpreter's own built-ins, taken before core-js runs and compared after.
constexpr const char* kNatives =
    "[Object.assign, String.prototype.includes, String.prototype.startsWith, "
    "String.prototype.endsWith, String.prototype.repeat, Number.isInteger, Number.isFinite, "
    "Number.isNaN, Symbol, Symbol.for, Array.prototype.concat, Array.prototype.slice, "
    "Array.prototype.push, Array.prototype.splice, Array.prototype.sort, Array.prototype.map, "
    "Array.prototype.filter, Array.prototype.indexOf, Array.prototype.forEach, Array.isArray, "
    "String.prototype.split, String.prototype.replace, String.prototype.match, "
    "String.prototype.trim, RegExp, RegExp.prototype.exec, JSON.stringify, JSON.parse, Number, "
    "Error, TypeError, Object.keys, Object.create, Object.defineProperty, Object.freeze, "
    "Object.prototype.toString, Object.prototype.hasOwnProperty, Function.prototype.bind, Date, "
    "Date.prototype.toISOString, Math.max, parseInt, parseFloat]";

TEST(PolyfillTest, AddsWhatIsMissingAndReplacesNothing) {
  // A var at the top level of evaluated code becomes a global, which is how the second script can
  // still reach the array and the function saved here.
  std::string before = std::string("var before = ") + kNatives + ";" +
                       "var source = function f(x) { return x + 1; };" +
                       "var sourceText = Function.prototype.toString.call(source);";
  // Compares by identity, so even a replacement that behaves the same is caught. The expected
  // "0,true,ab" reads: no entry changed, the function's source text is the same, and so are the
  // object's own property names.
  std::string after = std::string("var now = ") + kNatives + ";" +
                      "var changed = before.filter(function (f, i) { return f !== now[i]; });"
                      // core-js wraps these two for its own bookkeeping; scripts' values give
                      // what they gave.
                      "[changed.length, Function.prototype.toString.call(source) === sourceText,"
                      " Object.getOwnPropertyNames({a: 1, b: 2}).join('')].join()";
  EXPECT_EQ(RunWith(kAllPolyfills, before, after), "0,true,ab");
}

// Installs one bit at a time and looks at two things: that the built-in works, and that the twelve
// others are still undefined. The second part would catch a program that drags in a neighbour as a
// dependency.
TEST(PolyfillTest, EachBuiltInAloneBringsOnlyItself) {
  struct Case {
    std::uint32_t polyfill;
    const char* check;
  };
  const Case cases[] = {
      {kArrayIncludes, "[NaN].includes(NaN)"},
      {kArrayFind, "[1, 2].find(function (x) { return x > 1; }) === 2"},
      {kArrayFindIndex, "[1, 2].findIndex(function (x) { return x > 1; }) === 1"},
      {kArrayFill, "[0, 0].fill(1).join() === '1,1'"},
      {kArrayFrom, "Array.from('ab').join() === 'a,b'"},
      {kArrayOf, "Array.of(3).length === 1"},
      {kObjectEntries, "Object.entries({a: 1}).join() === 'a,1'"},
      {kObjectValues, "Object.values({a: 1}).join() === '1'"},
      {kStringPadStart, "'1'.padStart(2, '0') === '01'"},
      {kStringPadEnd, "'1'.padEnd(2, '0') === '10'"},
      {kMap, "new Map([[1, 2]]).get(1) === 2"},
      {kSet, "new Set([1, 1]).size === 1"},
      {kWeakMap, "(function (k) { return new WeakMap([[k, 1]]).get(k) === 1; })({})"},
  };
  // The order has to follow the bit numbers, because entry i of this list is compared with bit i.
  // An entry out of place would make correct programs fail.
  const std::string others =
      "[typeof [].includes, typeof [].find, typeof [].findIndex, typeof [].fill, "
      "typeof Array.from, typeof Array.of, typeof Object.entries, typeof Object.values, "
      "typeof ''.padStart, typeof ''.padEnd, typeof Map, typeof Set, typeof WeakMap]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    // Gives the position of the lowest set bit, which for a single-bit constant is its number. The
    // result is undefined for zero, so a case must not use an empty set.
    int bit = __builtin_ctz(c.polyfill);
    std::string expected;
    // The bound is the number of typeof entries in the list above, and the two have to grow
    // together. For a constant with bit 2 set the text becomes "undefined,undefined,function"
    // followed by ten more "undefined".
    for (int i = 0; i < 13; ++i) {
      if (i != 0) expected += ",";
      expected += i == bit ? "function" : "undefined";
    }
    // Adding the array to a string turns it into comma-separated text, so one comparison covers
    // the check and the list: "true;" and then the expected types.
    EXPECT_EQ(RunWith(c.polyfill, "", "(" + std::string(c.check) + ") + ';' + " + others),
              "true;" + expected);
  }
}

// Compares pointers, not contents: asking again for the same set must hand back the same program,
// whatever the order of the bits in the expression. The first pointer therefore has to stay valid
// across later calls.
TEST(PolyfillTest, ProgramsAreSharedPerSet) {
  const std::string* both = PolyfillProgram(kMap | kSet);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(PolyfillProgram(kSet | kMap), both);
  EXPECT_NE(PolyfillProgram(kMap), both);
  EXPECT_EQ(PolyfillProgram(0), nullptr);
}

TEST(PolyfillTest, ReachedByNameUnlessLodashOwnsIt) {
  struct Case {
    const char* script;
    std::uint32_t polyfills;
  };
  // A method called directly on _ belongs to lodash, even with spaces around the dot, and needs no
  // polyfill. Called on what lodash returned, as in _.map(...).find(Boolean), it is the array's
  // own find and needs kArrayFind. With this or a computed key the name can't be told from the
  // text, so the plan asks for the full set.
  const Case cases[] = {
      {"function handler(c) { return c.a.includes(1) }", kArrayIncludes},
      {"function handler(c) { return new Map() }", kMap},
      {"function handler(c) { return Object.entries(c).length + Array.from(c) }",
       kObjectEntries | kArrayFrom},
      {"function handler(c) { return _.find(c.a, 1) + _ . includes(c.a, 2) }", 0},
      {"function handler(c) { return _.map(c.a, 'x').find(Boolean) }", kArrayFind},
      {"function handler(c) { return c.a.length }", 0},
      {"function handler(c) { return this.x }", kAllPolyfills},
      {"function handler(c) { return c[c.k] }", kAllPolyfills},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(PlanLibraries(c.script).polyfills, c.polyfills);
  }
}

}  // namespace
}  // namespace marlit::flow::js

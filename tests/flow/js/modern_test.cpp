// Scripts in today's JavaScript: newer syntax through buble, the built-ins the interpreter lacks
// through core-js, and what stays exactly as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "flow/js/eval.h"
#include "flow/js/script.h"
#include "flow/js/transpile.h"
#include "util/json/json.h"

namespace marlit::flow::js {
namespace {

using testing::Capture;
using testing::Eval;
using testing::Handler;
using util::json::Value;

// One row of the parameterised suites below. The suites are instantiated without a name generator,
// so gtest numbers the tests and the row's name reaches the output only through PrintTo.
struct Case {
  const char* name;
  std::string expression;
  std::string text;  // String(result)
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as Case. Without it gtest would print a row as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Parses the argument anew on each call, so a test never sees a value that another one has
// touched. The date is the last day of January on purpose: adding one day has to cross into
// February, and moment's month() gives 0 for it because moment counts months from zero.
Value ModernArgs() {
  auto parsed = util::json::Parse(
      R"({"a": [1, 2, 3], "items": [{"n": 1}, {"n": 2}, {"n": 3}], "t": "2024-01-31"})");
  return std::move(parsed).value();
}

// Folds three outcomes into one string: the evaluation's error, the text of the result, or the
// error of turning the result into text. One EXPECT_EQ then covers both success and failure, and a
// row that fails unexpectedly shows its message in the mismatch.
std::string Text(const errors::Result<ScriptValue>& result) {
  if (!result.ok()) return result.error().message();
  return result->String().ok() ? *result->String() : result->String().error().message();
}

// Needs no state of its own; it only ties the three instantiations below to the one test body.
class ModernScript : public ::testing::TestWithParam<Case> {};

// The expression becomes the return value of handler(c), with c bound to ModernArgs(). The
// comparison is on text, so an array shows up as its elements joined by commas: doubling [1, 2, 3]
// is expected as "2,4,6".
TEST_P(ModernScript, GivesWhatCurrentEnginesGive) {
  EXPECT_EQ(Text(Eval(GetParam().expression, ModernArgs())), GetParam().text);
}

// Several rows would still run after a careless rewrite but give another answer. LetInLoopClosures
// expects 0,1,2, while one shared var would give 3,3,3. ArrowKeepsThis reads k through the this of
// f. In Classes, B.make(3) holds v = 3, so twice is 6 and plus is (3 + 1) * 10 = 40. UnicodeRegExp
// matches one character made of two UTF-16 units, which a dot matches only under the u flag.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ModernScript,
    ::testing::Values(
        Case{"Arrow", R"(_.map(c["a"], x => x * 2))", "2,4,6"},
        Case{"ArrowWithBody", R"(c["a"].map((x, i) => { return x + i; }).join())", "1,3,5"},
        Case{"ArrowKeepsThis", R"(({ k: 2, f() { return [1].map(x => this.k)[0]; } }).f())", "2"},
        Case{"LetIsBlockScoped", R"((() => { let x = 1; { let x = 2; } return x; })())", "1"},
        Case{"LetInLoopClosures",
             R"((() => { const f = []; for (let i = 0; i < 3; i++) f.push(() => i);)"
             R"( return f.map(g => g()).join(); })())",
             "0,1,2"},
        Case{"TemplateLiteral", R"(`n=${c["a"].length}, first ${c["a"][0] + 1}`)", "n=3, first 2"},
        Case{"MultiLineTemplate", "`a\\nb`.split('\\n').length", "2"},
        Case{"ObjectDestructuringParameter", R"((({p, q: [r]}) => p + r)({p: 1, q: [2]}))", "3"},
        Case{"ArrayDestructuring", R"((() => { const [x, , y] = c["a"]; return x + y; })())", "4"},
        Case{"DestructuringDefaults", R"((({x = 5, y} = {}) => x)({}))", "5"},
        Case{"ArraySpread", R"([0, ...c["a"], 4].join())", "0,1,2,3,4"},
        Case{"CallSpread", R"(Math.max(...c["a"]))", "3"},
        Case{"Rest", R"(((first, ...rest) => rest.join('+'))(1, 2, 3))", "2+3"},
        Case{"DefaultParameter", R"(((x, y = 10) => x + y)(1))", "11"},
        Case{
            "ShorthandAndMethod",
            R"((() => { const k = 1; const o = { k, m() { return this.k + 1; } }; return o.m(); })())",
            "2"},
        Case{"ComputedKey", R"((() => { const key = 'z'; return { [key + '1']: 5 }.z1; })())", "5"},
        Case{"ForOfArray", R"((() => { let s = ''; for (const x of c["a"]) s += x; return s; })())",
             "123"},
        Case{
            "Classes",
            R"((() => { class A { constructor(v) { this.v = v; } get twice() { return this.v * 2; })"
            R"( plus() { return this.v + 1; } static make(v) { return new this(v); } })"
            R"( class B extends A { plus() { return super.plus() * 10; } })"
            R"( return [B.make(3).twice, B.make(3).plus(), B.make(1) instanceof A].join(); })())",
            "6,40,true"},
        Case{"Exponent", "2 ** 10", "1024"},
        Case{"ObjectSpread", R"(({...{a: 1, b: 1}, b: 2}).b)", "2"},
        Case{"UnicodeRegExp", R"(/^.$/u.test('\u{1F600}'))", "true"}));

// These rows keep to ES5 syntax, so they test the built-ins apart from any syntax rewrite.
// ArrayIncludes looks for NaN because indexOf, which compares with ===, would miss it. In Map the
// parts are 'a', 'b', the size 2 and false, which join to "ab2false".
INSTANTIATE_TEST_SUITE_P(
    BuiltIns, ModernScript,
    ::testing::Values(
        Case{"ArrayIncludes", "[1, 2, NaN].includes(NaN) && ![1].includes(2)", "true"},
        Case{"ArrayFind", R"(c["a"].find(function (x) { return x > 1; }))", "2"},
        Case{"ArrayFindIndex", R"(c["a"].findIndex(function (x) { return x > 1; }))", "1"},
        Case{"ArrayFill", "new Array(3).fill(0).join('-')", "0-0-0"},
        Case{"ArrayFromString", "Array.from('abc').join()", "a,b,c"},
        Case{"ArrayFromSet", "Array.from(new Set([1, 1, 2])).join()", "1,2"},
        Case{"ArrayFromMapped", "Array.from({length: 3}, function (v, i) { return i * i; }).join()",
             "0,1,4"},
        Case{"ArrayOf", "Array.of(7, 8).length", "2"},
        Case{"ObjectAssign", "Object.assign({}, {x: 1}, {y: 2}).y", "2"},
        Case{"ObjectEntries", "Object.entries({x: 1, y: 2}).join(';')", "x,1;y,2"},
        Case{"ObjectValues", "Object.values({x: 1, y: 2}).join()", "1,2"},
        Case{"StringIncludes", "'abc'.includes('b')", "true"},
        Case{"StringStartsEnds", "'abc'.startsWith('a') && 'abc'.endsWith('c')", "true"},
        Case{"StringPadStart", "'5'.padStart(3, '0')", "005"},
        Case{"StringPadEnd", "'5'.padEnd(3, '0')", "500"},
        Case{"StringRepeat", "'ab'.repeat(2)", "abab"},
        Case{"NumberChecks",
             "[Number.isInteger(5), Number.isInteger(5.5), Number.isFinite(1 / 0), "
             "Number.isNaN(NaN)].join()",
             "true,false,false,true"},
        Case{"Map",
             "(function () { var m = new Map([[1, 'a']]); m.set('k', 'b'); "
             "return m.get(1) + m.get('k') + m.size + m.has(2); })()",
             "ab2false"},
        Case{"MapIteration",
             "(function () { var s = []; new Map([[1, 'a'], [2, 'b']]).forEach(function (v, k) "
             "{ s.push(k + v); }); return s.join(); })()",
             "1a,2b"},
        Case{"Set", "new Set([1, 2, 2, 3]).size", "3"},
        Case{"WeakMap",
             "(function () { var k = {}; var w = new WeakMap(); w.set(k, 1); "
             "return w.get(k) + ':' + w.has({}); })()",
             "1:false"},
        Case{"Symbol", "typeof Symbol('x') + (Symbol.for('k') === Symbol.for('k'))",
             "symboltrue"}));

// Here lodash or moment meets new syntax or added built-ins in one script. lodash's isNative
// throws if lodash noticed core-js when it loaded, so LodashSeesNoCoreJs also guards the order of
// loading. TopLevelDeclarations breaks out of the wrapper: its first brace closes handler, and its
// last one opens unused, which the wrapper's own brace then closes. That puts a const at the top
// level, where handler has to find it.
INSTANTIATE_TEST_SUITE_P(
    WithLibraries, ModernScript,
    ::testing::Values(
        Case{"LodashWithArrows", R"(_.sumBy(c["items"], ({n}) => n))", "6"},
        Case{"LodashFindIsLodashs", R"(_.find(c["items"], x => x.n > 1).n)", "2"},
        Case{"LodashAndBuiltIns", R"(_.uniq([...c["a"], ...c["a"]]).includes(3))", "true"},
        Case{"LodashOverEntries",
             R"(_.map(Object.entries({a: 1, b: 2}), ([k, v]) => `${k}=${v}`).join('&'))",
             "a=1&b=2"},
        Case{"LodashSeesNoCoreJs", R"(_.isNative(Array.prototype.push) && [1].includes(1))",
             "true"},
        Case{"MomentWithTemplate", R"(moment(c["t"]).add(1, 'days').format(`YYYY-MM-DD`))",
             "2024-02-01"},
        Case{"MomentAndMap", R"(new Map([[moment(c["t"]).month(), 'January']]).get(0))", "January"},
        Case{"TopLevelDeclarations",
             R"(helper(c) }; const helper = (c) => c["a"].includes(3); function unused() {)",
             "true"}));

// Scripts broken in both dialects keep the interpreter's own message, word for word.
TEST(ModernScriptTest, ScriptsBrokenBothWaysKeepTheirMessages) {
  // Async functions and generators stand in this list next to plain typing errors, so they are
  // refused and not rewritten. Messages are compared in full, location included, so anything that
  // shifts the reported position breaks these rows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(c["a"].map(x => x *))", "parse error (line 5807)"},
      {R"(`unterminated c["a"])", "invalid token (line 5807)"},
      {R"(class extends { } + c["a"])", "parse error (line 5807)"},
      {R"(async () => c["a"])", "parse error (line 5807)"},
      {R"((function* g() {})(c["a"]))", "parse error (line 5807)"},
      {R"(c["a"] +)", "parse error (line 5807, end of input)"},
  };
  for (const auto& [expression, message] : cases) {
    SCOPED_TRACE(expression);
    // This prefix marks a script that failed before its handler was called. Errors thrown inside
    // the handler carry a different prefix, as the next test shows.
    EXPECT_EQ(Text(Eval(expression, ModernArgs())), "脚本执行错误,SyntaxError: " + message);
    // Asked again, from the cache of refusals: the same.
    EXPECT_EQ(Text(Eval(expression, ModernArgs())), "脚本执行错误,SyntaxError: " + message);
  }
}

// In the first script x is the number 1, so x.y is undefined and reading z from it throws; the
// message has to name the property the script used. In the second the template is evaluated before
// the Error is built, which gives "at 2".
TEST(ModernScriptTest, RunTimeErrorsOfTranspiledScriptsAreReportedAsToday) {
  EXPECT_EQ(Text(Eval(R"(c["a"].map(x => x.y.z))", ModernArgs())),
            "脚本函数执行错误,TypeError: cannot read property 'z' of undefined");
  EXPECT_EQ(Text(Eval("(() => { throw new Error(`at ${1 + 1}`); })()", ModernArgs())),
            "脚本函数执行错误,Error: at 2");
}

// The counter is never reset here and other tests raise it too, so the checks compare it with the
// value read at the start and not with fixed numbers.
TEST(ModernScriptTest, EachDistinctTextIsTransformedOnce) {
  // This text has to be new to the process. Had another test evaluated it before, the cache would
  // answer and the first check of the counter would fail.
  const std::string expression = R"(c["a"].map(x => x * 7).join('|') + 'once')";
  std::uint64_t before = TranspileCount();
  EXPECT_EQ(Text(Eval(expression, ModernArgs())), "7|14|21once");
  EXPECT_EQ(TranspileCount(), before + 1);
  EXPECT_EQ(Text(Eval(expression, ModernArgs())), "7|14|21once");
  EXPECT_EQ(TranspileCount(), before + 1);
  // ES5 never reaches the transpiler.
  EXPECT_EQ(Text(Eval(R"(c["a"].length + 'es5')", ModernArgs())), "3es5");
  EXPECT_EQ(TranspileCount(), before + 1);
  // Nor does a refusal asked again.
  EXPECT_FALSE(Eval("x => y => ", ModernArgs()).ok());
  // A transform that ends in a refusal is counted as well: the first attempt brings the total to
  // before + 2, and its repeat leaves it there.
  EXPECT_EQ(TranspileCount(), before + 2);
  EXPECT_FALSE(Eval("x => y => ", ModernArgs()).ok());
  EXPECT_EQ(TranspileCount(), before + 2);
}

// A hostile script cannot hold the transpiler past the time bound; the script then fails with
// the ES5 parser's message and the transpiler serves the next script.
TEST(ModernScriptTest, TransformStopsAtTheTimeBound) {
  // Loading ahead keeps the cost of starting the transpiler out of the time measured below.
  ASSERT_EQ(Text(Eval("[1].map(x => x + 1)[0]", ModernArgs())), "2");  // buble loaded
  // Repeats an arrow function with a destructured default and a template until the array literal
  // passes 1 MiB. The trailing comma is legal in an array, so the text is valid modern JavaScript
  // and its refusal does not come from a syntax mistake.
  std::string hostile = "[";
  while (hostile.size() < 1024 * 1024) hostile += "(a, {b, c} = {}) => `${a}${b}`, ";
  hostile += "]";
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  std::uint64_t before = TranspileCount();
  // A steady clock is needed because an adjustment of the system time during the run would distort
  // a wall-clock difference.
  auto start = std::chrono::steady_clock::now();
  auto result = Eval(hostile, ModernArgs(), options);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  // The caller sees a syntax error and not a message about time, because the refusal falls back to
  // what the ES5 parser said about the original text.
  EXPECT_EQ(result.error().message(), "脚本执行错误,SyntaxError: invalid token (line 5807)");
  // A transform that was cut short counts like a finished one.
  EXPECT_EQ(TranspileCount(), before + 1);
  // Bounded by the time bound, not by the text (a full transform of it takes minutes); the slack
  // is for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The transpiler, dropped after the cut, is loaded again for the next script.
  EXPECT_EQ(Text(Eval("[1].map(x => x + 2)[0]", ModernArgs())), "3");
}

// The first diagnostic line holds the argument and the second the script. The second must still
// show the arrow function, not the ES5 text that actually runs. The size is asserted first because
// the next check indexes the vector.
TEST(ModernScriptTest, DiagnosticsShowTheScriptAsWritten) {
  Capture capture;
  auto result = DoScript(Handler(R"(c["a"].map(x => x))"), {ModernArgs()}, capture.Configure());
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(capture.diagnostics.size(), 2u);
  EXPECT_EQ(capture.diagnostics[1], "脚本 " + Handler(R"(c["a"].map(x => x))") + "\n");
}

}  // namespace
}  // namespace marlit::flow::js

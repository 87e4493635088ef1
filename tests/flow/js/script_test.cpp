/*
 * Exercises DoScript from end to end: JSON values go in as arguments, the script's handler runs,
 * and the result is read back as a typed value through Export() or as text through String().
 * Handler turns an expression into a function handler(c) that returns it, so a case can be a
 * single expression. Failures are told apart by their prefix: one for errors while the script
 * loads, one for a missing handler and one for errors inside the call. The closing test runs
 * scripts with and without the skipping of unreachable libraries and demands the same outcome,
 * console output included.
 */
#include "flow/js/script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "flow/js/eval.h"
#include "util/json/json.h"

namespace marlit::flow::js {
namespace {

using testing::Array;
using testing::Capture;
using testing::Eval;
using testing::Handler;
using testing::Object;
using testing::Value;

// The argument of the edge cases: numbers as JSON decoding gives them (doubles with literals).
Value Args() {
  // The member k carries the literal "5.0" so that a test can tell the original number from one
  // the interpreter made, which would be a plain 5.
  return Value(Object{
      {"price", util::json::Number{21, "21"}},
      {"d", util::json::Number{7, "7"}},
      {"list",
       Array{util::json::Number{3, "3"}, util::json::Number{9, "9"}, util::json::Number{4, "4"}}},
      {"t", "2024-01-31"},
      {"obj", Object{{"k", util::json::Number{5, "5.0"}}, {"s", "x"}}},
  });
}

struct ExportCase {
  std::string expression;
  Value expected;
};

TEST(DoScriptTest, ExportsEachKindOfResult) {
  // Whole numbers up to 2^53 in either direction export as integers, the limit included; 2^53 + 2
  // and fractions export as doubles. A hole in an array, undefined and an invalid date become
  // null. Members that are inherited or not enumerable are left out of an object. A lone surrogate
  // becomes U+FFFD, since it has no form in UTF-8.
  const std::vector<ExportCase> cases = {
      {"42", Value::Int(42)},
      {"-7", Value::Int(-7)},
      {"0.5", Value(0.5)},
      {"Math.pow(2, 53)", Value::Int(9007199254740992)},
      {"-Math.pow(2, 53)", Value::Int(-9007199254740992)},
      {"Math.pow(2, 53) + 2", Value(9007199254740994.0)},
      {"1e300", Value(1e300)},
      {"'héllo'", Value("héllo")},
      {"'\\ud83d\\ude00'", Value("\xF0\x9F\x98\x80")},
      {"'\\ud83d'", Value("\xEF\xBF\xBD")},
      {"true", Value(true)},
      {"null", Value()},
      {"undefined", Value()},
      {"[1, 'a', null, [2.5]]", Value(Array{Value::Int(1), "a", Value(), Array{Value(2.5)}})},
      {"[1, , 3]", Value(Array{Value::Int(1), Value(), Value::Int(3)})},
      {"{a: {b: [true]}, n: 1}",
       Value(Object{{"a", Object{{"b", Array{Value(true)}}}}, {"n", Value::Int(1)}})},
      {"Object.defineProperty({a: 1}, 'hidden', {value: 2, enumerable: false})",
       Value(Object{{"a", Value::Int(1)}})},
      {"Object.create({inherited: 1})", Value(Object{})},
      {"new Date(86400000)", Value(util::json::Time(std::chrono::milliseconds(86400000)))},
      {"new Date(NaN)", Value()},
      {"c[\"price\"] * 2", Value::Int(42)},
      {"_.max(c[\"list\"])", Value::Int(9)},
      {"c[\"d\"] > 5 ? 'high' : 'low'", Value("high")},
      {"moment(c[\"t\"]).add(1, 'days').format('YYYY-MM-DD')", Value("2024-02-01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto result = Eval(c.expression, Args());
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The export has its own result, so a script that ran well can still fail here.
    ASSERT_TRUE(result->Export().ok()) << result->Export().error().message();
    const Value& got = *result->Export();
    // The kind is checked apart from the value, so a number of the right size but the wrong kind
    // fails whatever the equality operator makes of it.
    EXPECT_EQ(got.kind(), c.expected.kind()) << util::json::TextForm(got);
    EXPECT_EQ(got, c.expected) << util::json::TextForm(got);
  }
}

// An integer cannot hold a negative zero, NaN or an infinity, so these have to stay doubles. Zero
// and negative zero compare equal and NaN equals nothing, which is why the checks use signbit and
// isnan.
TEST(DoScriptTest, ExportsSpecialNumbersAsDoubles) {
  auto negative_zero = Eval("-0");
  ASSERT_TRUE(negative_zero.ok());
  ASSERT_EQ(negative_zero->Export()->kind(), util::json::Kind::kNumber);
  EXPECT_TRUE(std::signbit(negative_zero->Export()->as_double()));

  auto nan = Eval("NaN");
  ASSERT_TRUE(nan.ok());
  ASSERT_EQ(nan->Export()->kind(), util::json::Kind::kNumber);
  EXPECT_TRUE(std::isnan(nan->Export()->as_double()));

  auto infinity = Eval("-1 / 0");
  ASSERT_TRUE(infinity.ok());
  ASSERT_EQ(infinity->Export()->kind(), util::json::Kind::kNumber);
  EXPECT_EQ(infinity->Export()->as_double(), -INFINITY);
}

TEST(DoScriptTest, ExportsFunctionsAsFunctionValues) {
  // After return the text is a function expression, so the handler gives back the function itself
  // without calling it.
  auto result = Eval("function named() { return 1 }");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->Export()->kind(), util::json::Kind::kFunction);
  EXPECT_NE(result->Export()->as_function().source.find("named"), std::string::npos);
  // JSON has no form for a function, so writing one out must fail and not drop it silently.
  EXPECT_FALSE(util::json::Marshal(*result->Export()).ok());
}

TEST(DoScriptTest, ArgumentObjectsExportAsTheValuesTheyCameFrom) {
  const Value args = Args();
  auto whole = Eval("c[\"obj\"]", args);
  ASSERT_TRUE(whole.ok());
  // An argument returned untouched has to come back equal to the original, down to the literal of
  // its numbers. Passing 5.0 through the interpreter's own number type would lose the ".0".
  EXPECT_EQ(*whole->Export(), *args.Find("obj"));
  const Value* k = whole->Export()->Find("k");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->kind(), util::json::Kind::kNumber);
  EXPECT_EQ(k->as_number().literal, "5.0");

  auto list = Eval("c[\"list\"]", args);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Export()->as_array()[1].kind(), util::json::Kind::kNumber);

  // A member the script changed is exported as the script left it.
  auto changed = Eval("(c[\"obj\"].k = 6, c[\"obj\"].n = 1, c[\"obj\"])", args);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed->Export(),
            Value(Object{{"k", Value::Int(6)}, {"n", Value::Int(1)}, {"s", "x"}}));
  // The script assigned this member, so the original literal no longer applies and 6 is exported
  // like a number computed in the script.
  EXPECT_EQ(changed->Export()->Find("k")->kind(), util::json::Kind::kInt);

  // A copy is a new object: its numbers follow the export table.
  auto copy = Eval("_.clone(c[\"obj\"])", args);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->Export()->Find("k")->kind(), util::json::Kind::kInt);
  // So is an object whose prototype is an argument.
  auto derived =
      Eval("(function () { var o = Object.create(c[\"obj\"]); o.k = 5; return o })()", args);
  ASSERT_TRUE(derived.ok());
  // The object's own k has the same value as the argument's, yet it must be an integer. Were the
  // object taken for its prototype, k would come out as kNumber with the literal "5.0".
  EXPECT_EQ(derived->Export()->Find("k")->kind(), util::json::Kind::kInt);
}

TEST(DoScriptTest, ConvertsArguments) {
  Value c(Object{{"n", Value()},
                 {"b", true},
                 {"whole", util::json::Number{3, "3"}},
                 {"frac", 2.5},
                 {"i", Value::Int(-4)},
                 {"s", "\xF0\x9F\x98\x80"},
                 {"l", Array{1, "x"}},
                 {"m", Object{{"k", "v"}}}});
  // The script does the checking, so the values are seen as JavaScript sees them. The text s is
  // one character of four UTF-8 bytes but has length 2, since the interpreter has to present it as
  // a surrogate pair. The final 8 counts the members and shows that the null one is kept.
  auto result = Eval(
      "[c.n === null, c.b === true, c.whole === 3, c.frac === 2.5, c.i === -4, c.s.length,"
      " Array.isArray(c.l), c.l.length, typeof c.m, c.m.k, Object.keys(c).length].join()",
      c);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result->String(), "true,true,true,true,true,2,true,2,object,v,8");
}

TEST(DoScriptTest, ConvertsResultsToTextLikeString) {
  // The texts follow JavaScript's String(). Symbol('s') tells it apart from adding an empty
  // string, which would throw a TypeError. The last row shows that a toString defined by the
  // script is called.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10", "10"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"[1, 2]", "1,2"},
      {"{}", "[object Object]"},
      {"'x'", "x"},
      {"Symbol('s')", "Symbol(s)"},
      {"moment.utc('2024-01-31')", "Wed Jan 31 2024 00:00:00 GMT+0000"},
      {"({toString: function () { return 'custom' }})", "custom"},
  };
  for (const auto& [expression, text] : cases) {
    SCOPED_TRACE(expression);
    auto result = Eval(expression);
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_TRUE(result->String().ok()) << result->String().error().message();
    EXPECT_EQ(*result->String(), text);
  }
}

TEST(DoScriptTest, ReportsEachFailureWithItsMessage) {
  // The same text can fail at different stages. As an expression, var x = 1 lands after return and
  // does not parse; as a whole script it is legal but leaves no handler. Setting handler to 1 ends
  // the same way, because it is no longer a function. A thrown string is reported as its bare
  // text, without an error type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Handler("1 +"), "脚本执行错误,SyntaxError: parse error"},
      {Handler("var x = 1"), "脚本执行错误,SyntaxError"},
      {Handler("c[\"a\"b\"]"), "脚本执行错误,SyntaxError"},
      {"throw new Error('at load'); " + Handler("1"), "脚本执行错误,Error: at load"},
      {Handler("1") + "; handler = 1", "脚本函数获取错误"},
      {"var x = 1", "脚本函数获取错误"},
      {Handler("c[\"obj\"].missing.deeper"),
       "脚本函数执行错误,TypeError: cannot read property 'deeper' of undefined"},
      {Handler("nope"), "脚本函数执行错误,ReferenceError: identifier 'nope' undefined"},
      {Handler("null.f()"), "脚本函数执行错误,TypeError"},
      {Handler("(function () { throw 'plain' })()"), "脚本函数执行错误,plain"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(script);
    Capture capture;
    auto result = DoScript(script, {Args()}, capture.Configure());
    ASSERT_FALSE(result.ok());
    // Compares only as much as the row gives, so a row can leave out the end of a message.
    EXPECT_EQ(result.error().message().substr(0, message.size()), message)
        << result.error().message();
  }
  Capture capture;
  // The comparison by prefix above would accept extra text after this message, so here it is
  // checked in full.
  auto exact = DoScript(Handler("1") + "; handler = 1", {}, capture.Configure());
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().message(), "脚本函数获取错误");
}

TEST(DoScriptTest, PrintsTwoDiagnosticLines) {
  Capture capture;
  auto result = DoScript(Handler("c[\"a\"] * 2"), {Value(Object{{"a", 5}})}, capture.Configure());
  ASSERT_TRUE(result.ok());
  // The outer brackets belong to the list of arguments, which here holds the single map a:5. The
  // script is printed whole, wrapper included, and both lines end in a newline.
  EXPECT_EQ(capture.diagnostics,
            (std::vector<std::string>{"脚本处理的值 [map[a:5]]\n",
                                      "脚本 function handler(c) { return c[\"a\"] * 2 }\n"}));
}

TEST(DoScriptTest, EveryEvaluationStartsFresh) {
  Capture capture;
  // Leaves traces in three places: a global, the lodash object and the prototype of moment
  // objects. The first evaluation sees its own changes: typeof leaked is "number", and adding
  // _.extra makes it "number2".
  auto first = DoScript(
      "leaked = 1; _.extra = 2; moment.fn.extra = 3; " + Handler("typeof leaked + _.extra"), {},
      capture.Configure());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first->String(), "number2");
  // None of the three traces may be visible now, so evaluations cannot share live library objects.
  auto second = Eval("[typeof leaked, typeof _.extra, typeof moment.fn.extra].join()");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->String(), "undefined,undefined,undefined");
}

// Outcome of one evaluation as text, to compare the fast path with the combined program.
std::string Outcome(const std::string& script, bool skip) {
  Capture capture;
  Options options = capture.Configure();
  // The only setting that differs between the two runs being compared.
  options.skip_unreachable_libraries = skip;
  auto result = DoScript(script, {Args()}, options);
  // A failed script is described by its message alone; console lines are added only for a script
  // that succeeds.
  if (!result.ok()) return "error " + result.error().message();
  std::string out = result->Export().ok() ? util::json::DetailedTextForm(*result->Export())
                                          : result->Export().error().message();
  out += " | ";
  out += result->String().ok() ? *result->String() : result->String().error().message();
  // Leaves out the first 20 characters of the line, which precede the script's own text, so that
  // they cannot make two runs differ.
  for (const auto& line : capture.console) out += " | " + line.substr(20);
  return out;
}

TEST(DoScriptTest, SkippingUnreachableLibrariesChangesNoResult) {
  // The scripts look where skipped libraries could show: the names on the global object, line
  // numbers and stack traces of errors, and declarations that replace _, moment or Object. A 'use
  // strict' directive counts only at the very start of a program, so its effect could depend on
  // what is compiled ahead of the script.
  const std::vector<std::string> scripts = {
      Handler("c[\"price\"] * 2"),
      Handler("_.max(c[\"list\"])"),
      Handler("moment.utc(0).add(1, 'days').toISOString()"),
      Handler("typeof _ + typeof moment"),
      Handler("Object.keys(this).sort().join()"),
      Handler("1 +"),
      Handler("new Error('x').lineNumber"),
      Handler("(function () { try { null.x } catch (e) { return e.stack } })()"),
      Handler("(function () { try { _.noSuch() } catch (e) { return e.stack } })()"),
      Handler("c.obj.missing.deeper"),
      "var _ = 5; " + Handler("_"),
      "function moment() { return 1 } " + Handler("typeof moment.utc"),
      "function Object() {} " + Handler("1"),
      "'use strict'; " + Handler("(undeclared = 1, typeof undeclared)"),
      "throw new Error('top');" + Handler("1"),
      Handler("(console.log('%s!', typeof _), 1)"),
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_EQ(Outcome(script, true), Outcome(script, false));
  }
}

}  // namespace
}  // namespace marlit::flow::js

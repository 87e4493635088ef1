#include "flow/template.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "flow/placeholders.h"
#include "flow/test_util.h"
#include "support/fake_api_client.h"

namespace marlit::flow {
namespace {

using support::FakeApiClient;
using testing::Doc;
using testing::Json;
using testing::PinnedOptions;
using util::json::Value;

// The worked example's variables, and a few more for the edge cases.
const std::string kTemplateVars = R"({"#project":"p1","a":5,"b":"x","obj":{"k":1},
  "a\rb":"cr","a${b":"Q","c":"p@#$q","d":{"k":"p@#$q"},"list":[3,9,4],
  "form1":{"#$device":{"id":"d42","_tableName":"node"}}})";

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override { api_.SetRecord("FindNodeById", "d42", Json(R"({"name":"pump"})")); }

  errors::Result<Value> Convert(Value config) {
    return ConvertVariable(kCtx, api_, Doc(kTemplateVars), std::move(config), pinned_.options);
  }
  errors::Result<Value> Text(std::string text) { return Convert(Value(std::move(text))); }

  FakeApiClient api_;
  PinnedOptions pinned_;
};

TEST_F(TemplateTest, WorkedExample) {
  struct Case {
    std::string text;
    Value want;
  };
  const std::vector<Case> cases = {
      {"${a}", Value(5)},
      {"{{a}}", Value(5)},
      {"count: ${a}", Value("count: 5")},
      {"${b}-{{a}}", Value("x-5")},
      {"${obj}", Json(R"({"k":1})")},
      {"obj=${obj}", Value(R"(obj={"k":1})")},
      {"{#${a} * 2#}", Value::Int(10)},
      {"total {#${a} * 2#} units", Value("total 10 units")},
      {"<js>${b} + '!'</js>", Value("x!")},
      {"price@#$", Value("price$")},
  };
  for (const auto& c : cases) {
    auto v = Text(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text << " gave " << util::json::DetailedTextForm(*v);
    EXPECT_EQ(v->kind(), c.want.kind()) << c.text;
  }
  auto missing = Text("${missing}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确");
}

TEST_F(TemplateTest, TextsThatAreNotPlaceholdersStayAsWritten) {
  for (std::string text :
       {"", "plain", "$", "cost $5", "{{", "{#", "{a}", "${}", "{{}}", "{##}", "<js></js>",
        "${a\nb}", "{{a\n}}", "{#1\n+1#}", "<js>1\n</js>", "$ {a}", "{ {a}}"}) {
    auto v = Text(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
    EXPECT_EQ(*v, Value(text)) << text;
  }
  EXPECT_TRUE(api_.calls().empty());
  EXPECT_TRUE(pinned_.diagnostics->empty());
}

TEST_F(TemplateTest, EdgeCases) {
  struct Case {
    std::string text;
    Value want;
  };
  const std::vector<Case> cases = {
      // A carriage return alone does not end a placeholder.
      {"${a\rb}", Value("cr")},
      // The same placeholder twice is not the whole text: a text, even for a number.
      {"${a}${a}", Value("55")},
      {" ${a}", Value(" 5")},
      {"${a} ", Value("5 ")},
      // The {{a}} registration replaces ${a}: only {{a}} is substituted.
      {"${a}-{{a}}", Value("${a}-5")},
      {"{{a}}-${a}", Value("5-${a}")},
      // Likewise the js form replaces {#...#}; the script has no variable, so it is its text.
      {"{#1 + 1#}<js>1 + 1</js>", Value("{#1 + 1#}1 + 1")},
      // The reference ends at the first closing brace.
      {"${a${b}}", Value("Q}")},
      // Non-greedy, nothing trimmed.
      {"${a}b}", Value("5b}")},
      // The escape marker in a whole-text value that is a text, never inside other values.
      {"${c}", Value("p$q")},
      {"${d}", Json(R"({"k":"p@#$q"})")},
      {"x@#$y@#$", Value("x$y$")},
      // Several distinct references in one text.
      {"${a}/${b}/{{obj}}", Value(R"(5/x/{"k":1})")},
      {"${list}", Json("[3,9,4]")},
      {"n=${list.#}", Value("n=3")},
  };
  for (const auto& c : cases) {
    auto v = Text(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text << " gave " << util::json::DetailedTextForm(*v);
  }
}

TEST_F(TemplateTest, InnerTextIsNotTrimmed) {
  auto v = Text("${ a }");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "替换模版[${ a }]数据错误,变量值[ a ]不存在或格式不正确");
}

TEST_F(TemplateTest, NonTextValuesPassThrough) {
  for (std::string_view json : {"12.5", "true", "false", "null", "9007199254740993"}) {
    auto v = Convert(Json(json));
    ASSERT_TRUE(v.ok());
    auto text = util::json::Marshal(*v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, json);
  }
}

TEST_F(TemplateTest, MapsAndListsAreWalkedAndKeysUnescaped) {
  auto v = Convert(Json(R"({"@#$and":"${a}","keep":["${b}",{"in@#$ner":"{{obj}}"},7],
                           "n":null,"price@#$":"@#$10"})"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, Json(R"({"$and":5,"keep":["x",{"in$ner":{"k":1}},7],"n":null,
                       "price$":"$10"})"));
}

TEST_F(TemplateTest, AFailingListElementNamesItsOwnText) {
  auto v = Convert(Json(R"(["${a}","ok ${b}","${nope} here","${alsoMissing}"])"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "替换模版[${nope} here]数据错误,变量值[nope]不存在或格式不正确");
}

TEST_F(TemplateTest, OneRequestPerDistinctReferencePerText) {
  auto one = Text("${form1.#$device.name}/${form1.#$device.name}");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, Value("pump/pump"));
  EXPECT_EQ(api_.calls().size(), 1u);

  // The same reference in two texts of one configuration is looked up for each.
  auto two = Convert(Json(R"(["${form1.#$device.name}","{{form1.#$device.name}}!"])"));
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(*two, Json(R"(["pump","pump!"])"));
  EXPECT_EQ(api_.calls().size(), 3u);
}

TEST_F(TemplateTest, ScriptsRunBeforeVariablesAndEachDistinctScriptOnce) {
  auto v = Text("{#${a} + 1#} and {#${a} + 1#} and <js>${b}.toUpperCase()</js> ${b}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, Value("6 and 6 and X x"));
  // Two distinct scripts, two diagnostic lines each.
  EXPECT_EQ(pinned_.diagnostics->size(), 4u);

  // A whole-text script result is exported with its type and skips the variable step.
  auto exported = Text("{#[${a}, '${b}']#}");
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  EXPECT_EQ(*exported, Value(util::json::Array{Value::Int(5), Value(R"(c["b"])")}));
}

TEST_F(TemplateTest, ScriptErrorsAreWrappedOnce) {
  auto v = Text("x {#${obj}.missing.deeper#}");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(
      v.error().message().starts_with("替换模版[x {#${obj}.missing.deeper#}]数据错误,"
                                      "脚本函数执行错误,"))
      << v.error().message();
}

TEST(TrimTest, RemovesEachMarkerWhereItIs) {
  struct Case {
    std::string (*trim)(std::string_view);
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {TrimSymbol, "${a.b}", "a.b"},
      {TrimSymbol, "${a", "a"},
      {TrimSymbol, "a}", "a"},
      {TrimSymbol, "a", "a"},
      {TrimTemplateSymbol, "{{a}}", "a"},
      {TrimTemplateSymbol, "{{a}", "a}"},
      {TrimScriptSymbol, "{#1+1#}", "1+1"},
      {TrimScriptSymbol, "#}", ""},
      {TrimJsSymbol, "<js>x</js>", "x"},
      {TrimJsSymbol, "<js>x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trim(c.in), c.out) << c.in;
}

TEST(PatternTest, ShortestInnerTextWithoutNewline) {
  struct Case {
    const re2::RE2* pattern;
    std::string text;
    std::string inner;  // empty: no match
  };
  const std::vector<Case> cases = {
      {&Reg, "x${a}y${b}", "a"},
      {&Reg, "${a${b}}", "a${b"},
      {&Reg, "${}", ""},
      {&Reg, "${\n}", ""},
      {&Reg, "${\r}", "\r"},
      {&RegTemplate, "{{a}}}", "a"},
      {&RegTemplate, "{{}}}", "}"},
      {&RegScripts, "{#a#}#}", "a"},
      {&RegScripts, "{##}", ""},
      {&RegJS, "<js>1</js></js>", "1"},
      {&RegJS, "<js>\xff</js>", "\xff"},
  };
  for (const auto& c : cases) {
    std::string inner;
    const bool found = re2::RE2::PartialMatch(c.text, *c.pattern, &inner);
    EXPECT_EQ(found, !c.inner.empty()) << c.text;
    EXPECT_EQ(inner, c.inner) << c.text;
  }
}

// The scanner that stands in for the patterns on the template path finds exactly their matches,
// on the table above and on random texts made of the markers' bytes, newlines and others.
TEST(PatternTest, ScannerFindsWhatThePatternsFind) {
  struct Form {
    const re2::RE2* pattern;
    std::string_view open;
    std::string_view close;
  };
  const Form forms[] = {{&Reg, "${", "}"},
                        {&RegTemplate, "{{", "}}"},
                        {&RegScripts, "{#", "#}"},
                        {&RegJS, "<js>", "</js>"}};
  using Matches = std::vector<std::pair<std::string, std::string>>;
  auto check = [&](const Form& form, const std::string& text) {
    Matches want;
    Matches got;
    ForEachMatch(*form.pattern, text, [&](std::string_view whole, std::string_view inner) {
      want.emplace_back(whole, inner);
    });
    ForEachMarked(form.open, form.close, text, [&](std::string_view whole, std::string_view inner) {
      got.emplace_back(whole, inner);
    });
    EXPECT_EQ(got, want) << form.open << " in " << text;
    return !want.empty();
  };
  for (const auto& form : forms) {
    for (std::string text : {"x${a}y${b}", "${a${b}}", "${}", "${\n}", "${\r}", "{{a}}}", "{{}}}",
                             "{{{a}}", "{{{\n}}", "{#a#}#}", "{##}", "{#{#a#}", "<js>1</js></js>",
                             "<js>\xff</js>", "<js><js>a</js>", "<js>\n</js><js>b</js>", "", "$"}) {
      check(form, text);
    }
  }
  // Markers and pieces of markers, newlines and other bytes, strung together at random.
  const std::string_view pieces[] = {"${", "}", "{{",  "}}",   "{#", "#}", "<js>", "</js>",
                                     "{",  "#", "<js", "/js>", "$",  "\n", "a",    "\xff"};
  std::mt19937 rng(1216);
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 10); n > 0; --n) {
      text += pieces[rng() % std::size(pieces)];
    }
    for (const auto& form : forms) matched += check(form, text) ? 1 : 0;
  }
  EXPECT_GT(matched, 2000);  // the random texts hold enough matches to compare
}

}  // namespace
}  // namespace marlit::flow

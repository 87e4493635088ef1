/*
 * Runs scripts embedded in configuration texts, both through the whole template step and by
 * calling the script step directly. The tests share one JSON document of variables and a fake
 * client holding one record, and they collect diagnostic lines in a vector instead of printing
 * them. Outcomes are judged by the exported value, its text form, the error message, the collected
 * lines or the number of client calls.
 */
#include "flow/template_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/template.h"
#include "flow/test_util.h"
#include "support/fake_api_client.h"

namespace marlit::flow {
namespace {

using support::FakeApiClient;
using testing::Doc;
using testing::Json;
using testing::PinnedOptions;
using util::json::Value;

// The raw literal keeps its backslash, so JSON reads that key as a"b, a name containing a double
// quote. The device entry holds only an id; its rate is not among the variables.
const std::string kScriptVars =
    R"({"#project":"p1","price":21,"d":7,"list":[3,9,4],"t":"2024-01-31",
  "obj":{"k":1},"a\"b":1,"order":{"total":150},
  "form1":{"#$device":{"id":"d42","_tableName":"node"}}})";

class TemplateScriptTest : public ::testing::Test {
 protected:
  // The id matches the one under form1, so ${form1.#$device.rate} can get its 2 only through the
  // client.
  void SetUp() override { api_.SetRecord("FindNodeById", "d42", Json(R"({"rate":2})")); }

  // A whole-text script placeholder through the template step, as a configuration gives it.
  errors::Result<Value> Whole(std::string text) {
    return TemplateParse(kCtx, api_, text, Doc(kScriptVars), pinned_.options);
  }

  FakeApiClient api_;
  PinnedOptions pinned_;
};

TEST_F(TemplateScriptTest, ExpressionsOverVariables) {
  struct Case {
    std::string text;
    Value want;
  };
  // The price 21 doubled gives 42, and 21 + 7 = 28 mixes both reference forms in one script.
  // Adding a day to 2024-01-31 has to cross the month end.
  const std::vector<Case> cases = {
      {"{#${price} * 2#}", Value::Int(42)},
      {"{#${d} > 5 ? 'high' : 'low'#}", Value("high")},
      {"{#_.max(${list})#}", Value::Int(9)},
      {"{#moment(${t}).add(1, 'days').format('YYYY-MM-DD')#}", Value("2024-02-01")},
      {"<js>{{price}} + ${d}</js>", Value::Int(28)},
      // The whole reference, dots included, is the member name.
      {"{#${order.total} > 100#}", Value(true)},
      {"{#${obj}#}", Json(R"({"k":1})")},
      {"{#${price} / 2#}", Value(10.5)},
      {"{#${form1.#$device.rate} * ${price}#}", Value::Int(42)},
  };
  for (const auto& c : cases) {
    auto v = Whole(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text << " gave " << util::json::DetailedTextForm(*v);
    // The kind is compared too, so a result has to keep its type: 21 * 2 is expected as an
    // integer, 21 / 2 as 10.5.
    EXPECT_EQ(v->kind(), c.want.kind()) << c.text;
  }
}

TEST_F(TemplateScriptTest, WithoutVariablesNothingRuns) {
  // With no reference in it, the script comes back as its own text. The empty diagnostics confirm
  // this, since a script that runs leaves two lines there.
  auto v = TemplateScript(kCtx, api_, "moment().format('YYYY')", Doc(kScriptVars), pinned_.options);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->Export().ok());
  EXPECT_EQ(v->Export().value(), Value("moment().format('YYYY')"));
  ASSERT_TRUE(v->String().ok());
  EXPECT_EQ(v->String().value(), "moment().format('YYYY')");
  EXPECT_TRUE(pinned_.diagnostics->empty());

  // Through the template step the markers are still stripped, but the result is the text "1 + 1",
  // not 2.
  auto whole = Whole("{#1 + 1#}");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, Value("1 + 1"));
}

TEST_F(TemplateScriptTest, PrintsTheArgumentsAndTheScript) {
  auto v = TemplateScript(kCtx, api_, "${price} * 2 + {{d}}", Doc(kScriptVars), pinned_.options);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(v->String().ok());
  EXPECT_EQ(v->String().value(), "49");
  ASSERT_EQ(pinned_.diagnostics->size(), 2u);
  // The arguments come out sorted by name, d before price, although the script mentions price
  // first. The second line shows each reference rewritten as a member of c, giving 21 * 2 + 7 =
  // 49.
  EXPECT_EQ((*pinned_.diagnostics)[0], "脚本处理的值 [map[d:7 price:21]]\n");
  EXPECT_EQ((*pinned_.diagnostics)[1],
            "脚本 function handler(c) { return c[\"price\"] * 2 + c[\"d\"] }\n");
}

TEST_F(TemplateScriptTest, RepeatedReferencesAreLookedUpEachTime) {
  auto v = TemplateScript(kCtx, api_, "${form1.#$device.rate} + ${form1.#$device.rate}",
                          Doc(kScriptVars), pinned_.options);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Export().value(), Value::Int(4));
  // Both occurrences fetch the record, 2 + 2, so the exact count fails if lookups within one
  // script are ever shared.
  EXPECT_EQ(api_.calls().size(), 2u);
}

// Inside a template literal ${...} is still a job variable, not the script's interpolation: its
// value goes into the text. The lexing that tells template text from code is what is checked.
TEST_F(TemplateScriptTest, PlaceholdersInTemplateLiteralsAreJobVariables) {
  struct Case {
    std::string text;
    Value want;
  };
  // In the second case the template literal yields the text "7", so adding 7 joins to "77". A
  // backtick inside quotes or a regular expression must not open a template: /`/.test('`') is
  // true, and true + 7 is 8. An escaped backtick must not close one, hence "`21".
  const std::vector<Case> cases = {
      {"{#`price: ${price}, total: {{price}}`#}", Value("price: 21, total: 21")},
      {"{#`${d}` + ${d}#}", Value("77")},
      {"{#${list}.map(n => `#${d}-` + n).join()#}", Value("#7-3,#7-9,#7-4")},
      {"{#'`' + ${d} + '`'#}", Value("`7`")},
      {"{#/`/.test('`') + ${d}#}", Value::Int(8)},
      {"{#`\\`${price}`#}", Value("`21")},
  };
  for (const auto& c : cases) {
    auto v = Whole(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text << " gave " << util::json::DetailedTextForm(*v);
  }
  // A script variable in a template literal is looked up as a job variable.
  auto missing = Whole("{#${list}.map(x => `${x}`)#}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "变量值[x]不存在或格式不正确");
}

TEST_F(TemplateScriptTest, Failures) {
  struct Case {
    std::string inner;
    std::string prefix;  // the message starts with it
    bool exact;
  };
  // The two prefixes separate the stages: the first marks script text that does not parse, such as
  // a dangling var, the second a handler that fails while running, such as reading deeper from an
  // undefined member.
  const std::vector<Case> cases = {
      {"${missing} + 1", "变量值[missing]不存在或格式不正确", true},
      // The reference goes verbatim between the double quotes and breaks the script text.
      {"${a\"b} + 1", "脚本执行错误,", false},
      {"${price}; var", "脚本执行错误,", false},
      {"${obj}.missing.deeper", "脚本函数执行错误,", false},
      {"${price} + undefinedName", "脚本函数执行错误,", false},
  };
  for (const auto& c : cases) {
    auto v = TemplateScript(kCtx, api_, c.inner, Doc(kScriptVars), pinned_.options);
    ASSERT_FALSE(v.ok()) << c.inner;
    if (c.exact) {
      EXPECT_EQ(v.error().message(), c.prefix) << c.inner;
    } else {
      EXPECT_TRUE(v.error().message().starts_with(c.prefix))
          << c.inner << ": " << v.error().message();
      // Some detail has to follow the prefix, but its wording is left open.
      EXPECT_GT(v.error().message().size(), c.prefix.size()) << c.inner;
    }
  }
}

}  // namespace
}  // namespace marlit::flow

/*
 * Gives ParseDocument short texts in the supported formats and compares the resulting trees. The
 * tree is a JSON-like value with lower-case keys whatever the source format, so Parsed can print
 * it as compact JSON and one table can cover all readers. Errors come back through the same string
 * with a prefix, which lets a row expect either outcome. YAML scalars are examined one by one
 * instead, because their types would be less plain in the printed form.
 */
#include "app/config/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "util/json/json.h"

namespace marlit::app::config {
namespace {

using util::json::Kind;
using util::json::Value;

// A value that cannot be written as JSON is shown as its error in angle brackets, which no
// expected JSON text can match by accident.
std::string Show(const Value& v) {
  auto s = util::json::Marshal(v);
  return s.ok() ? *s : "<" + s.error().message() + ">";
}

// Parses and shows the tree as compact JSON (keys sorted), or the error text.
std::string Parsed(std::string_view format, std::string_view text) {
  auto v = ParseDocument(format, text);
  return v.ok() ? Show(*v) : "error: " + v.error().message();
}

TEST(Formats, YamlScalarsResolveLikeTheCoreSchema) {
  auto v = ParseDocument("yaml", R"(Int: 42
Neg: -7
Hex: 0x1F
Oct: 0o17
Float: 1.5
Exp: 1e3
Quoted: "42"
Single: 'true'
Bool: True
Null1: ~
Null2:
Text: 0x1G
Tagged: !!str 12
Big: 99999999999999999999
Inf: .inf
)");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Names are given in lower case because the parser folds the keys. The result of Find is
  // dereferenced, so the name must be a key of the text above.
  auto get = [&](const char* k) { return *v->Find(k); };
  EXPECT_EQ(get("int"), Value::Int(42));
  EXPECT_EQ(get("neg"), Value::Int(-7));
  EXPECT_EQ(get("hex"), Value::Int(31));
  EXPECT_EQ(get("oct"), Value::Int(15));
  EXPECT_EQ(get("float").kind(), Kind::kNumber);
  EXPECT_EQ(get("float").as_double(), 1.5);
  EXPECT_EQ(get("exp").as_double(), 1000);
  // Quotes keep a scalar as text even when its content looks like a number or a boolean.
  EXPECT_EQ(get("quoted"), Value("42"));
  EXPECT_EQ(get("single"), Value("true"));
  EXPECT_EQ(get("bool"), Value(true));
  EXPECT_TRUE(get("null1").is_null());
  EXPECT_TRUE(get("null2").is_null());
  // G is not a hex digit, so the whole scalar falls back to text instead of failing.
  EXPECT_EQ(get("text"), Value("0x1G"));
  EXPECT_EQ(get("tagged"), Value("12"));
  // Twenty nines exceed the 64-bit integer range, so only the kind is checked and not an exact
  // integer.
  EXPECT_EQ(get("big").kind(), Kind::kNumber);
  EXPECT_TRUE(std::isinf(get("inf").as_double()));
}

// Keys that differ only in case are merged: A and a in the first row become one map holding both b
// and c. In the line-based formats a dotted name opens nested maps, so x.y:z becomes y inside x,
// and values stay text until the decoder converts them.
TEST(Formats, DocumentsAsTrees) {
  struct Case {
    const char* format;
    std::string text;
    std::string want;
  } cases[] = {
      {"json", R"({"A":{"B":[1,"x"]},"a":{"c":true}})", R"({"a":{"b":[1,"x"],"c":true}})"},
      {"json", "[1]", "error: the document is not a JSON object"},
      {"yaml", "", "{}"},
      {"yaml", "# only a comment\n", "{}"},
      {"yaml", "- 1\n", "error: the document is not a YAML mapping"},
      {"yaml", "a: &x {B: 1}\nc: *x\n", R"({"a":{"b":1},"c":{"b":1}})"},
      {"toml", "a = 1979-05-27\n[T]\nK = 'v'\n", R"({"a":"1979-05-27","t":{"k":"v"}})"},
      {"properties",
       "! bang comment\n  key\\ with\\ space = v\\u00e9\\tx\nlong = a \\\n    b\\\\\nx.y:z\nbare\n",
       R"({"bare":"","key with space":"vé\tx","long":"a b\\","x":{"y":"z"}})"},
      {"ini", "top = 1\n[a.b]\nk = \"q;#\" \nc = v ; note\nd = p#q\n",
       R"({"a":{"b":{"c":"v","d":"p#q","k":"q;#"}},"top":"1"})"},
      {"ini", "[a]\nnovalue\n", "error: ini: line 2: key-value delimiter not found: novalue"},
      {"env", "# c\nexport A=1\nB=\"x\\ny\" # c\nC='a # b'\nD=v # c\nE.F = g\n",
       R"({"a":"1","b":"x\ny","c":"a # b","d":"v","e":{"f":"g"}})"},
      {"dotenv", "A=\"open\n", "error: dotenv: line 1: unterminated quoted value"},
      {"dotenv", "JUSTANAME\n", "error: dotenv: line 1: no '=' after the name: JUSTANAME"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.format, c.text), c.want) << c.format << ": " << c.text;
  }
}

// Only the beginning is compared, because the rest of each message is the parser's own wording.
TEST(Formats, ParserErrorsTellWhere) {
  EXPECT_THAT(Parsed("yaml", "a: b\n  c: [\n"),
              ::testing::StartsWith("error: yaml-cpp: error at line"));
  EXPECT_THAT(Parsed("toml", "a = \n"), ::testing::StartsWith("error: toml: line 1, column"));
  EXPECT_THAT(Parsed("json", "{\"a\":\n"), ::testing::StartsWith("error: "));
}

TEST(Formats, NestingIsBounded) {
  // The brackets balance, so the text is well formed and depth is the one reason to refuse it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(Parsed("yaml", "a: " + deep + "\n"), "error: document nested too deeply");
}

}  // namespace
}  // namespace marlit::app::config

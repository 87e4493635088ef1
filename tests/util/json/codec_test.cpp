/*
 * Fixes the exact text the JSON encoder writes and the values the parser builds from text,
 * including how both treat bad UTF-8, excessive depth and failure. Tables of inputs go through
 * Marshal or Parse, and the results are compared byte for byte or through the value accessors.
 * Several tests join the two directions by marshalling what was parsed, which shows that number
 * literals survive the trip. Failing calls are also checked for their message and for leaving the
 * caller's output as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/json/json.h"

namespace marlit::util::json {
namespace {

// The error is streamed only when the check fails, so error() isn't called on a good result. A
// failure is recorded without ending the test, and the empty string returned then fails the
// caller's comparison too.
std::string MustMarshal(const Value& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

struct NumberCase {
  double in;
  const char* want;
};

// The notation depends on magnitude: 0.000001 and 999999999999999900000 are written out in full,
// while 9.99999999999999e-7 and 1e21 take an exponent. Digits past the shortest form become zeros,
// as in 12345678901234567000. The last input is 2^53+1, which a double can't hold, so its
// neighbour 9007199254740992 comes out.
TEST(MarshalTest, ComputedNumbersUseShortestRoundTripForm) {
  const NumberCase cases[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789, "123456789"},
      {0.000001, "0.000001"},
      {-0.0, "-0"},
      {0, "0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {3, "3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
      {1.2345678901234567e19, "12345678901234567000"},
      {-0.000123, "-0.000123"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1.2345e25, "1.2345e+25"},
      {-2.5e-300, "-2.5e-300"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Value(c.in)), c.want) << "input " << c.in;
  }
}

TEST(MarshalTest, IntegersAndLiterals) {
  // 2^53+1 comes out exactly here because Int doesn't pass through a double.
  EXPECT_EQ(MustMarshal(Value::Int(9007199254740993)), "9007199254740993");
  EXPECT_EQ(MustMarshal(Value::Int(-42)), "-42");
  // A number that carries a literal is written with it; its value alone would give "1".
  EXPECT_EQ(MustMarshal(Value(Number{1, "1.0"})), "1.0");
  EXPECT_EQ(MustMarshal(Value(7)), "7");
}

struct TextCase {
  std::string in;
  const char* want;
};

TEST(MarshalTest, StringsEscapeHtmlSafeAndMendInvalidUtf8) {
  const TextCase cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é中😀", "\"é中😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Value(c.in)), c.want);
  }
}

TEST(MarshalTest, ObjectKeysInByteOrderRecordsInDeclarationOrder) {
  Object o{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"z", 5}, {"<", true}};
  // Keys are sorted before they are escaped. As a raw byte < (0x3C) comes before B (0x42), whereas
  // the backslash of its escaped form (0x5C) would come after it. The lead byte of é is above all
  // ASCII, so it goes last.
  EXPECT_EQ(MustMarshal(Value(o)), R"({"\u003c":true,"B":3,"a":2,"b":1,"z":5,"é":4})");
  Value r =
      Value::FromRecord({{"z", 1}, {"a", Value(Array{nullptr, "x"})}, {"m", Value(Object{})}});
  EXPECT_EQ(MustMarshal(r), R"({"z":1,"a":[null,"x"],"m":{}})");
  EXPECT_EQ(MustMarshal(Value(Array{})), "[]");
  EXPECT_EQ(MustMarshal(Value()), "null");
  EXPECT_EQ(MustMarshal(Value(false)), "false");
}

TEST(MarshalTest, UnencodableValuesFail) {
  const std::pair<Value, const char*> cases[] = {
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value(Array{1, std::numeric_limits<double>::infinity()}), "json: unsupported value: +Inf"},
      {Value(Object{{"f", -std::numeric_limits<double>::infinity()}}),
       "json: unsupported value: -Inf"},
      {Value(Object{{"f", Function{"function(){}"}}}), "json: unsupported type: function"},
  };
  for (const auto& [v, want] : cases) {
    auto r = Marshal(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
  // MarshalTo appends to the buffer. The array fails at its second element, after the 1 could
  // already have been written, and still no partial output may remain.
  std::string buf = "keep";
  EXPECT_FALSE(MarshalTo(Value(Array{1, Function{}}), &buf).ok());
  EXPECT_EQ(buf, "keep");
  ASSERT_TRUE(MarshalTo(Value(Array{1}), &buf).ok());
  EXPECT_EQ(buf, "keep[1]");
}

TEST(MarshalIndentTest, OneSpaceAndPrefix) {
  auto v = Parse(R"({"b":{},"a":[1,{"x":"y"}],"c":[]})");
  ASSERT_TRUE(v.ok());
  auto one = MarshalIndent(*v, "", " ");
  ASSERT_TRUE(one.ok());
  // Members come out sorted by key although the input has b first, and empty containers stay on
  // one line.
  EXPECT_EQ(*one, "{\n \"a\": [\n  1,\n  {\n   \"x\": \"y\"\n  }\n ],\n \"b\": {},\n \"c\": []\n}");
  auto pre = MarshalIndent(Value(Array{1, 2}), ">", "\t");
  ASSERT_TRUE(pre.ok());
  // The prefix starts every line but the first, followed by one indent for each level, so the
  // closing bracket gets the prefix alone.
  EXPECT_EQ(*pre, "[\n>\t1,\n>\t2\n>]");
  EXPECT_EQ(*MarshalIndent(Value("s"), "", " "), "\"s\"");
  EXPECT_FALSE(MarshalIndent(Value(Array{Function{}}), "", " ").ok());
}

TEST(ParseTest, NumbersKeepTheirLiteral) {
  const char* cases[] = {
      "9007199254740993",
      "1.0",
      "1.5",
      "-0.0",
      "-0",
      "0",
      "1e2",
      "1E+400000000000000000000000",
      "18446744073709551616",
      "-9007199254740993",
      "123456789012345678901234567890",
      "0.1000",
      "5e-324",
  };
  for (const char* c : cases) {
    if (std::string_view(c).starts_with("1E+4")) continue;  // overflow is covered below
    auto v = Parse(c);
    ASSERT_TRUE(v.ok()) << c << ": " << v.error().message();
    EXPECT_EQ(MustMarshal(*v), c);
  }
  auto big = Parse("[9007199254740993, 2, -3, 1.25]");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(MustMarshal(*big), "[9007199254740993,2,-3,1.25]");
  // As a double the element rounds to 2^53, although the line above shows that its literal kept
  // the odd digit.
  EXPECT_EQ(big->as_array()[0].as_double(), 9007199254740992.0);
  EXPECT_EQ(big->as_array()[3].as_double(), 1.25);
  auto zeros = Parse(R"({"n":-0,"p":0})");
  ASSERT_TRUE(zeros.ok());
  // The sign bit is read directly because -0.0 == 0.0 is true and a plain comparison would miss a
  // lost sign.
  EXPECT_TRUE(std::signbit(zeros->Find("n")->as_double()));
  EXPECT_FALSE(std::signbit(zeros->Find("p")->as_double()));
  EXPECT_EQ(MustMarshal(*zeros), R"({"n":-0,"p":0})");
}

TEST(ParseTest, ValueKinds) {
  auto v =
      Parse(R"( {"s":"a\u003cb","n":null,"t":true,"f":false,"a":[1,"x"],"o":{"k":{}},"s":"dup"} )");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->Find("s")->as_string(), "dup");  // the last of repeated members wins
  EXPECT_TRUE(v->Find("n")->is_null());
  EXPECT_TRUE(v->Find("t")->as_bool());
  EXPECT_FALSE(v->Find("f")->as_bool());
  EXPECT_EQ(v->Find("a")->as_array().size(), 2u);
  EXPECT_EQ(v->Find("a")->as_array()[0].kind(), Kind::kNumber);
  EXPECT_TRUE(v->Find("o")->Find("k")->is_object());
  // The order is by key, not that of the input, and the repeated s appears once with its later
  // value.
  EXPECT_EQ(MustMarshal(*v), R"({"a":[1,"x"],"f":false,"n":null,"o":{"k":{}},"s":"dup","t":true})");
}

TEST(ParseTest, InvalidUtf8BecomesReplacementCharacter) {
  auto v = Parse(
      "[\"a\xff"
      "b\", \"\xe2\x82\"]");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->as_array()[0].as_string(),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence of two bytes becomes two replacement characters, one for each byte, as in
  // the encoder.
  EXPECT_EQ(v->as_array()[1].as_string(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ParseTest, LoneSurrogateEscapesBecomeReplacementCharacter) {
  auto v = Parse(R"(["\ud800", "\udc00x", "\ud83d\ude00", "\ud800\u0041", "\\ud800", "\u00e9")"
                 "\xff]");
  ASSERT_FALSE(v.ok());  // the stray byte outside a string is still a syntax error
  v = Parse(R"(["\ud800", "\udc00x", "\ud83d\ude00", "\ud800\u0041", "\\ud800", "\u00e9"])");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\xEF\xBF\xBD");
  EXPECT_EQ(a[1].as_string(), "\xEF\xBF\xBDx");
  EXPECT_EQ(a[2].as_string(), "😀");
  // A high surrogate followed by an escape that isn't a low one is replaced alone; the A after it
  // must not be swallowed.
  EXPECT_EQ(a[3].as_string(),
            "\xEF\xBF\xBD"
            "A");
  // The doubled backslash is an escaped backslash, so the letters after it are plain text and no
  // surrogate.
  EXPECT_EQ(a[4].as_string(), "\\ud800");
  EXPECT_EQ(a[5].as_string(), "é");
}

TEST(ParseTest, BadInputFailsAndLeavesTargetAlone) {
  const char* cases[] = {"",    "   ",   "{",      "[1,]",      "{\"a\":1} x", "nul",
                         "'a'", "1e400", "-1e400", "{\"a\" 1}", "\"\x01\""};
  for (const char* c : cases) {
    // The target starts with a recognisable value, so a decoder that cleared or partly filled it
    // before failing would show.
    Value out("untouched");
    auto st = Unmarshal(c, &out);
    EXPECT_FALSE(st.ok()) << c;
    if (!st.ok()) {
      EXPECT_FALSE(st.error().message().empty());
    }
    EXPECT_EQ(out, Value("untouched"));
  }
  Value target;
  auto st = Unmarshal("1e400", &target);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "number overflow parsing '1e400'");
  auto empty = Parse("");
  ASSERT_FALSE(empty.ok());
  // Exception texts of the nlohmann/json library start with this prefix, which must not reach the
  // caller.
  EXPECT_EQ(empty.error().message().find("[json.exception"), std::string::npos);
}

TEST(ParseTest, DepthIsBounded) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = Parse(nest(kMaxDepth));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*Marshal(*ok), nest(kMaxDepth));
  auto r = Parse(nest(kMaxDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: exceeded max depth");
  std::string objects;
  // The loop includes kMaxDepth itself, so it opens one object more than allowed; the closing
  // braces below match that count.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  auto obj = Parse(objects + "1" + std::string(kMaxDepth + 1, '}'));
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().message(), "json: exceeded max depth");
  std::string huge(1000000, '[');  // never closed: must fail without exhausting the stack
  EXPECT_FALSE(Parse(huge).ok());
  // Built by hand past the limit: refused by the encoder, not a crash.
  Value deep = Array{};
  // The innermost array is already one level, so kMaxDepth wraps give kMaxDepth + 1. Moving the
  // value at each step avoids copying the whole nest again.
  for (std::size_t i = 0; i < kMaxDepth; ++i) {
    Array wrap;
    wrap.push_back(std::move(deep));
    deep = Value(std::move(wrap));
  }
  auto enc = Marshal(deep);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().message(), "json: exceeded max depth");
}

TEST(CompactTest, StripsSpaceOutsideStrings) {
  auto c = Compact(" {\n \"a b\" : [ 1 , \"x \\\" y\" ],\t\"<\": null } ");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The space after the escaped quote stays, since that quote doesn't end the string. Unlike
  // Marshal, Compact leaves the < key unescaped.
  EXPECT_EQ(*c, R"({"a b":[1,"x \" y"],"<":null})");
  auto bad = Compact("{\"a\":}");
  EXPECT_FALSE(bad.ok());
  auto raw = Compact("[ \"\xff\" ]");
  ASSERT_TRUE(raw.ok());
  // The invalid byte passes through unchanged, whereas Parse would replace it.
  EXPECT_EQ(*raw, "[\"\xff\"]");
}

}  // namespace
}  // namespace marlit::util::json

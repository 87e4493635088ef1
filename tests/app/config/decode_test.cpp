/*
 * Feeds small value trees to Decoder and checks the typed C++ result or the exact error text. The
 * single-field tests share one path: a table row goes through Check, which presets the target,
 * decodes under the name F and compares. The preset start value matters, because it shows whether
 * a null or refused input left the field alone or wrote a zero into it. The last test decodes a
 * whole configuration record at once, to check key matching, the dotted field paths in messages
 * and that errors are collected while the other fields are still filled.
 */
#include "app/config/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/json/json.h"

namespace marlit::app::config {
namespace {

using util::json::Value;

// A literal that does not parse is reported with its text, and a default Value is returned so that
// the table can still be built.
Value J(const char* json) {
  auto v = util::json::Parse(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? *v : Value();
}

// One table row. When error is set, want is only a filler, because Check then compares the field
// with the start value instead.
template <class T>
struct Case {
  Value in;
  T want;
  std::string error;  // empty: must succeed
};

template <class T>
void Check(const std::vector<Case<T>>& cases, T start = T{}) {
  for (const auto& c : cases) {
    // The decoder gathers errors across calls, so a new one is needed for each row to count that
    // row's errors alone.
    Decoder d;
    T out = start;
    d.Decode(c.in, "F", out);
    auto in = util::json::Marshal(c.in);
    std::string shown = in.ok() ? *in : "?";
    if (c.error.empty()) {
      EXPECT_TRUE(d.errors().empty()) << shown << ": " << ::testing::PrintToString(d.errors());
      EXPECT_EQ(out, c.want) << shown;
    } else {
      // This must be an assertion that returns, since the next line indexes the first error. A
      // failure here therefore also skips the remaining rows.
      ASSERT_EQ(d.errors().size(), 1u) << shown;
      EXPECT_EQ(d.errors()[0], c.error) << shown;
      EXPECT_EQ(out, start) << shown << ": a failed field keeps its value";
    }
  }
}

// Fractions are cut towards zero, so 5.9 gives 5 and -5.9 gives -5. Text picks its base from the
// prefix: 0x1F is 16 + 15 = 31, and both 017 and 0o17 are 8 + 7 = 15. An underscore is accepted
// after a base prefix but not in plain decimal text.
TEST(Decode, WholeNumbers) {
  // The start value 99 separates two kinds of emptiness: null leaves 99 in place, while empty text
  // writes 0.
  Check<std::int64_t>(
      {
          {Value::Int(7), 7, ""},
          {J("5"), 5, ""},
          {J("5.9"), 5, ""},
          {J("-5.9"), -5, ""},
          {J("9223372036854775807"), INT64_MAX, ""},
          {Value("42"), 42, ""},
          {Value("-42"), -42, ""},
          {Value("+42"), 42, ""},
          {Value("0x1F"), 31, ""},
          {Value("0o17"), 15, ""},
          {Value("017"), 15, ""},
          {Value("0b101"), 5, ""},
          {Value("1_000"), 0, "cannot parse 'F' as int: parsing \"1_000\": invalid syntax"},
          {Value("0x_1F"), 31, ""},
          {Value(""), 0, ""},
          {Value(true), 1, ""},
          {Value(false), 0, ""},
          {Value(), 99, ""},
          {Value("abc"), 0, "cannot parse 'F' as int: parsing \"abc\": invalid syntax"},
          {Value("5 "), 0, "cannot parse 'F' as int: parsing \"5 \": invalid syntax"},
          {Value("9223372036854775808"), 0,
           "cannot parse 'F' as int: parsing \"9223372036854775808\": value out of range"},
          {J("9223372036854775808"), 0, "cannot parse 'F', 9223372036854775808 overflows int"},
          {J("1e30"), 0, "cannot parse 'F', 1000000000000000019884624838656 overflows int"},
          {J("[1]"), 0, "'F' expected type 'int', got unconvertible type 'array'"},
          {J("{}"), 0, "'F' expected type 'int', got unconvertible type 'map'"},
      },
      99);
}

// The same -1 fails in two ways: as a number it overflows, as text the minus sign is a syntax
// error.
TEST(Decode, UnsignedNumbers) {
  Check<std::uint64_t>(
      {
          {J("18446744073709551615"), UINT64_MAX, ""},
          {Value("18446744073709551615"), UINT64_MAX, ""},
          {Value::Int(3), 3, ""},
          {Value(""), 0, ""},
          // Negative counts are refused, never wrapped round to a huge number.
          {Value::Int(-1), 0, "cannot parse 'F', -1 overflows uint"},
          {J("-1"), 0, "cannot parse 'F', -1 overflows uint"},
          {Value("-1"), 0, "cannot parse 'F' as uint: parsing \"-1\": invalid syntax"},
      },
      8);
  // The limit and the type name in the message follow the width of the target: 65535 is the
  // largest 16-bit value, and 65536 is refused both as number and as text.
  Check<std::uint16_t>(
      {
          {Value("65535"), 65535, ""},
          {Value::Int(65535), 65535, ""},
          {Value::Int(65536), 0, "cannot parse 'F', 65536 overflows uint16"},
          {Value("65536"), 0, "cannot parse 'F' as uint16: parsing \"65536\": value out of range"},
      },
      8);
}

// A number is true when it is not zero, so 2 gives true. Text is held to a fixed set of spellings,
// which is why "T" passes and "yes" does not.
TEST(Decode, Booleans) {
  Check<bool>({
      {Value(true), true, ""},
      {Value("true"), true, ""},
      {Value("TRUE"), true, ""},
      {Value("T"), true, ""},
      {Value("1"), true, ""},
      {Value("false"), false, ""},
      {Value("0"), false, ""},
      {Value(""), false, ""},
      {Value::Int(2), true, ""},
      {J("0"), false, ""},
      {Value("yes"), false, "cannot parse 'F' as bool: parsing \"yes\": invalid syntax"},
      {J("[]"), false, "'F' expected type 'bool', got unconvertible type 'array'"},
  });
}

// Numbers become plain decimal text without an exponent, so 1e21 is written as 1 and 21 zeros.
// Booleans become "1" and "0", not words.
TEST(Decode, Texts) {
  Check<std::string>(
      {
          {Value("x"), "x", ""},
          {Value::Int(-5), "-5", ""},
          {J("5"), "5", ""},
          {J("1.5"), "1.5", ""},
          {J("1e21"), "1000000000000000000000", ""},
          {J("0.000001"), "0.000001", ""},
          {Value(true), "1", ""},
          {Value(false), "0", ""},
          {Value(), "keep", ""},
          {J("{\"a\":1}"), "keep", "'F' expected type 'string', got unconvertible type 'map'"},
      },
      "keep");
}

// Text is split at commas and empty pieces are kept, so "a,,b," gives four elements, yet empty
// text gives an empty list. A lone scalar becomes a list of one.
TEST(Decode, Lists) {
  using L = std::vector<std::string>;
  // One bad element rejects the whole list: the old value stays although the first element was
  // fine, and the message names the element by its index from zero.
  Check<L>(
      {
          {Value("a,b"), {"a", "b"}, ""},
          {Value("a,,b,"), {"a", "", "b", ""}, ""},
          {Value("a"), {"a"}, ""},
          {Value(""), {}, ""},
          {J("[\"x\", 5, true]"), {"x", "5", "1"}, ""},
          {Value::Int(7), {"7"}, ""},
          {Value(false), {"0"}, ""},
          {J("{}"), {}, ""},
          {Value(), {"old"}, ""},
          {J("{\"k\":1}"), {"old"}, "'F' expected type '[]string', got unconvertible type 'map'"},
          {J("[\"a\", [1]]"),
           {"old"},
           "'F[1]' expected type 'string', got unconvertible type 'array'"},
      },
      L{"old"});
}

// An optional is set by a given zero but not by null, so the caller can tell the two apart.
TEST(Decode, OptionalsStayAbsentUnlessGiven) {
  Check<std::optional<std::int64_t>>({
      {Value(), std::nullopt, ""},
      {Value("5"), 5, ""},
      {Value::Int(0), 0, ""},
      {Value("x"), std::nullopt, "cannot parse 'F' as int: parsing \"x\": invalid syntax"},
  });
}

TEST(Decode, RecordsByLowerCaseKeyAndFieldPath) {
  ::marlit::config::Config cfg;
  Decoder d;
  // The root has an empty path, so messages start at the first field name, without a leading dot.
  d.Decode(J(R"({"log": {"level": "x", "hook": "gorm"}, "tsdb": {"influx2": {"usegzip": "t"}},
                "gorm": {"mysql": {"port": 3306}}, "http": 5, "LOG": {"format": "ignored"}})"),
           "", cfg);
  // The errors do not follow the order of the text: HTTP is reported before Log.Level although log
  // is written first.
  EXPECT_THAT(d.errors(), ::testing::ElementsAre(
                              "'HTTP' expected a map, got 'number'",
                              "cannot parse 'Log.Level' as int: parsing \"x\": invalid syntax"));
  // Hook sits beside the refused Level, so this shows that a failed field does not stop its
  // neighbours.
  EXPECT_TRUE(::marlit::config::IsGorm(cfg.Log.Hook));
  EXPECT_EQ(cfg.Log.Format, "");  // the tree's keys are lower case; "LOG" matches no field
  EXPECT_EQ(cfg.TSDB.Influx2.UseGZip, std::optional<bool>(true));
  EXPECT_FALSE(cfg.TSDB.Influx2.Timeout.has_value());
  EXPECT_EQ(cfg.Gorm.MySQL.Port, 3306);
}

}  // namespace
}  // namespace marlit::app::config

/*
 * Compares the text and JSON renderings of json values with literal expected strings. Plain values
 * go through a table, records through both TextForm and DetailedTextForm, and points in time
 * through TextForm and Marshal. The time checks depend on the TZ environment variable, which is
 * state of the whole process: the fixture saves it before a test and puts it back afterwards, and
 * the test picks a zone before it renders anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "util/json/json.h"

namespace marlit::util::json {
namespace {

struct Case {
  Value in;
  const char* want;
};

TEST(TextFormTest, ScalarsAndContainers) {
  // Doubles change to exponent form between 999999 and 1e6, and between 0.0001 and 1e-5, while
  // Value::Int keeps its digits. Object members come out sorted by key, so b, a prints as a, b;
  // record members keep the order given.
  const Case cases[] = {
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(1e-5), "1e-05"},
      {Value(100000.0), "100000"},
      {Value(999999.0), "999999"},
      {Value(0.0001), "0.0001"},
      {Value(0.000123), "0.000123"},
      {Value(25.5), "25.5"},
      {Value(3.0), "3"},
      {Value(-0.0), "-0"},
      {Value(123456789.0), "1.23456789e+08"},
      {Value(1e21), "1e+21"},
      {Value(1e100), "1e+100"},
      {Value(5e-324), "5e-324"},
      {Value(0.30000000000000004), "0.30000000000000004"},
      {Value(std::nan("")), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(Number{1, "1.0"}), "1"},
      {Value::Int(9007199254740993), "9007199254740993"},
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value("text <&>"), "text <&>"},
      {Value(Array{1, "a"}), "[1 a]"},
      {Value(Array{}), "[]"},
      {Value(Array{"", nullptr}), "[ <nil>]"},
      {Value(Object{{"b", "x"}, {"a", 1}}), "map[a:1 b:x]"},
      {Value(Object{}), "map[]"},
      {Value(Object{{"k", Array{1e6, Object{{"z", nullptr}}}}}), "map[k:[1e+06 map[z:<nil>]]]"},
      {Value::FromRecord({{"id", "d"}, {"n", 2}}), "{d 2}"},
      {Value(Function{"function(){}"}), "<function>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextForm(c.in), c.want);
  }
  // 9007199254740993 is 2^53 + 1, which no double holds. Parsed, it becomes 9007199254740992 and
  // prints in exponent form, unlike the same number built with Value::Int above.
  auto parsed = Parse("[9007199254740993, 1000000]");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(TextForm(*parsed), "[9.007199254740992e+15 1e+06]");
}

TEST(TextFormTest, TheDetailedFormNamesRecordMembers) {
  // Puts records directly inside a record and inside an array, to show that member names reach
  // both places. The object prints as map[...] in either form.
  Value nested = Value::FromRecord({{"id", "d1"},
                                    {"model", Value::FromRecord({{"id", 7}})},
                                    {"tags", Array{"a", Value::FromRecord({{"x", true}})}},
                                    {"custom", Object{{"k", 1.5}}}});
  EXPECT_EQ(DetailedTextForm(nested), "{id:d1 model:{id:7} tags:[a {x:true}] custom:map[k:1.5]}");
  EXPECT_EQ(TextForm(nested), "{d1 {7} [a {true}] map[k:1.5]}");
  EXPECT_EQ(DetailedTextForm(Value(Object{{"a", Array{1, "a"}}})), "map[a:[1 a]]");
  // The prefix must survive, since AppendTextForm adds to the string instead of replacing it.
  std::string out = "x=";
  AppendTextForm(out, Value(Array{1, 2}));
  EXPECT_EQ(out, "x=[1 2]");
}

// Points in time follow the process's local zone (TZ).
class TimeFormTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    // tzset makes the C library read TZ again; localtime_r, for one, need not do so itself.
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An empty optional means TZ was unset, which differs from TZ set to an empty text.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeFormTest, StringAndJsonForms) {
  const Time midnight{std::chrono::milliseconds(1706659200000)};  // 2024-01-31T00:00:00Z
  const Time half = midnight + std::chrono::milliseconds(500);
  const Time before_epoch{std::chrono::milliseconds(-1)};

  // POSIX zone texts count hours west of Greenwich, so CST-8 is +0800 and EST+5 is -0500.
  SetZone("CST-8");
  EXPECT_EQ(TextForm(Value(midnight)), "2024-01-31 08:00:00 +0800 CST");
  EXPECT_EQ(TextForm(Value(half)), "2024-01-31 08:00:00.5 +0800 CST");
  EXPECT_EQ(*Marshal(Value(half)), R"("2024-01-31T08:00:00.5+08:00")");

  SetZone("UTC0");
  EXPECT_EQ(TextForm(Value(midnight)), "2024-01-31 00:00:00 +0000 UTC");
  EXPECT_EQ(*Marshal(Value(Array{midnight})), R"(["2024-01-31T00:00:00Z"])");
  EXPECT_EQ(TextForm(Value(before_epoch)), "1969-12-31 23:59:59.999 +0000 UTC");
  // -1 and -120 make -121 ms, which must borrow from the previous second: 1000 - 121 = 879.
  EXPECT_EQ(*Marshal(Value(before_epoch + std::chrono::milliseconds(-120))),
            R"("1969-12-31T23:59:59.879Z")");

  SetZone("EST+5");
  EXPECT_EQ(*Marshal(Value(midnight)), R"("2024-01-30T19:00:00-05:00")");
  EXPECT_EQ(TextForm(Value(midnight)), "2024-01-30 19:00:00 -0500 EST");

  // The year is checked in the value's own zone: 10000-01-01T00:00Z is still 9999 here.
  EXPECT_EQ(*Marshal(Value(Time{std::chrono::milliseconds(253402300800000)})),
            R"("9999-12-31T19:00:00-05:00")");
  // Five hours after the instant above, which is just enough to bring the local year to 10000.
  const Time far{std::chrono::milliseconds(253402318800000)};  // 10000-01-01T00:00-05:00
  auto r = Marshal(Value(far));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("year outside of range [0,9999]"), std::string::npos);
}

}  // namespace
}  // namespace marlit::util::json

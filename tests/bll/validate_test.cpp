/*
 * Checks how requested property values are tested against a model's form. queryModelProperties
 * reads the model and turns its form into a table from key to field type; validateProperty takes
 * that table from the caller's cache or fetches it, then checks, converts or drops the entries of
 * the property table in place. The parameterized cases run one key "k" through each field type,
 * and later tests cover several keys, caching and unusable models. Expected texts follow Go's way
 * of printing values, such as <nil> and map[a:x].
 */
#include "bll/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api_client.h"
#include "support/log_capture.h"
#include "test_util.h"

namespace marlit::bll {
namespace {

using support::FakeApiClient;
using support::ScopedLogCapture;
using ::testing::HasSubstr;
using testing::J;
using ::testing::SizeIs;
using testing::Text;

// A model whose form lists `k` with field type `fieldType`.
std::string ModelWith(const std::string& fieldType) {
  // The type is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  return R"({"custom":{"schema":{"form":["k"],"properties":{"k":{"fieldType":")" + fieldType +
         R"("}}}}})";
}

// An empty error selects the passing branch of the test, where stored is compared; otherwise
// stored is ignored and may stay empty.
struct FieldCase {
  std::string fieldType;
  std::string value;   // JSON text of the requested value
  std::string stored;  // JSON text of the value afterwards, when it passes
  std::string error;   // the whole error text, when it fails
};

// GoogleTest finds this overload by argument-dependent lookup and prints type and value for a
// failing case instead of raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.fieldType << " " << c.value; }

class FieldTypeTest : public ::testing::TestWithParam<FieldCase> {};

// Each case gets a fresh client and cache, so its model is really read and no table carries over
// from another case.
TEST_P(FieldTypeTest, ChecksAndConvertsTheValue) {
  const FieldCase& c = GetParam();
  FakeApiClient api;
  api.SetRecord("FindModelById", "m1", J(ModelWith(c.fieldType)));
  PropertyTable properties{{"k", J(c.value)}};
  ModelCache cache;

  auto st = validateProperty(api, "p1", "m1", properties, cache);

  if (c.error.empty()) {
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(properties.contains("k"));
    // Both sides are compared as encoded JSON, which keeps the number 12.5 and the text "12.5"
    // apart while spaces in the literals do not matter.
    EXPECT_EQ(Text(properties.at("k")), Text(J(c.stored)));
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(Text(properties.at("k")), Text(J(c.value))) << "a refused value stays as sent";
  }
}

const char kTypeMsg[] = "属性k的类型应为";

// The type appears as the model spells it, for instance InputNumber, although it is matched
// without regard to case. The shown value is its printed form: null gives <nil> and [3] gives [3].
std::string TypeMessage(const std::string& type, const std::string& shown) {
  return kTypeMsg + type + "，实际输入值为" + shown;
}
// The type is fixed here, and the refused select cases all write it in lower case. The extra
// clause says that the value could not be read as a number.
std::string SelectMessage(const std::string& shown) {
  return "属性k的类型应为select，无法被解析为数字，实际输入值为" + shown;
}
// Used for text that is no valid date. A date picker value that is not text at all gets the plain
// type message instead.
std::string TimeMessage(const std::string& shown) {
  return "属性k无法被解析为有效的时间，实际输入值为" + shown;
}

// A text field accepts any JSON value and stores its printed form. A list loses its commas,
// [1,"a"] giving "[1 a]", an object is printed with sorted keys, and 1000000 turns into "1e+06"
// while 0.0001 keeps its plain form.
INSTANTIATE_TEST_SUITE_P(Input, FieldTypeTest,
                         ::testing::Values(FieldCase{"Input", "12.5", R"("12.5")", ""},
                                           FieldCase{"input", "null", R"("<nil>")", ""},
                                           FieldCase{"INPUT", R"([1,"a"])", R"("[1 a]")", ""},
                                           FieldCase{"input", R"({"b":1,"a":"x"})",
                                                     R"("map[a:x b:1]")", ""},
                                           FieldCase{"input", "true", R"("true")", ""},
                                           FieldCase{"input", "1000000", R"("1e+06")", ""},
                                           FieldCase{"input", "0.0001", R"("0.0001")", ""},
                                           FieldCase{"input", R"("text")", R"("text")", ""}));

// A JSON number passes and keeps its spelling, as -2.5e3 shows. The text "3" is refused even
// though it looks numeric, and the message prints it without quotes.
INSTANTIATE_TEST_SUITE_P(
    InputNumber, FieldTypeTest,
    ::testing::Values(FieldCase{"InputNumber", "3", "3", ""},
                      FieldCase{"InputNumber", "-2.5e3", "-2.5e3", ""},
                      FieldCase{"InputNumber", R"("3")", "", TypeMessage("InputNumber", "3")},
                      FieldCase{"inputnumber", "null", "", TypeMessage("inputnumber", "<nil>")},
                      FieldCase{"inputnumber", "[3]", "", TypeMessage("inputnumber", "[3]")}));

// The printed form of the value must be a whole number that fits a signed 64-bit integer, with at
// most one sign and no spaces. The smallest such number passes, and 9223372036854775808 is one
// above the largest. The number 1000000 is refused because it prints as 1e+06. A value that passes
// is stored as sent, so "+7" keeps its sign and its quotes.
INSTANTIATE_TEST_SUITE_P(
    Select, FieldTypeTest,
    ::testing::Values(
        FieldCase{"select", "2", "2", ""}, FieldCase{"select", R"("-7")", R"("-7")", ""},
        FieldCase{"select", R"("+7")", R"("+7")", ""},
        FieldCase{"Select", R"("-9223372036854775808")", R"("-9223372036854775808")", ""},
        FieldCase{"select", "2.5", "", SelectMessage("2.5")},
        FieldCase{"select", R"("a")", "", SelectMessage("a")},
        FieldCase{"select", "true", "", SelectMessage("true")},
        FieldCase{"select", "1000000", "", SelectMessage("1e+06")},
        FieldCase{"select", R"("9223372036854775808")", "", SelectMessage("9223372036854775808")},
        FieldCase{"select", R"("+-5")", "", SelectMessage("+-5")},
        FieldCase{"select", R"(" 5")", "", SelectMessage(" 5")},
        FieldCase{"select", R"("")", "", SelectMessage("")},
        FieldCase{"select", R"("-")", "", SelectMessage("-")}));

// JSON booleans alone pass. The text "true" is refused, although the message then shows it just
// like the boolean.
INSTANTIATE_TEST_SUITE_P(
    Checkbox, FieldTypeTest,
    ::testing::Values(FieldCase{"checkbox", "true", "true", ""},
                      FieldCase{"CheckBox", "false", "false", ""},
                      FieldCase{"checkbox", R"("true")", "", TypeMessage("checkbox", "true")},
                      FieldCase{"checkbox", "1", "", TypeMessage("checkbox", "1")}));

// Two different errors apply: a value that is not text fails on its type, and a text that is no
// date fails on its time. A one-digit hour is allowed but a one-digit month is not, and the day
// must exist, so 2021-02-30 fails. Accepted text is stored without being normalized.
INSTANTIATE_TEST_SUITE_P(
    DatePicker, FieldTypeTest,
    ::testing::Values(
        FieldCase{"datepicker", R"("2021-03-04")", R"("2021-03-04")", ""},
        FieldCase{"DatePicker", R"("2021-03-04 7:05:09.5")", R"("2021-03-04 7:05:09.5")", ""},
        FieldCase{"datepicker", R"("2024-02-29 23:59:59")", R"("2024-02-29 23:59:59")", ""},
        FieldCase{"datepicker", R"("2021-3-04")", "", TimeMessage("2021-3-04")},
        FieldCase{"datepicker", R"("2021-02-30")", "", TimeMessage("2021-02-30")},
        FieldCase{"datepicker", R"("2021-03-04T07:05:09")", "", TimeMessage("2021-03-04T07:05:09")},
        FieldCase{"datepicker", "7", "", TypeMessage("datepicker", "7")},
        FieldCase{"datepicker", "null", "", TypeMessage("datepicker", "<nil>")}));

// An object passes even when it is empty or has further members, and those are kept. A text under
// lng is refused with the decoder's message added, while null there is accepted. Coordinates given
// as a text or a list fail on the type.
INSTANTIATE_TEST_SUITE_P(
    Map, FieldTypeTest,
    ::testing::Values(
        FieldCase{"map", R"({"lng":120.1,"lat":30.2,"name":"x"})",
                  R"({"lat":30.2,"lng":120.1,"name":"x"})", ""},
        FieldCase{"Map", "{}", "{}", ""},
        FieldCase{"map", R"({"lng":null,"other":[1]})", R"({"lng":null,"other":[1]})", ""},
        FieldCase{"map", R"({"lng":"120.1"})", "",
                  "属性k的类型应为map，实际输入值为map[lng:120.1]，转化为map错误:json: cannot "
                  "unmarshal string into Go struct field MapProperty.lng of type float64"},
        FieldCase{"map", R"("120.1,30.2")", "", TypeMessage("map", "120.1,30.2")},
        FieldCase{"map", "[120.1,30.2]", "", TypeMessage("map", "[120.1 30.2]")}));

// For an unknown or empty field type there is no rule to apply, so the value passes unchanged,
// whatever its kind.
INSTANTIATE_TEST_SUITE_P(Unchecked, FieldTypeTest,
                         ::testing::Values(FieldCase{"color", R"({"a":1})", R"({"a":1})", ""},
                                           FieldCase{"", "[true]", "[true]", ""}));

// Date forms on their own, beyond the field-type table.
TEST(DatePickerText, ReadsOnlyTheTwoForms) {
  // The year 2000 is a leap year because it is divisible by 400. The time may have a one-digit
  // hour and a fraction, shown here with up to nine digits.
  const char* good[] = {"2000-02-29", "1999-12-31 0:00:00", "2021-03-04 07:05:09",
                        "2021-03-04 23:59:59.123456789", "0001-01-01"};
  // Mostly near misses of a valid form: 1900 is divisible by 100 but not by 400, so it has no 29
  // February; minutes need two digits; a dot needs digits after it; and nothing may stand before,
  // between or after the expected parts, not even a space or a zone letter.
  const char* bad[] = {"1900-02-29",
                       "2021-13-01",
                       "2021-00-10",
                       "2021-04-31",
                       "2021-03-00",
                       "2021-03-04 24:00:00",
                       "2021-03-04 7:60:00",
                       "2021-03-04 7:05:60",
                       "2021-03-04 7:5:09",
                       "2021-03-04 123:05:09",
                       "2021-03-04 07:05:09.",
                       "2021-03-04 07:05:09.5Z",
                       "2021-03-04 07:05",
                       "2021-03-04 ",
                       "21-03-04",
                       "2021-03-04x",
                       " 2021-03-04",
                       "2021/03/04",
                       "",
                       "2021-03-04  7:05:09"};
  for (const char* text : good) EXPECT_TRUE(IsDatePickerText(text)) << text;
  for (const char* text : bad) EXPECT_FALSE(IsDatePickerText(text)) << text;
}

// Three keys take three paths. "a" is a text field, so 12.5 becomes "12.5"; "b" is in the form
// without a field type, so it is logged as not checkable and kept; "c" is not in the form and is
// removed.
TEST(ValidateProperty, DropsUnknownKeysConvertsInputAndLeavesUncheckedTypes) {
  ScopedLogCapture logs(logger::Level::kDebug);
  FakeApiClient api;
  api.SetRecord(
      "FindModelById", "m1",
      J(R"({"custom":{"schema":{"form":["a","b"],"properties":{"a":{"fieldType":"Input"}}}}})"));
  PropertyTable properties{{"a", J("12.5")}, {"b", J(R"("x")")}, {"c", J("1")}};
  ModelCache cache;

  auto st = validateProperty(api, "p1", "m1", properties, cache);

  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Text(properties), R"({"a":"12.5","b":"x"})");
  EXPECT_THAT(logs.log().Lines("模型m1没有属性c，删除"), SizeIs(1));
  EXPECT_THAT(logs.log().Lines("level=info"), SizeIs(1));
  EXPECT_THAT(logs.log().Lines("fieldType=，无法验证"), SizeIs(1));
  auto calls = api.calls("FindModelById");
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].arg, "m1");
  EXPECT_EQ(calls[0].headers, (api::Headers{{"x-request-project", "p1"}}));
}

TEST(ValidateProperty, FirstFailureStopsWithoutDroppingOrConvertingFurther) {
  FakeApiClient api;
  api.SetRecord("FindModelById", "m1",
                J(R"({"custom":{"schema":{"form":["b","c"],"properties":{)"
                  R"("b":{"fieldType":"inputNumber"},"c":{"fieldType":"input"}}}}})"));
  // Examined in ascending key order: "a" is unknown, "b" fails, "c" is not reached.
  PropertyTable properties{{"a", J("1")}, {"b", J(R"("x")")}, {"c", J("5")}};
  ModelCache cache;

  auto st = validateProperty(api, "p1", "m1", properties, cache);

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "属性b的类型应为inputNumber，实际输入值为x");
  // The unknown "a" was already examined when "b" failed, yet it is still there: removals wait
  // until the remaining keys have passed, so the caller gets this table back as sent.
  EXPECT_EQ(Text(properties), R"({"a":1,"b":"x","c":5})");
}

// Dropping the last key is a success and not an error, so a caller must be ready for an empty
// table.
TEST(ValidateProperty, EveryKeyUnknownEmptiesTheTable) {
  FakeApiClient api;
  api.SetRecord("FindModelById", "m1", J(ModelWith("input")));
  PropertyTable properties{{"x", J("1")}, {"y", J("2")}};
  ModelCache cache;
  ASSERT_TRUE(validateProperty(api, "p1", "m1", properties, cache).ok());
  EXPECT_TRUE(properties.empty());
}

// The three reads add up as one for m1, whose table serves all three rounds, and two for m2. A
// failure leaves no cache entry, so a model that was briefly unreachable is tried again at the
// next call.
TEST(ValidateProperty, ReadsEachModelOncePerCacheAndDoesNotCacheFailures) {
  FakeApiClient api;
  api.SetRecord("FindModelById", "m1", J(ModelWith("input")));
  api.SetRecordError("FindModelById", "m2", "down");
  ModelCache cache;
  for (int i = 0; i < 3; ++i) {
    // Built anew in each round because validation turns the number 1 into the text "1" in place.
    PropertyTable properties{{"k", J("1")}};
    ASSERT_TRUE(validateProperty(api, "p1", "m1", properties, cache).ok());
  }
  for (int i = 0; i < 2; ++i) {
    PropertyTable properties{{"k", J("1")}};
    auto st = validateProperty(api, "p1", "m2", properties, cache);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "根据ID查询模型出错:down");
  }
  EXPECT_THAT(api.calls("FindModelById"), SizeIs(3));
  EXPECT_TRUE(cache.contains("m1"));
  EXPECT_FALSE(cache.contains("m2"));
}

// The returned error and the log line are given separately because they can differ: a failed read
// is logged with a space before the cause.
struct ModelCase {
  std::string name;
  std::string answer;  // JSON text of the model; empty: the read fails with "boom"
  std::string error;
  std::string logged;  // the warning line's message
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class ModelReadTest : public ::testing::TestWithParam<ModelCase> {};

// A model that gives no usable form is an error and not an empty table; otherwise each requested
// property would be dropped as unknown.
TEST_P(ModelReadTest, RefusesAModelWithoutAUsableForm) {
  const ModelCase& c = GetParam();
  ScopedLogCapture logs(logger::Level::kDebug);
  FakeApiClient api;
  if (c.answer.empty()) {
    api.SetRecordError("FindModelById", "m1", "boom");
  } else {
    api.SetRecord("FindModelById", "m1", J(c.answer));
  }
  auto table = queryModelProperties(api, "p1", "m1");
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().message(), c.error);
  // Exactly one warning is allowed, so a refusal must not be logged again on its way out.
  auto warnings = logs.log().Lines("level=warning");
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_THAT(warnings[0], HasSubstr(c.logged));
}

// Three stages have their own texts: custom or schema absent, form absent, and form present but
// without elements. A null form and an object in place of the list belong to the last stage, not
// to the absent one.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelReadTest,
    ::testing::Values(
        ModelCase{"ReadFails", "", "根据ID查询模型出错:boom", "根据ID查询模型出错: boom"},
        ModelCase{"NullModel", "null", "模型m1没有自定义属性", "模型m1没有自定义属性"},
        ModelCase{"NoCustom", R"({"name":"x"})", "模型m1没有自定义属性", "模型m1没有自定义属性"},
        ModelCase{"NoSchema", R"({"custom":{}})", "模型m1没有自定义属性", "模型m1没有自定义属性"},
        ModelCase{"NoForm", R"({"custom":{"schema":{"properties":{}}}})",
                  "模型m1没有自定义属性form", "模型m1没有自定义属性form"},
        ModelCase{"EmptyForm", R"({"custom":{"schema":{"form":[]}}})", "模型m1s属性form为空",
                  "模型m1s属性form为空"},
        ModelCase{"ObjectForm", R"({"custom":{"schema":{"form":{"a":1}}}})", "模型m1s属性form为空",
                  "模型m1s属性form为空"},
        ModelCase{"NullForm", R"({"custom":{"schema":{"form":null}}})", "模型m1s属性form为空",
                  "模型m1s属性form为空"}));

// Form elements become keys by their printed text: null gives "", 5 gives "5" and true gives
// "true". The repeated "a" collapses into one entry, and "a.b" and "*" are plain keys, not paths
// or wildcards. A key without a definition gets an empty type, and definitions outside the form,
// such as "x", are left out.
TEST(QueryModelProperties, KeysComeFromTheFormInAnyElementForm) {
  FakeApiClient api;
  api.SetRecord("FindModelById", "m1", J(R"({"custom":{"schema":{
      "form":["a", null, 5, true, "a", "a.b", "*", "温度", "missing"],
      "properties":{
        "a":{"fieldType":"Select"},
        "":{"fieldType":"checkbox"},
        "5":{"fieldType":"map"},
        "true":{"fieldType":"input"},
        "a.b":{"fieldType":"datepicker"},
        "温度":{"fieldType":"InputNumber"},
        "x":{"fieldType":"inputnumber"},
        "notInForm":{"fieldType":"input"}}}}})"));
  auto table = queryModelProperties(api, "p1", "m1");
  ASSERT_TRUE(table.ok()) << table.error().message();
  // Types keep the model's spelling here, because case is ignored later, when a value is checked.
  EXPECT_EQ(*table, (ModelPropertyTable{{"a", "Select"},
                                        {"", "checkbox"},
                                        {"5", "map"},
                                        {"true", "input"},
                                        {"a.b", "datepicker"},
                                        {"*", ""},
                                        {"温度", "InputNumber"},
                                        {"missing", ""}}));
}

// Each read gives the table of the model as it is now, whatever this thread read before it.
TEST(QueryModelProperties, EachReadFollowsTheModelAsItIsNow) {
  FakeApiClient api;
  // This model and the next share the key "t" but give it different types, so a table left over
  // from the other one would be noticed.
  const std::string a = R"({"custom":{"schema":{"form":["t"],"properties":{
      "t":{"fieldType":"inputnumber"}}}}})";
  const std::string b = R"({"custom":{"schema":{"form":["t","s"],"properties":{
      "t":{"fieldType":"input"},"s":{"fieldType":"select"}}}}})";
  // An empty wanted table stands for an expected failure, which works because each readable model
  // in the list has at least one key. Good models follow the failing steps to show that a failure
  // does not disturb the next read.
  struct Step {
    std::string model;  // "" : the model cannot be read
    ModelPropertyTable want;
  } steps[] = {
      {a, {{"t", "inputnumber"}}},
      {a, {{"t", "inputnumber"}}},
      {b, {{"t", "input"}, {"s", "select"}}},
      {"", {}},
      {a, {{"t", "inputnumber"}}},
      {R"({"custom":{"schema":{"form":[]}}})", {}},
      {b, {{"t", "input"}, {"s", "select"}}},
      // Equal numbers, but written otherwise: the form's keys are their texts.
      {R"({"custom":{"schema":{"form":[1.0],"properties":{
          "1.0":{"fieldType":"input"},"1.00":{"fieldType":"map"}}}}})",
       {{"1.0", "input"}}},
      {R"({"custom":{"schema":{"form":[1.00],"properties":{
          "1.0":{"fieldType":"input"},"1.00":{"fieldType":"map"}}}}})",
       {{"1.00", "map"}}},
  };
  // The failing read uses an id of its own, so m1 keeps its record from the previous step.
  api.SetRecordError("FindModelById", "broken", "boom");
  int n = 0;
  for (const auto& step : steps) {
    // Adds the step's index to failure messages, as the same checks run for each step.
    SCOPED_TRACE(n++);
    if (!step.model.empty()) api.SetRecord("FindModelById", "m1", J(step.model));
    auto table = queryModelProperties(api, "p1", step.model.empty() ? "broken" : "m1");
    if (step.want.empty()) {
      EXPECT_FALSE(table.ok());
      continue;
    }
    ASSERT_TRUE(table.ok()) << table.error().message();
    EXPECT_EQ(*table, step.want);
  }
}

}  // namespace
}  // namespace marlit::bll

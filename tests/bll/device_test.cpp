/*
 * Checks reading a device and writing its custom properties, against a fake REST client that
 * answers from set records and keeps the calls made. queryNodeById turns a failed read into an
 * empty optional plus a logged warning, whereas updateProperty merges new values into the given
 * custom object, sends the result in one write and hands any error back to its caller. The tests
 * look at the calls and the log as well as the results.
 */
#include "bll/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_api_client.h"
#include "support/log_capture.h"
#include "test_util.h"

namespace marlit::bll {
namespace {

using support::FakeApiClient;
using support::ScopedLogCapture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::J;
using ::testing::SizeIs;
using testing::Text;

// Covers the successful read: members the device type does not use, such as "extra", do no harm,
// the project id travels in the x-request-project header, and nothing is logged even at debug
// level.
TEST(QueryNodeById, ReadsTheDeviceWithTheProjectHeader) {
  ScopedLogCapture logs(logger::Level::kDebug);
  FakeApiClient api;
  api.SetRecord("FindNodeById", "d1",
                J(R"({"id":"d1","name":"pump","custom":{"t":1},"model":{"id":"m1"},"extra":[1]})"));

  auto device = queryNodeById(api, "p1", "d1");

  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->Id, "d1");
  EXPECT_EQ(device->Name, "pump");
  EXPECT_EQ(Text(device->Custom), R"({"t":1})");
  EXPECT_EQ(Text(device->Model), R"({"id":"m1"})");
  auto calls = api.calls("FindNodeById");
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].arg, "d1");
  EXPECT_EQ(calls[0].headers, (api::Headers{{"x-request-project", "p1"}}));
  EXPECT_EQ(logs.log().size(), 0u);
}

// The caller sees the same empty optional in all three cases; only the log tells them apart. A
// null answer counts as "no such device" and is silent, while a failed read or a member of the
// wrong type gives one warning with the cause.
TEST(QueryNodeById, AnUnreadableDeviceIsNoneWithAtMostOneWarning) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // JSON text; none: the read fails with "token refused"
    std::string warning;                // what the one warning says; empty: nothing is logged
  };
  const Case cases[] = {
      {"null answer", "null", ""},
      {"failed read", std::nullopt, "根据ID查询资产出错: token refused"},
      {"wrong shape", R"({"id":"d1","custom":"not an object"})",
       "根据ID查询资产出错: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures from debug level up, so that stray lines below warning are counted too.
    ScopedLogCapture logs(logger::Level::kDebug);
    FakeApiClient api;
    if (c.answer) {
      api.SetRecord("FindNodeById", "d1", J(*c.answer));
    } else {
      api.SetRecordError("FindNodeById", "d1", "token refused");
    }
    EXPECT_FALSE(queryNodeById(api, "p1", "d1").has_value());
    const auto warnings = logs.log().Lines("level=warning");
    // Equal counts mean that every captured line is a warning.
    EXPECT_EQ(logs.log().size(), warnings.size()) << logs.log().All();
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
      continue;
    }
    ASSERT_THAT(warnings, SizeIs(1));
    EXPECT_THAT(warnings[0], HasSubstr(c.warning));
  }
}

// An answer without an id is still a device, unlike a null answer. A custom member of null gives
// the same empty object as a missing one.
TEST(QueryNodeById, MissingMembersLeaveFieldsEmpty) {
  FakeApiClient api;
  api.SetRecord("FindNodeById", "d1", J(R"({"custom":null})"));
  auto device = queryNodeById(api, "p1", "d1");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->Id, "");
  EXPECT_THAT(device->Custom, IsEmpty());
  EXPECT_THAT(device->Model, IsEmpty());
}

struct MergeCase {
  const char* name;
  std::string original;  // the device's custom object
  std::string data;      // the validated table
  std::string body;      // what is sent
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MergeCase. It makes a failing case show its name instead of raw bytes or fields.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

// updateProperty gets the current object from its caller and does not read the device again: the
// recorded write is the only call.
TEST_P(MergeTest, SendsTheCurrentCustomObjectWithTheValuesLaidOver) {
  const MergeCase& c = GetParam();
  FakeApiClient api;
  auto original = J(c.original).as_object();
  auto data = J(c.data).as_object();

  auto st = updateProperty(api, "p1", "d1", original, data);

  ASSERT_TRUE(st.ok()) << st.error().message();
  auto calls = api.calls("UpdateNodeById");
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].arg, "d1");
  EXPECT_EQ(calls[0].headers, (api::Headers{{"x-request-project", "p1"}}));
  // Compared as text, so key order and escaping are part of what is checked.
  EXPECT_EQ(calls[0].body, c.body);
  EXPECT_THAT(api.calls(), SizeIs(1)) << "one write, nothing else";
}

// In the first case t is in both objects and takes the new value 5, while u is only in the
// original and stays 2. A null replaces the old value and does not remove the key. The write is
// sent even when there is nothing to change. The last case shows keys sorted at both levels, a
// before z, with the special characters escaped.
INSTANTIATE_TEST_SUITE_P(
    Merges, MergeTest,
    ::testing::Values(
        MergeCase{"laid over", R"({"t":1,"u":2})", R"({"t":5})", R"({"custom":{"t":5,"u":2}})"},
        MergeCase{"onto an empty object", "{}", R"({"t":5})", R"({"custom":{"t":5}})"},
        MergeCase{"nothing to lay over", R"({"t":1,"u":[2]})", "{}",
                  R"({"custom":{"t":1,"u":[2]}})"},
        MergeCase{"null is a value", R"({"t":1})", R"({"t":null})", R"({"custom":{"t":null}})"},
        MergeCase{"both empty", "{}", "{}", R"({"custom":{}})"},
        MergeCase{"escapes and sorted keys", R"({"a<b":"x&y"})", R"({"n":{"z":1,"a":2}})",
                  R"({"custom":{"a\u003cb":"x\u0026y","n":{"a":2,"z":1}}})"}));

// The error text arrives without a prefix, so the caller can add its own context.
TEST(UpdateProperty, ReturnsTheWriteErrorUnchanged) {
  FakeApiClient api;
  api.SetRecordError("UpdateNodeById", "d1", "refused: 403");
  util::json::Object data{{"t", 5}};
  auto st = updateProperty(api, "p1", "d1", {}, data);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "refused: 403");
}

}  // namespace
}  // namespace marlit::bll

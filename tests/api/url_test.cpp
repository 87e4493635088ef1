/*
 * Checks the parts a request is built from without opening a connection: the URL and its escaping,
 * the form query, the JSON of a query option, the body, and the configuration defaults. Most tests
 * run a table of inputs against exact wanted values. The parts meet in the system-variable query,
 * where a QueryOption becomes JSON and that JSON becomes one form value. The tests share no state,
 * so their order does not matter.
 */
#include "api/url.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api/client.h"
#include "api/query_option.h"
#include "util/json/json.h"

namespace marlit::api {
namespace {

// A '?' in the path becomes %3F, so it cannot be taken for the start of the query. A non-empty
// fourth member replaces the path and goes out as given; escaping it again would turn %2F into
// %252F.
TEST(UrlTest, RendersWithExactlyOneSlashBeforeThePath) {
  struct Case {
    Url url;
    std::string want;
  } cases[] = {
      {{"http", "h:9000", "core/node", "", ""}, "http://h:9000/core/node"},
      {{"http", "h:9000", "/ds/p/x", "", ""}, "http://h:9000/ds/p/x"},
      {{"https", "h", "a b?c", "", "q=1"}, "https://h/a%20b%3Fc?q=1"},
      {{"http", "h", "ignored", "core/node/_id/a%2Fb", ""}, "http://h/core/node/_id/a%2Fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.String(), c.want);
}

// Escaping works on UTF-8 bytes, so ü gives two escapes. The percent sign is escaped too, so text
// that is already escaped must not pass through here again.
TEST(UrlTest, PathKeepsItsSafeCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("az-AZ_09.~$&+,/:;=@"), "az-AZ_09.~$&+,/:;=@");
  EXPECT_EQ(EscapePath("a b?#%\"ü"), "a%20b%3F%23%25%22%C3%BC");
}

// A slash inside an id becomes %2F, so "../admin" stays one segment. A bare "." or ".." has
// nothing to escape and would be resolved as a step in the path, so it is refused.
TEST(UrlTest, SegmentEncodingKeepsAnIdInsideItsSegment) {
  struct Case {
    std::string id;
    std::string want;  // empty: refused
  } cases[] = {
      {"d1", "d1"},
      {"a/b", "a%2Fb"},
      {"../admin", "..%2Fadmin"},
      {"a b", "a%20b"},
      {"x?y#z", "x%3Fy%23z"},
      {"50%", "50%25"},
      {"温度", "%E6%B8%A9%E5%BA%A6"},
      {"...", "..."},
      {"a.b", "a.b"},
      {".", ""},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = EscapePathSegment(c.id);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.id;
      EXPECT_NE(got.error().message().find("无效的路径参数"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << c.id;
      EXPECT_EQ(*got, c.want) << c.id;
    }
  }
}

// A form writes a space as +, so a real plus has to become %2B. Unlike in a path, the slash is
// escaped as well.
TEST(UrlTest, FormEncodingSortsByNameAndEscapesLikeAForm) {
  EXPECT_EQ(FormEncode({{"query", "{}"}, {"archive", "true"}}), "archive=true&query=%7B%7D");
  EXPECT_EQ(FormEncode({{"a b", "c d+e/é~-_."}}), "a+b=c+d%2Be%2F%C3%A9~-_.");
  EXPECT_EQ(FormEncode({}), "");
}

// The system-variable query of the variable lookup, byte for byte.
TEST(UrlTest, WorkedSystemVariableQuery) {
  QueryOption q;
  q.Filter = {{"uid", "temp"}};
  q.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  auto text = util::json::Marshal(q);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"filter":{"uid":"temp"},"project":{"type":1,"uid":1,"value":1}})");
  EXPECT_EQ(FormEncode({{"query", *text}}),
            "query=%7B%22filter%22%3A%7B%22uid%22%3A%22temp%22%7D%2C%22project%22%3A%7B%22type%"
            "22%3A1%2C%22uid%22%3A1%2C%22value%22%3A1%7D%7D");
}

// Setting a member to false or 0 counts as present, and a null inside the filter is kept. Keys
// within an object come out sorted, whatever order they were given in.
TEST(QueryOptionTest, LeavesOutAbsentAndEmptyMembersAndKeepsDeclarationOrder) {
  EXPECT_EQ(*util::json::Marshal(QueryOption{}), "{}");

  QueryOption q;
  q.Pipeline = {{{"$match", util::json::Object{{"a", 1}}}, {"$limit", 2}}};
  q.SortFirst = false;
  q.QueryLookupList = {"x"};
  q.HasForeignKey = true;
  q.GroupBy = {{"g", 1}};
  q.GroupFields = {{"f", 1}};
  q.Project = {{"p", 1}};
  q.WithoutBody = true;
  q.WithCount = false;
  q.Filter = {{"b", "2"}, {"a", nullptr}};
  q.Sort = {{"z", -1}, {"y", 1}};
  q.Skip = 0;
  q.Limit = 9'007'199'254'740'993;  // beyond a double's exact range
  EXPECT_EQ(*util::json::Marshal(q),
            R"({"limit":9007199254740993,"skip":0,"sort":{"y":1,"z":-1},)"
            R"("filter":{"a":null,"b":"2"},"withCount":false,"withoutBody":true,)"
            R"("project":{"p":1},"groupFields":{"f":1},"groupBy":{"g":1},"hasForeignKey":true,)"
            R"("queryLookupList":["x"],"sortFirst":false,)"
            R"("pipeline":[{"$match":{"a":1},"$limit":2}]})");
}

// A string value is sent without quotes, unlike a string inside an array, and null means no body
// at all rather than the text null.
TEST(BodyTest, ValuesAreEncodedTextsAndBytesSentAsTheyAre) {
  struct Case {
    Body body;
    std::optional<std::string> want;
  };
  util::json::Value object = util::json::Object{{"b", 1}, {"a", "<"}};
  util::json::Value list = util::json::Array{1, "x"};
  util::json::Value text = "plain \"text\"";
  util::json::Value null;
  util::json::Value number = 2.5;
  Case cases[] = {
      {Body(object), R"({"a":"\u003c","b":1})"},
      {Body(list), R"([1,"x"])"},
      {Body(text), "plain \"text\""},
      {Body(null), std::nullopt},
      {Body(number), "2.5"},
      {Body::Raw(std::string_view("\x00\xff", 2)), std::string("\x00\xff", 2)},
  };
  for (const auto& c : cases) {
    auto got = c.body.Encode();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  util::json::Value nan = std::nan("");
  EXPECT_FALSE(Body(nan).Encode().ok());
}

// A limit of -1 is kept because 0 alone stands for unset, and an empty host stays empty.
TEST(ConfigTest, DefaultsFillOnlyAnEmptySchemeAndAZeroTimeLimit) {
  struct Case {
    Config in;
    Config want;
  } cases[] = {
      {{"", "", 0}, {"http", "", 60}},
      {{"https", "gw:1", 5}, {"https", "gw:1", 5}},
      {{"", "h", -1}, {"http", "h", -1}},
  };
  for (const auto& c : cases) {
    Config got = WithDefaults(c.in);
    EXPECT_EQ(got.Schema, c.want.Schema);
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.Timeout, c.want.Timeout);
  }
}

// Case and parameters are ignored. Starting with "json" is not enough: jsonx is refused, while
// json-patch and a +json suffix pass.
TEST(ContentTypeTest, JsonMediaTypes) {
  for (const char* yes :
       {"application/json", "text/json", "Application/JSON; charset=utf-8",
        "application/problem+json", "application/json-patch;x=1", "application/+json"}) {
    EXPECT_TRUE(IsJsonContentType(yes)) << yes;
  }
  for (const char* no :
       {"text/plain", "application/xml", "image/json", "application/jsonx", "", "json"}) {
    EXPECT_FALSE(IsJsonContentType(no)) << no;
  }
}

}  // namespace
}  // namespace marlit::api

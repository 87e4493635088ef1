/*
 * Pins how JSON becomes the entity structs and how a Device is written back. Lists of changes go
 * through CopyByJson from a parsed value, while the other types are read straight from text with
 * Unmarshal. Error messages are compared whole, so a change to a member's key, its type name or
 * the wording breaks these tests.
 */
#include "entity/param.h"

#include <gtest/gtest.h>

#include <vector>

namespace marlit::entity {
namespace {

using util::json::Value;

// Bad JSON in a test yields a marker string instead of reading a failed result, so the mistake
// surfaces as a mismatch in the check that uses it.
Value J(std::string_view text) {
  auto v = util::json::Parse(text);
  return v.ok() ? std::move(*v) : Value("<bad test JSON>");
}

TEST(UpdateTuple, CopiesAListOfChangesByTheirJsonKeys) {
  std::vector<UpdateTuple> tuples;
  // The second change leaves out "property" and has a null value: the copy still succeeds, with an
  // empty key and a null value.
  auto st = util::json::CopyByJson(
      &tuples, J(R"([{"id":"d1","property":"t","value":{"x":[1]}},{"ID":"d2","value":null}])"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(tuples.size(), 2u);
  EXPECT_EQ(tuples[0].DeviceId, "d1");
  EXPECT_EQ(tuples[0].PropertyKey, "t");
  EXPECT_EQ(tuples[0].PropertyValue, J(R"({"x":[1]})"));
  EXPECT_EQ(tuples[1].DeviceId, "d2");  // keys match without regard to letter case
  EXPECT_EQ(tuples[1].PropertyKey, "");
  EXPECT_TRUE(tuples[1].PropertyValue.is_null());
}

// The first three cases fail while decoding and carry the "unable to unmarshal into dst" prefix; a
// null source has a message of its own. The third is a valid change that lacks the list around it.
TEST(UpdateTuple, RefusesWhatIsNotAListOfTextKeyedChanges) {
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {R"([{"id":7,"property":"t","value":1}])",
       "unable to unmarshal into dst: json: cannot unmarshal number into Go struct field "
       "UpdateTuple.id of type string"},
      {R"([{"id":"d1","property":false}])",
       "unable to unmarshal into dst: json: cannot unmarshal bool into Go struct field "
       "UpdateTuple.property of type string"},
      {R"({"id":"d1","property":"t","value":1})",
       "unable to unmarshal into dst: json: cannot unmarshal object into Go value of type "
       "[]UpdateTuple"},
      {"null", "src cannot be nil"},
  };
  for (const auto& c : cases) {
    // A fresh list for each case keeps one case's partial result out of the next.
    std::vector<UpdateTuple> tuples;
    auto st = util::json::CopyByJson(&tuples, J(c.config));
    ASSERT_FALSE(st.ok()) << c.config;
    EXPECT_EQ(st.error().message(), c.error) << c.config;
  }
}

TEST(MapProperty, DecodesNumbersAndTextOrNull) {
  MapProperty m;
  ASSERT_TRUE(util::json::Unmarshal(R"({"lng":120.1,"lat":null,"name":"x","z":1})", &m).ok());
  EXPECT_DOUBLE_EQ(m.Lng, 120.1);
  // A null is accepted for a number and leaves it at 0; the unknown member "z" is ignored.
  EXPECT_DOUBLE_EQ(m.Lat, 0);
  EXPECT_EQ(m.Name, "x");

  MapProperty bad;
  // Text that looks like a number is not converted: "30.2" is refused for a float64 member.
  auto st = util::json::Unmarshal(R"({"lat":"30.2"})", &bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field MapProperty.lat of type float64");
  // `bad` can be reused because this input holds just "name", so the error can't come from "lat".
  auto name = util::json::Unmarshal(R"({"name":5})", &bad);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message(),
            "json: cannot unmarshal number into Go struct field MapProperty.name of type string");
}

TEST(Device, ReadsItsFourMembersAndWritesThemInOrder) {
  Device d;
  ASSERT_TRUE(util::json::Unmarshal(
                  R"({"model":{"id":"m1"},"custom":{"b":1,"a":2},"name":"n","id":"d1","x":0})", &d)
                  .ok());
  EXPECT_EQ(d.Id, "d1");
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Custom.size(), 2u);
  EXPECT_EQ(d.Model.at("id"), Value("m1"));
  auto text = util::json::Marshal(d);
  ASSERT_TRUE(text.ok());
  // Output order doesn't follow the input: the members come as id, name, custom, model, and the
  // keys inside custom are sorted, so b, a is written as a, b. The unknown "x" is not kept.
  EXPECT_EQ(*text, R"({"id":"d1","name":"n","custom":{"a":2,"b":1},"model":{"id":"m1"}})");

  Device wrong;
  // A bare model id is refused; the model has to be an object, even if "id" is all it holds.
  auto st = util::json::Unmarshal(R"({"model":"m1"})", &wrong);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field Device.model of type "
            "map[string]interface {}");
}

}  // namespace
}  // namespace marlit::entity

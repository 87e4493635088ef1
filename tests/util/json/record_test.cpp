/*
 * Checks the mapping between C++ structs and JSON, both as text and as Value trees. Each test
 * struct has a JsonFields function that binds keys to members, and Marshal, Unmarshal, ToValue,
 * FromValue and CopyByJson are driven through those bindings. The tests fix the member order, the
 * matching of keys, what null and missing members leave in place, and the exact error texts. The
 * last tests compare CopyByJson and its shortcut TripWithoutText with a real trip through text,
 * which is the reference for both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json/json.h"

namespace marlit::util::json {
namespace test_records {

// The Value member accepts any kind of JSON, so only the two strings can cause a kind mismatch.
struct Tuple {
  std::string id;
  std::string property;
  Value value;
};
// The pointer has no name and only selects the overload by type. The function stands in the
// struct's own namespace, where argument-dependent lookup can find it. The text given first, not
// the C++ name, is what error messages show for the type.
constexpr auto JsonFields(const Tuple*) {
  return Fields("UpdateTuple", F("id", &Tuple::id), F("property", &Tuple::property),
                F("value", &Tuple::value));
}

struct Point {
  double lng = 0;
  double lat = 0;
  std::string name;
};
constexpr auto JsonFields(const Point*) {
  return Fields("MapProperty", F("lng", &Point::lng), F("lat", &Point::lat),
                F("name", &Point::name));
}

// Holds a field for each shape the tests map: integers of different width and sign, an optional,
// lists, a map, nested records and a free value. The defaults matter, because tests compare
// against them after decoding partial input.
struct Everything {
  std::string zeta;
  bool flag = false;
  int count = 0;
  std::int64_t big = 0;
  unsigned small = 0;
  std::uint64_t huge = 0;
  double ratio = 0;
  std::optional<std::string> maybe;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  Point where;
  std::vector<Point> path;
  Value any;
  std::string skipped_when_empty;
};
// The order of this list is the order of the encoded members, and EncodesInDeclarationOrder
// compares against it literally. The key "Flag" differs in case from its member, and "skip" is
// left out of the output while its string is empty.
constexpr auto JsonFields(const Everything*) {
  return Fields("Everything", F("zeta", &Everything::zeta), F("Flag", &Everything::flag),
                F("count", &Everything::count), F("big", &Everything::big),
                F("small", &Everything::small), F("huge", &Everything::huge),
                F("ratio", &Everything::ratio), F("maybe", &Everything::maybe),
                F("tags", &Everything::tags), F("counts", &Everything::counts),
                F("where", &Everything::where), F("path", &Everything::path),
                F("any", &Everything::any), F("skip", &Everything::skipped_when_empty, kOmitEmpty));
}

}  // namespace test_records

namespace {

using test_records::Everything;
using test_records::Point;
using test_records::Tuple;

TEST(RecordTest, EncodesInDeclarationOrder) {
  Everything e;
  e.zeta = "<z>";
  e.flag = true;
  e.count = -3;
  // This is 2^53+1, and the value of huge below is the largest 64-bit unsigned one. Either would
  // change if the encoder went through a double.
  e.big = 9007199254740993;
  e.huge = 18446744073709551615u;
  e.ratio = 0.5;
  e.tags = {"a", "b"};
  e.counts = {{"y", 2}, {"x", 1}};
  e.where = {120.1, 30.2, "hz"};
  e.path = {{1, 2, ""}};
  e.any = Value(Object{{"k", Array{1, "v"}}});
  auto text = Marshal(e);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The empty optional is written as null, while the empty skip field is absent. The counts were
  // given y first and come out sorted, since std::map orders its keys.
  EXPECT_EQ(*text,
            R"({"zeta":"\u003cz\u003e","Flag":true,"count":-3,"big":9007199254740993,"small":0,)"
            R"("huge":18446744073709551615,"ratio":0.5,"maybe":null,"tags":["a","b"],)"
            R"("counts":{"x":1,"y":2},"where":{"lng":120.1,"lat":30.2,"name":"hz"},)"
            R"("path":[{"lng":1,"lat":2,"name":""}],"any":{"k":[1,"v"]}})");
  e.skipped_when_empty = "s";
  e.maybe = "m";
  auto again = Marshal(e);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->find(R"("maybe":"m")"), std::string::npos);
  // With its string set, skip appears last, in its place in the field list.
  EXPECT_TRUE(again->ends_with(R"("any":{"k":[1,"v"]},"skip":"s"})")) << *again;
}

TEST(RecordTest, RoundTripKeepsEveryField) {
  Everything e;
  e.zeta = "z";
  e.count = 7;
  e.big = -9007199254740993;
  e.huge = 18446744073709551615u;
  // An engaged but empty optional must come back as an empty string and not as null, which would
  // leave it disengaged.
  e.maybe = "";
  e.counts = {{"a", 1}};
  e.path = {{1.5, -2, "p"}, {}};
  // The literal "1.0" survives only if the number's text is kept, since its value alone would be
  // written as 1.
  e.any = Value(Number{1, "1.0"});
  auto text = Marshal(e);
  ASSERT_TRUE(text.ok());
  Everything back;
  auto st = Unmarshal(*text, &back);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(back.zeta, "z");
  EXPECT_EQ(back.count, 7);
  EXPECT_EQ(back.big, -9007199254740993);
  EXPECT_EQ(back.huge, 18446744073709551615u);
  ASSERT_TRUE(back.maybe.has_value());
  EXPECT_EQ(*back.maybe, "");
  EXPECT_EQ(back.counts, (std::map<std::string, int>{{"a", 1}}));
  ASSERT_EQ(back.path.size(), 2u);
  EXPECT_EQ(back.path[0].lng, 1.5);
  EXPECT_EQ(back.path[0].name, "p");
  // Encoding the decoded record again also covers the fields not checked one by one, among them
  // the literal of any.
  EXPECT_EQ(*Marshal(back), *text);
}

TEST(RecordTest, DecodesKeysWithoutRegardToCaseExactFirst) {
  Tuple t;
  // Two of the keys match by case folding only, and the member without a field is ignored without
  // an error.
  ASSERT_TRUE(Unmarshal(R"({"ID":"d1","Property":"p","VALUE":[1],"extra":5})", &t).ok());
  EXPECT_EQ(t.id, "d1");
  EXPECT_EQ(t.property, "p");
  EXPECT_EQ(t.value, Value(Array{1}));
  // An exact key wins over a folded one, whatever the member order.
  Everything e;
  ASSERT_TRUE(Unmarshal(R"({"Flag":true,"flag":false})", &e).ok());
  EXPECT_FALSE(e.flag);
  ASSERT_TRUE(Unmarshal(R"({"FLAG":true})", &e).ok());
  EXPECT_TRUE(e.flag);
}

TEST(RecordTest, NullAndMissingMembers) {
  Everything e;
  e.zeta = "keep";
  e.count = 4;
  e.maybe = "x";
  e.tags = {"t"};
  e.counts = {{"old", 1}};
  e.any = "was";
  ASSERT_TRUE(
      Unmarshal(R"({"zeta":null,"count":null,"maybe":null,"tags":null,"any":null})", &e).ok());
  // What null does depends on the field's type: strings and integers keep their value, the
  // optional is reset, the list is emptied and the free value becomes null.
  EXPECT_EQ(e.zeta, "keep");
  EXPECT_EQ(e.count, 4);
  EXPECT_FALSE(e.maybe.has_value());
  EXPECT_TRUE(e.tags.empty());
  EXPECT_TRUE(e.any.is_null());
  ASSERT_TRUE(Unmarshal(R"({"counts":{"new":2}})", &e).ok());
  // A map is merged into, not replaced: the old entry stays beside the new one.
  EXPECT_EQ(e.counts, (std::map<std::string, int>{{"new", 2}, {"old", 1}}));
  Point p{1, 2, "n"};
  ASSERT_TRUE(Unmarshal("{}", &p).ok());
  EXPECT_EQ(p.name, "n");
  // A null in place of the whole record is accepted and changes no field.
  ASSERT_TRUE(Unmarshal("null", &p).ok());
  EXPECT_EQ(p.lng, 1);
}

struct DecodeErrorCase {
  const char* json;
  const char* want;
};

TEST(RecordTest, WrongKindsNameTheField) {
  // A mismatch inside a record names the record type and the key, while one at the top level has
  // no field to name and reports only the type.
  const DecodeErrorCase cases[] = {
      {R"({"id":5})",
       "json: cannot unmarshal number into Go struct field UpdateTuple.id of type string"},
      {R"({"property":true})",
       "json: cannot unmarshal bool into Go struct field UpdateTuple.property of type string"},
      {R"("text")", "json: cannot unmarshal string into Go value of type UpdateTuple"},
      {"[1]", "json: cannot unmarshal array into Go value of type UpdateTuple"},
  };
  for (const auto& c : cases) {
    Tuple t;
    auto st = Unmarshal(c.json, &t);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Integer fields go by the literal and the range. 1e2 is refused although it equals 100,
  // 3000000000 is above the 32-bit maximum of 2147483647, and 9223372036854775808 is one more than
  // int64 holds. For nested records the message gives the inner type's name with the path from the
  // outer one, as in MapProperty.where.lng, and list positions are left out.
  const DecodeErrorCase more[] = {
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Everything.count of type int"},
      {R"({"count":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Everything.count of type int"},
      {R"({"count":3000000000})",
       "json: cannot unmarshal number 3000000000 into Go struct field Everything.count of type "
       "int"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into Go struct field Everything.small of type uint"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Everything.big of "
       "type int64"},
      {R"({"tags":"a,b"})",
       "json: cannot unmarshal string into Go struct field Everything.tags of type []string"},
      {R"({"tags":["a",1]})",
       "json: cannot unmarshal number into Go struct field Everything.tags of type string"},
      {R"({"counts":[]})",
       "json: cannot unmarshal array into Go struct field Everything.counts of type "
       "map[string]int"},
      {R"({"where":{"lng":"120.1"}})",
       "json: cannot unmarshal string into Go struct field MapProperty.where.lng of type float64"},
      {R"({"path":[{"name":2}]})",
       "json: cannot unmarshal number into Go struct field MapProperty.path.name of type string"},
      // The earliest mismatch is reported; later fields are still filled.
      {R"({"Flag":"yes","count":"no"})",
       "json: cannot unmarshal string into Go struct field Everything.Flag of type bool"},
  };
  for (const auto& c : more) {
    Everything e;
    auto st = Unmarshal(c.json, &e);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().message(), c.want);
  }
  Everything e;
  EXPECT_FALSE(Unmarshal(R"({"count":"x","zeta":"filled"})", &e).ok());
  // A mismatch doesn't stop the decoding: zeta comes after the bad count and is filled even though
  // the call fails.
  EXPECT_EQ(e.zeta, "filled");
}

TEST(RecordTest, IntegersFromComputedNumbers) {
  Everything e;
  // The 12.0 has no literal, so its value decides, and being whole it fits an integer field. The
  // 2.5 below fails, and its message shows the number as the encoder would write it.
  ASSERT_TRUE(FromValue(Value(Object{{"count", 12.0}, {"big", Value::Int(-5)}}), &e).ok());
  EXPECT_EQ(e.count, 12);
  EXPECT_EQ(e.big, -5);
  auto st = FromValue(Value(Object{{"count", 2.5}}), &e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 2.5 into Go struct field Everything.count of type int");
}

TEST(RecordTest, FromValueAcceptsRecordsAndMovesOut) {
  Value src = ToValue(Tuple{"d", "p", Value(Array{"long enough to live on the heap ......"})});
  ASSERT_TRUE(src.is_record());
  Tuple out;
  // The copying call has to come first, because the second call moves out of src. The final
  // comparison also shows that the first result keeps its content after that move.
  ASSERT_TRUE(FromValue(src, &out).ok());
  EXPECT_EQ(out.id, "d");
  Tuple moved;
  ASSERT_TRUE(FromValue(std::move(src), &moved).ok());
  EXPECT_EQ(moved.value, out.value);
}

TEST(CopyByJsonTest, ListOfMapsIntoRecords) {
  auto src = Parse(R"([{"id":"d1","property":"temp","value":25.5},
                       {"ID":"d2","Property":"on","value":{"b":1,"a":[true]}},
                       {"id":"d3","property":"n","value":9007199254740993,"other":1}])");
  ASSERT_TRUE(src.ok());
  // The stale element must be overwritten and the list grown to three, so no earlier content may
  // show through.
  std::vector<Tuple> tuples = {{"stale", "", {}}};
  auto st = CopyByJson(&tuples, *src);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(tuples.size(), 3u);
  EXPECT_EQ(tuples[0].id, "d1");
  EXPECT_EQ(tuples[0].value.as_double(), 25.5);
  EXPECT_EQ(tuples[1].id, "d2");
  EXPECT_EQ(tuples[1].property, "on");
  EXPECT_EQ(*Marshal(tuples[1].value), R"({"a":[true],"b":1})");
  // The literal crosses the copy intact; a plain double would have given 9007199254740992.
  EXPECT_EQ(*Marshal(tuples[2].value), "9007199254740993");
}

TEST(CopyByJsonTest, Messages) {
  std::vector<Tuple> tuples;
  struct Case {
    std::vector<Tuple>* dst;
    Value src;
    std::string want;
  };
  // The first row has neither a target nor a source and wants the target's error, which fixes the
  // order of the two checks. The later rows separate a source that can't be encoded from one that
  // encodes well but doesn't fit the target, each with its own prefix.
  const Case cases[] = {
      {nullptr, Value(), "dst cannot be nil"},
      {nullptr, Value(Array{}), "dst cannot be nil"},
      {&tuples, Value(), "src cannot be nil"},
      {&tuples, Value("text"),
       "unable to unmarshal into dst: json: cannot unmarshal string into Go value of type "
       "[]UpdateTuple"},
      {&tuples, Value(Object{{"id", "x"}}),
       "unable to unmarshal into dst: json: cannot unmarshal object into Go value of type "
       "[]UpdateTuple"},
      {&tuples, Value(Array{Object{{"id", Function{"f"}}}}),
       "unable to marshal src: json: unsupported type: function"},
      {&tuples, Value(Array{Object{{"value", std::nan("")}}}),
       "unable to marshal src: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto st = CopyByJson(c.dst, c.src);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(CopyByJsonTest, ScriptKindsTravelAsJson) {
  Value dst;
  Value src(Object{{"n", Value::Int(42)}, {"r", ToValue(Point{1, 2, "x"})}});
  ASSERT_TRUE(CopyByJson(&dst, src).ok());
  // The integer kind doesn't survive: JSON has one number type, so 42 arrives as an ordinary
  // number.
  EXPECT_EQ(dst.Find("n")->kind(), Kind::kNumber);
  EXPECT_EQ(dst.Find("n")->as_double(), 42);
  ASSERT_TRUE(dst.Find("r")->is_object());  // records arrive as plain maps
  EXPECT_EQ(dst.Find("r")->Find("name")->as_string(), "x");
  Point p{9, 9, "keep"};
  // Copying into an existing record overwrites just the fields the source names, here lat by case
  // folding; the others keep their 9 and "keep".
  ASSERT_TRUE(CopyByJson(&p, Value(Object{{"LAT", 3.5}})).ok());
  EXPECT_EQ(p.lat, 3.5);
  EXPECT_EQ(p.lng, 9);
  EXPECT_EQ(p.name, "keep");
}

// Equal in every part: kind, the bits of each number and its literal, texts, keys, order.
bool Same(const Value& a, const Value& b) {
  // The kinds must match first, because the branches below read both sides with the accessor for
  // a's kind.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNumber:
      // The sign is compared apart from the value because -0.0 == 0.0 holds.
      return std::signbit(a.as_double()) == std::signbit(b.as_double()) &&
             a.as_number().value == b.as_number().value &&
             a.as_number().literal == b.as_number().literal;
    case Kind::kArray:
      // Passing both end iterators makes lists of different length unequal instead of reading past
      // the shorter one.
      return std::equal(a.as_array().begin(), a.as_array().end(), b.as_array().begin(),
                        b.as_array().end(), Same);
    case Kind::kObject:
      return std::equal(a.as_object().begin(), a.as_object().end(), b.as_object().begin(),
                        b.as_object().end(), [](const auto& x, const auto& y) {
                          return x.first == y.first && Same(x.second, y.second);
                        });
    default:
      return a == b;
  }
}

// The value and the literal aren't checked against each other, which lets a test pair the number 1
// with a text such as "[1]".
Value NumberWithLiteral(double value, std::string literal) {
  return Value(Number{value, std::move(literal)});
}

// What CopyByJson builds without the text must be what the text would have brought back.
TEST(CopyByJsonTest, TheTripWithoutTextEndsWhereTheTextWould) {
  Value deep = Array{};
  // Seventy wraps around the empty array give 71 levels. The text route below still has to accept
  // that depth, while the shortcut declines it.
  for (int i = 0; i < 70; ++i) deep = Array{std::move(deep)};
  // without_text tells whether the shortcut is expected to take the value. It must decline where
  // the text would change more than it can reproduce: invalid UTF-8 is mended, a record turns into
  // a plain object, and the number with the literal "[1]" is read back as a list.
  struct Case {
    const char* name;
    Value value;
    bool without_text;
  } cases[] = {
      {"null", Value(), true},
      {"bool", Value(false), true},
      {"whole", Value(21), true},
      {"negative zero", Value(-0.0), true},
      {"2^53", Value(9007199254740992.0), true},
      {"2^53+2", Value(9007199254740994.0), true},                // gains a literal
      {"fraction", Value(25.5), true},                            // gains a literal
      {"literal of a whole", NumberWithLiteral(20, "20"), true},  // loses it
      {"literal kept", NumberWithLiteral(1.5, "1.50"), true},
      {"script integer", Value::Int(42), true},  // becomes a number
      {"large script integer", Value::Int(std::int64_t{1} << 60), true},
      {"time", Value(Time(std::chrono::milliseconds(1700000000123))), true},  // becomes a text
      {"text", Value("round 3 by <bench> & \"co\"\n\u2028"), true},
      {"utf-8 text", Value("温度 °C \xF0\x9F\x98\x80"), true},
      {"nested", Value(Array{Object{{"id", "d1"}, {"v", Array{1, "x", nullptr, 0.25}}}}), true},
      {"invalid utf-8",
       Value("a\xFF"
             "b"),
       false},
      {"invalid utf-8 key", Value(Object{{"k\xC3", 1}}), false},
      {"literal of a list", NumberWithLiteral(1, "[1]"), false},
      {"record", ToValue(Point{1, 2, "x"}), false},
      {"deep", deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel shows that a declined value leaves the output alone, so a caller can go on to
    // the text route with it.
    Value built = "untouched";
    EXPECT_EQ(TripWithoutText(c.value, &built), c.without_text);
    auto text = Marshal(c.value);
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto back = Parse(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    if (c.without_text) {
      // The comparison is with the parsed text and not with the input, since the trip itself may
      // add or drop a literal or turn a time into a string.
      EXPECT_TRUE(Same(built, *back)) << *text << " vs " << *Marshal(built);
    } else {
      EXPECT_TRUE(Same(built, Value("untouched")));
    }
  }
  // Values the encoder refuses are left to the text, which words the error.
  for (const Value& refused : {Value(Function{"f"}), Value(std::nan("")),
                               NumberWithLiteral(1, "1,2"), Value(Array{Value::Int(1), "\xFE"})}) {
    Value built;
    EXPECT_FALSE(TripWithoutText(refused, &built));
  }
  // A list of tuples reaches the records as the text would have brought it.
  std::vector<Tuple> direct, through_text;
  // The member x has no field and is dropped on both routes. The 2.5 starts without a literal and
  // gains one from the text, so the direct route must add the same one for Same to hold.
  const Value tuples = Array{Object{{"id", "d1"}, {"property", "p"}, {"value", 2.5}, {"x", 1}}};
  ASSERT_TRUE(CopyByJson(&direct, tuples).ok());
  ASSERT_TRUE(Unmarshal(*Marshal(tuples), &through_text).ok());
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].id, through_text[0].id);
  EXPECT_EQ(direct[0].property, through_text[0].property);
  EXPECT_TRUE(Same(direct[0].value, through_text[0].value));
}

}  // namespace
}  // namespace marlit::util::json

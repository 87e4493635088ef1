/*
 * Runs path lookups over small JSON documents and compares the raw text found, or its absence,
 * with what is expected. Most tests feed a table of paths to ExpectCases; the others look at a
 * Result more closely, through its type, number, decoded string, text form or conversion to a
 * json::Value. Later tests turn to broken documents and to the limits on nesting and on the size
 * of built values. The two shared documents are constants and the tests change no common state, so
 * they can run in any order.
 */
#include "util/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace marlit::util::jsonpath {
namespace {

// Compact, as the worker's variables document is.
constexpr std::string_view kPeople =
    R"({"name":{"first":"Tom","last":"Anderson"},"age":37,"children":["Sara","Alex","Jack"],)"
    R"("fav.movie":"Deer Hunter","friends":[)"
    R"({"first":"Dale","last":"Murphy","age":44,"nets":["ig","fb","tw"]},)"
    R"({"first":"Roger","last":"Craig","age":68,"nets":["fb","tw"]},)"
    R"({"first":"Jane","last":"Murphy","age":47,"nets":["ig","tw"]}]})";

// The order of the members in "keys" matters: b2 stands before a1 and b1 so that a wildcard lookup
// shows which match comes first. Adding or moving a key here can change the wildcard results
// below.
constexpr std::string_view kMixed =
    R"({"#project":"p1","#":"hash","form1":{"#$device":{"_tableName":"node","id":"d42"}},)"
    R"("scores":[1,5,7,3],"items":[{"on":true,"n":1,"v":0},{"on":false,"n":2,"v":null},)"
    R"({"on":true,"n":3,"nested":{"a":2}}],)"
    R"("keys":{"b2":1,"a1":2,"b1":3,"a.b":4,"a*b":5,"a?":6,"x\"y":7,"k\u0065y":8,"":9},)"
    R"("deep":{"x":{"y":{"z":[10,20]}}}})";

struct Case {
  std::string_view path;
  std::string_view raw;  // empty: not found
};

// An empty raw text can stand for "not found" because a JSON value that is found has at least one
// character; even an empty string is two quotes. Exists() is checked separately so that it cannot
// disagree with raw, and the path is printed because the loop gives no other hint of which case
// failed.
void ExpectCases(std::string_view doc, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result r = Get(doc, c.path);
    EXPECT_EQ(r.raw, c.raw) << "path: " << c.path;
    EXPECT_EQ(r.Exists(), !c.raw.empty()) << "path: " << c.path;
  }
}

TEST(JsonPathTest, MembersIndexesAndCounts) {
  // After "#" the rest of the path runs on each element and the results are gathered in an array,
  // with elements that lack the member left out. So friends.#.missing is an empty array that
  // exists, while children.3 finds nothing. A "#" at the end counts instead: children.# is 3, and
  // friends.#.nets.# counts per friend, giving [3,2,2].
  ExpectCases(kPeople, {
                           {"name.last", R"("Anderson")"},
                           {"age", "37"},
                           {"name", R"({"first":"Tom","last":"Anderson"})"},
                           {"children", R"(["Sara","Alex","Jack"])"},
                           {"children.#", "3"},
                           {"children.1", R"("Alex")"},
                           {"children.3", ""},
                           {"children.x", ""},
                           {"friends.1.last", R"("Craig")"},
                           {"friends.#.first", R"(["Dale","Roger","Jane"])"},
                           {"friends.#.nets.#", "[3,2,2]"},
                           {"friends.#.nets.0", R"(["ig","fb","ig"])"},
                           {"friends.#.missing", "[]"},
                           {"missing", ""},
                           {"age.x", ""},
                           {"name.first.x", ""},
                           {"", ""},
                       });
  ExpectCases(kMixed, {
                          {"#project", R"("p1")"},
                          {"#", R"("hash")"},  // "#" on an object is a member name
                          {"form1.#$device.id", R"("d42")"},
                          {"form1.#$device._tableName", R"("node")"},
                          {"deep.x.y.z.1", "20"},
                          {"keys..", ""},
                          {"keys.", "9"},  // an empty element names the empty key
                      });
}

TEST(JsonPathTest, EscapesAndWildcards) {
  // A backslash makes the next character literal, so a\.b is the one key "a.b" and not b inside a.
  // For keys.b* both b2 and b1 match, and b2 wins with 1 because it is written first.
  ExpectCases(kMixed, {
                          {R"(keys.a\.b)", "4"},
                          {R"(keys.a\*b)", "5"},
                          {R"(keys.a\?)", "6"},
                          {R"(keys.x"y)", "7"},
                          {"keys.key", "8"},  // the document's key is written with \u0065
                          {"keys.k?y", "8"},
                          {"keys.b*", "1"},  // first match in document order, not sorted order
                          {"keys.?1", "2"},
                          {"keys.*1", "2"},
                          {"keys.a*", "2"},
                          {"keys.*", "1"},
                          {"keys.z*", ""},
                          {"keys.??", "1"},
                          {R"(\#project)", R"("p1")"},
                      });
  // Without the backslash, fav.movie asks for movie inside a member fav, which the document does
  // not have. A wildcard may name a member on the way to an index, as in child*.2.
  ExpectCases(kPeople, {
                           {R"(fav\.movie)", R"("Deer Hunter")"},
                           {"fav.movie", ""},
                           {"child*.2", R"("Jack")"},
                           {"c?ildren.0", R"("Sara")"},
                           {"children.?", ""},  // wildcards do not index arrays
                       });
  // "?" is one UTF-8 character, not one byte.
  ExpectCases(R"({"\u00e9t\u00e9":1,"été2":2})", {{"?t?", "1"}, {"??t??2", ""}, {"?t?2", "2"}});
}

TEST(JsonPathTest, QueriesWithEachOperator) {
  // #(...) yields the first matching element and #(...)# an array of the matches. With no match
  // the first form finds nothing, while the second gives an existing "[]". Numbers compare by
  // value, so 4.7e1 is 47 and Roger, aged 68, is the first at or above it. Strings compare by
  // order of text: "Craig" is not above "D", but "Murphy" is. The % operator matches a wildcard
  // pattern and !% negates it.
  ExpectCases(kPeople,
              {
                  {R"(friends.#(last=="Murphy").first)", R"("Dale")"},
                  {R"(friends.#(last=="Murphy")#.first)", R"(["Dale","Jane"])"},
                  {R"(friends.#(last="Craig").first)", R"("Roger")"},
                  {R"(friends.#(last=Craig).first)", R"("Roger")"},  // unquoted text
                  {R"(friends.#( first == "Jane" ).age)", "47"},
                  {"friends.#(age==44).first", R"("Dale")"},
                  {"friends.#(age=44).first", R"("Dale")"},
                  {"friends.#(age!=44).first", R"("Roger")"},
                  {"friends.#(age<45).first", R"("Dale")"},
                  {"friends.#(age<=44)#.first", R"(["Dale"])"},
                  {"friends.#(age>45)#.first", R"(["Roger","Jane"])"},
                  {"friends.#(age>=47)#.first", R"(["Roger","Jane"])"},
                  {"friends.#(age>=4.7e1).first", R"("Roger")"},
                  {"friends.#(age>100).first", ""},
                  {"friends.#(age>100)#", "[]"},
                  {R"(friends.#(first<"J")#.first)", R"(["Dale"])"},
                  {R"(friends.#(last>"D")#.first)", R"(["Dale","Jane"])"},
                  {R"(friends.#(last>="Murphy")#.first)", R"(["Dale","Jane"])"},
                  {R"(friends.#(last<="Craig")#.first)", R"(["Roger"])"},
                  {R"(friends.#(first%"D*").last)", R"("Murphy")"},
                  {R"(friends.#(first%"?a*")#.first)", R"(["Dale","Jane"])"},
                  {R"(friends.#(first!%"D*")#.first)", R"(["Roger","Jane"])"},
                  // The looked-up value must be of the literal's kind, whatever the operator.
                  {R"(friends.#(age=="44").first)", ""},
                  {R"(friends.#(age!="44")#)", "[]"},
                  {R"(friends.#(age%"4*")#)", "[]"},
                  {R"(friends.#(nope!=1)#)", "[]"},
                  // A condition without operator tests existence; queries nest.
                  {R"(friends.#(nets.#(=="fb"))#.first)", R"(["Dale","Roger"])"},
                  {R"(friends.#(nets.#(=="ig")).last)", R"("Murphy")"},
                  {"friends.#(nets).first", R"("Dale")"},
                  {"friends.#(nope).first", ""},
                  // The element itself.
                  {R"(children.#(=="Alex"))", R"("Alex")"},
                  {R"(children.#(%"J*"))", R"("Jack")"},
                  {R"(children.#(!="Sara")#)", R"(["Alex","Jack"])"},
                  // Malformed or misplaced queries find nothing.
                  {R"(name.#(first=="Tom"))", ""},
                  {"friends.#(age>", ""},
                  {"friends.#(age>).first", ""},
                  {R"x(friends.#(last=="Murphy))x", ""},
                  {R"(friends.#(last=="Murphy"x).first)", ""},
                  {"friends.#(age>45)x", ""},
              });
  // Here the left side may be left out, to test the element itself, or be a path such as nested.a;
  // an element where that path finds nothing does not match. Booleans are ordered with false below
  // true, so on>false picks the first item.
  ExpectCases(kMixed, {
                          {"scores.#(>4)", "5"},
                          {"scores.#(>4)#", "[5,7]"},
                          {"scores.#(<=3)#", "[1,3]"},
                          {"scores.#(==7)", "7"},
                          {"items.#(on==false).n", "2"},
                          {"items.#(on==true)#.n", "[1,3]"},
                          {"items.#(on!=true).n", "2"},
                          {"items.#(on>false).n", "1"},
                          {"items.#(v==null).n", "2"},
                          {"items.#(v!=null)#.n", "[]"},  // null only equals null
                          {"items.#(v==0).n", "1"},
                          {"items.#(nested.a>=2).n", "3"},
                          {"items.#(nested.a>2).n", ""},
                      });
}

// Brackets and operators inside quoted texts or after a backslash neither open, close nor split
// anything: in query literals, query keys, multipath keys and modifier arguments.
TEST(JsonPathTest, QuotedAndEscapedBracketsDoNotCount) {
  // The texts hold unbalanced brackets, quotes and operators on purpose. A scanner that counted
  // brackets without following quotes and backslashes would end the query too early or too late on
  // them.
  constexpr std::string_view kMarks =
      R"({"marks":[{"t":"a)b","n":1,"a=b":1,"tags":["x"]},)"
      R"({"t":"(","n":2,"a=b":2,"a)b":5,"tags":["("]},{"t":"\"]","n":3,"tags":["y"]}],)"
      R"("nest":[1,[2,[3]]]})";
  // In the nested cases the inner query gives the tag "(" for the second mark and nothing for the
  // others. The outer == therefore selects n = 2 alone, and != selects none, because a value that
  // was not found does not count as different.
  ExpectCases(kMarks, {
                          {R"(marks.#(t=="a)b").n)", "1"},
                          {R"(marks.#(t=="(").n)", "2"},
                          {R"(marks.#(t=="\"]").n)", "3"},
                          {R"(marks.#(a\=b==2).n)", "2"},
                          {R"(marks.#(a\)b==5).n)", "2"},
                          {R"(marks.#(a\)b==5)", ""},  // the only ")" is escaped
                          // The operator after a nested query whose literal holds a bracket.
                          {R"(marks.#(tags.#(=="(")=="(")#.n)", "[2]"},
                          {R"(marks.#(tags.#(=="(")!="(")#.n)", "[]"},
                          {R"({"k}":marks.0.n})", R"({"k}":1})"},
                          {R"(nest.@flatten:{"note":"}","deep":true})", "[1,2,3]"},
                      });
}

TEST(JsonPathTest, PipesAndDotsAfterMappings) {
  // friends.#.first.0 tries to index each name, which is a string, so the result is "[]";
  // friends.#.first|0 indexes the finished array and gives "Dale". In the same way #(...)#.# asks
  // each matching object for a count and gets none, while #(...)#|# counts the two matches. Where
  // nothing is being mapped, as in name|last, the pipe acts like a dot.
  ExpectCases(kPeople, {
                           // A dot keeps mapping over the elements; a pipe applies to the array.
                           {"friends.#.first|0", R"("Dale")"},
                           {"friends.#.first.0", "[]"},
                           {"friends.#.first|#", "3"},
                           {"friends.#.nets|1", R"(["fb","tw"])"},
                           {"friends.#.nets.1", R"(["fb","tw","tw"])"},
                           {R"(friends.#(last=="Murphy")#|#)", "2"},
                           {R"(friends.#(last=="Murphy")#.#)", "[]"},
                           {R"(friends.#(last=="Murphy")#|1.first)", R"("Jane")"},
                           {R"(friends.#(last=="Murphy")|first)", R"("Dale")"},
                           {"name|last", R"("Anderson")"},
                           {"children|1", R"("Alex")"},
                           {"children.#|@this", "3"},
                           {"friends.#.nets.#|@reverse", "[2,2,3]"},
                       });
}

TEST(JsonPathTest, Modifiers) {
  // @reverse turns round arrays and the members of objects and leaves other values alone. That is
  // why friends.#.first.@reverse keeps its order: after the dot it runs on each string, not on the
  // array.
  ExpectCases(kPeople, {
                           {"children.@reverse", R"(["Jack","Alex","Sara"])"},
                           {"children|@reverse|0", R"("Jack")"},
                           {"children.@reverse.0", R"("Jack")"},
                           {"name.@reverse", R"({"last":"Anderson","first":"Tom"})"},
                           {"age.@reverse", "37"},
                           {"name.@this.first", R"("Tom")"},
                           {"@this", kPeople},
                           {"@valid.age", "37"},
                           {"friends.#.first.@reverse", R"(["Dale","Roger","Jane"])"},
                           {"@nosuch", ""},  // no modifier: a member name
                       });
  // The same path as in the last case above, now with a member of that name to find.
  ExpectCases(R"({"@nosuch":1})", {{"@nosuch", "1"}});

  // Spaces, a tab and newlines stand between the tokens, and one space inside a string. @ugly must
  // drop the former and keep the latter.
  constexpr std::string_view kSpaced = " { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } , \"c\" : \"x y\" } ";
  // Pretty text of an object or array ends in a newline, even for an empty one, while a string
  // comes back without it. The indent argument leaves the two-space layout as it is.
  ExpectCases(kSpaced, {
                           {"@ugly", R"({"a":[1,2],"b":{},"c":"x y"})"},
                           {"@pretty",
                            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n"
                            "  \"c\": \"x y\"\n}\n"},
                           {R"(@pretty:{"indent":"\t"})",
                            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n"
                            "  \"c\": \"x y\"\n}\n"},
                           {"@pretty.a.1", "2"},
                           {"a|@pretty", "[\n  1,\n  2\n]\n"},
                           {"c|@pretty", "\"x y\""},
                           {"b|@pretty", "{}\n"},
                           {"@valid.c", R"("x y")"},
                       });
  // A plain lookup of a stops before the stray comma is reached, so it succeeds. @valid checks the
  // whole document first and then finds nothing, which also ends the path that follows it.
  ExpectCases(R"({"a":1,"b":[1,2,]})", {{"a", "1"}, {"@valid", ""}, {"@valid.a", ""}});
  // @this takes the first value and leaves out the text after it, but @valid counts that text as
  // an error.
  ExpectCases(R"({"a":1} trailing)", {{"a", "1"}, {"@valid", ""}, {"@this", R"({"a":1})"}});

  constexpr std::string_view kNested =
      R"({"f":[1,[2],[3,[4]],[]],"j":[{"a":1,"b":2},{"a":3},5,{"c":4}]})";
  // @flatten opens one level, so [3,[4]] becomes 3,[4] and the empty array disappears; with deep
  // it opens the inner arrays too. @join merges the objects of an array and skips the 5. A
  // repeated key keeps its first position but takes the later value, so a is 3; with preserve both
  // members stay. Given a single object, @join returns it unchanged.
  ExpectCases(kNested, {
                           {"f.@flatten", "[1,2,3,[4]]"},
                           {R"(f.@flatten:{"deep":true})", "[1,2,3,4]"},
                           {"j.@join", R"({"a":3,"b":2,"c":4})"},
                           {R"(j.@join:{"preserve":true})", R"({"a":1,"b":2,"a":3,"c":4})"},
                           {"j.@join.a", "3"},
                           {"j.0.@join", R"({"a":1,"b":2})"},
                           {"j.@flatten", R"([{"a":1,"b":2},{"a":3},5,{"c":4}])"},
                       });
}

TEST(JsonPathTest, Multipaths) {
  // Braces build an object and square brackets an array, and paths that find nothing are left out
  // of both. A member without a given key is named after the last element of its path, with
  // escapes removed, so fav\.movie gives "fav.movie" and children.# gives "#". A nested {age} has
  // no such element and takes its own text as the key. A missing closing bracket, or text straight
  // after it, makes the whole path find nothing.
  ExpectCases(
      kPeople,
      {
          {R"({name.first,age,"the_murphys":friends.#(last=="Murphy")#.first})",
           R"({"first":"Tom","age":37,"the_murphys":["Dale","Jane"]})"},
          {"{name.first,missing,age}", R"({"first":"Tom","age":37})"},
          {"{ name.first , age }", R"({"first":"Tom","age":37})"},
          {R"({fav\.movie})", R"({"fav.movie":"Deer Hunter"})"},
          {"{children.#,children.@reverse}", R"({"#":3,"@reverse":["Jack","Alex","Sara"]})"},
          {"{name.last,{age}}", R"({"last":"Anderson","{age}":{"age":37}})"},
          {"[age,name.first,missing]", R"([37,"Tom"])"},
          {"[missing]", "[]"},
          {"{}", "{}"},
          {"[name.first,[age]]", R"(["Tom",[37]])"},
          {R"([friends.#(age>45)#.first,children.0])", R"([["Roger","Jane"],"Sara"])"},
          {"{name.first,age}.age", "37"},
          {"{name.first,age}|first", R"("Tom")"},
          {"[age,name.first].1", R"("Tom")"},
          {"friends.1.{first,age}", R"({"first":"Roger","age":68})"},
          {"friends.#.{first}", R"([{"first":"Dale"},{"first":"Roger"},{"first":"Jane"}])"},
          {"{name.first", ""},
          {"{name.first}x", ""},
      });
  // Keys built from the path are always valid JSON texts.
  Result r = Get(R"({"a\"b":1})", R"({a\"b})");
  // The key taken from the path is a bare a"b, so its quote has to be escaped again when the
  // object is written.
  EXPECT_EQ(r.raw, R"({"a\"b":1})");
  EXPECT_TRUE(Valid(r.raw));
  // The byte 0xff is not valid UTF-8 and may not go into a built key as it is; the replacement
  // character is written in its place, as an escape.
  r = Get(R"({"a":1})", "{\"\xff\":a}");
  EXPECT_EQ(r.raw, "{\"\\ufffd\":1}");
}

TEST(JsonPathTest, TextForms) {
  // Covers number spellings whose text differs from the raw form, strings with escapes, and
  // containers. The space in [1, 2] and the escape in "o" show that a container keeps its raw
  // text, while the string "s" is decoded.
  constexpr std::string_view kDoc =
      R"({"a":1.5,"b":1e3,"c":-0,"d":12,"e":1e-7,"f":1.0,"g":-12,"h":12345678901234567890123,)"
      R"("i":1E+2,"j":1e400,"k":-1e-400,"l":0.1,"m":-2.50,"s":"a\"b\u00e9\n","o":{"x":"\u003c"},)"
      R"("arr":[1, 2],"t":true,"fa":false,"nu":null})";
  struct TextCase {
    std::string_view path;
    std::string_view text;
  };
  // Numbers are written without an exponent, so 1e3 is 1000 and 1e-7 is 0.0000001. The 23 digits
  // of h come back unchanged, which a trip through a double would not allow. -1e-400 is too small
  // for a double and becomes negative zero, hence "-0".
  for (const TextCase& c : std::vector<TextCase>{
           {"a", "1.5"},
           {"b", "1000"},
           {"c", "-0"},
           {"d", "12"},
           {"e", "0.0000001"},
           {"f", "1"},
           {"g", "-12"},
           {"h", "12345678901234567890123"},
           {"i", "100"},
           {"j", "1e400"},  // beyond the double range: the raw text
           {"k", "-0"},
           {"l", "0.1"},
           {"m", "-2.5"},
           {"s", "a\"b\xc3\xa9\n"},
           {"o", R"({"x":"\u003c"})"},
           {"arr", "[1, 2]"},
           {"t", "true"},
           {"fa", "false"},
           {"nu", ""},
           {"missing", ""},
       }) {
    EXPECT_EQ(Get(kDoc, c.path).TextForm(), c.text) << "path: " << c.path;
  }
  // A null member and a missing one share both the type kNull and the empty text, so Exists() is
  // what tells them apart.
  Result nu = Get(kDoc, "nu");
  EXPECT_TRUE(nu.Exists());
  EXPECT_EQ(nu.type, Type::kNull);
  Result missing = Get(kDoc, "missing");
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(missing.type, Type::kNull);
  Result s = Get(kDoc, "s");
  EXPECT_EQ(s.type, Type::kString);
  EXPECT_EQ(s.raw, R"("a\"b\u00e9\n")");
  Result j = Get(kDoc, "j");
  EXPECT_EQ(j.type, Type::kNumber);
  // The number overflows to infinity here although the text form of the same result is the raw
  // 1e400.
  EXPECT_TRUE(std::isinf(j.num) && j.num > 0);
  EXPECT_EQ(Get(kDoc, "a").num, 1.5);
  EXPECT_EQ(Get(kDoc, "t").type, Type::kTrue);
  EXPECT_EQ(Get(kDoc, "fa").type, Type::kFalse);
  EXPECT_EQ(Get(kDoc, "o").type, Type::kJson);
  EXPECT_TRUE(Get(kDoc, "o").IsObject());
  EXPECT_TRUE(Get(kDoc, "arr").IsArray());
}

TEST(JsonPathTest, ProjectLookupAsTheFrameDoesIt) {
  EXPECT_EQ(Get(R"({"#project":42})", "#project").TextForm(), "42");
  // A caller that reads just the text sees the same empty string for a null project as for an
  // absent one, so the two are checked through Exists() as well.
  Result null_project = Get(R"({"#project":null})", "#project");
  EXPECT_TRUE(null_project.Exists());
  EXPECT_EQ(null_project.TextForm(), "");
  EXPECT_FALSE(Get(R"({"project":"p"})", "#project").Exists());
  // The form of a model: a key inserted unescaped, the empty key included.
  constexpr std::string_view kModel =
      R"({"custom":{"schema":{"form":["a","",null],"properties":{"a":{"fieldType":"Input"},)"
      R"("":{"fieldType":"select"}}}}})";
  EXPECT_EQ(Get(kModel, "custom.schema.properties.a.fieldType").TextForm(), "Input");
  // The two dots enclose an empty path element, which names the member with the empty key. This is
  // what results when a caller joins an empty field name into the path.
  EXPECT_EQ(Get(kModel, "custom.schema.properties..fieldType").TextForm(), "select");
  std::vector<Result> form = Get(kModel, "custom.schema.form").Array();
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0].TextForm(), "a");
  // The second and third entries both have an empty text: one is an empty string and the other a
  // null, which its type shows.
  EXPECT_EQ(form[1].TextForm(), "");
  EXPECT_EQ(form[2].type, Type::kNull);
  EXPECT_TRUE(Get(kModel, "custom.schema.form.0").Exists());
  EXPECT_TRUE(Get(kModel, "custom").Get("schema.form").IsArray());
  // Array() on an object gives no elements; the members are not listed as if they were entries.
  EXPECT_TRUE(Get(kModel, "custom.schema").Array().empty());
}

TEST(JsonPathTest, DynamicValues) {
  Result r =
      Get(R"({"v":{"n":12345678901234567890,"f":1.5,"s":"a\u003cb","l":[true,false,null,{"k":[]}],)"
          R"("d":1,"d":2}})",
          "v");
  json::Value v = r.ToValue();
  ASSERT_TRUE(v.is_object());
  const json::Value* n = v.Find("n");
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->kind(), json::Kind::kNumber);
  // The literal keeps all twenty digits, while as_double gives the nearest double. Code that needs
  // the exact integer has to read the literal.
  EXPECT_EQ(n->as_number().literal, "12345678901234567890");
  EXPECT_EQ(n->as_double(), 12345678901234567890.0);
  EXPECT_EQ(v.Find("f")->as_number().literal, "1.5");
  EXPECT_EQ(v.Find("s")->as_string(), "a<b");
  EXPECT_EQ(v.Find("d")->as_double(), 2);  // a repeated key: the last one wins
  json::Object inner;
  inner["k"] = json::Array{};
  json::Value want_list = json::Array{true, false, nullptr, inner};
  EXPECT_EQ(*v.Find("l"), want_list);

  EXPECT_TRUE(Get(R"({"a":null})", "a").ToValue().is_null());
  // Conversion loses the difference between a null member and a missing one, so a caller that
  // cares must ask Exists() before ToValue().
  EXPECT_TRUE(Get(R"({"a":null})", "b").ToValue().is_null());
  EXPECT_EQ(Get(R"({"a":"x\"y"})", "a").ToValue(), json::Value("x\"y"));
  EXPECT_EQ(Get(R"({"a":true})", "a").ToValue(), json::Value(true));
  json::Value num = Get(R"({"a":-0.5e1})", "a").ToValue();
  EXPECT_EQ(num.as_double(), -5);
  // The spelling of the document is kept and not rewritten as -5, although the value compares
  // equal to it.
  EXPECT_EQ(num.as_number().literal, "-0.5e1");
  // Built values convert too.
  json::Value built = Get(R"({"a":[3,1]})", "a.@reverse").ToValue();
  // @reverse makes a new text that does not occur in the document, and its result must convert
  // like one that does.
  EXPECT_EQ(built, json::Value(json::Array{1, 3}));
}

TEST(JsonPathTest, MalformedDocumentsFindNothing) {
  // Covers empty input, truncation, bad literals, bad numbers and top-level values that are no
  // container. In several of them the key "a" is readable, but its value or what follows it is
  // broken, and then the member must not be reported.
  const std::vector<std::string_view> docs = {
      "",           "   ",          "{",           R"({"a":)",
      R"({"a":1)",  // no separator after the value: it may be truncated
      R"({"a" 1})", R"({"a":tru})", R"({"a":"x})", R"({"a":01})", R"({"a":-})", R"({"a":1.})",
      "nonsense",   R"({a:1})",     R"([})",       "\"a\"",       "42",
  };
  for (std::string_view doc : docs) {
    // The three paths try a member, a step below it and an index, so that both object and array
    // lookups meet each document.
    EXPECT_FALSE(Get(doc, "a").Exists()) << doc;
    EXPECT_FALSE(Get(doc, "a.b").Exists()) << doc;
    EXPECT_FALSE(Get(doc, "0").Exists()) << doc;
  }
  // Values before the malformed or truncated point are found; the ones after it are not.
  ExpectCases(R"({"a":1,"b":,"c":3})", {{"a", "1"}, {"b", ""}, {"c", ""}});
  // b is complete, so b.c is found, but d never closes and neither it nor its first element
  // counts. {a} works because it needs just the part before the break, whereas @this needs the
  // whole value.
  ExpectCases(
      R"({"a":1,"b":{"c":2},"d":[1,)",
      {{"a", "1"}, {"b.c", "2"}, {"d", ""}, {"d.0", ""}, {"@this", ""}, {"{a}", R"({"a":1})"}});
  // Counting and mapping have to reach the closing bracket, so they find nothing here, although
  // the first element can be read by its index.
  ExpectCases(R"([{"a":1},{"a":2},{"a")", {{"0.a", "1"}, {"#", ""}, {"#.a", ""}});
  // The 2 is followed by neither a comma nor a bracket, so index 1 fails as well as those after
  // it.
  ExpectCases(R"([1,2 3])", {{"0", "1"}, {"1", ""}, {"2", ""}, {"#", ""}, {"#.x", ""}});
  // Invalid UTF-8 passes through unchanged.
  Result bad = Get("{\"a\":\"\xff\xfe\"}", "a");
  EXPECT_EQ(bad.str, "\xff\xfe");
  // Lookup and validation differ here: Get hands the bytes on, but Valid also requires correct
  // UTF-8.
  EXPECT_FALSE(Valid("{\"a\":\"\xff\xfe\"}"));
  // Lone surrogates decode to U+FFFD.
  EXPECT_EQ(Get(R"({"a":"\ud800x\udc00"})", "a").str, "\xef\xbf\xbdx\xef\xbf\xbd");
  // The two escapes form a surrogate pair and decode to a single character of four bytes, not to
  // two replacement characters.
  EXPECT_EQ(Get(R"({"a":"\ud83d\ude00"})", "a").str, "\xf0\x9f\x98\x80");
}

TEST(JsonPathTest, DeepNestingIsBounded) {
  // Builds depth opening brackets and as many closing ones, so nested(3) is [[[]]].
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The limit itself is still accepted and one level more is refused, which fixes the boundary for
  // Valid and ToValue. Past it ToValue gives null and not a partly built array.
  std::string ok = nested(kMaxNesting);
  std::string too_deep = nested(kMaxNesting + 1);
  EXPECT_TRUE(Valid(ok));
  EXPECT_FALSE(Valid(too_deep));
  EXPECT_TRUE(Parse(ok).ToValue().is_array());
  EXPECT_TRUE(Parse(too_deep).ToValue().is_null());
  // Pretty text grows with the square of the depth, so the size bound stops it before this one.
  EXPECT_TRUE(Get(nested(400), "@pretty").Exists());
  EXPECT_FALSE(Get(ok, "@pretty").Exists());
  EXPECT_FALSE(Get(too_deep, "@pretty").Exists());
  EXPECT_FALSE(Get(too_deep, "@valid").Exists());
  // Plain lookups only skip, so depth does not matter to them.
  std::string huge = R"({"a":1,"b":)" + nested(200000) + "}";
  // The member b is 200000 levels deep. Finding a stops before it, and b.0.0.0.# has to skip the
  // levels below to count the single element there. One stack frame per level could exhaust the
  // stack.
  EXPECT_EQ(Get(huge, "a").raw, "1");
  EXPECT_EQ(Get(huge, "b.0.0.0.#").raw, "1");
  // With no closing bracket the first element never ends, so it is not found, however far the skip
  // has to go.
  EXPECT_FALSE(Get(std::string(200000, '['), "0").Exists());

  // Path nesting beyond kMaxPathNesting finds nothing: "#(#(...#(0)...))" nested k deep finds
  // the innermost array in a document nested deeply enough.
  auto nested_query = [](int k) {
    // Wraps the path from the inside out: k = 2 gives #(#(0)). Each layer asks whether an element
    // has a match one level further down, so the document must be nested at least as deeply as the
    // query.
    std::string path = "0";
    for (int i = 0; i < k; ++i) path = "#(" + path + ")";
    return path;
  };
  std::string doc = std::string(300, '[') + "1" + std::string(300, ']');
  // The margin of 10 on either side means the exact level at which the limit applies is not fixed
  // by this test.
  EXPECT_TRUE(Get(doc, nested_query(kMaxPathNesting - 10)).Exists());
  EXPECT_FALSE(Get(doc, nested_query(kMaxPathNesting + 10)).Exists());
  EXPECT_FALSE(Get(doc, nested_query(3000)).Exists());
  // The inner query looks for a 1 inside each element; [2] has none, so the first match is [1],
  // returned as the whole element.
  EXPECT_EQ(Get(R"([[2],[1]])", "#(#(==1))").raw, "[1]");
}

TEST(JsonPathTest, BuiltValuesAreBounded) {
  // Each step doubles the value: it must stop at the budget rather than exhaust memory.
  std::string path = "@this";
  // Without a bound the result would hold 2^64 copies of the document.
  for (int i = 0; i < 64; ++i) path += "|[@this,@this]";
  EXPECT_FALSE(Get(R"({"a":1})", path).Exists());
  std::string few = "@this";
  // Three steps stay within the budget and give 2 * 2 * 2 = 8 copies of the 1, so the bound does
  // not refuse ordinary nesting.
  for (int i = 0; i < 3; ++i) few += "|[@this,@this]";
  EXPECT_EQ(Get("1", few).raw, "[[[1,1],[1,1]],[[1,1],[1,1]]]");
}

TEST(JsonPathTest, Validity) {
  struct ValidCase {
    std::string_view json;
    bool valid;
  };
  // Valid takes exactly one value with optional space around it, so "1 2" fails. A raw tab inside
  // a string fails because control characters must be escaped there. The bytes f4 90 80 80 would
  // encode U+110000, just past the last code point, U+10FFFF.
  for (const ValidCase& c : std::vector<ValidCase>{
           {R"({"a":[1,-2.5e+3,true,false,null,"x\n\u00e9"]})", true},
           {" 1 ", true},
           {R"("\ud800")", true},  // grammatically valid; decoded to U+FFFD
           {"\"\xc3\xa9\"", true},
           {"", false},
           {"{", false},
           {R"({"a":1,})", false},
           {R"([1,])", false},
           {R"({"a" 1})", false},
           {"01", false},
           {"1.", false},
           {"+1", false},
           {"1 2", false},
           {"\"\t\"", false},
           {R"("\x")", false},
           {R"("\u12")", false},
           {"\"\xc0\xaf\"", false},      // overlong
           {"\"\xed\xa0\x80\"", false},  // encoded surrogate
           {"\"\xf4\x90\x80\x80\"", false},
           {"[1}", false},
           {"{\"a\":1]", false},
           {"nul", false},
       }) {
    EXPECT_EQ(Valid(c.json), c.valid) << c.json;
  }
}

TEST(JsonPathTest, ParseGivesTheFirstValue) {
  // The raw text excludes the space on both sides of the value.
  EXPECT_EQ(Parse(R"(  {"a":1}  )").raw, R"({"a":1})");
  EXPECT_EQ(Parse("\"x\"").str, "x");
  // An unfinished value counts as not found, as with Get.
  EXPECT_FALSE(Parse("{").Exists());
  EXPECT_EQ(Parse("[1,2]").Array().size(), 2u);
}

}  // namespace
}  // namespace marlit::util::jsonpath

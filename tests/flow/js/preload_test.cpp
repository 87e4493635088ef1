// The pieces under DoScript: which libraries a script gets, text across the interpreter boundary
// and the heap's arena.
#include "flow/js/preload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flow/js/arena.h"
#include "flow/js/convert.h"

namespace marlit::flow::js {
namespace {

// A script and the plan expected for it. The flag combined is independent of the other two: a
// script can need it while naming neither library.
struct PlanCase {
  std::string script;
  bool moment;
  bool lodash;
  bool combined;
};

// The plan is made from the script's text without running it, so doubtful cases have to lean
// towards loading: a library wrongly left out would break the script, while one loaded in vain
// changes no result.
TEST(PlanLibrariesTest, LoadsOnlyWhatTheScriptCanReach) {
  // Small differences in the text decide here. A literal key such as c['a b.c'] names no library,
  // but c[k] or c['a' + 'b'] might. After return or typeof a bracket opens an array literal, while
  // after xreturn it indexes a variable. The names my_var and moments only contain a library's
  // name and must not match. A var inside a nested function still asks for the combined form.
  const std::vector<PlanCase> cases = {
      {"function handler(c) { return c[\"a\"] * 2 }", false, false, false},
      {"function handler(c) { return c['a b.c'] + c[0] + [1, 2][0] }", false, false, false},
      {"function handler(c) { return _.max(c[\"list\"]) }", false, true, false},
      {"function handler(c) { return moment(c[\"t\"]).format('YYYY') }", true, false, false},
      {"function handler(c) { return _.map([moment()], String) }", true, true, false},
      {"function handler(c) { return my_var + moments }", false, false, false},
      // Ways to reach a global without naming it.
      {"function handler(c) { return this }", true, true, false},
      {"function handler(c) { return eval('1') }", true, true, false},
      {"function handler(c) { return Function('return 1')() }", true, true, false},
      {"function handler(c) { return (0).constructor }", true, true, false},
      {"function handler(c) { return require('x') }", true, true, false},
      {"function handler(c) { return Object.getOwnPropertyNames(c) }", true, true, false},
      {"function handler(c) { return c[k] }", true, true, false},
      {"function handler(c) { return c['a' + 'b'] }", true, true, false},
      {"function handler(c) { return c['\\x5f'] }", true, true, false},
      {"function handler(c) { return \\u005f }", true, true, false},
      {"function handler(c) { return ({})[0] }", false, false, false},
      {"function handler(c) { return [c[\"a\"], c[\"b\"]].join('-') }", false, false, false},
      {"function handler(c) { return typeof [c.x][0] }", false, false, false},
      {"function handler(c) { return xreturn [c.x] }", true, true, false},
      {"function handler(c) { return f()['x'] + g()[y] }", true, true, false},
      // Top-level declarations the libraries could see.
      {"var x = 1; function handler(c) { return x }", false, false, true},
      {"function handler(c) { return (function () { var x = 1; return x })() }", false, false,
       true},
      {"function moment() {} function handler(c) { return 1 }", true, false, true},
      {"function Object() {} function handler(c) { return 1 }", false, false, true},
      {"function handler(c) { return 1 } function mine() {}", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    LibraryPlan plan = PlanLibraries(c.script);
    EXPECT_EQ(plan.moment, c.moment);
    EXPECT_EQ(plan.lodash, c.lodash);
    EXPECT_EQ(plan.combined, c.combined);
  }
}

// The prefix is checked for its ending because of what may follow it: the newline ends a trailing
// line comment and the semicolon ends an open expression, so neither can run on into the next
// text.
TEST(PlanLibrariesTest, LibrariesCompileToBytecode) {
  const CompiledLibraries& libraries = Compiled();
  // Stops the test here if compiling failed, since the fields checked below would then say nothing
  // useful.
  ASSERT_TRUE(libraries.ok);
  EXPECT_FALSE(libraries.moment.empty());
  EXPECT_FALSE(libraries.lodash.empty());
  EXPECT_TRUE(libraries.script_prefix.ends_with("\n;"));
}

// JavaScript strings hold UTF-16 units, and a character above U+FFFF can leave the interpreter as
// two surrogates of three bytes each. D83D and DE00 must become one character: 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600, four bytes in UTF-8.
TEST(TextTest, InterpreterStringsBecomeUtf8) {
  // A lone surrogate is replaced as a whole, so three bytes give one U+FFFD. Invalid bytes are
  // replaced one by one: the overlong pair gives two and the sequence above U+10FFFF gives four.
  // Literals followed by the letter b are split in two because a hex escape would otherwise take
  // the b as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},  // surrogate pair
      {"a\xED\xA0\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                     // lone high surrogate
      {"\xED\xB8\x80", "\xEF\xBF\xBD"},          // lone low surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // already UTF-8
      {"\xFF"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                                     // not UTF-8 at all
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Utf8FromInterpreter(in), out);
  }
}

TEST(ArenaTest, RefusesMemoryBeyondItsBound) {
  // The bound is in bytes: 262144, which leaves room for at most 262 blocks of 1000.
  Arena arena(256 * 1024);
  std::vector<void*> blocks;
  void* p = nullptr;
  while ((p = arena.Allocate(1000)) != nullptr) blocks.push_back(p);
  EXPECT_LE(arena.used(), 256u * 1024);
  // The figure is well below 262 so that the arena may spend some of its memory on rounding and
  // bookkeeping without failing the test.
  EXPECT_GT(blocks.size(), 150u);
  EXPECT_EQ(arena.Allocate(100 * 1024), nullptr);
  // Freed blocks serve new requests of their size, and of smaller sizes at the bound.
  arena.Free(blocks.back());
  blocks.pop_back();
  // The new block is not recorded, so it stays allocated and the arena is full again before the
  // next block is freed. The small request below can then be served only from that freed block.
  EXPECT_NE(arena.Allocate(1000), nullptr);
  arena.Free(blocks.back());
  blocks.pop_back();
  EXPECT_NE(arena.Allocate(10), nullptr);
}

TEST(ArenaTest, ReallocateKeepsTheContents) {
  // A bound of 0 does not mean an empty arena: the request for 100000 bytes below has to succeed.
  Arena arena(0);
  auto* p = static_cast<char*>(arena.Allocate(10));
  // Exactly ten bytes are copied, without a terminating zero, which is why the checks below build
  // their strings with an explicit length.
  std::memcpy(p, "abcdefghij", 10);
  p = static_cast<char*>(arena.Reallocate(p, 100000));  // small to large
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 10), "abcdefghij");
  // Taken while the large block is held, so that the check after shrinking can show that its
  // memory was given back and not just kept for the 20 bytes.
  std::size_t held = arena.used();
  p = static_cast<char*>(arena.Reallocate(p, 20));  // large back to small
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 10), "abcdefghij");
  EXPECT_LT(arena.used(), held);
  // A new size of zero frees the block, so null is the expected answer and not a failure. The
  // pointer must not be used after this.
  EXPECT_EQ(arena.Reallocate(p, 0), nullptr);
}

}  // namespace
}  // namespace marlit::flow::js

#include "init/redisdb/slot_map.h"

#include <gtest/gtest.h>

#include "init/redisdb/connection.h"

namespace marlit::init::redisdb {
namespace {

TEST(KeySlot, MatchesTheClusterSpecificationVectors) {
  struct Case {
    std::string key;
    int slot;
  } cases[] = {
      {"123456789", 0x31C3},  // the CRC16/XMODEM check value
      {"foo", 12182},
      {"bar", 5061},
      {"", 0},
      {"{user1000}.following", KeySlot("user1000")},
      {"{user1000}.followers", KeySlot("user1000")},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // empty tag: whole key
      {"foo{{bar}}zap", KeySlot("{bar")},     // tag runs to the first '}'
      {"foo{bar}{zap}", KeySlot("bar")},      // only the first tag counts
      {"{bar", KeySlot("{bar")},              // unclosed: whole key
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
  EXPECT_NE(KeySlot("{bar"), KeySlot("bar"));
}

TEST(ParseRedirect, ReadsMovedAndAskAndRejectsTheRest) {
  auto err = [](std::string s) { return Reply{.type = Reply::Type::kError, .str = std::move(s)}; };
  auto moved = ParseRedirect(err("MOVED 3999 127.0.0.1:6381"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, Redirect::Kind::kMoved);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->addr, "127.0.0.1:6381");
  auto ask = ParseRedirect(err("ASK 12 10.0.0.2:7000"));
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->kind, Redirect::Kind::kAsk);
  EXPECT_EQ(ask->slot, 12);
  for (const char* text : {"ERR MOVED 1 a:1", "MOVED", "MOVED 1", "MOVED x a:1", "MOVED 16384 a:1",
                           "ASK -1 a:1", "CROSSSLOT Keys in request don't hash to the same slot"}) {
    EXPECT_FALSE(ParseRedirect(err(text))) << text;
  }
  EXPECT_FALSE(ParseRedirect(Reply{.type = Reply::Type::kString, .str = "MOVED 1 a:1"}));
}

Reply Int(std::int64_t v) { return Reply{.type = Reply::Type::kInteger, .integer = v}; }
Reply Str(std::string s) { return Reply{.type = Reply::Type::kString, .str = std::move(s)}; }
Reply Arr(std::vector<Reply> e) {
  return Reply{.type = Reply::Type::kArray, .elements = std::move(e)};
}

TEST(SlotMap, FromClusterSlotsRoutesEverySlotAndMovesOne) {
  auto reply = Arr({
      Arr({Int(0), Int(5460), Arr({Str("127.0.0.1"), Int(7000), Str("id-a")}),
           Arr({Str("127.0.0.1"), Int(7100), Str("replica")})}),
      Arr({Int(5461), Int(10922), Arr({Str(""), Int(7001)})}),  // empty host: the asked node's
      Arr({Int(10923), Int(16383), Arr({Str("::1"), Int(7002)})}),
  });
  auto map = SlotMap::FromClusterSlots(reply, "10.1.1.1:7001");
  ASSERT_TRUE(map.ok()) << map.error().message();
  EXPECT_EQ(map->Node(0), "127.0.0.1:7000");
  EXPECT_EQ(map->Node(5460), "127.0.0.1:7000");
  EXPECT_EQ(map->Node(5461), "10.1.1.1:7001");
  EXPECT_EQ(map->Node(16383), "[::1]:7002");
  EXPECT_EQ(map->nodes().size(), 3u);
  auto moved = map->WithSlot(5460, "10.1.1.1:7001");
  EXPECT_EQ(moved.Node(5460), "10.1.1.1:7001");
  EXPECT_EQ(map->Node(5460), "127.0.0.1:7000");  // the original is untouched
}

TEST(SlotMap, RejectsMalformedReplies) {
  auto node = Arr({Str("h"), Int(1)});
  std::vector<Reply> bad = {
      Reply{.type = Reply::Type::kError, .str = "ERR This instance has cluster support disabled"},
      Str("x"),
      Arr({}),  // no slot served
      Arr({Arr({Int(0), Int(16384), node})}),
      Arr({Arr({Int(10), Int(5), node})}),
      Arr({Arr({Int(0), Int(5)})}),
      Arr({Arr({Int(0), Int(5), Arr({Str("h"), Str("1")})})}),
  };
  for (const auto& r : bad) EXPECT_FALSE(SlotMap::FromClusterSlots(r, "h:1").ok());
  auto disabled = SlotMap::FromClusterSlots(bad[0], "h:1");
  EXPECT_EQ(disabled.error().message(), "ERR This instance has cluster support disabled");
}

TEST(ParseAddress, AcceptsHostPortAndBracketedV6) {
  auto a = ParseAddress("127.0.0.1:6379");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 6379);
  auto v6 = ParseAddress("[::1]:7000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 7000);
  for (const char* bad : {"", "localhost", ":6379", "h:", "h:0", "h:65536", "h:12x", "[]:1"}) {
    auto r = ParseAddress(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("redis: invalid address \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace marlit::init::redisdb

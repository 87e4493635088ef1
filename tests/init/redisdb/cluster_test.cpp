/*
 * Runs the cluster client against live three-master clusters and compares what it reports with
 * what single nodes answer when asked directly. One cluster is started for the suite and shared,
 * so keys written and slots moved by one test are still there for the next; tests look up a key's
 * owner at run time instead of assuming it. Clients are mostly seeded with one node and must learn
 * the others from the slot map. The tests then look behind the client at its router to see that
 * map and the pools it keeps. Only the password test starts a second cluster.
 */
#include "init/redisdb/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "init/redisdb/redis_cluster.h"
#include "init/redisdb/slot_map.h"
#include "init/redisdb/test_util.h"
#include "support/redis_server.h"

namespace marlit::init::redisdb {
namespace {

using namespace std::chrono_literals;
using support::RedisCluster;

class ClusterTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The pointer is released into a static because the cluster
  // must outlive the fixture object gtest makes for each test; TearDownTestSuite deletes it. A
  // failed ASSERT leaves cluster_ null.
  static void SetUpTestSuite() {
    auto c = RedisCluster::Start({.masters = 3});
    ASSERT_TRUE(c.ok()) << c.error().message();
    cluster_ = std::move(c).value().release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // A fatal failure here keeps gtest from running the test body, which would dereference the null
  // pointer.
  void SetUp() override { ASSERT_NE(cluster_, nullptr); }

  // A client that knows only one node at first.
  static Options SeededWith(std::size_t node) {
    return {.Type = "cluster", .Addrs = {cluster_->Addrs().at(node)}, .PoolSize = 2};
  }
  // Gets at the router behind the client interface. A client that is no CommandClient makes the
  // reference cast throw, but another kind of executor gives a null pointer, so pass cluster
  // clients only. The reference does not keep the router alive: the client must outlive its use.
  static Cluster& Router(Client& c) {
    return *std::dynamic_pointer_cast<Cluster>(dynamic_cast<CommandClient&>(c).executor());
  }
  static std::string Id(std::size_t node) { return *cluster_->NodeId(node); }

  static RedisCluster* cluster_;
};
RedisCluster* ClusterTest::cluster_ = nullptr;

TEST_F(ClusterTest, KeySlotAgreesWithTheServer) {
  // The keys cover the edge cases of hash tags: foo{}{bar} has an empty first tag and is hashed
  // whole, foo{{bar}}zap hashes "{bar", and foo{bar}{zap} hashes "bar".
  for (const char* key : {"123456789", "foo", "{user1000}.following", "foo{}{bar}", "foo{{bar}}zap",
                          "foo{bar}{zap}", "authToken", "键"}) {
    EXPECT_EQ(std::to_string(KeySlot(key)), *cluster_->node(0).Command({"CLUSTER", "KEYSLOT", key}))
        << key;
  }
}

TEST_F(ClusterTest, EveryCaseOfClusterTypeSelectsTheClusterClient) {
  for (const char* type : {"cluster", "Cluster", "CLUSTER"}) {
    Options o = SeededWith(0);
    o.Type = type;
    OpenClient c(o);
    ASSERT_TRUE(c.ok()) << type << ": " << c.error();
    EXPECT_NE(dynamic_cast<RedisClusterClient*>(c.result.client.get()), nullptr) << type;
    EXPECT_EQ(*c->Set(Bg(), std::string("type:") + type, "v", 0ms), "OK");
  }
}

TEST_F(ClusterTest, KeysOnEveryMasterFromOneSeed) {
  // One key per master, as the cluster itself places them.
  std::map<std::size_t, std::string> keys;
  // Tries spread:0, spread:1 and so on until each master has a key. emplace keeps the first key
  // found for a master and ignores later ones; the bound of 1000 ends the search if a master never
  // gets one.
  for (int i = 0; keys.size() < cluster_->size() && i < 1000; ++i) {
    std::string key = "spread:" + std::to_string(i);
    keys.emplace(*cluster_->NodeForKey(key), key);
  }
  ASSERT_EQ(keys.size(), cluster_->size());
  OpenClient c(SeededWith(2));
  ASSERT_TRUE(c.ok()) << c.error();
  for (const auto& [node, key] : keys) {
    ASSERT_EQ(*c->Set(Bg(), key, "value-" + key, 0ms), "OK") << key;
    ASSERT_EQ(*c->HSet(Bg(), "h" + key, {"f", key}), 1);  // its own slot, maybe another master
    // Asked of the node itself: a master that does not own the slot would answer MOVED, not the
    // value.
    EXPECT_EQ(*cluster_->node(node).Command({"GET", key}), "value-" + key);  // stored at its master
    EXPECT_EQ(*c->Get(Bg(), key), "value-" + key);
    EXPECT_EQ(*c->HGet(Bg(), "h" + key, "f"), key);
    auto nil = c->HGet(Bg(), "h" + key, "nope");
    ASSERT_FALSE(nil.ok());
    EXPECT_TRUE(IsNil(nil.error()));
  }
  EXPECT_EQ(Router(*c).map()->nodes().size(), cluster_->size());
}

TEST_F(ClusterTest, HashTagsKeepMultiKeyCommandsOnOneNode) {
  OpenClient c(SeededWith(0));
  ASSERT_TRUE(c.ok()) << c.error();
  auto tx = c->TxPipeline();
  // Only "tag" is hashed for both keys, so they share a slot and the transaction can run on one
  // node.
  tx->Queue({"SET", "{tag}x", "1"});
  tx->Queue({"INCR", "{tag}x"});
  tx->Queue({"GET", "{tag}y"});
  auto replies = tx->Exec(Bg());
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_EQ((*replies)[2].type, Reply::Type::kNil);
  // {tag}y was never written, so one of the two keys is counted, here and by the Del.
  EXPECT_EQ(*c->Exists(Bg(), {"{tag}x", "{tag}y"}), 1);
  EXPECT_EQ(*c->Del(Bg(), {"{tag}x", "{tag}y"}), 1);
  // Keys of different slots are the server's to refuse.
  ASSERT_NE(KeySlot("a"), KeySlot("b"));
  auto cross = c->Del(Bg(), {"a", "b"});
  ASSERT_FALSE(cross.ok());
  EXPECT_TRUE(cross.error().message().starts_with("CROSSSLOT")) << cross.error().message();
}

TEST_F(ClusterTest, MovedSlotIsFollowedAndTheMapUpdated) {
  const std::string key = "moving-key";
  const int slot = KeySlot(key);
  const std::size_t from = *cluster_->NodeForKey(key);
  const std::size_t to = (from + 1) % cluster_->size();
  // SETSLOT hands over ownership but carries no keys, so the slot has to be empty for the move
  // below.
  ASSERT_EQ(*cluster_->node(from).Command({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}),
            "0");
  OpenClient c(SeededWith(to));
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_FALSE(c->Get(Bg(), key).ok());  // nil, and the map now names `from`
  ASSERT_EQ(Router(*c).map()->Node(slot), cluster_->Addrs()[from]);

  // Move the (empty) slot the documented way: importing, migrating, then the new owner everywhere.
  const std::string s = std::to_string(slot);
  // The target is prepared first, so that a client sent on by the source finds it ready to take
  // the slot.
  ASSERT_TRUE(cluster_->node(to).Command({"CLUSTER", "SETSLOT", s, "IMPORTING", Id(from)}).ok());
  ASSERT_TRUE(cluster_->node(from).Command({"CLUSTER", "SETSLOT", s, "MIGRATING", Id(to)}).ok());
  // The new owner hears first; otherwise the source would already redirect to a node that does not
  // yet claim the slot. The last index is the remaining master: from 0 and to 1 give 2.
  for (std::size_t n : {to, from, (to + 1) % cluster_->size()}) {
    auto r = cluster_->node(n).Command({"CLUSTER", "SETSLOT", s, "NODE", Id(to)});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  auto set = c->Set(Bg(), key, "moved", 0ms);  // the stale map sends it to `from`: MOVED
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(*cluster_->node(to).Command({"GET", key}), "moved");
  // Following the redirect is not enough: with the old entry kept, each later command for the slot
  // would take the detour again.
  EXPECT_EQ(Router(*c).map()->Node(slot), cluster_->Addrs()[to]);
  EXPECT_EQ(*c->Get(Bg(), key), "moved");
}

TEST_F(ClusterTest, AskDuringMigrationReachesTheImportingNode) {
  const std::string tag = "{asking}";
  const int slot = KeySlot(tag);
  // This test ends with its slot still between two nodes, and the other one changes its slot's
  // owner, so they must not share one.
  ASSERT_NE(slot, KeySlot("moving-key"));
  const std::size_t from = *cluster_->NodeForKey(tag + "old");
  const std::size_t to = (from + 1) % cluster_->size();
  OpenClient c(SeededWith(from));
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(*c->Set(Bg(), tag + "old", "on-source", 0ms), "OK");

  const std::string s = std::to_string(slot);
  ASSERT_TRUE(cluster_->node(to).Command({"CLUSTER", "SETSLOT", s, "IMPORTING", Id(from)}).ok());
  ASSERT_TRUE(cluster_->node(from).Command({"CLUSTER", "SETSLOT", s, "MIGRATING", Id(to)}).ok());

  // A key the source does not hold is asked for at the target.
  ASSERT_EQ(*c->Set(Bg(), tag + "new", "on-target", 0ms), "OK");
  EXPECT_EQ(*cluster_->node(to).Command({"CLUSTER", "COUNTKEYSINSLOT", s}), "1");
  EXPECT_EQ(*cluster_->node(from).Command({"CLUSTER", "COUNTKEYSINSLOT", s}), "1");
  // The source lacks this key and answers ASK again. The target serves a slot it is importing only
  // after ASKING, so a plain resend there would get MOVED.
  EXPECT_EQ(*c->Get(Bg(), tag + "new"), "on-target");
  EXPECT_EQ(*c->Get(Bg(), tag + "old"), "on-source");
  EXPECT_EQ(Router(*c).map()->Node(slot), cluster_->Addrs()[from]);  // ASK changes no map
}

TEST_F(ClusterTest, PoolsOfNodesThatLeaveTheMapAreDropped) {
  // The seed is named by an alias the map never uses, and neither the key nor the keyless PING
  // of the start (sent to the map's first node) goes to its server: once the map is read, nothing
  // of this client should stay connected there.
  const std::string key = "pruned";
  std::string first;
  {
    OpenClient probe(SeededWith(0));
    ASSERT_TRUE(probe.ok()) << probe.error();
    first = Router(*probe).map()->nodes().front();
  }
  // At most two of the three masters are ruled out, so the search ends in range: with the key on
  // node 0 and node 1 first in the map, seed becomes 2.
  std::size_t seed = 0;
  while (seed == *cluster_->NodeForKey(key) || cluster_->Addrs()[seed] == first) ++seed;
  ASSERT_LT(seed, cluster_->size());
  const std::string alias = "localhost:" + std::to_string(cluster_->node(seed).port());
  OpenClient c({.Type = "cluster", .Addrs = {"127.0.0.1:1", alias}, .PoolSize = 2});
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(*c->Set(Bg(), key, "v", 0ms), "OK");
  const auto& map_nodes = Router(*c).map()->nodes();
  for (const auto& addr : Router(*c).PooledNodes()) {
    EXPECT_NE(std::find(map_nodes.begin(), map_nodes.end(), addr), map_nodes.end()) << addr;
  }
  // The server notices the closed socket on its own schedule: wait for it, bounded.
  auto clients = [&] {
    // CLIENT LIST prints one line per connection, the asking one included, so counting newlines
    // counts connections. A failed command gives -1, which keeps the wait going.
    auto list = cluster_->node(seed).Command({"CLIENT", "LIST"});
    return list.ok() ? std::count(list->begin(), list->end(), '\n') : -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (clients() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(clients(), 1) << "only the harness's own connection";
}

TEST_F(ClusterTest, SharedByManyThreads) {
  OpenClient c(SeededWith(1));
  ASSERT_TRUE(c.ok()) << c.error();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread cycles through seven keys of its own (t=1, i=9 gives mt:1:2), so no other
        // thread can change a value between the Set and the Get.
        std::string key = "mt:" + std::to_string(t) + ":" + std::to_string(i % 7);
        if (!c->Set(Bg(), key, std::to_string(i), 0ms).ok()) ++failures;
        auto got = c->Get(Bg(), key);
        if (!got.ok() || *got != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ClusterTest, PasswordProtectedCluster) {
  auto secured = RedisCluster::Start({.masters = 3, .password = "clu5ter"});
  ASSERT_TRUE(secured.ok()) << secured.error().message();
  OpenClient c({.Type = "cluster", .Addrs = {(*secured)->Addrs()[0]}, .Password = "clu5ter"});
  ASSERT_TRUE(c.ok()) << c.error();
  // These keys hash to slots 15495, 3300, 7365 and 11298, so the password is also needed on
  // masters known only from the map.
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(*c->Set(Bg(), key, key, 0ms), "OK");
  auto wrong =
      NewRedisDB(Options{.Type = "cluster", .Addrs = (*secured)->Addrs(), .Password = "x"});
  ASSERT_FALSE(wrong.status.ok());
  EXPECT_TRUE(wrong.status.error().message().starts_with("Redis客户端Ping错误: WRONGPASS"))
      << wrong.status.error().message();
  wrong.cleanup();
}

}  // namespace
}  // namespace marlit::init::redisdb

#include "flow/js/text_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace marlit::flow::js {
namespace {

TEST(TextCacheTest, DropsTheLeastRecentlyUsedToStayWithinItsBytes) {
  TextCache cache(80);  // entries of 10 bytes each: 8 fit
  for (int i = 0; i < 8; ++i) cache.Put("key" + std::to_string(i), "value");
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.Find("key0"), "value");  // now the most recently used
  cache.Put("key8", "value");
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_LE(cache.bytes(), 80u);
  EXPECT_EQ(cache.Find("key1"), std::nullopt);  // the least recently used went
  EXPECT_EQ(cache.Find("key0"), "value");
  EXPECT_EQ(cache.Find("key8"), "value");
}

TEST(TextCacheTest, ReplacesAndRefusesHugeEntries) {
  TextCache cache(800);
  cache.Put("k", "old");
  cache.Put("k", "new");
  EXPECT_EQ(cache.Find("k"), "new");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 4u);
  cache.Put("big", std::string(100, 'x'));  // more than an eighth of the cache
  EXPECT_EQ(cache.Find("big"), std::nullopt);
  EXPECT_EQ(cache.Find("k"), "new");
  cache.Put("k", std::string(100, 'x'));  // a replacement too large drops the old value
  EXPECT_EQ(cache.Find("k"), std::nullopt);
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace marlit::flow::js

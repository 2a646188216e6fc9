#include "storage/row_cache.h"

#include <gtest/gtest.h>

namespace brevault::storage {
namespace {

std::string Key(int i) { return "row_" + std::to_string(i); }

void Fill(LRUCache& cache, int from, int to) {
  for (int i = from; i < to; ++i) cache.Put(Key(i), Value::Int(i), 1);
}

TEST(LRUCacheTest, NewKeyBeyondCapacityEvictsTheLeastRecentlyUsed) {
  LRUCache cache(100);
  Fill(cache, 0, 100);
  ASSERT_TRUE(cache.Get(Key(0)).has_value());  // row_0 becomes the most recent
  Fill(cache, 100, 101);
  EXPECT_EQ(cache.Size(), 100);
  EXPECT_TRUE(cache.Get(Key(0)).has_value());
  EXPECT_FALSE(cache.Get(Key(1)).has_value());
  EXPECT_EQ(*cache.Get(Key(100)), Value::Int(100));
}

// A full cache takes each new entry into the place of the evicted one; over many rounds
// every key must still find its own value and no evicted key may linger.
TEST(LRUCacheTest, AFullCacheKeepsExactlyTheNewestEntriesRoundAfterRound) {
  LRUCache cache(3);
  Fill(cache, 0, 50);
  EXPECT_EQ(cache.Size(), 3);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::optional<Value> got = cache.Get(Key(i));
    if (i < 47) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, Value::Int(i));
    }
  }
}

TEST(LRUCacheTest, PutOfAnExistingKeyReplacesWithoutEvicting) {
  LRUCache cache(3);
  Fill(cache, 0, 3);
  cache.Put(Key(0), Value::Text("new"), 1);
  EXPECT_EQ(cache.Size(), 3);
  EXPECT_EQ(*cache.Get(Key(0)), Value::Text("new"));
  // row_1 is now the least recent.
  Fill(cache, 3, 4);
  EXPECT_FALSE(cache.Get(Key(1)).has_value());
  EXPECT_TRUE(cache.Get(Key(2)).has_value());
}

TEST(LRUCacheTest, CountsHitsAndMisses) {
  LRUCache cache(2);
  EXPECT_FALSE(cache.Get("absent").has_value());
  EXPECT_EQ(cache.Misses(), 1);
  EXPECT_EQ(cache.Hits(), 0);
  EXPECT_EQ(cache.Size(), 0);
  cache.Put("a", Value::Int(1), 1);
  EXPECT_TRUE(cache.Get("a").has_value());
  EXPECT_EQ(cache.Hits(), 1);
  EXPECT_EQ(cache.Misses(), 1);
}

TEST(LRUCacheTest, AHitIsEvictedLast) {
  LRUCache cache(3);
  Fill(cache, 0, 3);
  ASSERT_TRUE(cache.Get(Key(0)).has_value());
  Fill(cache, 3, 5);  // evicts row_1, row_2
  EXPECT_TRUE(cache.Get(Key(0)).has_value());
  Fill(cache, 5, 8);  // three new keys push everything older out
  EXPECT_FALSE(cache.Get(Key(0)).has_value());
}

}  // namespace
}  // namespace brevault::storage

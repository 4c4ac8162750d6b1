#include "util/mru_cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

typedef HashingMRUCache<std::string, int, std::hash<std::string>> Cache;

// Keys from the newest entry to the oldest.
std::vector<std::string> Keys(const Cache& cache) {
  std::vector<std::string> keys;
  for (const auto& entry : cache) keys.push_back(entry.first);
  return keys;
}

TEST(MRUCacheTest, CapacityOneKeepsOnlyTheLastKey) {
  Cache cache(1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(cache.Peek("A"), cache.end());
    cache.Put("A", 1);
    EXPECT_EQ(cache.Peek("B"), cache.end());
    cache.Put("B", 2);
  }
  EXPECT_EQ(Keys(cache), std::vector<std::string>{"B"});
}

TEST(MRUCacheTest, PeekKeepsTheOrderAndGetRefreshes) {
  struct Case {
    bool use_get;
    std::vector<std::string> kept;  // newest first
  };
  for (const Case& c : {Case{false, {"D", "C", "B"}}, Case{true, {"D", "A", "C"}}}) {
    SCOPED_TRACE(c.use_get ? "Get" : "Peek");
    Cache cache(3);
    cache.Put("A", 1);
    cache.Put("B", 2);
    cache.Put("C", 3);
    auto hit = c.use_get ? cache.Get("A") : cache.Peek("A");
    ASSERT_NE(hit, cache.end());
    EXPECT_EQ(hit->second, 1);
    cache.Put("D", 4);
    EXPECT_EQ(Keys(cache), c.kept);
  }
}

TEST(MRUCacheTest, PutOfAPresentKeyReplacesIt) {
  Cache cache(3);
  cache.Put("A", 1);
  cache.Put("B", 2);
  cache.Put("A", 10);
  EXPECT_EQ(Keys(cache), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(cache.Peek("A")->second, 10);
  // A full cache with the key present evicts nothing else.
  cache.Put("C", 3);
  cache.Put("B", 20);
  EXPECT_EQ(Keys(cache), (std::vector<std::string>{"B", "C", "A"}));
}

TEST(MRUCacheTest, EraseAndClear) {
  Cache cache(3);
  cache.Put("A", 1);
  cache.Put("B", 2);
  EXPECT_TRUE(cache.Erase("A"));
  EXPECT_FALSE(cache.Erase("A"));
  EXPECT_EQ(cache.Get("A"), cache.end());
  EXPECT_EQ(Keys(cache), std::vector<std::string>{"B"});
  cache.Clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.Peek("B"), cache.end());
  cache.Put("C", 3);
  EXPECT_EQ(Keys(cache), std::vector<std::string>{"C"});
}

TEST(MRUCacheTest, CapacityZeroNeverEvicts) {
  Cache cache(0);
  for (int i = 0; i < 100; ++i) cache.Put(std::to_string(i), i);
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_EQ(cache.Peek("0")->second, 0);
}

}  // namespace
}  // namespace zelvar

#include "util/mru_cache.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

typedef HashingMRUCache<std::string, int, std::hash<std::string>> Cache;

// The list-and-map layout over an ordered map: the reference for the flat
// hash table's order and contents.
template <class Key, class Value, class Compare>
struct OrderedMapForTest {
  typedef std::map<Key, Value, Compare> Type;
};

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

// A long random mix of Put, Get, Peek and Erase on small caches against a
// plain list that does what each operation says: the full caches reuse the
// storage of the entries they evict, and must still agree entry by entry.
TEST(MRUCacheTest, RandomOperationsMatchAPlainRecencyList) {
  for (size_t capacity : {1, 2, 5}) {
    SCOPED_TRACE(capacity);
    Cache cache(capacity);
    std::vector<std::pair<std::string, int>> model;  // newest first
    auto find = [&model](const std::string& key) {
      return std::find_if(model.begin(), model.end(),
                          [&key](const auto& e) { return e.first == key; });
    };
    std::mt19937 rng(5);
    for (int step = 0; step < 3000; ++step) {
      const std::string key(1, static_cast<char>('a' + rng() % 8));
      const int value = step;
      switch (rng() % 4) {
        case 0: {  // Put: replaces the key, else evicts down to capacity - 1
          auto it = find(key);
          if (it != model.end()) model.erase(it);
          while (model.size() > capacity - 1) model.pop_back();
          model.insert(model.begin(), {key, value});
          auto put = cache.Put(key, value);
          ASSERT_EQ(put, cache.begin());
          break;
        }
        case 1: {  // Get refreshes
          auto it = find(key);
          auto hit = cache.Get(key);
          ASSERT_EQ(hit == cache.end(), it == model.end());
          if (it != model.end()) {
            ASSERT_EQ(hit->second, it->second);
            std::rotate(model.begin(), it, it + 1);
          }
          break;
        }
        case 2: {
          auto it = find(key);
          auto hit = cache.Peek(key);
          ASSERT_EQ(hit == cache.end(), it == model.end());
          if (it != model.end()) {
            ASSERT_EQ(hit->second, it->second);
          }
          break;
        }
        default: {
          auto it = find(key);
          ASSERT_EQ(cache.Erase(key), it != model.end());
          if (it != model.end()) model.erase(it);
        }
      }
      const std::vector<std::pair<std::string, int>> entries(cache.begin(),
                                                             cache.end());
      ASSERT_EQ(entries, model) << "step " << step;
    }
  }
}

// The flat table under collisions: a hash that sends every key to one of
// two homes makes long probe runs, which erasing and evicting must keep
// reachable. Larger capacities and an unbounded cache grow the table.
struct CrowdedHash {
  size_t operator()(const std::string& key) const { return key.size() % 2; }
};

TEST(MRUCacheTest, CrowdedAndGrowingTablesMatchAnOrderedMapCache) {
  typedef HashingMRUCache<std::string, int, CrowdedHash> Crowded;
  for (size_t capacity : {0, 3, 40}) {
    SCOPED_TRACE(capacity);
    Crowded flat(capacity);
    Cache hashed(capacity);
    MRUCacheBase<std::string, int, std::less<std::string>, OrderedMapForTest>
        reference(capacity);
    std::mt19937 rng(11);
    for (int step = 0; step < 20000; ++step) {
      const std::string key(1 + rng() % 3, static_cast<char>('a' + rng() % 12));
      flat.Prefetch(key);  // changes nothing
      switch (rng() % 5) {
        case 0:
        case 1:
          flat.Put(key, step);
          hashed.Put(key, step);
          reference.Put(key, step);
          break;
        case 2: {
          auto hit = flat.Get(key);
          ASSERT_EQ(hit == flat.end(), reference.Get(key) == reference.end());
          hashed.Get(key);
          break;
        }
        case 3:
          ASSERT_EQ(flat.Peek(key) == flat.end(),
                    reference.Peek(key) == reference.end());
          break;
        default:
          ASSERT_EQ(flat.Erase(key), reference.Erase(key));
          hashed.Erase(key);
      }
      const std::vector<std::pair<std::string, int>> expected(reference.begin(),
                                                              reference.end());
      typedef std::vector<std::pair<std::string, int>> Entries;
      ASSERT_EQ(Entries(flat.begin(), flat.end()), expected) << "step " << step;
      ASSERT_EQ(Entries(hashed.begin(), hashed.end()), expected)
          << "step " << step;
      ASSERT_EQ(flat.size(), expected.size());
    }
    flat.Clear();
    EXPECT_TRUE(flat.empty());
    EXPECT_EQ(flat.begin(), flat.end());
  }
}

}  // namespace
}  // namespace zelvar

/*
 * Exercises the recency cache with owned grammar entries: eviction at a capacity of two,
 * replacement of a key, and removal without a limit. The helpers build an entry and list the keys
 * in iteration order, which the tests expect to run from newest to oldest.
 */
#include "server/pellquist/user_info.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

using UserInfoCache = MRUCache<std::string, std::unique_ptr<UserInfo>>;

// The timestamp is what tells one entry from another in the tests.
std::unique_ptr<UserInfo> Entry(time_t timestamp) {
  auto info = std::make_unique<UserInfo>();
  info->fst = std::make_shared<fst::VectorFst<fst::StdArc>>();
  info->symbols = std::make_shared<fst::SymbolTable>();
  info->symbols->AddSymbol("contact", 100);
  info->timestamp = timestamp;
  return info;
}

std::vector<std::string> Keys(const UserInfoCache& cache) {
  std::vector<std::string> keys;
  for (const auto& entry : cache) keys.push_back(entry.first);
  return keys;
}

TEST(UserInfoCacheTest, CapacityEvictsTheLeastRecentlyUsed) {
  UserInfoCache cache(2);
  cache.Put("a", Entry(1));
  cache.Put("b", Entry(2));
  ASSERT_NE(cache.Get("a"), cache.end());  // "a" becomes the newest
  // The cache is full with "a" newest, so "b" has to make room.
  cache.Put("c", Entry(3));
  EXPECT_EQ(Keys(cache), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(cache.Get("b"), cache.end());
}

TEST(UserInfoCacheTest, SecondPutOfAKeyLeavesOnlyTheNewEntry) {
  UserInfoCache cache(2);
  cache.Put("a", Entry(1));
  cache.Put("b", Entry(2));
  // "a" is the oldest here; replacing it moves it to the front without evicting "b".
  cache.Put("a", Entry(7));
  EXPECT_EQ(Keys(cache), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.Get("a")->second->timestamp, 7);
  EXPECT_EQ(cache.Get("a")->second->symbols->Find("contact"), 100);
}

TEST(UserInfoCacheTest, CapacityZeroKeepsEverythingAndEntriesCanBeRemoved) {
  UserInfoCache cache(0);
  for (int i = 0; i < 100; ++i) cache.Put(std::to_string(i), Entry(i));
  EXPECT_EQ(cache.size(), 100u);
  cache.Put("", Entry(1));  // an empty id is a key like any other
  EXPECT_NE(cache.Get(""), cache.end());
  EXPECT_TRUE(cache.Erase("5"));
  EXPECT_FALSE(cache.Erase("5"));
  // 100 numbered entries plus the empty id less "5" gives 100; the second Erase removed nothing.
  EXPECT_EQ(cache.size(), 100u);
}

}  // namespace
}  // namespace zelvar

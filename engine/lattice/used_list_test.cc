#include "engine/lattice/used_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace zelvar {
namespace dcd {
namespace {

// Distinct fake pointers: the list never reads through them.
int* Item(size_t i) { return reinterpret_cast<int*>(uintptr_t{8} * (i + 1)); }

std::vector<int*> Contents(const UsedList<int>& list) {
  return std::vector<int*>(list.begin(), list.end());
}

class UsedListTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = FLAGS_used_list_grow_delta; }
  void TearDown() override { FLAGS_used_list_grow_delta = saved_; }
  void Fill(UsedList<int>* list, size_t n) {
    for (size_t i = list->size(); i < n; ++i) list->push_back(Item(i));
  }
  int saved_ = 0;
};

TEST_F(UsedListTest, CapacityDoublesBelowTheThresholdThenGrowsByTheFlag) {
  FLAGS_used_list_grow_delta = 7;
  UsedList<int> list;
  const std::vector<std::pair<size_t, size_t>> size_to_capacity = {
      {1, 1}, {2, 2}, {3, 4}, {5, 8}, {100, 128}, {131072, 131072},
      {131073, 262144},  // the last doubling passes 200000
      {262144, 262144}, {262145, 262151}, {262152, 262158}};
  for (const auto& [size, capacity] : size_to_capacity) {
    Fill(&list, size);
    EXPECT_EQ(list.capacity(), capacity) << size;
  }
  FLAGS_used_list_grow_delta = 0;  // at least one entry per growth
  Fill(&list, 262159);
  EXPECT_EQ(list.capacity(), 262159u);
  ASSERT_EQ(list.size(), 262159u);
  EXPECT_EQ(list.back(), Item(262158));
  const std::vector<int*> all = Contents(list);
  ASSERT_EQ(all.size(), 262159u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], Item(i)) << i;
}

TEST_F(UsedListTest, FilterKeepsTheOrderAcrossSegmentsAndShrinks) {
  FLAGS_used_list_grow_delta = 1000;
  UsedList<int> list;
  Fill(&list, 270500);  // 262144, eight full segments of 1000, 356 in a ninth
  std::vector<int*> seen;
  const size_t dropped = list.Filter([&seen](int* item) {
    seen.push_back(item);
    const size_t i = reinterpret_cast<uintptr_t>(item) / 8 - 1;
    return i % 3 == 0 || i >= 263000;
  });
  ASSERT_EQ(seen.size(), 270500u);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], Item(i)) << i;
  std::vector<int*> expected;
  for (size_t i = 0; i < 270500; ++i) {
    if (i % 3 == 0 || i >= 263000) expected.push_back(Item(i));
  }
  EXPECT_EQ(dropped, 270500u - expected.size());
  EXPECT_EQ(Contents(list), expected);
  EXPECT_EQ(list.capacity(), 271144u);
  list.ShrinkToFit();
  EXPECT_EQ(list.capacity(), expected.size());
  EXPECT_EQ(Contents(list), expected);
  EXPECT_EQ(list.back(), expected.back());

  // Below the threshold again: the next growth doubles.
  list.Filter(
      [](int* item) { return reinterpret_cast<uintptr_t>(item) <= 800; });
  list.ShrinkToFit();
  ASSERT_EQ(list.size(), 34u);  // items 0, 3, ..., 99
  EXPECT_EQ(list.capacity(), 34u);
  list.push_back(Item(1));
  EXPECT_EQ(list.capacity(), 68u);
  EXPECT_EQ(list.back(), Item(1));

  list.Filter([](int*) { return false; });
  list.ShrinkToFit();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_EQ(list.begin(), list.end());
}

TEST_F(UsedListTest, ShrinkAboveTheThresholdKeepsGrowingByTheFlag) {
  FLAGS_used_list_grow_delta = 50000;
  UsedList<int> list;
  Fill(&list, 400000);  // 262144 + three segments
  EXPECT_EQ(list.capacity(), 412144u);
  list.ShrinkToFit();
  EXPECT_EQ(list.capacity(), 400000u);
  list.push_back(Item(400000));
  EXPECT_EQ(list.capacity(), 450000u);
  EXPECT_EQ(list.back(), Item(400000));
  EXPECT_EQ(Contents(list)[399999], Item(399999));
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), 0u);
}

// A record of the size of a rescoring token.
struct Record {
  int64_t id;
  double payload[5];
};

TEST(UsedListStorageTest, BlocksAreReusedAndGivenBackWhenEmpty) {
  UsedList<Record> list;
  std::mt19937 rng(3);
  std::vector<Record*> live;
  std::set<Record*> addresses;
  for (int64_t i = 0; i < 5000; ++i) {  // a few blocks' worth
    Record* r = list.New();
    r->id = i;
    live.push_back(r);
    addresses.insert(r);
  }
  EXPECT_EQ(addresses.size(), live.size());
  const size_t full = list.num_blocks();
  EXPECT_GE(full, 2u);
  // Delete three quarters in random order; new objects take freed slots.
  std::shuffle(live.begin(), live.end(), rng);
  std::vector<Record*> kept(live.begin(), live.begin() + 1250);
  for (size_t i = 1250; i < live.size(); ++i) list.Delete(live[i]);
  for (int64_t i = 0; i < 3750; ++i) {
    Record* r = list.New();
    EXPECT_EQ(addresses.count(r), 1u) << "a slot outside the old blocks";
    r->id = -1;
    kept.push_back(r);
  }
  EXPECT_EQ(list.num_blocks(), full);
  for (size_t i = 0; i < 1250; ++i) EXPECT_GE(kept[i]->id, 0);
  // Everything deleted: one empty block stays for reuse.
  for (Record* r : kept) list.Delete(r);
  EXPECT_EQ(list.num_blocks(), 1u);
  Record* again = list.New();
  EXPECT_EQ(list.num_blocks(), 1u);
  list.Delete(again);
}

// With a spare limit the blocks emptied stay held and are handed out again
// before any new one; lowering the limit gives the surplus back.
TEST(UsedListStorageTest, SpareBlocksAreKeptUpToTheLimit) {
  UsedList<Record> list;
  std::vector<Record*> live;
  std::set<Record*> addresses;
  for (int64_t i = 0; i < 5000; ++i) {
    live.push_back(list.New());
    addresses.insert(live.back());
  }
  const size_t full = list.num_blocks();
  ASSERT_GE(full, 3u);
  list.SetSpareBlocks(full - 1);
  for (Record* r : live) list.Delete(r);
  EXPECT_EQ(list.num_blocks(), full - 1);
  EXPECT_EQ(list.num_spare_blocks(), full - 1);
  live.clear();
  for (int64_t i = 0; i < 2000; ++i) {
    live.push_back(list.New());
    EXPECT_EQ(addresses.count(live.back()), 1u) << "a block not held";
  }
  EXPECT_EQ(list.num_blocks(), full - 1);
  EXPECT_LT(list.num_spare_blocks(), full - 2);
  for (Record* r : live) list.Delete(r);
  EXPECT_EQ(list.num_spare_blocks(), full - 1);
  list.SetSpareBlocks(0);  // at least one stays
  EXPECT_EQ(list.num_blocks(), 1u);
  EXPECT_EQ(list.num_spare_blocks(), 1u);
}

TEST(UsedListStorageTest, DeleteTakesObjectsMadeWithPlainNew) {
  UsedList<Record> list;
  Record* mine = list.New();
  list.Delete(new Record{7, {}});  // not from the list's blocks
  list.Delete(mine);
  EXPECT_EQ(list.num_blocks(), 1u);
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar

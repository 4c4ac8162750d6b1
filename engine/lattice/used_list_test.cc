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

// Entries read and written by position, across the storage chunks of 2 MB
// (262144 entries each); pop_back drops the last.
TEST_F(UsedListTest, PositionsAcrossStorageChunks) {
  UsedList<int> list;
  Fill(&list, 262150);
  EXPECT_EQ(list[0], Item(0));
  EXPECT_EQ(list[262143], Item(262143));
  EXPECT_EQ(list[262144], Item(262144));
  list[262145] = Item(7);
  EXPECT_EQ(Contents(list)[262145], Item(7));
  list.pop_back();
  EXPECT_EQ(list.size(), 262149u);
  EXPECT_EQ(list.back(), Item(262148));
  list.push_back(Item(1));
  EXPECT_EQ(list.back(), Item(1));
  EXPECT_EQ(list[262149], Item(1));
  // Shrinking below the first chunk's end and growing again.
  list.Filter([](int* item) { return item == Item(262144) || item == Item(3); });
  list.ShrinkToFit();
  EXPECT_EQ(Contents(list), (std::vector<int*>{Item(3), Item(262144)}));
  Fill(&list, 262146);
  EXPECT_EQ(list[262145], Item(262145));
  EXPECT_EQ(list[1], Item(262144));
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

constexpr int64_t kRecordsPerBlock =
    static_cast<int64_t>(ObjectBlocks<Record>::slots_per_block());

TEST(UsedListStorageTest, BlocksAreReusedAndGivenBackWhenEmpty) {
  UsedList<Record> list;
  std::mt19937 rng(3);
  std::vector<Record*> live;
  std::set<Record*> addresses;
  const int64_t n = 5 * kRecordsPerBlock / 2;  // three blocks' worth
  for (int64_t i = 0; i < n; ++i) {
    Record* r = list.New();
    r->id = i;
    live.push_back(r);
    addresses.insert(r);
  }
  EXPECT_EQ(addresses.size(), live.size());
  const size_t full = list.num_blocks();
  EXPECT_EQ(full, 3u);
  // Delete three quarters in random order; new objects take freed slots.
  std::shuffle(live.begin(), live.end(), rng);
  const int64_t quarter = n / 4;
  std::vector<Record*> kept(live.begin(), live.begin() + quarter);
  for (size_t i = quarter; i < live.size(); ++i) list.Delete(live[i]);
  for (int64_t i = quarter; i < n; ++i) {
    Record* r = list.New();
    ASSERT_EQ(addresses.count(r), 1u) << "a slot outside the old blocks";
    r->id = -1;
    kept.push_back(r);
  }
  EXPECT_EQ(list.num_blocks(), full);
  for (int64_t i = 0; i < quarter; ++i) EXPECT_GE(kept[i]->id, 0);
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
  for (int64_t i = 0; i < 4 * kRecordsPerBlock; ++i) {
    live.push_back(list.New());
    addresses.insert(live.back());
  }
  const size_t full = list.num_blocks();
  ASSERT_EQ(full, 4u);
  list.SetSpareBlocks(full - 1);
  for (Record* r : live) list.Delete(r);
  EXPECT_EQ(list.num_blocks(), full - 1);
  EXPECT_EQ(list.num_spare_blocks(), full - 1);
  live.clear();
  for (int64_t i = 0; i < 3 * kRecordsPerBlock / 2; ++i) {  // two blocks
    live.push_back(list.New());
    ASSERT_EQ(addresses.count(live.back()), 1u) << "a block not held";
  }
  EXPECT_EQ(list.num_blocks(), full - 1);
  EXPECT_EQ(list.num_spare_blocks(), full - 3);
  for (Record* r : live) list.Delete(r);
  EXPECT_EQ(list.num_spare_blocks(), full - 1);
  list.SetSpareBlocks(0);  // every empty block goes
  EXPECT_EQ(list.num_blocks(), 0u);
  EXPECT_EQ(list.num_spare_blocks(), 0u);
  // Without spares a block goes as soon as it empties.
  Record* r = list.New();
  EXPECT_EQ(list.num_blocks(), 1u);
  list.Delete(r);
  EXPECT_EQ(list.num_blocks(), 0u);
}

// Objects are aligned for their type, never overlap, and lie in blocks
// aligned to the 2 MB pages the system is asked for.
TEST(UsedListStorageTest, ObjectsAreAlignedAndApart) {
  struct alignas(32) Wide {
    char bytes[40];
  };
  ObjectBlocks<Wide> blocks;
  const int64_t n =
      static_cast<int64_t>(ObjectBlocks<Wide>::slots_per_block()) + 10;
  std::vector<Wide*> made;
  for (int64_t i = 0; i < n; ++i) made.push_back(blocks.New());
  EXPECT_EQ(blocks.num_blocks(), 2u);
  std::set<uintptr_t> block_starts;
  for (Wide* w : made) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(w);
    ASSERT_EQ(at % alignof(Wide), 0u);
    block_starts.insert(at & ~((uintptr_t{1} << 21) - 1));
  }
  EXPECT_EQ(block_starts.size(), 2u);
  std::vector<uintptr_t> sorted;
  for (Wide* w : made) sorted.push_back(reinterpret_cast<uintptr_t>(w));
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) {
    ASSERT_GE(sorted[i] - sorted[i - 1], sizeof(Wide)) << i;
  }
  for (Wide* w : made) blocks.Delete(w);
  EXPECT_EQ(blocks.num_blocks(), 1u);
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

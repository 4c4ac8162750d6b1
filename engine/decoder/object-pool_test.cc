/*
 * Exercises a pool that hands out objects from blocks of slots. New builds a record from its
 * arguments, Delete gives the slot back, live() counts the records in use and capacity() the slots
 * held. The tests cover stored values and distinct addresses, reuse of freed slots, and a block
 * size of zero. Each test deletes its records before the pool goes out of scope.
 */
#include "engine/decoder/object-pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kaldi {
namespace decoder {
namespace {

struct PoolRecord {
  PoolRecord(int a, float b) : a(a), b(b) {}
  int a;
  float b;
  PoolRecord* next = nullptr;
};

TEST(ObjectPoolTest, ObjectsAreConstructedDistinctAndKeepTheirValues) {
  ObjectPool<PoolRecord> pool(3);  // 10 objects span four blocks
  std::vector<PoolRecord*> made;
  for (int i = 0; i < 10; ++i) made.push_back(pool.New(i, 0.5f * i));
  EXPECT_EQ(pool.live(), 10u);
  EXPECT_EQ(pool.capacity(), 12u);
  // The set drops repeated addresses, so ten entries mean that no two live records share a slot.
  EXPECT_EQ(std::set<PoolRecord*>(made.begin(), made.end()).size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(made[i]->a, i);
    EXPECT_EQ(made[i]->b, 0.5f * i);
    EXPECT_EQ(made[i]->next, nullptr);
  }
  for (PoolRecord* r : made) pool.Delete(r);
  EXPECT_EQ(pool.live(), 0u);
}

TEST(ObjectPoolTest, FreedSlotsAreReusedWithoutNewBlocks) {
  ObjectPool<PoolRecord> pool(4);
  std::vector<PoolRecord*> first;
  for (int i = 0; i < 6; ++i) first.push_back(pool.New(i, 0.0f));
  const std::set<PoolRecord*> slots(first.begin(), first.end());
  for (PoolRecord* r : first) pool.Delete(r);
  // As a search does from frame to frame: the same number live again, in
  // the slots already there.
  for (int round = 0; round < 5; ++round) {
    std::vector<PoolRecord*> again;
    for (int i = 0; i < 6; ++i) again.push_back(pool.New(round, 1.0f));
    for (PoolRecord* r : again) {
      EXPECT_EQ(slots.count(r), 1u);
      EXPECT_EQ(r->a, round);
    }
    for (PoolRecord* r : again) pool.Delete(r);
  }
  // Six records need two blocks of four, and the five rounds added none: 2 * 4 = 8.
  EXPECT_EQ(pool.capacity(), 8u);
  // The slot freed last is the one given next.
  PoolRecord* r = pool.New(1, 1.0f);
  pool.Delete(r);
  EXPECT_EQ(pool.New(2, 2.0f), r);
  pool.Delete(r);
}

TEST(ObjectPoolTest, BlockSizeZeroIsTakenAsOne) {
  ObjectPool<PoolRecord> pool(0);
  PoolRecord* a = pool.New(1, 1.0f);
  PoolRecord* b = pool.New(2, 2.0f);
  EXPECT_NE(a, b);
  // With one slot per block the second record needs a second block: 2 * 1 = 2.
  EXPECT_EQ(pool.capacity(), 2u);
  pool.Delete(a);
  pool.Delete(b);
}

}  // namespace
}  // namespace decoder
}  // namespace kaldi

/*
 * Checks that the ring keeps absolute indices right while its slots are reused. The tests size a
 * small ring, push past its capacity and compare first(), last() and Get() with values worked out
 * by hand, including which slot an index lands in. Misuse is run in child processes, since a
 * failed check ends the process.
 */
#include "base/random_access_circular_buffer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zelvar {
namespace {

using testing::ExitedWithCode;

TEST(RandomAccessCircularBufferTest, FreshBufferIsEmptyThenHoldsIndexZero) {
  RandomAccessCircularBuffer<int> ring;
  ring.set_max_size(3);
  EXPECT_EQ(ring.first(), -1);
  EXPECT_EQ(ring.last(), -1);
  ring.Push(100);
  EXPECT_EQ(ring.first(), 0);
  EXPECT_EQ(ring.last(), 0);
  EXPECT_EQ(ring.Get(0), 100);
}

TEST(RandomAccessCircularBufferTest, KeepsTheNewestCapacityElements) {
  RandomAccessCircularBuffer<int> ring;
  ring.set_max_size(3);
  // first() and last() after pushing index n.
  const struct {
    int first;
    int last;
  } expected[] = {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}};
  // The oldest index stays 0 until the ring is full, then moves with each push: after index 3 it
  // is 3 - 3 + 1 = 1.
  for (int n = 0; n < 7; ++n) {
    ring.Push(10 * n);
    EXPECT_EQ(ring.first(), expected[n].first) << "after index " << n;
    EXPECT_EQ(ring.last(), expected[n].last) << "after index " << n;
    for (int i = ring.first(); i <= ring.last(); ++i) {
      EXPECT_EQ(ring.Get(i), 10 * i) << "after index " << n;
    }
  }
}

TEST(RandomAccessCircularBufferTest, IndicesMapToSlotsAcrossLaps) {
  // After indices 0..4 in a ring of 3, index 2 sits in slot 2 and indices 3
  // and 4 in slots 0 and 1: the storage of an element reveals its slot.
  RandomAccessCircularBuffer<std::vector<float>> ring;
  ring.set_max_size(3);
  std::vector<const float*> slot_storage;
  // On the first lap slot and index are equal, so these addresses identify slots 0 to 2. Pushing
  // never resizes the ring, so they can be compared later.
  for (int n = 0; n < 3; ++n) {
    ring.Push(std::vector<float>(4, static_cast<float>(n)));
    slot_storage.push_back(ring.Get(n).data());
  }
  // Index 3 would need slot 3, so a new lap starts with offset 3 at slot 0. Index 2 then gives 2 -
  // 3 = -1, and adding the capacity leads back to slot 2.
  ring.Push(std::vector<float>(4, 3));
  ring.Push(std::vector<float>(4, 4));
  EXPECT_EQ(ring.first(), 2);
  EXPECT_EQ(ring.last(), 4);
  // Same-sized elements are copied into the slot's existing storage.
  EXPECT_EQ(ring.Get(2).data(), slot_storage[2]);
  EXPECT_EQ(ring.Get(3).data(), slot_storage[0]);
  EXPECT_EQ(ring.Get(4).data(), slot_storage[1]);
  EXPECT_EQ(ring.Get(3), std::vector<float>(4, 3));
  EXPECT_EQ(ring.Get(4), std::vector<float>(4, 4));
}

TEST(RandomAccessCircularBufferTest, PairWithTimeStampIsCopiedWhole) {
  RandomAccessCircularBuffer<std::pair<std::vector<float>, long>> ring;
  ring.set_max_size(2);
  ring.Push({{1, 2}, 1000});
  ring.Push({{3}, 2000});
  // Index 2 replaces index 0 in slot 0 with a longer vector, while index 1 stays untouched in slot
  // 1.
  ring.Push({{4, 5, 6}, 3000});
  EXPECT_EQ(ring.Get(1).first, (std::vector<float>{3}));
  EXPECT_EQ(ring.Get(1).second, 2000);
  EXPECT_EQ(ring.Get(2).first, (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(ring.Get(2).second, 3000);
}

TEST(RandomAccessCircularBufferTest, SetMaxSizeRestartsIndices) {
  RandomAccessCircularBuffer<int> ring;
  ring.set_max_size(2);
  for (int n = 0; n < 5; ++n) ring.Push(n);
  // The five pushes left the lap offset at 4. Resizing must clear it too, or index 0 would map to
  // slot -4.
  ring.set_max_size(4);
  EXPECT_EQ(ring.first(), -1);
  EXPECT_EQ(ring.last(), -1);
  ring.Push(7);
  EXPECT_EQ(ring.Get(0), 7);
  EXPECT_EQ(ring.max_size(), 4u);
}

TEST(RandomAccessCircularBufferTest, MisuseFailsACheck) {
  struct Case {
    const char* name;
    void (*body)();
  };
  const Case cases[] = {
      {"zero capacity",
       [] { RandomAccessCircularBuffer<int>().set_max_size(0); }},
      {"push unsized", [] { RandomAccessCircularBuffer<int>().Push(1); }},
      {"get from empty",
       [] {
         RandomAccessCircularBuffer<int> ring;
         ring.set_max_size(3);
         // While empty, first() and last() are both -1, so index -1 passes both range checks; only
         // the separate check for emptiness rejects it.
         ring.Get(-1);
       }},
      {"get overwritten",
       [] {
         RandomAccessCircularBuffer<int> ring;
         ring.set_max_size(3);
         for (int n = 0; n < 5; ++n) ring.Push(n);
         // Indices 2 to 4 remain. Without the check, index 1 would map to slot 1 and silently
         // return element 4.
         ring.Get(1);
       }},
      {"get not yet pushed",
       [] {
         RandomAccessCircularBuffer<int> ring;
         ring.set_max_size(3);
         for (int n = 0; n < 5; ++n) ring.Push(n);
         ring.Get(5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.body(), ExitedWithCode(1), "Check failed");
  }
}

}  // namespace
}  // namespace zelvar

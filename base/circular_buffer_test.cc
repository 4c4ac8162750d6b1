/*
 * Drives the ring at small capacities, where a few pushes and pops already cross the end of the
 * storage, and compares what it holds, oldest first, with the expected sequence. Batch and
 * single-element operations are followed over the wrap, and element types that own storage or hold
 * a pointer show what a copy into a slot does. Calls that break a precondition run in the child of
 * a death test, because a failed check ends the process.
 */
#include "base/circular_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelvar {
namespace {

using testing::ExitedWithCode;

// Reads the whole ring without removing anything, so a test can look at it midway and go on using
// it.
std::vector<float> Contents(const CircularBuffer<float>& ring) {
  std::vector<float> out(ring.size());
  ring.FrontBatch(out.data(), out.size());
  return out;
}

TEST(CircularBufferTest, NewBufferIsEmptyWithItsCapacity) {
  CircularBuffer<float> ring(4);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.max_size(), 4u);
  EXPECT_TRUE(ring.empty());
  EXPECT_FALSE(ring.full());
}

TEST(CircularBufferTest, BatchOperationsWrapAroundTheEnd) {
  CircularBuffer<float> ring(4);
  const float a[] = {1, 2, 3};
  const float b[] = {4, 5, 6};
  ring.PushBatch(a, 3);
  // Leaves only the 3, in slot 2, which is now both head and tail; the next batch therefore starts
  // in the last slot.
  ring.PopBatch(2);
  ring.PushBatch(b, 3);  // slots 3, 0, 1
  EXPECT_EQ(Contents(ring), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(ring.Front(), 3);
  ring.PopBatch(3);  // head wraps from slot 2 to slot 1
  EXPECT_EQ(Contents(ring), (std::vector<float>{6}));
  // Starts at slot 2: 1 and 2 fill slots 2 and 3, and 3 wraps to slot 0, just behind the head at
  // slot 1.
  ring.PushBatch(a, 3);
  EXPECT_EQ(Contents(ring), (std::vector<float>{6, 1, 2, 3}));
}

// Ends with the head at slot 2 and the tail at slot 1. The tail is also one slot behind the head
// in an empty ring, so only the element count can tell the two states apart and refuse the last
// push.
void FillWrappedThenPushOneMore() {
  CircularBuffer<float> ring(4);
  const float a[] = {1, 2, 3};
  const float b[] = {4, 5, 6};
  ring.PushBatch(a, 3);
  ring.PopBatch(2);
  ring.PushBatch(b, 3);
  ring.Push(7);
}

TEST(CircularBufferTest, PushBeyondCapacityAfterWrapFails) {
  EXPECT_EXIT(FillWrappedThenPushOneMore(), ExitedWithCode(1), "Check failed");
}

TEST(CircularBufferTest, SingleElementOperationsKeepFifoOrderOverManyLaps) {
  CircularBuffer<std::string> ring;
  ring.set_max_size(3);
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 20; ++round) {
    // Alternate between filling up and draining to cross the end often.
    while (!ring.full()) ring.Push(std::to_string(next_in++));
    // Takes 1, 2, 3, 1, ... elements in turn, so three rounds move six elements, two laps of the
    // three slots, and the head stops at varying places.
    const int take = 1 + round % 3;
    for (int i = 0; i < take; ++i) {
      ASSERT_EQ(ring.Front(), std::to_string(next_out++));
      ring.Pop();
    }
  }
  // The last round takes two of the three elements held, so one remains: 40 pushed, 39 popped.
  EXPECT_EQ(ring.size(), static_cast<size_t>(next_in - next_out));
}

TEST(CircularBufferTest, FrontBatchOfZeroDoesNothing) {
  CircularBuffer<float> ring(2);
  // A value that no push puts in the ring, so a stray copy would show.
  float dst = 42;
  ring.FrontBatch(&dst, 0);
  EXPECT_EQ(dst, 42);
  ring.Push(1);
  ring.FrontBatch(&dst, 0);
  EXPECT_EQ(dst, 42);
  EXPECT_EQ(ring.size(), 1u);
}

TEST(CircularBufferTest, SetMaxSizeEmptiesAndResizes) {
  CircularBuffer<float> ring(2);
  ring.Push(1);
  ring.Push(2);
  ring.set_max_size(5);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.max_size(), 5u);
  const float a[] = {7, 8, 9, 10, 11};
  // Five elements fit only if the two old ones no longer count and the new capacity is in force.
  ring.PushBatch(a, 5);
  EXPECT_EQ(Contents(ring), (std::vector<float>{7, 8, 9, 10, 11}));
}

TEST(CircularBufferTest, VectorSlotsAreAssignedInPlace) {
  CircularBuffer<std::vector<float>> ring;
  ring.set_max_size(2);
  ring.Push({1, 2, 3});
  // Longer than the stored vector on purpose: the assignment has to shrink it from seven elements
  // to three.
  std::vector<float> out(7, -1);
  ring.FrontBatch(&out, 1);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  ring.Pop();
  ring.Push({4});
  // Lands in slot 0, where the popped {1, 2, 3} still lies; the assignment must leave two elements
  // there, not three.
  ring.Push({5, 6});
  EXPECT_EQ(ring.Front(), (std::vector<float>{4}));
  ring.Pop();
  EXPECT_EQ(ring.Front(), (std::vector<float>{5, 6}));
}

TEST(CircularBufferTest, PairOfPointerCopiesOnlyThePointer) {
  std::vector<float> chunk = {1, 2};
  CircularBuffer<std::pair<std::vector<float>*, long>> ring;
  ring.set_max_size(1);
  ring.Push({&chunk, 1234});
  const auto front = ring.Front();
  // Compares addresses: the slot holds the pointer, and the vector it points to still belongs to
  // the test.
  EXPECT_EQ(front.first, &chunk);
  EXPECT_EQ(front.second, 1234);
}

// Each misuse ends the process with a failed check.
TEST(CircularBufferTest, MisuseFailsACheck) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*body)();
  };
  const Case cases[] = {
      {"zero capacity", [] { CircularBuffer<float> ring(0); }},
      {"negative capacity", [] { CircularBuffer<float> ring(-3); }},
      {"zero set_max_size", [] { CircularBuffer<float>().set_max_size(0); }},
      {"push unsized", [] { CircularBuffer<float>().Push(1); }},
      {"front unsized", [] { CircularBuffer<float>().Front(); }},
      {"pop unsized", [] { CircularBuffer<float>().Pop(); }},
      {"front empty", [] { CircularBuffer<float>(2).Front(); }},
      {"pop empty", [] { CircularBuffer<float>(2).Pop(); }},
      {"front batch too many",
       [] {
         CircularBuffer<float> ring(4);
         ring.Push(1);
         float dst[2];
         ring.FrontBatch(dst, 2);
       }},
      {"push batch too many",
       [] {
         CircularBuffer<float> ring(2);
         const float src[3] = {1, 2, 3};
         ring.PushBatch(src, 3);
       }},
      {"pop batch too many",
       [] {
         CircularBuffer<float> ring(4);
         ring.Push(1);
         ring.PopBatch(2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.body(), ExitedWithCode(1), "Check failed");
  }
}

}  // namespace
}  // namespace zelvar

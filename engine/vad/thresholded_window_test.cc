/*
 * Checks both windows through their public methods, with small cases whose results can be worked
 * out by hand. The averager tests compare slot contents, sums and the slot written next, since
 * Resize may reorder the ring. The ThresholdedWindow tests cover length, activation, confidence
 * and changes of threshold, and one compares NumActives with a plain history of pushes. The death
 * tests expect a failed CHECK to end the process with exit code 1.
 */
#include "engine/vad/thresholded_window.h"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// Reads in slot order, not age order, so the expected lists pin the layout of the ring as well as
// its contents.
std::vector<float> Slots(const MovingWindowAverager& a) {
  std::vector<float> out;
  for (size_t i = 0; i < a.Size(); ++i) out.push_back(a.Get(static_cast<int>(i)));
  return out;
}

TEST(MovingWindowAveragerTest, AddReplacesOldestAndKeepsRunningSum) {
  MovingWindowAverager a(4, 1.0f);
  EXPECT_EQ(a.Size(), 4u);
  EXPECT_FLOAT_EQ(a.Sum(), 4.0f);
  EXPECT_FLOAT_EQ(a.Avg(), 1.0f);
  a.Add(5.0f);
  EXPECT_FLOAT_EQ(a.Sum(), 8.0f);
  EXPECT_FLOAT_EQ(a.Avg(), 2.0f);
  a.Add(9.0f);  // overwrites slot 1
  EXPECT_EQ(Slots(a), (std::vector<float>{5, 9, 1, 1}));
  EXPECT_FLOAT_EQ(a.Get(5), 9.0f);  // slot 5 mod 4
  a.Reset(2.0f);
  EXPECT_EQ(Slots(a), (std::vector<float>{2, 2, 2, 2}));
  EXPECT_FLOAT_EQ(a.Sum(), 8.0f);
  a.Add(0.0f);  // index restarted at slot 0
  EXPECT_FLOAT_EQ(a.Get(0), 0.0f);
}

// Builds the full ring [a, b, c, d] whose newest value is a (index 1).
MovingWindowAverager FullRingNewestA() {
  MovingWindowAverager r(4, 0.0f);
  // The fifth Add wraps to slot 0 and replaces the 10, which leaves the index at 1 and 2 as the
  // oldest value.
  for (float v : {10.0f, 2.0f, 3.0f, 4.0f, 1.0f}) r.Add(v);  // a=1 b=2 c=3 d=4
  return r;
}

TEST(MovingWindowAveragerTest, ResizeKeepsNewestValuesInAgeOrder) {
  struct Case {
    int n;
    std::vector<float> slots;
    float next_slot;  // slot that the next Add overwrites
  };
  const Case cases[] = {
      {2, {4, 1}, 0},              // [d, a]
      {4, {2, 3, 4, 1}, 0},        // same size: reordered oldest first
      {6, {2, 3, 4, 1, 7, 7}, 4},  // fillers count as oldest
      {1, {1}, 0},                 // n <= index: the newest only
      {0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    MovingWindowAverager r = FullRingNewestA();
    r.Resize(c.n, 7.0f);
    EXPECT_EQ(Slots(r), c.slots);
    float sum = 0;
    for (float v : c.slots) sum += v;
    EXPECT_FLOAT_EQ(r.Sum(), sum);
    // Get CHECKs that the ring is not empty, so the case n = 0 stops here.
    if (!c.slots.empty()) {
      r.Add(100.0f);
      EXPECT_FLOAT_EQ(r.Get(static_cast<int>(c.next_slot)), 100.0f);
    }
  }
}

TEST(MovingWindowAveragerTest, ResizeOfEmptyRingFillsAndNegativeSizesThrow) {
  MovingWindowAverager r;
  r.Resize(3, 2.0f);
  EXPECT_EQ(Slots(r), (std::vector<float>{2, 2, 2}));
  EXPECT_FLOAT_EQ(r.Sum(), 6.0f);
  EXPECT_THROW(r.Resize(-1, 0.0f), std::length_error);
  EXPECT_THROW(MovingWindowAverager(-2, 0.0f), std::length_error);
}

TEST(MovingWindowAveragerTest, EmptyRingNeverDividesOrIndexes) {
  MovingWindowAverager r;
  // Add has to return early here, as its index step would otherwise take a remainder by zero.
  r.Add(3.0f);
  EXPECT_EQ(r.Size(), 0u);
  EXPECT_EQ(r.Avg(), 0.0f);
  EXPECT_EQ(r.Sum(), 0.0f);
}

TEST(MovingWindowAveragerDeathTest, GetChecksItsArguments) {
  MovingWindowAverager r(2, 1.0f);
  EXPECT_EXIT(r.Get(-1), ::testing::ExitedWithCode(1), "Check failed at ");
  MovingWindowAverager empty;
  // Index 0 passes the first CHECK in Get, so this reaches the one for an empty ring.
  EXPECT_EXIT(empty.Get(0), ::testing::ExitedWithCode(1), "Check failed at ");
}

TEST(ThresholdedWindowTest, LengthIsCountOverRatioTruncated) {
  const struct {
    size_t count;
    // The fraction is dropped, not rounded: 60 / 0.9 is about 66.7 and gives 66.
    size_t size;
  } cases[] = {{500, 555}, {60, 66}, {35, 38}, {30, 33}, {23, 25}, {3, 3}, {1, 1}};
  for (const auto& c : cases) {
    ThresholdedWindow w(c.count, 0.9f, 0.5f);
    EXPECT_EQ(w.Size(), c.size) << c.count;
    EXPECT_EQ(w.CountThresh(), c.count);
  }
  EXPECT_EQ(ThresholdedWindow(500, 0.9f, 0.5f).CountInfo(), "0/555");
}

TEST(ThresholdedWindowTest, BooleanPushesActivateWithConfidenceOne) {
  ThresholdedWindow w(3, 0.9f, 0.5f);
  ASSERT_EQ(w.Size(), 3u);
  w.Push(true);
  w.Push(false);
  w.Push(true);
  EXPECT_EQ(w.NumActives(), 2);
  EXPECT_FALSE(w.Activated());
  EXPECT_EQ(w.Confidence(), 0.0f);
  w.Push(true);  // overwrites the oldest (true)
  EXPECT_EQ(w.NumActives(), 2);
  w.Push(true);  // overwrites the false
  EXPECT_EQ(w.NumActives(), 3);
  EXPECT_TRUE(w.Activated());
  // Boolean pushes leave the averager at zero, so the result is exp(0 / 3) = 1.
  EXPECT_EQ(w.Confidence(), 1.0f);
  EXPECT_EQ(w.CountInfo(), "3/3");
  w.Reset();
  EXPECT_EQ(w.NumActives(), 0);
  EXPECT_EQ(w.CountThresh(), 3u);
}

TEST(ThresholdedWindowTest, FloatPushesGiveGeometricMeanConfidence) {
  ThresholdedWindow w(3, 0.9f, 0.5f);
  for (int i = 0; i < 3; ++i) w.Push(0.8f);
  EXPECT_TRUE(w.Activated());
  // The sum is 3 ln 0.8 over 3 actives; the tolerance allows for float rounding in the sum and the
  // conversions.
  EXPECT_NEAR(w.Confidence(), 0.8f, 1e-6);

  ThresholdedWindow mixed(2, 0.9f, 0.5f);  // 2 positions
  mixed.Push(0.6f);
  mixed.Push(0.9f);
  EXPECT_NEAR(mixed.Confidence(), std::sqrt(0.6 * 0.9), 1e-6);
}

TEST(ThresholdedWindowTest, SampleAtThresholdIsActiveButAddsNoLog) {
  ThresholdedWindow w(1, 1.0f, 0.5f);  // one position
  w.Push(0.5f);
  EXPECT_TRUE(w.Activated());
  EXPECT_EQ(w.Confidence(), 1.0f);  // exp(0 / 1)
  w.Push(0.49f);
  EXPECT_FALSE(w.Activated());
}

TEST(ThresholdedWindowTest, SetCountThreshShrinksAndGrowsBackToItsBuiltLength) {
  ThresholdedWindow w(60, 0.9f, 0.5f);
  ASSERT_EQ(w.Size(), 66u);
  // 40 active then 26 inactive: the newest 33 hold 7 actives.
  for (int i = 0; i < 40; ++i) w.Push(0.9f);
  // These 66 pushes fill the ring once and bring the position back to 0, with actives in positions
  // 0 to 39.
  for (int i = 0; i < 26; ++i) w.Push(0.1f);
  EXPECT_EQ(w.NumActives(), 40);
  // 30 / 0.9 truncates to 33, so positions 33 to 65 count, and of these 33 to 39 are active.
  w.SetCountThresh(30);
  EXPECT_EQ(w.CountThresh(), 30u);
  EXPECT_EQ(w.Size(), 33u);
  EXPECT_EQ(w.NumActives(), 7);
  // 100 is clamped to the constructed 60, which restores the full 66 positions.
  w.SetCountThresh(100);
  EXPECT_EQ(w.CountThresh(), 60u);
  EXPECT_EQ(w.Size(), 66u);
  EXPECT_EQ(w.NumActives(), 40);  // the bits were kept
}

TEST(ThresholdedWindowTest, ZeroCountThresholdIsIgnored) {
  ThresholdedWindow w(10, 0.9f, 0.5f);
  w.SetCountThresh(0);
  EXPECT_EQ(w.CountThresh(), 10u);
  EXPECT_EQ(w.Size(), 11u);
}

// NumActives over a shortened window must match a direct count of the newest
// positions for every position of the ring and every window length,
// including rings that span several words.
TEST(ThresholdedWindowTest, NumActivesOfShortenedWindowMatchesDirectCount) {
  // A ratio of 1 makes the capacity equal the count. 31 and 32 sit at the edge of one word, while
  // 60 and 100 need two and four words.
  for (size_t count : {3u, 31u, 32u, 60u, 100u}) {
    ThresholdedWindow w(count, 1.0f, 0.5f);
    const int capacity = static_cast<int>(count);
    std::deque<bool> history;
    // A fixed seed per count makes the pushes repeat from run to run with the same library.
    std::srand(count);
    // Three full turns and 7 more pushes bring the position to each slot, so both the wrapped and
    // the unwrapped count are exercised.
    for (int step = 0; step < 3 * capacity + 7; ++step) {
      const bool on = std::rand() % 3 != 0;
      w.Push(on);
      history.push_front(on);
      // The lengths end with count, so the window is back at full length before the next push. For
      // 60 they are 1, 31 and 60.
      for (size_t n : {size_t{1}, count / 2 + 1, count}) {
        w.SetCountThresh(n);
        ASSERT_EQ(w.Size(), n);
        int expected = 0;
        // Before the ring has filled, the history is shorter than n; positions not yet pushed are
        // inactive and add nothing.
        for (size_t k = 0; k < n && k < history.size(); ++k) expected += history[k];
        ASSERT_EQ(w.NumActives(), expected)
            << "capacity " << capacity << " step " << step << " size " << n;
      }
    }
  }
}

TEST(ThresholdedWindowDeathTest, WindowWithoutPositionsIsRefused) {
  // 0 / 0.9 is 0, below the minimum length of 1.
  EXPECT_EXIT(ThresholdedWindow(0, 0.9f, 0.5f), ::testing::ExitedWithCode(1),
              "Check failed at ");
  // 2^40 / 0.9 is far above kMaxCapacity and would not fit an int32_t, so the CHECK must stop it
  // before the cast.
  EXPECT_EXIT(ThresholdedWindow(size_t{1} << 40, 0.9f, 0.5f),
              ::testing::ExitedWithCode(1), "Check failed at ");
}

}  // namespace
}  // namespace zelvar

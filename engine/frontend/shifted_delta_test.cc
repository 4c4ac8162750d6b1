/*
 * Compares the shifted deltas of a short one-column input with a direct double-precision
 * regression. A second test calls Compute for a single row and checks where each value lands. The
 * death tests cover the limits on window and frame, whose checks exit with code 1.
 */
#include "engine/frontend/shifted_delta.h"

#include <algorithm>

#include "gtest/gtest.h"

namespace zelvar {
namespace {

kaldi::Matrix<float> Values(const std::vector<float>& v) {
  kaldi::Matrix<float> m(static_cast<int>(v.size()), 1);
  for (size_t r = 0; r < v.size(); ++r) m(static_cast<int>(r), 0) = v[r];
  return m;
}

// Reference in double: the first-order regression over input rows centred
// on `centre`, indices clamped into the input.
double ReferenceDelta(const std::vector<float>& x, int centre, int window) {
  // For centre 0 and window 1 on the data below, row -1 clamps to row 0: (-1 * 3 + 1 * -1) / 2 =
  // -2.
  double num = 0, den = 0;
  const int last = static_cast<int>(x.size()) - 1;
  for (int j = -window; j <= window; ++j) {
    num += j * static_cast<double>(x[std::clamp(centre + j, 0, last)]);
    den += j * j;
  }
  return num / den;
}

TEST(ShiftedDeltaTest, BlocksAreDeltasAtShiftedCentresWithClampedEdges) {
  const std::vector<float> x = {3, -1, 4, 1, -5, 9, 2, 6, -5, 3, 5};
  const kaldi::Matrix<float> input = Values(x);
  // In the first case the last block is centred on t + 4, so late frames reach past row 10 and
  // exercise the clamp. The third has no delta blocks, leaving a plain copy of the input.
  const struct {
    int window, num_blocks, block_shift;
  } kCases[] = {{1, 3, 2}, {2, 2, 3}, {1, 0, 1}, {3, 4, 1}};
  for (const auto& c : kCases) {
    const ShiftedDeltaOptions opts{c.window, c.num_blocks, c.block_shift};
    kaldi::Matrix<float> out;
    ComputeShiftedDeltas(opts, input, &out);
    ASSERT_EQ(out.NumRows(), input.NumRows());
    ASSERT_EQ(out.NumCols(), c.num_blocks + 1);
    for (int t = 0; t < input.NumRows(); ++t) {
      // Exact equality holds because the row is added with weight 1 to zeros; the deltas need a
      // tolerance for float rounding.
      EXPECT_EQ(out(t, 0), x[t]);
      for (int b = 0; b < c.num_blocks; ++b) {
        EXPECT_NEAR(out(t, b + 1),
                    ReferenceDelta(x, t + b * c.block_shift, c.window), 1e-5)
            << "window " << c.window << " frame " << t << " block " << b;
      }
    }
  }
}

TEST(ShiftedDeltaTest, ComputeWritesOneRowThroughAView) {
  kaldi::Matrix<float> input(4, 2);
  for (int r = 0; r < 4; ++r) {
    input(r, 0) = static_cast<float>(r);
    input(r, 1) = static_cast<float>(-2 * r);
  }
  // Shift 0 is harmless with one block, whose centre is the frame itself. At frame 1 the slopes
  // are (2 - 0) / 2 = 1 and (-4 - 0) / 2 = -2, stored after the two copied values.
  ShiftedDelta delta(ShiftedDeltaOptions{1, 1, 0});
  kaldi::Vector<float> storage(4);
  kaldi::SubVector<float> out(storage, 0, 4);
  delta.Compute(input, 1, &out);
  EXPECT_EQ(storage(0), 1.0f);
  EXPECT_EQ(storage(1), -2.0f);
  EXPECT_FLOAT_EQ(storage(2), 1.0f);
  EXPECT_FLOAT_EQ(storage(3), -2.0f);
}

TEST(ShiftedDeltaDeathTest, WindowOutsideOneTo999EndsTheProcess) {
  // 0 and 1000 lie just outside the accepted range on either side.
  for (int window : {0, -1, 1000}) {
    EXPECT_EXIT(ShiftedDelta(ShiftedDeltaOptions{window, 1, 1}),
                ::testing::ExitedWithCode(1),
                "Check failed at .*shifted_delta")
        << "window " << window;
  }
}

TEST(ShiftedDeltaDeathTest, FrameOutsideTheInputEndsTheProcess) {
  const kaldi::Matrix<float> input(3, 1);
  ShiftedDelta delta(ShiftedDeltaOptions{1, 1, 1});
  // Two values fit one column plus one delta block, so only the frame index is at fault in both
  // calls.
  kaldi::Vector<float> storage(2);
  kaldi::SubVector<float> out(storage, 0, 2);
  EXPECT_EXIT(delta.Compute(input, -1, &out), ::testing::ExitedWithCode(1),
              "Check failed at");
  EXPECT_EXIT(delta.Compute(input, 3, &out), ::testing::ExitedWithCode(1),
              "Check failed at");
}

}  // namespace
}  // namespace zelvar

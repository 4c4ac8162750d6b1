/*
 * Tests the delta options, the weights Delta builds and the rows it computes. Weights are compared
 * with values worked out by hand, and computed rows with inputs whose derivatives are known: a
 * quadratic, a straight line and a single repeated row. ComputeDeltas is checked against Compute
 * frame by frame, and the death tests cover option and argument checks that end the process.
 */
#include "engine/frontend/delta.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/options_recorder_for_test.h"
#include "gtest/gtest.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

using test_support::OptionsRecorder;

// Copies into a std::vector so that EXPECT_EQ can compare whole weight lists and print them on
// failure.
std::vector<float> ToStd(const kaldi::VectorBase<float>& v) {
  return std::vector<float>(v.Data(), v.Data() + v.Dim());
}

// rows x cols matrix with element (r, c) = f(r, c).
template <typename F>
kaldi::Matrix<float> MakeMatrix(int rows, int cols, F f) {
  kaldi::Matrix<float> m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m(r, c) = f(r, c);
  return m;
}

TEST(DeltaOptionsTest, DefaultsAndRegisteredNamesInOrder) {
  DeltaOptions opts;
  OptionsRecorder rec;
  opts.Register(&rec);
  // The addresses tie each registered name to its field, so swapping the two fields would be
  // caught even though both default to 2.
  const test_support::ExpectedOption expected[] = {
      {"delta-order", "int", "2", &opts.order},
      {"delta-window", "int", "2", &opts.window},
  };
  test_support::ExpectRecorded(rec.options(), expected);
  test_support::ExpectParsingSetsEveryOption<DeltaOptions>();
}

TEST(DeltaTest, WeightsOfTheDefaultOptions) {
  Delta delta(DeltaOptions{});
  EXPECT_EQ(ToStd(delta.Weights(0)), std::vector<float>({1.0f}));
  // Exact comparison works here: each weight is a small integer times 1.0f / 10, and doubling 0.1f
  // gives exactly 0.2f.
  EXPECT_EQ(ToStd(delta.Weights(1)),
            std::vector<float>({-0.2f, -0.1f, 0.0f, 0.1f, 0.2f}));
  // The first weight is (-2 * -0.2) / 10 = 0.04. The centre is (-0.4 - 0.1 + 0 - 0.1 - 0.4) / 10 =
  // -0.1. These sums involve rounding, hence the tolerance below.
  const std::vector<double> second = {0.04, 0.04, 0.01, -0.04, -0.1,
                                      -0.04, 0.01, 0.04, 0.04};
  ASSERT_EQ(delta.Weights(2).Dim(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(delta.Weights(2)(i), second[i], 1e-7) << "weight " << i;
  }
}

// With window 3 the dimensions for orders 0 to 4 are 1, 7, 13, 19 and 25. A zero sum means a
// constant input has no derivative.
TEST(DeltaTest, WeightDimensionsGrowByTwiceTheWindowPerOrder) {
  Delta delta(DeltaOptions{4, 3});
  for (int i = 0; i <= 4; ++i) {
    EXPECT_EQ(delta.Weights(i).Dim(), 1 + 2 * i * 3) << "order " << i;
    // Every order above 0 is a derivative: its weights sum to zero.
    if (i > 0) {
      double sum = 0;
      for (int k = 0; k < delta.Weights(i).Dim(); ++k)
        sum += delta.Weights(i)(k);
      EXPECT_NEAR(sum, 0.0, 1e-6) << "order " << i;
    }
  }
}

// On a polynomial in time, away from the edges, the regression gives the
// exact derivatives: for x(t) = a t^2 + b t + c the first-order block is
// 2 a t + b and the second-order block 2 a.
TEST(DeltaTest, DerivativesOfAQuadraticAwayFromTheEdges) {
  const struct {
    int window;
  } kCases[] = {{1}, {2}, {3}};
  for (const auto& c : kCases) {
    const int rows = 30;
    const kaldi::Matrix<float> input = MakeMatrix(rows, 2, [](int r, int col) {
      return col == 0 ? 0.5f * r * r - 3.0f * r + 1.0f : 2.0f * r + 7.0f;
    });
    const DeltaOptions opts{2, c.window};
    Delta delta(opts);
    kaldi::Vector<float> out(6);
    // Order 2 reaches 2 * window rows to each side, so this range keeps every row inside the
    // matrix. For window 3 and 30 rows, t runs from 6 to 23.
    for (int t = 2 * c.window; t + 2 * c.window < rows; ++t) {
      delta.Compute(input, t, &out);
      // Output columns are grouped by order: 0 and 1 hold the row itself, 2 and 3 the first
      // derivatives, 4 and 5 the second. Order 0 has weight 1, so its values match exactly.
      EXPECT_EQ(out(0), input(t, 0));
      EXPECT_EQ(out(1), input(t, 1));
      EXPECT_NEAR(out(2), t - 3.0, 1e-3) << "window " << c.window << " t " << t;
      EXPECT_NEAR(out(3), 2.0, 1e-4) << "window " << c.window << " t " << t;
      EXPECT_NEAR(out(4), 1.0, 1e-3) << "window " << c.window << " t " << t;
      EXPECT_NEAR(out(5), 0.0, 1e-4) << "window " << c.window << " t " << t;
    }
  }
}

TEST(DeltaTest, RowsBeyondTheEdgesRepeatTheFirstAndLastRow) {
  const kaldi::Matrix<float> input =
      MakeMatrix(4, 1, [](int r, int) { return static_cast<float>(r * r); });
  Delta delta(DeltaOptions{1, 2});
  kaldi::Vector<float> out(2);
  // Frame 0 sees rows [0, 0, 0, 1, 2] = values [0, 0, 0, 1, 4].
  delta.Compute(input, 0, &out);
  EXPECT_NEAR(out(1), (1 * 1.0 + 2 * 4.0) / 10.0, 1e-6);
  // Frame 3 sees rows [1, 2, 3, 3, 3] = values [1, 4, 9, 9, 9].
  delta.Compute(input, 3, &out);
  // The middle 9 is the frame's own value, whose weight is zero, so it has no term here; the
  // result is 21 / 10 = 2.1.
  EXPECT_NEAR(out(1), (-2 * 1.0 - 1 * 4.0 + 9.0 + 2 * 9.0) / 10.0, 1e-6);
}

TEST(DeltaTest, OrderZeroCopiesTheRowAndAllowsWindowZero) {
  const kaldi::Matrix<float> input =
      MakeMatrix(3, 4, [](int r, int c) { return r * 10.0f + c - 0.25f; });
  kaldi::Matrix<float> out;
  ComputeDeltas(DeltaOptions{0, 0}, input, &out);
  ASSERT_EQ(out.NumRows(), 3);
  ASSERT_EQ(out.NumCols(), 4);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out(r, c), input(r, c));
}

// The width is 3 * (3 + 1) = 12. Order 3 with window 1 reaches three rows each way, so of the 7
// rows only row 3 has its whole window inside the input. Equality is exact because both paths run
// Compute with the same weights.
TEST(ComputeDeltasTest, ShapeAndRowsEqualComputePerFrame) {
  const kaldi::Matrix<float> input =
      MakeMatrix(7, 3, [](int r, int c) { return std::sin(r * 0.7f + c); });
  const DeltaOptions opts{3, 1};
  kaldi::Matrix<float> out;
  ComputeDeltas(opts, input, &out);
  ASSERT_EQ(out.NumRows(), 7);
  ASSERT_EQ(out.NumCols(), 12);
  Delta delta(opts);
  kaldi::Vector<float> row(12);
  for (int r = 0; r < 7; ++r) {
    delta.Compute(input, r, &row);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(out(r, k), row(k));
  }
}

// Every offset is clamped to row 0, so each derivative is the value times the sum of its weights,
// which is zero up to rounding. Inputs go up to about 113, hence the tolerance of 1e-4.
TEST(ComputeDeltasTest, SingleRowHasZeroDeltas) {
  const kaldi::Matrix<float> input =
      MakeMatrix(1, 5, [](int, int c) { return 100.0f + c * 3.3f; });
  kaldi::Matrix<float> out;
  ComputeDeltas(DeltaOptions{}, input, &out);
  ASSERT_EQ(out.NumCols(), 15);
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(out(0, c), input(0, c));
    EXPECT_NEAR(out(0, 5 + c), 0.0, 1e-4);
    EXPECT_NEAR(out(0, 10 + c), 0.0, 1e-4);
  }
}

TEST(DeltaDeathTest, OptionsOutOfRangeEndTheProcess) {
  // One pair for each CHECK in the constructor: order too low, order too high, window too low,
  // window too high, and window 0 where a derivative is wanted.
  const std::pair<int, int> kBad[] = {{-1, 2}, {1000, 2}, {2, -1},
                                      {2, 1000}, {1, 0}};
  for (const auto& [order, window] : kBad) {
    EXPECT_EXIT(Delta(DeltaOptions{order, window}),
                ::testing::ExitedWithCode(1), "Check failed at .*delta")
        << "order " << order << " window " << window;
  }
}

// Three rows make frames 0 to 2 valid, so 3 and -1 lie just outside. The output must have 2 * (2 +
// 1) = 6 values, so 5 is refused.
TEST(DeltaDeathTest, FrameOutOfRangeOrWrongOutputSizeEndTheProcess) {
  const kaldi::Matrix<float> input(3, 2);
  Delta delta(DeltaOptions{});
  kaldi::Vector<float> out(6), wrong(5);
  EXPECT_EXIT(delta.Compute(input, 3, &out), ::testing::ExitedWithCode(1),
              "Check failed at");
  EXPECT_EXIT(delta.Compute(input, -1, &out), ::testing::ExitedWithCode(1),
              "Check failed at");
  EXPECT_EXIT(delta.Compute(input, 0, &wrong), ::testing::ExitedWithCode(1),
              "Check failed at");
}

}  // namespace
}  // namespace zelvar

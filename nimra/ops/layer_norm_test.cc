/*
 * Holds the op to a double-precision reference on random rows, then to exact values where a row
 * has no deviation or gamma is 0. Further tests cover the constant flag, the record, text and
 * cost, and the inputs that Prepare refuses. They share one factory for the op and the
 * shift-and-scale helpers that build and run its graph from dims and values.
 */
#include "nimra/ops/layer_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/shift_scale_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

const ShiftScaleFactory kMakeLayerNorm = MakeShiftScaleOp<LayerNorm>();

// Each row of d features normalised in double precision.
std::vector<double> LayerNormReference(const std::vector<float>& x, int d,
                                       const std::vector<float>& beta,
                                       const std::vector<float>& gamma) {
  std::vector<double> y(x.size());
  // The shape is not needed, only the row length: 24 values with d = 4 make 6 rows.
  for (size_t row = 0; row < x.size() / d; ++row) {
    const float* v = x.data() + row * d;
    double mean = 0, var = 0;
    for (int j = 0; j < d; ++j) mean += v[j];
    mean /= d;
    for (int j = 0; j < d; ++j) var += (v[j] - mean) * (v[j] - mean);
    // The divisor is d, not d - 1, so the variance is the biased one and a single feature gives 0
    // instead of a division by zero.
    var /= d;
    for (int j = 0; j < d; ++j) {
      y[row * d + j] =
          (v[j] - mean) / std::sqrt(var + 1e-12) * gamma[j] + beta[j];
    }
  }
  return y;
}

TEST(LayerNormTest, MatchesTheDoublePrecisionReference) {
  // The shapes range from one dimension, a single row, to four: [2, 2, 1, 7] is 4 rows of 7.
  const struct {
    std::vector<int> dims;
    bool plain;  // beta 0 and gamma 1: the normalised x itself
  } cases[] = {
      {{4}, false},          {{3, 5}, false},   {{2, 3, 4}, false},
      {{2, 2, 1, 7}, false}, {{2, 3, 4}, true}, {{1, 16}, true},
  };
  // Seeds advance with each draw, so the vectors of a case do not repeat one another's seed. Plain
  // cases draw x only.
  unsigned seed = 1;
  for (const auto& c : cases) {
    const int d = c.dims.back();
    size_t n = 1;
    for (int k : c.dims) n *= k;
    const std::vector<float> x = ShiftScaleRandom(n, -3, 3, seed++);
    const std::vector<float> beta =
        c.plain ? std::vector<float>(d, 0) : ShiftScaleRandom(d, -1, 1, seed++);
    const std::vector<float> gamma = c.plain
                                         ? std::vector<float>(d, 1)
                                         : ShiftScaleRandom(d, 0.5, 2, seed++);
    const std::vector<float> y =
        RunShiftScale(kMakeLayerNorm, {c.dims, x}, {{d}, beta}, {{d}, gamma});
    const std::vector<double> want = LayerNormReference(x, d, beta, gamma);
    ASSERT_EQ(y.size(), want.size());
    for (size_t i = 0; i < y.size(); ++i) {
      // The bound is absolute, which suits outputs of modest size: gamma stays within 0.5 to 2 and
      // beta within -1 to 1.
      EXPECT_NEAR(y[i], want[i], 1e-5) << c.dims.size() << " dims, at " << i;
    }
  }
}

TEST(LayerNormTest, ExactValuesOfDegenerateRows) {
  // A row of four 2.0 has an exact mean and no deviation: beta exactly.
  const std::vector<float> beta = {0.5f, -1.25f, 3, 0.1f};
  std::vector<float> y =
      RunShiftScale(kMakeLayerNorm, {{2, 4}, {2, 2, 2, 2, 1, 2, 3, 4}},
                    {{4}, beta}, {{4}, {7, 7, 7, 7}});
  // Only the first row is constant. There (2 - 2) / sqrt(1e-12) * 7 is 0, and the epsilon is what
  // keeps it from being 0 / 0.
  EXPECT_EQ(std::vector<float>(y.begin(), y.begin() + 4), beta);
  // The second row, 1 to 4, has mean 2.5 and variance 1.25, so y[4] is about -1.342 * 7 + 0.5 =
  // -8.9.
  EXPECT_NE(y[4], beta[0]);
  // One feature: every output is beta[0].
  y = RunShiftScale(kMakeLayerNorm, {{2, 3, 1}, {1, -5, 9, 0.5f, 2, 100}},
                    {{1}, {0.25f}}, {{1}, {3}});
  EXPECT_EQ(y, std::vector<float>(6, 0.25f));
  // Ones added, zeros multiplied: every output is 1.
  y = RunShiftScale(kMakeLayerNorm, {{3, 2}, {1, 2, -4, 8, 0, 0.5f}},
                    {{2}, {1, 1}}, {{2}, {0, 0}});
  EXPECT_EQ(y, std::vector<float>(6, 1.0f));
}

// Row [1, 3] has mean 2 and variance 1, row [2, -2] mean 0 and variance 4; an epsilon of 1e-12 is
// lost in float beside either variance. Gamma [1, 2] and beta [0, 1] then give -1 * 1 + 0 = -1 and
// 1 * 2 + 1 = 3 for the first row, 1 and -1 for the second.
TEST(LayerNormTest, OutputIsConstantExactlyWhenXIs) {
  // Rows [1, 3] and [2, -2] normalise to [-1, 1] and [1, -1] exactly.
  EXPECT_EQ(RunShiftScale(kMakeLayerNorm, {{2, 2}, {1, 3, 2, -2}},
                          {{2}, {0, 1}}, {{2}, {1, 2}}),
            (std::vector<float>{-1, 3, 1, -1}));
  // The expected flag depends on x alone, so a constant beta or gamma must make no difference.
  ExpectConstantFlags(kMakeLayerNorm, {{2, 2}, {1, 3, 2, -2}}, {{2}, {0, 1}},
                      {{2}, {1, 2}}, [](bool x, bool, bool) { return x; });
}

TEST(LayerNormTest, RecordTextCostAndAFourthInput) {
  ExpectShiftScaleRecord(kMakeLayerNorm, "beta", "gamma", 7);
}

// Each row breaks one rule and satisfies those checked before it, so the expected text belongs to
// the check meant. For x of [2, 0], beta and gamma have length 0 to pass the length comparisons
// first; the int32 rows have matching shapes because types are checked last. An empty text stands
// for a check without a message.
TEST(LayerNormDeathTest, RefusedShapesAndTypes) {
  const int i32 = DataType::kInt32;
  const char* kTypes = "x, beta and gamma of node op must be float32";
  ExpectShiftScaleRefusals(
      kMakeLayerNorm, "nimra/ops/layer_norm",
      {
          {{{2, 4}}, {{1, 4}}, {{4}}, ""},  // beta of two dims
          {{{2, 4}}, {{4}}, {{4, 1}}, ""},  // gamma of two dims
          {{{2, 4}}, {{3}}, {{4}}, ""},     // beta of another length
          {{{2, 4}}, {{4}}, {{3}}, ""},     // gamma of another length
          {{{}}, {{1}}, {{1}}, "x of node op has no dims"},
          {{{2, 0}}, {{0}}, {{0}}, "x of node op has a last dim of 0"},
          {{{2, 4}, {}, false, i32}, {{4}}, {{4}}, kTypes},
          {{{2, 4}}, {{4}, {}, false, i32}, {{4}}, kTypes},
          {{{2, 4}}, {{4}}, {{4}, {}, false, i32}, kTypes},
      });
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

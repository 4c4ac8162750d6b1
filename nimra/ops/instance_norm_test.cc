/*
 * Compares the op with a slow double-precision version on random inputs, then pins down cases
 * whose results can be stated exactly, the independence of items, the constant flag, the record
 * and the refused inputs. The tests build the op through one shared factory, and the
 * shift-and-scale helpers feed it x, beta and gamma as pairs of dims and values. Outputs come back
 * as flat vectors, so the tests index them by item, position and channel, the channel running
 * fastest.
 */
#include "nimra/ops/instance_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

const ShiftScaleFactory kMakeInstanceNorm = MakeShiftScaleOp<InstanceNorm>();

// Every channel of every item (b items of t positions of c channels)
// normalised over the item's positions in double precision.
std::vector<double> InstanceNormReference(const std::vector<float>& x, int b,
                                          int c, const std::vector<float>& beta,
                                          const std::vector<float>& gamma) {
  // Whatever lies between the first and last axes counts as positions: 48 values with b = 3 and c
  // = 4 give t = 4.
  const int t = static_cast<int>(x.size()) / b / c;
  std::vector<double> y(x.size());
  for (int item = 0; item < b; ++item) {
    for (int ch = 0; ch < c; ++ch) {
      // With t = 4 and c = 3, position 2 of channel 1 in item 1 lies at (1 * 4 + 2) * 3 + 1 = 19.
      auto at = [&](int pos) { return (item * t + pos) * c + ch; };
      double mean = 0, var = 0;
      for (int pos = 0; pos < t; ++pos) mean += x[at(pos)];
      mean /= t;
      for (int pos = 0; pos < t; ++pos) {
        var += (x[at(pos)] - mean) * (x[at(pos)] - mean);
      }
      // Dividing by t, not t - 1, gives the biased variance; it also keeps t = 1 defined, with
      // variance 0.
      var /= t;
      for (int pos = 0; pos < t; ++pos) {
        y[at(pos)] =
            (x[at(pos)] - mean) / std::sqrt(var + 1e-8) * gamma[ch] + beta[ch];
      }
    }
  }
  return y;
}

TEST(InstanceNormTest, MatchesTheDoublePrecisionReference) {
  // The shapes cover a single item, two middle axes that merge into 4 positions, a single channel,
  // and [2, 3], where an item has just one position.
  const struct {
    std::vector<int> dims;
    bool plain;  // beta 0 and gamma 1: the normalised x itself
  } cases[] = {
      {{1, 5, 3}, false}, {{2, 4, 3}, false}, {{3, 2, 2, 4}, false},
      {{2, 6, 2}, true},  {{1, 7, 1}, false}, {{2, 3}, false},
  };
  // Each draw takes the next seed, so x, beta and gamma within a case are not drawn from the same
  // one. A plain case uses up one seed, the others three.
  unsigned seed = 11;
  for (const auto& c : cases) {
    const int channels = c.dims.back();
    size_t n = 1;
    for (int k : c.dims) n *= k;
    const std::vector<float> x = ShiftScaleRandom(n, -3, 3, seed++);
    const std::vector<float> beta =
        c.plain ? std::vector<float>(channels, 0)
                : ShiftScaleRandom(channels, -1, 1, seed++);
    const std::vector<float> gamma =
        c.plain ? std::vector<float>(channels, 1)
                : ShiftScaleRandom(channels, 0.5, 2, seed++);
    const std::vector<float> y =
        RunShiftScale(kMakeInstanceNorm, {c.dims, x}, {{channels}, beta},
                      {{channels}, gamma});
    const std::vector<double> want =
        InstanceNormReference(x, c.dims[0], channels, beta, gamma);
    ASSERT_EQ(y.size(), want.size());
    for (size_t i = 0; i < y.size(); ++i) {
      EXPECT_NEAR(y[i], want[i], 1e-5) << c.dims.size() << " dims, at " << i;
    }
  }
}

// Where a channel does not vary, x - mean is exactly 0, so gamma has no effect and beta is left
// unrounded. That is why these floats can be compared with EXPECT_EQ. The epsilon under the root
// keeps the division from being 0 / 0.
TEST(InstanceNormTest, ExactValuesOfDegenerateChannels) {
  // [B, C]: one position per item, so every output is its channel's beta.
  const std::vector<float> beta = {0.5f, -1.25f, 3};
  std::vector<float> y =
      RunShiftScale(kMakeInstanceNorm, {{2, 3}, {1, 2, 3, -4, 5, 6}},
                    {{3}, beta}, {{3}, {2, 2, 2}});
  EXPECT_EQ(y, (std::vector<float>{0.5f, -1.25f, 3, 0.5f, -1.25f, 3}));
  // Channel 0 of item 0 holds 2.0 at all four positions: beta[0] there.
  const std::vector<float> x = {2, 1, 2, 5, 2, -3, 2, 0,  //
                                2, 1, 7, 5, 2, -3, 2, 0};
  y = RunShiftScale(kMakeInstanceNorm, {{2, 4, 2}, x}, {{2}, {0.75f, 0}},
                    {{2}, {3, 3}});
  // With two channels, channel 0 of item 0 sits at the even indices 0, 2, 4 and 6.
  for (int pos = 0; pos < 4; ++pos) EXPECT_EQ(y[pos * 2], 0.75f) << pos;
  // That channel holds 2, 7, 2, 2: mean 3.25, variance 4.6875, so y[8] is about -0.577 * 3 + 0.75
  // = -0.98.
  EXPECT_NE(y[8], 0.75f);  // item 1's channel 0 is not constant
  // Ones added, zeros multiplied: every output is 1.
  y = RunShiftScale(kMakeInstanceNorm, {{2, 4, 2}, x}, {{2}, {1, 1}},
                    {{2}, {0, 0}});
  EXPECT_EQ(y, std::vector<float>(16, 1.0f));
}

TEST(InstanceNormTest, ItemsDoNotMix) {
  std::vector<float> x = ShiftScaleRandom(3 * 4 * 2, -1, 1, 5);
  const ShiftScaleInput beta = {{2}, {0.1f, 0.2f}};
  const ShiftScaleInput gamma = {{2}, {1.5f, 0.5f}};
  const std::vector<float> before =
      RunShiftScale(kMakeInstanceNorm, {{3, 4, 2}, x}, beta, gamma);
  // An item is 4 * 2 = 8 floats, so item 1 fills indices 8 to 15. Its spread grows tenfold, so
  // statistics shared between items would alter the outputs of items 0 and 2.
  for (int i = 8; i < 16; ++i) x[i] = 10 * x[i] + 1;  // item 1 only
  const std::vector<float> after =
      RunShiftScale(kMakeInstanceNorm, {{3, 4, 2}, x}, beta, gamma);
  for (int i = 0; i < 24; ++i) {
    if (i >= 8 && i < 16) continue;
    // Bit for bit: the other items are computed from the same values.
    EXPECT_EQ(std::memcmp(&before[i], &after[i], sizeof(float)), 0) << i;
  }
}

// The lambda gives the expected output flag from the inputs' flags; it ignores the last two
// because Prepare passes on x's flag alone.
TEST(InstanceNormTest, OutputIsConstantExactlyWhenXIs) {
  ExpectConstantFlags(kMakeInstanceNorm, {{1, 2, 2}, {1, 3, 2, -2}},
                      {{2}, {0, 1}}, {{2}, {1, 2}},
                      [](bool x, bool, bool) { return x; });
}

TEST(InstanceNormTest, RecordTextCostAndAFourthInput) {
  ExpectShiftScaleRecord(kMakeInstanceNorm, "beta", "gamma", 7);
}

// An empty text marks a check that streams no message of its own. Prepare stops at the first
// failed check, so each row must pass the earlier ones: the row with 0 channels needs beta and
// gamma of length 0 to get past the length comparisons, and the int32 rows have valid shapes
// because the type check comes last.
TEST(InstanceNormDeathTest, RefusedShapesAndTypes) {
  const int i32 = DataType::kInt32;
  const char* kTypes = "x, beta and gamma of node op must be float32";
  ExpectShiftScaleRefusals(
      kMakeInstanceNorm, "nimra/ops/instance_norm",
      {
          {{{2, 4}}, {{1, 4}}, {{4}}, ""},  // beta of two dims
          {{{2, 4}}, {{4}}, {{4, 1}}, ""},  // gamma of two dims
          {{{2, 4}}, {{3}}, {{4}}, ""},     // beta of another length
          {{{2, 4}}, {{4}}, {{3}}, ""},     // gamma of another length
          {{{4}}, {{4}}, {{4}}, "x of node op has dims 4; it needs at least 2"},
          {{{0, 3, 4}},
           {{4}},
           {{4}},
           "x of node op has dims 0,3,4: no items or no channels"},
          {{{2, 3, 0}},
           {{0}},
           {{0}},
           "x of node op has dims 2,3,0: no items or no channels"},
          {{{2, 4}, {}, false, i32}, {{4}}, {{4}}, kTypes},
          {{{2, 4}}, {{4}, {}, false, i32}, {{4}}, kTypes},
          {{{2, 4}}, {{4}}, {{4}, {}, false, i32}, kTypes},
      });
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

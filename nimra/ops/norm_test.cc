// Norm and its twin Denorm: one table over both.
#include "nimra/ops/norm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/shift_scale_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// A row of the table that lets one test body check both operators; the tests loop over NormTwins()
// and put name in their failure messages.
struct NormTwin {
  const char* name;
  // The unit expected in the text of a failed check. Both rows give norm, because the shared
  // Prepare lives there.
  const char* unit;
  ShiftScaleFactory make;
  // One element of the output from x, mean and var, in float.
  float (*model)(float x, float mean, float var);
};

// Each step rounds to float on its own: the sum (or product) is stored
// before the second operation.
float NormModel(float x, float mean, float var) {
  const float sum = x + mean;
  return sum * var;
}
// The order of the steps is what tells the twins apart: x 2, mean 1, var 3 gives 2 * 3 + 1 = 7
// here, but (2 + 1) * 3 = 9 in NormModel.
float DenormModel(float x, float mean, float var) {
  const float product = x * var;
  return product + mean;
}

std::vector<NormTwin> NormTwins() {
  return {
      {"Norm", "nimra/ops/norm", MakeShiftScaleOp<Norm>(), &NormModel},
      {"Denorm", "nimra/ops/norm", MakeShiftScaleOp<Denorm>(), &DenormModel},
  };
}

TEST(NormTwinsTest, EqualTheTwoFloatPassesBitForBit) {
  for (const NormTwin& op : NormTwins()) {
    // Restarts for each operator, so both see the same data. Every vector takes the next seed: 21
    // to 29 over the three shapes.
    unsigned seed = 21;
    for (const std::vector<int>& dims :
         {std::vector<int>{3, 4}, std::vector<int>{2, 3, 5},
          std::vector<int>{1, 17}}) {
      const int d = dims.back();
      size_t n = 1;
      for (int k : dims) n *= k;
      const std::vector<float> x = ShiftScaleRandom(n, -10, 10, seed++);
      const std::vector<float> mean = ShiftScaleRandom(d, -5, 5, seed++);
      const std::vector<float> var = ShiftScaleRandom(d, 0.1f, 3, seed++);
      const std::vector<float> y =
          RunShiftScale(op.make, {dims, x}, {{d}, mean}, {{d}, var});
      // Stops the test here on a wrong size, since the loop below indexes y up to n.
      ASSERT_EQ(y.size(), n) << op.name;
      for (size_t i = 0; i < n; ++i) {
        // The last axis varies fastest, so i % d is the column: element 7 of {2, 3, 5} uses
        // mean[2] and var[2]. The comparison is exact, so a fused multiply-add, which rounds once
        // instead of twice, could fail it.
        EXPECT_EQ(y[i], op.model(x[i], mean[i % d], var[i % d]))
            << op.name << " at " << i;
      }
      // mean 0 and var 1 leave x as it is.
      EXPECT_EQ(RunShiftScale(op.make, {dims, x}, {{d}, std::vector<float>(d)},
                              {{d}, std::vector<float>(d, 1)}),
                x)
          << op.name;
    }
  }
}

TEST(NormTwinsTest, ZeroVarGivesZeroOrTheMean) {
  const std::vector<float> x = {1.5f, -3, 2, -0.25f};
  const std::vector<float> mean = {1, 2};
  const std::vector<float> zero = {0, 0};
  // Norm: (x + mean) * 0, negative where the sum is.
  const std::vector<float> y = RunShiftScale(
      MakeShiftScaleOp<Norm>(), {{2, 2}, x}, {{2}, mean}, {{2}, zero});
  // The sums are 2.5, -1, 3 and 1.75, so only the second product is a negative zero.
  const bool negative[] = {false, true, false, false};
  for (int i = 0; i < 4; ++i) {
    // -0.0f compares equal to 0.0f, so the sign needs the separate signbit check.
    EXPECT_EQ(y[i], 0.0f) << i;
    EXPECT_EQ(std::signbit(y[i]), negative[i]) << i;
  }
  // Denorm: x * 0 + mean is exactly mean.
  EXPECT_EQ(RunShiftScale(MakeShiftScaleOp<Denorm>(), {{2, 2}, x}, {{2}, mean},
                          {{2}, zero}),
            (std::vector<float>{1, 2, 1, 2}));
}

// x -> Norm(nm, nv) -> Denorm(dm, dv) -> out.
std::vector<float> NormThenDenorm(const std::vector<float>& x,
                                  const std::vector<float>& nm,
                                  const std::vector<float>& nv,
                                  const std::vector<float>& dm,
                                  const std::vector<float>& dv) {
  // The length of nm sets the column count for all five inputs; x must hold whole rows, as 12
  // values with d = 3 make 4 rows.
  const int d = static_cast<int>(nm.size());
  const int t_rows = static_cast<int>(x.size()) / d;
  Placeholder px("x", DataType::kFloat32, {t_rows, d});
  Placeholder pnm("nm", DataType::kFloat32, {d});
  Placeholder pnv("nv", DataType::kFloat32, {d});
  Placeholder pdm("dm", DataType::kFloat32, {d});
  Placeholder pdv("dv", DataType::kFloat32, {d});
  Norm norm("norm", Out(&px), Out(&pnm), Out(&pnv));
  Denorm denorm("denorm", Out(&norm), Out(&pdm), Out(&pdv));
  Output out("out", Out(&denorm));
  InterpreterForTest t({&px, &pnm, &pnv, &pdm, &pdv, &norm, &denorm, &out});
  t.PrepareAndReset();
  t.Write<float>("x", x);
  t.Write<float>("nm", nm);
  t.Write<float>("nv", nv);
  t.Write<float>("dm", dm);
  t.Write<float>("dv", dv);
  t.Run();
  return t.Read<float>("out");
}

TEST(NormTwinsTest, DenormWithMeansAndDeviationsUndoesNorm) {
  const std::vector<float> mu = {3, -2, 0.5f};
  const std::vector<float> sigma = {2, 0.25f, 5};
  std::vector<float> neg_mu, inv_sigma;
  for (int j = 0; j < 3; ++j) {
    // Norm adds and multiplies, so it is fed -mu and 1 / sigma. In column 0, x = 7 becomes (7 - 3)
    // * 0.5 = 2, and Denorm returns 2 * 2 + 3 = 7.
    neg_mu.push_back(-mu[j]);
    inv_sigma.push_back(1 / sigma[j]);
  }
  const std::vector<float> x = ShiftScaleRandom(12, -10, 10, 3);
  const std::vector<float> back =
      NormThenDenorm(x, neg_mu, inv_sigma, mu, sigma);
  for (size_t i = 0; i < x.size(); ++i) {
    // Rounding, for instance of 1 / 5, rules out exact equality. The bound grows with x but stays
    // above zero near 0: x = 9 allows 1e-4.
    EXPECT_NEAR(back[i], x[i], 1e-5 * (1 + std::fabs(x[i]))) << i;
  }
  // Norm's own inputs do not invert it.
  const std::vector<float> wrong =
      NormThenDenorm(x, neg_mu, inv_sigma, neg_mu, inv_sigma);
  // Only the largest error is tested, because a single element may come back by chance: in column
  // 0, x = -5 gives -4, then -4 * 0.5 - 3 = -5.
  float worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    worst = std::max(worst, std::fabs(wrong[i] - x[i]));
  }
  EXPECT_GT(worst, 1.0f);
}

TEST(NormTwinsTest, OutputIsConstantOnlyWhenAllThreeAre) {
  for (const NormTwin& op : NormTwins()) {
    // The lambda states the expected flag of the output from the flags of x, mean and var.
    ExpectConstantFlags(
        op.make, {{2, 2}, {1, 3, 2, -2}}, {{2}, {0, 1}}, {{2}, {1, 2}},
        [](bool x, bool mean, bool var) { return x && mean && var; });
  }
}

TEST(NormTwinsTest, RecordTextCostAndAFourthInput) {
  for (const NormTwin& op : NormTwins()) {
    SCOPED_TRACE(op.name);
    // The 2 agrees with the factor in Cost, and the two names with those the constructor hands to
    // ShiftScale.
    ExpectShiftScaleRecord(op.make, "mean", "var", 2);
  }
}

// The DeathTest suffix makes GoogleTest run this suite before the others.
TEST(NormTwinsDeathTest, RefusedShapesAndTypes) {
  const int i32 = DataType::kInt32;
  for (const NormTwin& op : NormTwins()) {
    // Each of the first eight rows spoils one input of an otherwise valid set. In the last, both
    // vectors match x's empty last dim, so only the check for a last dim of 0 can refuse it.
    ExpectShiftScaleRefusals(
        op.make, op.unit,
        {
            {{{2, 4}, {}, false, i32}, {{4}}, {{4}}, ""},  // int32 x
            {{{2, 4}}, {{4}, {}, false, i32}, {{4}}, ""},  // int32 mean
            {{{2, 4}}, {{4}}, {{4}, {}, false, i32}, ""},  // int32 var
            {{{4}}, {{4}}, {{4}}, ""},                     // x of one dim
            {{{2, 4}}, {{1, 4}}, {{4}}, ""},               // mean of two dims
            {{{2, 4}}, {{3}}, {{4}}, ""},     // mean of another length
            {{{2, 4}}, {{4}}, {{1, 4}}, ""},  // var of two dims
            {{{2, 4}}, {{4}}, {{3}}, ""},     // var of another length
            {{{2, 0}}, {{0}}, {{0}}, "x of node op has a last dim of 0"},
        });
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

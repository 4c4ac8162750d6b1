/*
 * Compares the node with a plain float model element by element, and with statistics worked out by
 * hand. RunMoments builds a fresh graph per call, runs it once and returns both outputs with their
 * dims, so calls share nothing; MomentsModel appends its results in the same flat item-by-channel
 * order. The remaining tests cover the constant flag, the cost, the saved bytes, the text and the
 * inputs that must end the process.
 */
#include "nimra/ops/moments.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/shift_scale_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

struct MomentsResult {
  std::vector<float> mean, var;
  std::vector<int> mean_dims, var_dims;
};

// Placeholder x -> Moments -> two Outputs, run once.
MomentsResult RunMoments(const std::vector<int>& dims,
                         const std::vector<float>& x, bool keep_dims,
                         bool do_sqrt) {
  Placeholder in("x", DataType::kFloat32, dims);
  Moments op("op", Out(&in), keep_dims, do_sqrt);
  Output mean("mean", Out(&op, 0));
  Output var("var", Out(&op, 1));
  InterpreterForTest t({&in, &op, &mean, &var});
  t.PrepareAndReset();
  t.Write<float>("x", x);
  t.Run();
  return {t.Read<float>("mean"), t.Read<float>("var"), t.tensor("mean")->dims(),
          t.tensor("var")->dims()};
}

// The statistics as the engine defines them, one element at a time in float:
// sums row by row, mean = sum / T, var = squares / T - mean^2, floored at
// 1e-10 (compared in double), optionally its square root.
void MomentsModel(const std::vector<float>& x, int items, int channels,
                  bool do_sqrt, std::vector<float>* mean,
                  std::vector<float>* var) {
  // Recovers T from the flat size: 24 values, 2 items and 4 channels give 3 positions, whatever
  // axes they were spread over.
  const int positions = static_cast<int>(x.size()) / items / channels;
  for (int b = 0; b < items; ++b) {
    for (int c = 0; c < channels; ++c) {
      float sum = 0, squares = 0;
      for (int t = 0; t < positions; ++t) {
        // Steps by channels from one position to the next: for 2 items of [3, 4] the value at b =
        // 1, t = 2, c = 1 is x[21].
        const float v = x[(b * positions + t) * channels + c];
        sum = sum + v;
        // Each step is stored as a float of its own, because the results are compared exactly and
        // the rounding of every step counts.
        const float square = v * v;
        squares = squares + square;
      }
      const float m = sum / static_cast<float>(positions);
      const float m2 = m * m;
      float s = squares / static_cast<float>(positions) - m2;
      // The floor comes before the root, so the root never sees a negative value caused by
      // rounding.
      if (static_cast<double>(s) < 1e-10) s = 1e-10f;
      mean->push_back(m);
      var->push_back(do_sqrt ? std::sqrt(s) : s);
    }
  }
}

TEST(MomentsTest, EqualsTheScalarModelBitForBit) {
  // [3, 5, 2, 2] folds two middle axes into 10 positions; the position counts are 3, 10, 9 and 8.
  const std::vector<std::vector<int>> shapes = {
      {2, 3, 4}, {3, 5, 2, 2}, {1, 9, 3}, {2, 8, 5}};
  unsigned seed = 31;
  for (const std::vector<int>& dims : shapes) {
    size_t n = 1;
    for (int k : dims) n *= k;
    const std::vector<float> x = ShiftScaleRandom(n, -2, 3, seed++);
    for (bool do_sqrt : {false, true}) {
      std::vector<float> mean, var;
      MomentsModel(x, dims[0], dims.back(), do_sqrt, &mean, &var);
      const MomentsResult got = RunMoments(dims, x, false, do_sqrt);
      EXPECT_EQ(got.mean, mean) << dims.size() << " " << do_sqrt;
      EXPECT_EQ(got.var, var) << dims.size() << " " << do_sqrt;
    }
  }
}

TEST(MomentsTest, HandWorkedStatistics) {
  // Item 0: channel 0 holds 1, 2, 3, 6 (mean 3, variance 3.5), channel 1
  // four times 0.5 (variance 0, floored). Item 1: 2, 4, 2, 4 and -1, 1, -1,
  // 1 (variance 1 each).
  const std::vector<float> x = {1, 0.5f, 2, 0.5f, 3, 0.5f, 6, 0.5f,
                                2, -1,   4, 1,    2, -1,   4, 1};
  MomentsResult r = RunMoments({2, 4, 2}, x, false, false);
  EXPECT_EQ(r.mean, (std::vector<float>{3, 0.5f, 3, 0}));
  // Item 0, channel 0: squares sum to 50, and 50 / 4 - 3 * 3 = 3.5. Item 1, channel 0: 40 / 4 - 9
  // = 1.
  EXPECT_EQ(r.var, (std::vector<float>{3.5f, 1e-10f, 1, 1}));
  // Five times 0.7: squares / 5 - mean^2 comes out below 0 in float.
  r = RunMoments({1, 5, 1}, std::vector<float>(5, 0.7f), false, false);
  EXPECT_EQ(r.var, std::vector<float>{1e-10f});
  // [B, C]: one position per item; means are x, variances the floor.
  const std::vector<float> bc = {1.5f, -2, 0, 7, 3, 1};
  for (bool do_sqrt : {false, true}) {
    r = RunMoments({3, 2}, bc, false, do_sqrt);
    EXPECT_EQ(r.mean, bc);
    // With T = 1 the variance is v * v - v * v = 0, which the floor replaces, and the root is
    // taken of the floor.
    EXPECT_EQ(r.var,
              std::vector<float>(6, do_sqrt ? std::sqrt(1e-10f) : 1e-10f));
  }
}

TEST(MomentsTest, KeepDimsShapesAndDoSqrt) {
  const std::vector<float> x = ShiftScaleRandom(24, -1, 1, 4);
  const MomentsResult flat = RunMoments({2, 3, 4}, x, false, false);
  const MomentsResult kept = RunMoments({2, 3, 4}, x, true, false);
  const MomentsResult roots = RunMoments({2, 3, 4}, x, true, true);
  EXPECT_EQ(flat.mean_dims, (std::vector<int>{2, 4}));
  EXPECT_EQ(flat.var_dims, (std::vector<int>{2, 4}));
  EXPECT_EQ(kept.mean_dims, (std::vector<int>{2, 1, 4}));
  EXPECT_EQ(kept.var_dims, (std::vector<int>{2, 1, 4}));
  EXPECT_EQ(RunMoments({2, 3, 1, 4}, x, true, false).mean_dims,
            (std::vector<int>{2, 1, 1, 4}));
  EXPECT_EQ(kept.mean, flat.mean);
  EXPECT_EQ(kept.var, flat.var);
  EXPECT_EQ(roots.mean, flat.mean);
  for (size_t i = 0; i < flat.var.size(); ++i) {
    // Exact equality can be asked for because the root is taken of the same floored variance.
    EXPECT_EQ(roots.var[i], std::sqrt(flat.var[i])) << i;
  }
}

TEST(MomentsTest, ItemsDoNotMix) {
  std::vector<float> x = ShiftScaleRandom(3 * 4 * 2, -1, 1, 8);
  const MomentsResult before = RunMoments({3, 4, 2}, x, false, true);
  for (int i = 8; i < 16; ++i) x[i] = 5 * x[i] - 2;  // item 1 only
  const MomentsResult after = RunMoments({3, 4, 2}, x, false, true);
  // The outputs are [3, 2], so entries 0 and 1 belong to item 0 and 4 and 5 to item 2. The bytes
  // are compared, which also tells -0 from +0.
  for (int i : {0, 1, 4, 5}) {
    EXPECT_EQ(std::memcmp(&before.mean[i], &after.mean[i], 4), 0) << i;
    EXPECT_EQ(std::memcmp(&before.var[i], &after.var[i], 4), 0) << i;
  }
  // Channel 0 of item 1, whose mean m becomes about 5 * m - 2; that differs from m unless m is
  // near 0.5.
  EXPECT_NE(before.mean[2], after.mean[2]);
}

TEST(MomentsTest, ConstantFlagAndCost) {
  auto c = ConstOf<float>("x", DataType::kFloat32, {1, 2, 1}, {1, 3});
  Moments op("op", Out(c.get()), false, false);
  Output mean("mean", Out(&op, 0));
  InterpreterForTest t({c.get(), &op, &mean});
  t.PrepareAndReset();
  t.Run();
  EXPECT_TRUE(t.tensor("op:0")->is_const());
  EXPECT_TRUE(t.tensor("op:1")->is_const());
  EXPECT_EQ(t.Read<float>("mean"), std::vector<float>{2});
  Placeholder in("x", DataType::kFloat32, {2, 3, 4});
  Moments variable("op", Out(&in), true, false);
  InterpreterForTest t2({&in, &variable});
  // Cost looks x up in the context, so it can be asked only after this.
  t2.PrepareAndReset();
  EXPECT_FALSE(t2.tensor("op:0")->is_const());
  EXPECT_FALSE(t2.tensor("op:1")->is_const());
  // 2 * B * C * (T + 2).
  EXPECT_EQ(t2.graph()->FindNode("op")->Cost(t2.interpreter()->context()),
            2 * 2 * 4 * 5);
}

TEST(MomentsTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2, 3});
  Bytes common;
  // The op type stands as a plain 19, so renumbering kMoments, which would change the records,
  // fails here.
  common.I32(19).Str("op").U64(1).Str("x:0");
  // The length 2 is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(Saved(Moments("op", Out(&in), true, false)),
            common.data + std::string("\x01\x00", 2));
  EXPECT_EQ(Saved(Moments("op", Out(&in), false, true)),
            common.data + std::string("\x00\x01", 2));
  EXPECT_EQ(Moments("op", Out(&in), false, false).ToString(),
            "op\nOp: kMoments\nOrder Index: -1\nx: x:0(ref)\n"
            "KeepDims: false\nDoSqrt: false");
  // Any non-zero byte reads as true and is written back as 1.
  std::istringstream stream(std::string("\x02\x00", 2));
  cereal::BinaryInputArchive archive(stream);
  Moments loaded(archive, "op", {Out(&in)});
  EXPECT_TRUE(loaded.keep_dims());
  EXPECT_FALSE(loaded.do_sqrt());
  EXPECT_EQ(Saved(loaded), common.data + std::string("\x01\x00", 2));
  EXPECT_EQ(loaded.ToString().substr(loaded.ToString().rfind("KeepDims")),
            "KeepDims: true\nDoSqrt: false");
}

TEST(MomentsDeathTest, RefusedInputs) {
  // The type check has no message, hence the empty text in the first case. Empty dims print as
  // nothing, which leaves the space before the semicolon.
  const struct {
    int dtype;
    std::vector<int> dims;
    const char* text;
  } cases[] = {
      {DataType::kInt32, {2, 3}, ""},
      {DataType::kFloat32, {6}, "x of node op has dims 6; it needs at least 2"},
      {DataType::kFloat32, {}, "x of node op has dims ; it needs at least 2"},
      {DataType::kFloat32,
       {0, 3, 2},
       "x of node op has dims 0,3,2: no items or no channels"},
      {DataType::kFloat32,
       {2, 3, 0},
       "x of node op has dims 2,3,0: no items or no channels"},
  };
  for (const auto& c : cases) {
    Placeholder in("x", c.dtype, c.dims);
    Moments op("op", Out(&in), true, false);
    // The interpreter is a temporary inside the macro, so its construction belongs to the
    // statement that must exit.
    EXPECT_EXIT(InterpreterForTest({&in, &op}).PrepareAndReset(),
                ::testing::ExitedWithCode(1),
                NormCheckPattern("nimra/ops/moments", c.text))
        << c.text;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

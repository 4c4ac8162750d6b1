/*
 * Runs the pooling node in small graphs and compares the results with maxima worked out in the
 * test, once directly over the windows of an image behind Im2Col. RunMaxPooling builds, prepares
 * and runs a fresh graph on every call, so its callers share no state. Other tests check the
 * record, the text and the inputs that must end the process in PrepareAndReset.
 */
#include "nimra/ops/max_pooling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/im2col.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Runs Placeholder "x" → MaxPooling "pool" → Output once.
std::vector<float> RunMaxPooling(const std::vector<int>& dims, int kh, int kw,
                                 const std::vector<float>& x,
                                 std::vector<int>* out_dims = nullptr) {
  Placeholder in("x", DataType::kFloat32, dims);
  MaxPooling pool("pool", in.outputs()[0], kh, kw);
  Output out("out", pool.outputs()[0]);
  InterpreterForTest t({&in, &pool, &out});
  t.PrepareAndReset();
  t.Write<float>("x", x);
  t.Run();
  if (out_dims != nullptr) *out_dims = t.tensor("out")->dims();
  return t.Read<float>("out");
}

TEST(MaxPoolingTest, MaximumOverTheGroupsOfEachRow) {
  std::mt19937 gen(38);
  std::uniform_real_distribution<float> value(-5.0f, 5.0f);
  std::vector<float> x(4 * 12);
  for (float& v : x) v = value(gen);
  std::vector<int> dims;
  const std::vector<float> y = RunMaxPooling({1, 2, 2, 12}, 2, 2, x, &dims);
  EXPECT_EQ(dims, (std::vector<int>{1, 2, 2, 3}));
  for (int row = 0; row < 4; ++row) {
    for (int j = 0; j < 3; ++j) {
      const float* r = &x[row * 12];
      // Group g starts at r[3 * g]. For row 1 and j = 2, y[5] is the largest of x[14], x[17],
      // x[20] and x[23].
      EXPECT_EQ(y[row * 3 + j], std::max({r[j], r[3 + j], r[6 + j], r[9 + j]}))
          << row << " " << j;
    }
  }
  // Only the product of the sizes matters; 1 × 1 copies.
  EXPECT_EQ(RunMaxPooling({1, 2, 2, 12}, 3, 1, x),
            RunMaxPooling({1, 2, 2, 12}, 1, 3, x));
  EXPECT_EQ(RunMaxPooling({1, 2, 2, 12}, 1, 1, x), x);
}

TEST(MaxPoolingTest, SignedZerosAndNaNs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Groups of one value: rows (−0, +0), (+0, −0), (NaN, 1), (1, NaN).
  const std::vector<float> y = RunMaxPooling(
      {1, 4, 2}, 2, 1, {-0.0f, 0.0f, 0.0f, -0.0f, nan, 1, 1, nan});
  // -0 == +0 holds, so the sign bit has to be tested too. In row 0 the later +0 is not greater
  // than -0, and the first value stays.
  EXPECT_TRUE(y[0] == 0.0f && std::signbit(y[0]));
  EXPECT_TRUE(y[1] == 0.0f && !std::signbit(y[1]));
  // Row 2 starts from NaN and 1 > NaN is false, so NaN stays; in row 3 NaN > 1 is false as well,
  // so 1 stays.
  EXPECT_TRUE(std::isnan(y[2]));
  EXPECT_EQ(y[3], 1.0f);
}

TEST(MaxPoolingTest, EmptyLastAxisWritesNothing) {
  std::vector<int> dims;
  // 0 is a multiple of the 4 groups, so Prepare accepts it, and Eval returns before it would
  // divide by the row length.
  EXPECT_TRUE(RunMaxPooling({1, 2, 0}, 2, 2, {}, &dims).empty());
  EXPECT_EQ(dims, (std::vector<int>{1, 2, 0}));
}

TEST(MaxPoolingTest, AfterSamePaddedWindowsEqualsTheDirectMaximum) {
  // N 1, H 5, W 4, C 2; 3 × 3 windows, strides 2, "SAME": OH 3, OW 2,
  // pads P(5, 2, 3) = 1 and P(4, 2, 3) = 0; zero taps count as 0.
  const int h = 5, w = 4, c = 2;
  std::vector<float> x(h * w * c);
  std::mt19937 gen(117);
  // Three quarters of the range lie below 0, so a zero tap of the padding can win a window at the
  // border.
  std::uniform_real_distribution<float> value(-3.0f, 1.0f);
  for (float& v : x) v = value(gen);
  Placeholder in("x", DataType::kFloat32, {1, h, w, c});
  Im2Col i2c("i2c", in.outputs()[0], {3, 3}, {2, 2}, "SAME", 1);
  // Im2Col's rows hold 3 * 3 taps of 2 channels, 18 values, which the pool reads as 9 groups of 2.
  MaxPooling pool("pool", i2c.outputs()[0], 3, 3);
  Output out("out", pool.outputs()[0]);
  InterpreterForTest t({&in, &i2c, &pool, &out});
  t.PrepareAndReset();
  t.Write<float>("x", x);
  t.Run();
  ASSERT_EQ(t.tensor("out")->dims(), (std::vector<int>{1, 3, 2, c}));
  const std::vector<float> y = t.Read<float>("out");
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 2; ++j) {
      for (int ch = 0; ch < c; ++ch) {
        float best = -std::numeric_limits<float>::infinity();
        // The one padding row on top shifts the windows up: i = 0 covers rows -1 to 1 and i = 2
        // rows 3 to 5, both partly outside.
        for (int row = 2 * i - 1; row <= 2 * i + 1; ++row) {
          for (int col = 2 * j; col <= 2 * j + 2; ++col) {
            // col starts at 2 * j and is never negative, so only its upper end is tested: j = 1
            // reaches col 4 of a width of 4.
            const bool inside = row >= 0 && row < h && col < w;
            best = std::max(best, inside ? x[(row * w + col) * c + ch] : 0.0f);
          }
        }
        EXPECT_EQ(y[(i * 2 + j) * c + ch], best) << i << " " << j << " " << ch;
      }
    }
  }
}

TEST(MaxPoolingTest, RecordAndTextWithoutTheInput) {
  Placeholder in("x", DataType::kFloat32, {1, 2, 4});
  MaxPooling pool("pool", in.outputs()[0], 2, 3);
  Bytes want;
  want.I32(OpType::kMaxPooling).Str("pool").U64(1).Str("x:0").I32(2).I32(3);
  EXPECT_EQ(Saved(pool), want.data);
  EXPECT_EQ(pool.ToString(),
            "pool\nOp: kMaxPooling\nOrder Index: -1\nkernel_size_h: 2\n"
            "kernel_size_w: 3");
  // The loading constructor gets name and inputs as arguments, so the archive holds the two sizes
  // alone.
  Bytes params;
  params.I32(2).I32(3);
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  MaxPooling loaded(archive, "pool", {in.outputs()[0]});
  EXPECT_EQ(Saved(loaded), want.data);
}

TEST(MaxPoolingDeathTest, RefusedInputs) {
  struct Case {
    const char* what;
    std::vector<int> dims;
    int dtype, kh, kw;
    std::string text;
  };
  // 6 is no multiple of 2 * 2 = 4. The two-dim case has a valid type and a last dim of 4 for 2
  // groups, so only the rank refuses it.
  const Case cases[] = {
      {"two dims", {2, 4}, DataType::kFloat32, 2, 1, ""},
      {"not a multiple", {1, 2, 6}, DataType::kFloat32, 2, 2, ""},
      {"int8", {1, 2, 4}, DataType::kInt8, 2, 1, ""},
      {"int32", {1, 2, 4}, DataType::kInt32, 2, 1, ""},
      {"no groups",
       {1, 2, 4},
       DataType::kFloat32,
       0,
       2,
       "MaxPooling pool: kernel sizes 0 and 2 give no groups\\."},
  };
  for (const Case& c : cases) {
    Placeholder in("x", c.dtype, c.dims);
    MaxPooling pool("pool", in.outputs()[0], c.kh, c.kw);
    InterpreterForTest t({&in, &pool});
    EXPECT_EXIT(
        t.PrepareAndReset(), ::testing::ExitedWithCode(1),
        "Check failed at nimra/ops/max_pooling:[0-9]+ " + c.text + "\n$")
        << c.what;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

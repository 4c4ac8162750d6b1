/*
 * Tests the layer's results, output shape, cost and refusals. The value tests run a small net with
 * and without a bias, first against sums worked by hand and then against the dot kernel called
 * directly, row by row. The death tests build operands that break a rule of Prepare and expect the
 * process to end there with exit code 1 and a bare check message.
 */
#include "nimra/ops/layerwise_product.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/math/math.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/weighted_layer_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

TEST(LayerwiseProductTest, HandWorkedRowPairs) {
  // Rows (1, 2) . (3, 4) = 11 and (-1, 5) . (2, 2) = 8, then the bias.
  const FloatOperand x = {{2, 2}, {1, 2, -1, 5}, false};
  const FloatOperand w = {{2, 2}, {3, 4, 2, 2}};
  // With the bias the results are 11 + 0.5 = 11.5 and 8 - 8 = 0.
  const FloatOperand b = {{2}, {0.5f, -8}};
  WeightedLayerNet<LayerwiseProduct> with(x, w, &b);
  EXPECT_EQ(with.Run(), (std::vector<float>{11.5f, 0}));
  EXPECT_EQ(with.t.tensor("layer")->dims(), (std::vector<int>{1, 2}));
  WeightedLayerNet<LayerwiseProduct> without(x, w, nullptr);
  EXPECT_EQ(without.Run(), (std::vector<float>{11, 8}));
}

TEST(LayerwiseProductTest, EachRowIsTheDotKernelThenTheBias) {
  // k = 13 takes the kernel's blocks of eight and four and a tail.
  const int n = 6, k = 13;
  // The leading axes 2 and 3 flatten to n = 6 rows, so row r of x starts at r * k just as in w.
  const FloatOperand x = {{2, 3, k}, RandomFloats(n * k, 1), false};
  const FloatOperand w = {{n, k}, RandomFloats(n * k, 2)};
  const FloatOperand b = {{n}, RandomFloats(n, 3)};
  for (bool with_bias : {true, false}) {
    WeightedLayerNet<LayerwiseProduct> net(x, w, with_bias ? &b : nullptr);
    const std::vector<float> y = net.Run();  // y was filled with NaN first
    ASSERT_EQ(y.size(), static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      float want;
      VectorDotVector(k, x.values.data() + r * k, w.values.data() + r * k,
                      &want, false);
      if (with_bias) want += b.values[r];
      // Exact equality holds because both sides use the same kernel on the same rows and add the
      // bias afterwards.
      EXPECT_EQ(y[r], want) << r;
    }
    EXPECT_EQ(net.t.tensor("layer")->dims(), (std::vector<int>{1, n}));
    // The expected cost is the row count times the elements of w, 6 * 78 = 468.
    EXPECT_EQ(net.t.Find<LayerwiseProduct>("layer")->Cost(
                  net.t.interpreter()->context()),
              n * n * k);
  }
}

// The closing $ demands that nothing follows the location, so a check that streams a text of its
// own, like the loading constructor's, would not match.
const char kLayerwiseNoText[] =
    "Check failed at nimra/ops/layerwise_product:[0-9]+ \n$";

TEST(LayerwiseProductDeathTest, RefusedOperandsStopInPrepare) {
  struct Case {
    const char* what;
    std::vector<int> x, w, b;
    int x_dtype, b_dtype;
  };
  const int kF = DataType::kFloat32;
  // In the second case the bias fits w's three rows, which leaves the row comparison as the reason
  // to stop.
  const Case cases[] = {
      {"x of one axis", {3}, {1, 3}, {1}, kF, kF},
      {"w with n + 1 rows", {2, 3}, {3, 3}, {3}, kF, kF},
      {"w of three axes", {2, 3}, {1, 2, 3}, {2}, kF, kF},
      {"last axes differ", {2, 3}, {2, 4}, {2}, kF, kF},
      {"bias of n + 1", {2, 3}, {2, 3}, {3}, kF, kF},
      {"bias of two axes", {2, 3}, {2, 3}, {1, 2}, kF, kF},
      {"int32 bias", {2, 3}, {2, 3}, {2}, kF, DataType::kInt32},
      {"int8 x and w", {2, 3}, {2, 3}, {2}, DataType::kInt8, kF},
  };
  for (const Case& c : cases) {
    Placeholder x("x", c.x_dtype, c.x);
    Placeholder w("w", c.x_dtype, c.w);
    Placeholder b("b", c.b_dtype, c.b);
    LayerwiseProduct op("op", Out(&x), Out(&w), Out(&b));
    InterpreterForTest t({&x, &w, &b, &op});
    // The statement runs in a child process, so the loop can go on to the next case.
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                kLayerwiseNoText)
        << c.what;
  }
}

TEST(LayerwiseProductDeathTest, BlockSparseWeightsStopInPrepare) {
  // One row: the sparse tensor counts one row block, so only the check of
  // the kind of w stops it.
  Placeholder x("x", DataType::kFloat32, {1, 2});
  auto w = SparseConstOf("w", 16, 2, std::vector<float>(32, 1.0f));
  LayerwiseProduct op("op", Out(&x), Out(w.get()), nullptr);
  InterpreterForTest t({&x, w.get(), &op});
  EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              kLayerwiseNoText);
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

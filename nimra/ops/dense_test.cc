/*
 * Checks the fully connected layer against double-precision references, hand-worked numbers and
 * the engine's own product entry. The float cases go through a small net helper, while the
 * quantised and sparse cases build their graph by hand from constant nodes. One test drives a bare
 * context with a recording backend to see which kernel path is taken, and the death test feeds
 * shapes that Prepare must refuse.
 */
#include "nimra/ops/dense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/math/math.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/weighted_layer_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

TEST(DenseTest, RowsTimesWeightsPlusBias) {
  // The three sizes differ, so an implementation that swaps two axes cannot give the right dims or
  // values by chance.
  const Shape s = {3, 4, 5};  // T = 3 rows, n = 4 units, k = 5 inputs
  const FloatOperand x = {{s.m, s.k}, RandomFloats(s.m * s.k, 1), false};
  const FloatOperand w = {{s.n, s.k}, RandomFloats(s.n * s.k, 2)};
  const FloatOperand b = {{s.n}, RandomFloats(s.n, 3)};
  for (bool with_bias : {true, false}) {
    WeightedLayerNet<Dense> net(x, w, with_bias ? &b : nullptr);
    const std::vector<float> y = net.Run();  // y was filled with NaN first
    EXPECT_EQ(net.t.tensor("layer")->dims(), (std::vector<int>{s.m, s.n}));
    ExpectNearDouble(y, s, x.values, w.values,
                     with_bias ? b.values.data() : nullptr, {}, false,
                     with_bias ? "bias" : "no bias");
  }
}

// The two leading axes act as 2 * 3 = 6 rows in the product but stay separate in the output's
// dims. The cost is one multiplication per row, unit and input: 6 * 4 * 5 = 120.
TEST(DenseTest, LeadingAxesAreFlattenedIntoRows) {
  const Shape s = {2 * 3, 4, 5};
  const FloatOperand x = {{2, 3, s.k}, RandomFloats(s.m * s.k, 4), false};
  const FloatOperand w = {{s.n, s.k}, RandomFloats(s.n * s.k, 5)};
  WeightedLayerNet<Dense> net(x, w, nullptr);
  const std::vector<float> y = net.Run();
  EXPECT_EQ(net.t.tensor("layer")->dims(), (std::vector<int>{2, 3, s.n}));
  ExpectNearDouble(y, s, x.values, w.values, nullptr, {}, false, "[2, 3, k]");
  EXPECT_EQ(net.t.Find<Dense>("layer")->Cost(net.t.interpreter()->context()),
            2 * 3 * 4 * 5);
}

// w is the identity, so y is x plus the bias. All values are small integers, which float holds
// exactly, hence the exact comparison.
TEST(DenseTest, HandWorkedValues) {
  // y[0] = (1·1 + 2·0 + 10, 1·0 + 2·1 + 20), y[1] = (-3 + 10, 4 + 20).
  const FloatOperand b = {{2}, {10, 20}};
  WeightedLayerNet<Dense> net({{2, 2}, {1, 2, -3, 4}, false},
                              {{2, 2}, {1, 0, 0, 1}}, &b);
  EXPECT_EQ(net.Run(), (std::vector<float>{11, 22, 7, 24}));
}

TEST(DenseTest, QuantizedOperandsGiveTheProductEntrysResult) {
  const Shape s = {3, 4, 6};
  const std::vector<float> xf = RandomFloats(s.m * s.k, 6);
  const std::vector<float> wf = RandomFloats(s.n * s.k, 7);
  auto x = QuantizedConstOf("x", {s.m, s.k}, xf);
  auto w = QuantizedConstOf("w", {s.n, s.k}, wf);
  auto b = ConstOf<float>("b", DataType::kFloat32, {s.n}, RandomFloats(s.n, 8));
  // Only x and w are int8 here; the bias stays float, as the layer requires whatever the type of
  // the operands.
  Dense dense("layer", Out(x.get()), Out(w.get()), Out(b.get()));
  Output out("out", Out(&dense));
  InterpreterForTest t({x.get(), w.get(), b.get(), &dense, &out});
  t.PrepareAndReset();
  t.Run();
  const std::vector<float> y = t.Read<float>("out");
  // Exact equality shows that the layer adds nothing of its own to the engine's product; the
  // looser check below compares that product with the unquantised values.
  EXPECT_EQ(y, ProductEntryResult(&t, "x", "w", t.tensor("b")->data<float>(),
                                  s.m, s.n));
  // The int8 product stays within a few quantisation steps of the float one.
  const std::vector<float> bias = t.Read<float>("b");
  for (int i = 0; i < s.m; ++i) {
    for (int j = 0; j < s.n; ++j) {
      double want = bias[j];
      for (int l = 0; l < s.k; ++l) {
        want += double(xf[i * s.k + l]) * wf[j * s.k + l];
      }
      EXPECT_NEAR(y[i * s.n + j], want, 0.25) << i << "," << j;
    }
  }
}

TEST(DenseTest, BlockSparseWeightsGiveTheProductEntrysResult) {
  // n must be a multiple of 16, since a block covers 16 rows of one column. 32 rows give two row
  // blocks of 5 columns, 10 blocks in all.
  const Shape s = {3, 32, 5};
  std::vector<float> wf = RandomFloats(s.n * s.k, 9);
  // Columns 1 and 3 of the first row block and column 0 of the second are
  // zero blocks.
  for (int r = 0; r < 16; ++r) wf[r * s.k + 1] = wf[r * s.k + 3] = 0.0f;
  for (int r = 16; r < 32; ++r) wf[r * s.k] = 0.0f;
  const FloatOperand x = {{s.m, s.k}, RandomFloats(s.m * s.k, 10), false};
  Placeholder xp("x", DataType::kFloat32, x.dims);
  auto w = SparseConstOf("w", s.n, s.k, wf);
  Dense dense("layer", Out(&xp), Out(w.get()), nullptr);
  Output out("out", Out(&dense));
  InterpreterForTest t({&xp, w.get(), &dense, &out});
  t.PrepareAndReset();
  // Without this check the comparisons below could pass on a dense w and prove nothing about the
  // sparse path.
  ASSERT_NE(dynamic_cast<SparseTensor*>(t.tensor("w")), nullptr);
  t.Write<float>("x", x.values);
  t.Run();
  const std::vector<float> y = t.Read<float>("out");
  EXPECT_EQ(y, ProductEntryResult(&t, "x", "w", nullptr, s.m, s.n));
  ExpectNearDouble(y, s, x.values, wf, nullptr, {}, false, "sparse");
  // The cost counts the stored values: 16 per kept block.
  EXPECT_EQ(t.Find<Dense>("layer")->Cost(t.interpreter()->context()),
            s.m * 16 * (2 * s.k - 3));
}

TEST(DenseTest, ConstantWeightsArePrepackedUnderTheirEdgesKey) {
  Placeholder x("x", DataType::kFloat32, {1, 2});
  auto w = ConstOf<float>("w", DataType::kFloat32, {2, 2}, {1, 2, 3, 4});
  Placeholder variable_w("vw", DataType::kFloat32, {2, 2});
  // No interpreter is used here, so the orders are set by hand. They matter because the expected
  // key, 200, belongs to w, whose order is 2.
  x.SetOrder(1);
  w->SetOrder(2);
  variable_w.SetOrder(3);
  Dense dense("dense", Out(&x), Out(w.get()), nullptr);
  Dense variable("variable", Out(&x), Out(&variable_w), nullptr);
  dense.SetOrder(4);
  variable.SetOrder(5);
  RecordingBackend recorder;
  RoutingDispatch dispatch(&recorder);
  Context context(&dispatch);
  x.CreateTensor(&context);
  variable_w.CreateTensor(&context);
  w->Prepare(&context);
  dense.Prepare(&context);
  variable.Prepare(&context);
  // The memory is placed once every node has declared its tensors, and before the first Eval. The
  // placeholders are never filled, as only the path taken is checked, not the product.
  context.AllocateMemory({&x, w.get(), &variable_w, &dense, &variable});
  dense.Eval(&context);
  // Only the address counts: a non-null handle makes the recorder offer a prepacked matrix from
  // here on.
  const int handle = 0;
  recorder.handle = &handle;
  dense.Eval(&context);
  variable.Eval(&context);
  // Both runs of the layer with constant weights ask for key 200, the first without getting a
  // handle. The layer with variable weights asks for none and runs plain even though a handle is
  // now on offer.
  EXPECT_EQ(recorder.keys, (std::vector<int>{200, 200}));
  EXPECT_EQ(recorder.runs,
            (std::vector<std::string>{"plain", "prepacked", "plain"}));
}

// The pattern ends right after the line number and a space, so it matches only a check that
// streams no message. A stop at the type check, which names the node, would fail the test.
const char kDenseNoText[] = "Check failed at nimra/ops/dense:[0-9]+ \n$";

TEST(DenseDeathTest, RefusedShapesStopInPrepare) {
  struct Case {
    const char* what;
    std::vector<int> x, w, b;
    int b_dtype;
  };
  const int kF = DataType::kFloat32;
  // Each case breaks one condition and keeps the others valid. For example, the three-axis w still
  // ends in 3, like x, so only its axis count can be refused.
  const Case cases[] = {
      {"bias of n + 1", {2, 3}, {4, 3}, {5}, kF},
      {"bias of two axes", {2, 3}, {4, 3}, {1, 4}, kF},
      {"w of three axes", {2, 3}, {1, 4, 3}, {4}, kF},
      {"x of one axis", {3}, {4, 3}, {4}, kF},
      {"last axes differ", {2, 3}, {4, 2}, {4}, kF},
      {"int32 bias", {2, 3}, {4, 3}, {4}, DataType::kInt32},
  };
  for (const Case& c : cases) {
    Placeholder x("x", kF, c.x);
    Placeholder w("w", kF, c.w);
    Placeholder b("b", c.b_dtype, c.b);
    Dense dense("dense", Out(&x), Out(&w), Out(&b));
    InterpreterForTest t({&x, &w, &b, &dense});
    // The exit happens in a child process, so the loop goes on to the next case.
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1), kDenseNoText)
        << c.what;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Runs small placeholder, sum and output graphs through the test interpreter and checks values,
 * output dims, cost, text and the saved record. Expected sums are worked by hand or come from a
 * plain indexed model, which is compared with the operator bit for bit. The death tests cover the
 * inputs that Prepare refuses.
 */
#include "nimra/ops/reduce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Placeholder "x" -> ReduceSum "sum" (axis) -> Output "out".
struct ReduceSumNet {
  // Members are initialised in the order they are declared, not in the order of this list. Each
  // node takes an edge of the one before it and the interpreter takes all three, so the
  // declarations must keep this order.
  ReduceSumNet(const std::vector<int>& dims, int axis,
               int dtype = DataType::kFloat32)
      : in("x", dtype, dims),
        sum("sum", in.outputs()[0], axis),
        out("out", sum.outputs()[0]),
        t({&in, &sum, &out}) {}
  Placeholder in;
  ReduceSum sum;
  Output out;
  InterpreterForTest t;
};

// The sum in slice order, one float addition at a time, by index.
std::vector<float> ReduceSumModel(const std::vector<int>& dims, int axis,
                                  const std::vector<float>& x) {
  // For dims {2, 3, 4} and axis 1, outer is 2 and inner is 4; the element at o = 1, i = 2 adds
  // x[14], x[18] and x[22]. The axis must be non-negative and its size at least 1, because slice 0
  // is read unconditionally.
  int outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= dims[i];
  for (size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
  const int n = dims[axis];
  std::vector<float> y(outer * inner, 0.0f);
  for (int o = 0; o < outer; ++o) {
    for (int i = 0; i < inner; ++i) {
      float s = x[(o * n) * inner + i];
      for (int l = 1; l < n; ++l) s = s + x[(o * n + l) * inner + i];
      y[o * inner + i] = s;
    }
  }
  return y;
}

TEST(ReduceSumTest, HandWorkedSums) {
  // The negative axes repeat the first two cases: with rank 2, -1 must match axis 1 and -2 must
  // match axis 0.
  const std::vector<float> x23 = {1, 2, 3, 10, 20, 30};
  struct Case {
    std::vector<int> dims;
    int axis;
    std::vector<float> x;
    std::vector<int> out_dims;
    std::vector<float> want;
  } cases[] = {
      {{2, 3}, 0, x23, {1, 3}, {11, 22, 33}},
      {{2, 3}, 1, x23, {2, 1}, {6, 60}},
      {{2, 3}, -1, x23, {2, 1}, {6, 60}},
      {{2, 3}, -2, x23, {1, 3}, {11, 22, 33}},
      {{4}, 0, {1, 2, 3, 4.5f}, {1}, {10.5f}},
      {{3, 1}, 1, {7, 8, 9}, {3, 1}, {7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis);
    ReduceSumNet net(c.dims, c.axis);
    net.t.PrepareAndReset();
    net.t.Write<float>("x", c.x);
    net.t.Run();
    EXPECT_EQ(net.t.tensor("out")->dims(), c.out_dims);
    EXPECT_EQ(net.t.Read<float>("out"), c.want);
  }
}

TEST(ReduceSumTest, SumsInSliceOrderBitForBit) {
  // Values of very different magnitudes make the order of additions show.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  const std::vector<int> dims = {2, 3, 4};
  std::vector<float> x(24);
  // Scaling by powers from 2^-20 to 2^20 makes small terms round away differently when the
  // additions are regrouped.
  for (float& v : x) v = std::ldexp(mantissa(rng), exponent(rng));
  for (int axis = 0; axis < 3; ++axis) {
    ReduceSumNet net(dims, axis);
    net.t.PrepareAndReset();
    net.t.Write<float>("x", x);
    net.t.Run();
    std::vector<int> out_dims = dims;
    out_dims[axis] = 1;
    EXPECT_EQ(net.t.tensor("out")->dims(), out_dims);
    const std::vector<float> want = ReduceSumModel(dims, axis, x);
    const std::vector<float> got = net.t.Read<float>("out");
    ASSERT_EQ(got.size(), want.size());
    // Comparing bytes also tells 0.0 from -0.0, which == on floats would not.
    EXPECT_EQ(memcmp(got.data(), want.data(), 4 * want.size()), 0) << axis;
  }
}

// The input has no elements, so nothing is written to it, yet the output still has 2 * 1 * 3 = 6
// values that must be set.
TEST(ReduceSumTest, EmptyAxisSumsToZero) {
  ReduceSumNet net({2, 0, 3}, 1);
  net.t.PrepareAndReset();
  net.t.Run();
  EXPECT_EQ(net.t.tensor("out")->dims(), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(net.t.Read<float>("out"), std::vector<float>(6, 0.0f));
}

TEST(ReduceSumTest, CostConstancyAndText) {
  ReduceSumNet net({2, 3, 4}, 1);
  net.t.PrepareAndReset();
  Node* sum = net.t.graph()->FindNode("sum");
  // The cost is the input's 2 * 3 * 4 elements, not the 8 of the output.
  EXPECT_EQ(sum->Cost(net.t.interpreter()->context()), 24);
  EXPECT_FALSE(net.t.tensor("sum")->is_const());
  EXPECT_EQ(sum->ToString(),
            "sum\nOp: kReduceSum\nOrder Index: 2\nx: x:0(ref)");
  EXPECT_EQ(std::string(sum->type_name()), "kReduceSum");
}

TEST(ReduceSumTest, RecordKeepsANegativeAxis) {
  Placeholder in("x", DataType::kFloat32, {2, 3});
  ReduceSum sum("sum", in.outputs()[0], -1);
  // The common part holds the operator id, the node name, the input count and the input's edge
  // name; the axis follows it.
  const std::string record =
      Bytes().I32(24).Str("sum").U64(1).Str("x:0").I32(-1).data;
  EXPECT_EQ(Saved(sum), record);
  InterpreterForTest t({&in, &sum});
  // The graph's node must give the same bytes, so -1 has not been replaced by 1. Only the output
  // dims below show the resolved axis.
  EXPECT_EQ(Saved(*t.graph()->FindNode("sum")), record);
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("sum")->dims(), (std::vector<int>{2, 1}));
}

TEST(ReduceSumDeathTest, BadAxisOrTypeIsRefused) {
  const char kCheck[] = "FATAL  Check failed at nimra/ops/reduce:[0-9]+ \n$";
  for (int axis : {2, -3}) {
    // Axis 2 fails the upper bound; -3 resolves to -1 and fails the lower one.
    EXPECT_EXIT(ReduceSumNet({2, 3}, axis).t.PrepareAndReset(),
                ::testing::ExitedWithCode(1), kCheck)
        << axis;
  }
  // Axis 0 is valid here, so only the element type can cause the exit.
  EXPECT_EXIT(ReduceSumNet({2, 3}, 0, DataType::kInt32).t.PrepareAndReset(),
              ::testing::ExitedWithCode(1), kCheck);
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Checks the batched product on small graphs: random operands are compared with a reference
 * product worked out in double, and separate tests cover empty axes, the constant flag, the cost,
 * the text and the saved record. MatmulNet holds the nodes and the interpreter that runs them. A
 * test calls PrepareAndReset once and may then call Run repeatedly with new operands, while
 * refused operands must already end the process inside PrepareAndReset.
 */
#include "nimra/ops/matmul.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Placeholders "a" and "b" -> Matmul "mm" -> Output "out".
struct MatmulNet {
  // Only wires the nodes together. Preparing is left to the caller, so operands that Prepare
  // refuses can still be built here.
  MatmulNet(const std::vector<int>& a_dims, const std::vector<int>& b_dims,
            int a_dtype = DataType::kFloat32, int b_dtype = DataType::kFloat32)
      : a("a", a_dtype, a_dims),
        b("b", b_dtype, b_dims),
        mm("mm", Out(&a), Out(&b)),
        out("out", Out(&mm)),
        t({&a, &b, &mm, &out}) {}
  std::vector<float> Run(const std::vector<float>& av,
                         const std::vector<float>& bv) {
    t.Write<float>("a", av);
    t.Write<float>("b", bv);
    t.Run();
    return t.Read<float>("out");
  }
  // The order of these members is a rule: they are constructed from top to bottom, and mm takes
  // edges of a and b, out takes one of mm, and t takes pointers to all four. Destruction runs the
  // other way, so t goes first.
  Placeholder a, b;
  Matmul mm;
  Output out;
  InterpreterForTest t;
};

// Checks every batch of c against the double product of its own batch of a
// and b.
void ExpectBatchesNearDouble(const std::vector<float>& c, int batches,
                             const Shape& s, const std::vector<float>& a,
                             const std::vector<float>& b) {
  for (int i = 0; i < batches; ++i) {
    // Copies batch i out of a flat buffer, since batches lie one after another. With size = 8,
    // batch 1 is the elements 8 to 15.
    const auto part = [i](const std::vector<float>& v, int size) {
      return std::vector<float>(v.begin() + i * size,
                                v.begin() + (i + 1) * size);
    };
    ExpectNearDouble(part(c, s.m * s.n), s, part(a, s.m * s.k),
                     part(b, s.n * s.k), nullptr, {}, false,
                     "batch " + std::to_string(i));
  }
}

TEST(MatmulTest, RectangularProduct) {
  const Shape s = {3, 5, 4};
  MatmulNet net({s.m, s.k}, {s.n, s.k});
  net.t.PrepareAndReset();
  const std::vector<float> a = RandomFloats(s.m * s.k, 1);
  const std::vector<float> b = RandomFloats(s.n * s.k, 2);
  const std::vector<float> c = net.Run(a, b);
  EXPECT_EQ(net.t.tensor("mm")->dims(), (std::vector<int>{s.m, s.n}));
  ExpectNearDouble(c, s, a, b, nullptr, {}, false, "[m, k] x [n, k]");
}

TEST(MatmulTest, EachBatchDependsOnlyOnItsOwnOperands) {
  const Shape s = {2, 3, 4};
  const int kBatches = 3;
  MatmulNet net({kBatches, s.m, s.k}, {kBatches, s.n, s.k});
  net.t.PrepareAndReset();
  std::vector<float> a = RandomFloats(kBatches * s.m * s.k, 3);
  const std::vector<float> b = RandomFloats(kBatches * s.n * s.k, 4);
  const std::vector<float> before = net.Run(a, b);
  EXPECT_EQ(net.t.tensor("mm")->dims(), (std::vector<int>{kBatches, s.m, s.n}));
  ExpectBatchesNearDouble(before, kBatches, s, a, b);
  // Changing batch 1 of a changes batch 1 of c only.
  for (int i = s.m * s.k; i < 2 * s.m * s.k; ++i) a[i] += 1.0f;
  // The second run reuses the prepared net and the same b, so a difference in c can come only from
  // a.
  const std::vector<float> after = net.Run(a, b);
  const int size = s.m * s.n;
  for (int i = 0; i < kBatches * size; ++i) {
    // i / size is the batch of entry i. In batch 1 an entry moves by the sum of one row of b, so
    // the test needs rows whose sum is not lost in rounding.
    if (i / size == 1) {
      EXPECT_NE(after[i], before[i]) << i;
    } else {
      EXPECT_EQ(after[i], before[i]) << i;
    }
  }
}

TEST(MatmulTest, TwoBatchAxesRunSixProducts) {
  const Shape s = {2, 3, 5};
  MatmulNet net({2, 3, s.m, s.k}, {2, 3, s.n, s.k});
  net.t.PrepareAndReset();
  const std::vector<float> a = RandomFloats(6 * s.m * s.k, 5);
  const std::vector<float> b = RandomFloats(6 * s.n * s.k, 6);
  const std::vector<float> c = net.Run(a, b);
  EXPECT_EQ(net.t.tensor("mm")->dims(), (std::vector<int>{2, 3, s.m, s.n}));
  ExpectBatchesNearDouble(c, 6, s, a, b);
  // Both batch axes count: 2 * 3 products of 2 * 3 * 5 steps each give 180.
  EXPECT_EQ(net.t.Find<Matmul>("mm")->Cost(net.t.interpreter()->context()),
            6 * s.m * s.k * s.n);
}

TEST(MatmulTest, EmptyRowsGiveAnEmptyOutput) {
  MatmulNet net({2, 0, 3}, {2, 4, 3});
  net.t.PrepareAndReset();
  EXPECT_EQ(net.t.tensor("mm")->dims(), (std::vector<int>{2, 0, 4}));
  // a holds 2 * 0 * 3 = 0 values, while b still needs its 2 * 4 * 3 = 24.
  EXPECT_EQ(net.Run({}, RandomFloats(24, 7)), std::vector<float>{});
}

// A product over an empty inner axis is a sum of nothing: every entry is 0,
// also when the output's buffer held values from an earlier run.
TEST(MatmulTest, EmptyInnerAxisGivesZeros) {
  MatmulNet net({2, 3, 0}, {2, 4, 0});
  net.t.PrepareAndReset();
  EXPECT_EQ(net.t.tensor("mm")->dims(), (std::vector<int>{2, 3, 4}));
  float* out = net.t.tensor("mm")->data<float>();
  // Filled after PrepareAndReset and before Run, so a product that skips the empty sum would leave
  // the 7s visible.
  std::fill(out, out + 24, 7.0f);
  EXPECT_EQ(net.Run({}, {}), std::vector<float>(24, 0.0f));
}

TEST(MatmulTest, ConstantOnlyWhenBothOperandsAre) {
  const int kF = DataType::kFloat32;
  auto a = ConstOf<float>("a", kF, {2, 3}, std::vector<float>(6, 1.0f));
  auto b = ConstOf<float>("b", kF, {4, 3}, std::vector<float>(12, 1.0f));
  Placeholder variable_b("vb", kF, {4, 3});
  Matmul both("both", Out(a.get()), Out(b.get()));
  Matmul one("one", Out(a.get()), Out(&variable_b));
  InterpreterForTest t({a.get(), b.get(), &variable_b, &both, &one});
  t.PrepareAndReset();
  EXPECT_TRUE(t.tensor("both")->is_const());
  EXPECT_FALSE(t.tensor("one")->is_const());
}

TEST(MatmulTest, TextAndRecord) {
  MatmulNet net({2, 3}, {4, 3});
  EXPECT_EQ(net.mm.ToString(),
            "mm\nOp: kMatmul\nOrder Index: -1\nx1: a:0(ref)\nx2: b:0(ref)");
  Bytes want;
  want.I32(OpType::kMatmul).Str("mm").U64(2).Str("a:0").Str("b:0");
  EXPECT_EQ(Saved(net.mm), want.data);
  EXPECT_EQ(Saved(*net.t.Find<Matmul>("mm")), want.data);
}

TEST(MatmulDeathTest, RefusedOperandsStopInPrepare) {
  struct Case {
    const char* what;
    std::vector<int> a, b;
    int a_dtype, b_dtype;
  };
  const int kF = DataType::kFloat32, kI8 = DataType::kInt8;
  // The int8 pair has equal types, so the float rule alone refuses it; the one-axis pair agrees in
  // rank and last axis, so only the minimum rank does. The swapped batch axes both multiply to 6,
  // which a comparison of batch counts would let through.
  const Case cases[] = {
      {"int8 a", {2, 3}, {4, 3}, kI8, kF},
      {"int8 a and b", {2, 3}, {4, 3}, kI8, kI8},
      {"b of another type", {2, 3}, {4, 3}, kF, kI8},
      {"a of one axis", {3}, {3}, kF, kF},
      {"three-axis a, two-axis b", {2, 2, 3}, {4, 3}, kF, kF},
      {"batch axes swapped", {2, 3, 2, 5}, {3, 2, 4, 5}, kF, kF},
      {"b with k + 1 columns", {2, 3}, {4, 4}, kF, kF},
  };
  for (const Case& c : cases) {
    MatmulNet net(c.a, c.b, c.a_dtype, c.b_dtype);
    // The net is built outside the macro, so the exit must come from PrepareAndReset. The pattern
    // accepts any line number but no message text.
    EXPECT_EXIT(net.t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                "Check failed at nimra/ops/matmul:[0-9]+ \n$")
        << c.what;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

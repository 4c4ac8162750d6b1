/*
 * Checks the three arithmetic operators against a simple model that pairs up input elements by
 * index and applies the operation in double. Most tests loop over AllArithmeticCases, so an
 * operator added to that table is covered by them too. Random inputs come from generators with
 * fixed seeds, which keeps failures repeatable. Hand-worked subtractions pin down operand order,
 * and the remaining tests cover the node's contract, its cost and the shapes it must refuse.
 */
#include "nimra/ops/arithmetic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/broadcast_for_test.h"
#include "nimra/ops/const.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Ties an operator's factory to its expected id and to a scalar function that serves as the
// reference result.
struct ArithmeticCase {
  const char* name;
  int op_id;
  BinaryOpFactory make;
  std::function<double(double, double)> apply;
};

std::vector<ArithmeticCase> AllArithmeticCases() {
  return {
      {"Add", OpType::kAdd, MakeBinaryOp<Add>(),
       [](double a, double b) { return a + b; }},
      {"Sub", OpType::kSub, MakeBinaryOp<Sub>(),
       [](double a, double b) { return a - b; }},
      {"CwiseMul", OpType::kCwiseMul, MakeBinaryOp<CwiseMul>(),
       [](double a, double b) { return a * b; }},
  };
}

// The generator is passed by pointer so that its state advances between calls; a copy would give
// both operands the same leading values.
std::vector<float> RandomArithmeticValues(int n, std::mt19937* rng) {
  std::uniform_real_distribution<float> value(-10, 10);
  std::vector<float> v(n);
  for (float& x : v) x = value(*rng);
  return v;
}

// Empty dims give 1, the size of a value without axes, and a zero anywhere gives 0.
int ElementCount(const std::vector<int>& dims) {
  int n = 1;
  for (int d : dims) n *= d;
  return n;
}

// Runs one case on random values and compares with the broadcasting model,
// in double and rounded once (each element is one float operation).
void ExpectArithmeticMatchesModel(const ArithmeticCase& c,
                                  const std::vector<int>& d1,
                                  const std::vector<int>& d2,
                                  std::mt19937* rng) {
  const std::vector<float> v1 = RandomArithmeticValues(ElementCount(d1), rng);
  const std::vector<float> v2 = RandomArithmeticValues(ElementCount(d2), rng);
  std::vector<int> dims;
  const std::vector<float> y = RunBinaryOpNet<float, float>(
      c.make, DataType::kFloat32, d1, v1, d2, v2, &dims);
  const BroadcastPairs want = PairBroadcastIndices(d1, d2);
  EXPECT_EQ(dims, want.dims);
  // Must stop the helper on a mismatch, because the loop indexes want.index by positions in y.
  ASSERT_EQ(y.size(), want.index.size());
  for (size_t i = 0; i < y.size(); ++i) {
    const auto [i1, i2] = want.index[i];
    // A float product fits exactly in a double, and a double sum or difference has enough spare
    // precision that rounding it again to float gives the same result as a single float operation.
    const float expected = static_cast<float>(c.apply(v1[i1], v2[i2]));
    // Compares bit patterns, so 0 and -0 count as different.
    ASSERT_EQ(memcmp(&y[i], &expected, 4), 0)
        << c.name << " element " << i << ": " << y[i] << " vs " << expected;
  }
}

TEST(ArithmeticTest, TheBroadcastShapesMatchTheModel) {
  // Together these reach each branch of Eval. {4, 3} with {1, 1} takes the broadcast walk despite
  // holding a single value, {1, 6} with {6, 1} expands both sides to 36 elements, and {2, 0} with
  // {2, 1} gives an empty result.
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> shapes = {
      {{1}, {2, 3}}, {{2, 3}, {1}},    {{3}, {4, 3}},          {{4, 3}, {3}},
      {{3}, {1}},    {{3}, {3}},       {{2, 1, 3}, {1, 4, 3}}, {{1, 6}, {6, 1}},
      {{1}, {1}},    {{4, 3}, {1, 1}}, {{2, 0}, {2, 1}},
  };
  std::mt19937 rng(11);
  for (const ArithmeticCase& c : AllArithmeticCases()) {
    for (const auto& [d1, d2] : shapes) {
      SCOPED_TRACE(testing::Message()
                   << c.name << " " << d1.size() << "/" << d2.size());
      ExpectArithmeticMatchesModel(c, d1, d2, &rng);
    }
  }
}

TEST(ArithmeticTest, RandomShapesMatchTheModel) {
  // One generator serves all the operators, so each continues the value sequence where the
  // previous one stopped.
  std::mt19937 rng(5);
  for (const ArithmeticCase& c : AllArithmeticCases()) {
    for (const auto& [d1, d2] : RandomBroadcastShapes(40, 3)) {
      ExpectArithmeticMatchesModel(c, d1, d2, &rng);
    }
  }
}

TEST(ArithmeticTest, SubtractsTheSecondFromTheFirst) {
  std::vector<int> dims;
  const auto sub =
      [&dims](const std::vector<int>& d1, const std::vector<float>& v1,
              const std::vector<int>& d2, const std::vector<float>& v2) {
        return RunBinaryOpNet<float, float>(
            MakeBinaryOp<Sub>(), DataType::kFloat32, d1, v1, d2, v2, &dims);
      };
  // The scalar is on the left: 2 - 1 = 1 down to 2 - 6 = -4. Swapped operands would flip the
  // signs.
  EXPECT_EQ(sub({1}, {2}, {2, 3}, {1, 2, 3, 4, 5, 6}),
            (std::vector<float>{1, 0, -1, -2, -3, -4}));
  EXPECT_EQ(dims, (std::vector<int>{2, 3}));
  // The vector is reused for each row: 1 - 10 = -9 starts the first and 1 - 0 = 1 the second.
  EXPECT_EQ(sub({3}, {1, 2, 3}, {2, 3}, {10, 10, 10, 0, 0, 0}),
            (std::vector<float>{-9, -8, -7, 1, 2, 3}));
  // Both inputs expand: the first row is 1 - 10 and 2 - 10, the second 1 - 20 and 2 - 20.
  EXPECT_EQ(sub({1, 2}, {1, 2}, {2, 1}, {10, 20}),
            (std::vector<float>{-9, -8, -19, -18}));
  EXPECT_EQ(dims, (std::vector<int>{2, 2}));
}

TEST(ArithmeticTest, IdTextCostAndConstancy) {
  const float two = 2;
  // The contract helper takes a tensor value as raw bytes, here the four bytes of one float.
  const std::vector<char> value(reinterpret_cast<const char*>(&two),
                                reinterpret_cast<const char*>(&two) + 4);
  for (const ArithmeticCase& c : AllArithmeticCases()) {
    SCOPED_TRACE(c.name);
    ExpectBinaryOpContract(c.make, c.op_id, DataType::kFloat32, value);
    BinaryOpNet net(c.make, DataType::kFloat32, {2, 3}, DataType::kFloat32,
                    {3});
    auto t = net.Load();
    t->PrepareAndReset();
    // The output must be allocated before Cost can read its size, hence the preparation step
    // above. The shape {2, 3} gives 6.
    EXPECT_EQ(t->graph()->FindNode("op")->Cost(t->interpreter()->context()), 6);
  }
}

TEST(ArithmeticDeathTest, ShapesOutsideTheRuleAreRefused) {
  const int f = DataType::kFloat32;
  const int i = DataType::kInt32;
  for (const ArithmeticCase& c : AllArithmeticCases()) {
    SCOPED_TRACE(c.name);
    // Equal ranks take the path whose check appends a text about the axis, so this case needs its
    // own pattern. Sizes 2 and 3 clash already on axis 0.
    EXPECT_EXIT(
        PrepareBinaryOpNet(c.make, f, {2, 3}, f, {3, 2}),
        ::testing::ExitedWithCode(1),
        AxisZeroCheckPattern("nimra/ops/arithmetic", kOpTypeNames[c.op_id]));
    // Each of these has no text of its own and breaks one rule.
    const struct {
      int t1;
      std::vector<int> d1;
      int t2;
      std::vector<int> d2;
    } refused[] = {
        {f, {2, 3}, f, {2, 3, 1}},  // ranks 2 and 3
        {f, {4, 3}, f, {2}},        // last dimensions 3 and 2
        {i, {2}, i, {2}},           // not float
        {f, {2}, i, {2}},           // types differ
        {f, {4, 1}, f, {3}},        // a row against a last axis of 1
        {f, {3}, f, {4, 1}},       {f, {}, f, {}},  // no axes
        {f, {}, f, {1}},
    };
    // The expected message ends right after the line number, so a refusal that appended a text
    // would not match.
    for (const auto& r : refused) {
      EXPECT_EXIT(PrepareBinaryOpNet(c.make, r.t1, r.d1, r.t2, r.d2),
                  ::testing::ExitedWithCode(1),
                  "FATAL  Check failed at nimra/ops/arithmetic:[0-9]+ \n$")
          << r.d1.size() << " " << r.d2.size();
    }
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

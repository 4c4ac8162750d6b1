/*
 * Checks the six comparison nodes, in float and int forms, against a plain model that applies the
 * matching C++ operator to pairs of elements. A table built per element type ties each relation's
 * name, op id and node factory to its model predicate, and the typed tests loop over that table.
 * The shape tests draw inputs, run a small net and compare its output with the index pairs of the
 * broadcast helper. Separate tests cover the node contract and output type, NaN, operand order,
 * and the inputs that Prepare refuses.
 */
#include "nimra/ops/comparison.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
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

// One relation under test: make builds the node, and holds gives the model's answer for a single
// pair, with x1's value first. Both must describe the same relation, since the node is judged by
// the predicate.
template <typename T>
struct ComparisonCase {
  const char* name;
  int op_id;
  BinaryOpFactory make;
  std::function<bool(T, T)> holds;
};

// Maps an element type to its six node aliases and its type ids, so one typed test body serves
// both types. The general template has no definition, so any other element type fails to compile.
template <typename T>
struct ComparisonOps;

template <>
struct ComparisonOps<float> {
  using Equal = EqualF32;
  using NotEqual = NotEqualF32;
  using Greater = GreaterF32;
  using GreaterEqual = GreaterEqualF32;
  using Less = LessF32;
  using LessEqual = LessEqualF32;
  // The id of Equal; AllComparisonCases counts up from it for the other five.
  static constexpr int kFirstId = OpType::kEqualF32;
  static constexpr int kType = DataType::kFloat32;
  // A type the node must refuse: the refusal test pairs it with kType and also gives it to both
  // inputs.
  static constexpr int kOtherType = DataType::kInt32;
};

template <>
struct ComparisonOps<int> {
  using Equal = EqualI32;
  using NotEqual = NotEqualI32;
  using Greater = GreaterI32;
  using GreaterEqual = GreaterEqualI32;
  using Less = LessI32;
  using LessEqual = LessEqualI32;
  static constexpr int kFirstId = OpType::kEqualI32;
  static constexpr int kType = DataType::kInt32;
  static constexpr int kOtherType = DataType::kFloat32;
};

template <typename T>
std::vector<ComparisonCase<T>> AllComparisonCases() {
  using Ops = ComparisonOps<T>;
  // The table order matters: the ids must run consecutively from Equal to LessEqual, so that Less,
  // for example, gets kFirstId + 4. Reordering the rows, or putting another op id between these,
  // breaks the match.
  const int id = Ops::kFirstId;
  return {
      {"Equal", id, MakeBinaryOp<typename Ops::Equal>(),
       [](T a, T b) { return a == b; }},
      {"NotEqual", id + 1, MakeBinaryOp<typename Ops::NotEqual>(),
       [](T a, T b) { return a != b; }},
      {"Greater", id + 2, MakeBinaryOp<typename Ops::Greater>(),
       [](T a, T b) { return a > b; }},
      {"GreaterEqual", id + 3, MakeBinaryOp<typename Ops::GreaterEqual>(),
       [](T a, T b) { return a >= b; }},
      {"Less", id + 4, MakeBinaryOp<typename Ops::Less>(),
       [](T a, T b) { return a < b; }},
      {"LessEqual", id + 5, MakeBinaryOp<typename Ops::LessEqual>(),
       [](T a, T b) { return a <= b; }},
  };
}

// Few distinct values, so that equal pairs are common.
template <typename T>
std::vector<T> RandomComparisonValues(int n, std::mt19937* rng) {
  // Five whole numbers, which float holds exactly, so both element types see the same kind of
  // ties. Two independent draws agree about one time in five.
  std::uniform_int_distribution<int> value(-2, 2);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(value(*rng));
  return v;
}

// No dims give 1, a single value; a 0 anywhere gives 0, so {2, 0} yields an empty input vector.
int ComparisonElementCount(const std::vector<int>& dims) {
  int n = 1;
  for (int d : dims) n *= d;
  return n;
}

// Runs one case on random values and compares it with the model. Output element i must equal
// holds(v1[i1], v2[i2]), where (i1, i2) is the pair PairBroadcastIndices lists for i.
template <typename T>
void ExpectComparisonMatchesModel(const ComparisonCase<T>& c,
                                  const std::vector<int>& d1,
                                  const std::vector<int>& d2,
                                  std::mt19937* rng) {
  const std::vector<T> v1 =
      RandomComparisonValues<T>(ComparisonElementCount(d1), rng);
  const std::vector<T> v2 =
      RandomComparisonValues<T>(ComparisonElementCount(d2), rng);
  std::vector<int> dims;
  const std::vector<int32_t> y = RunBinaryOpNet<T, int32_t>(
      c.make, ComparisonOps<T>::kType, d1, v1, d2, v2, &dims);
  const BroadcastPairs want = PairBroadcastIndices(d1, d2);
  EXPECT_EQ(dims, want.dims);
  // The sizes must agree before the loop, which indexes want.index by positions in y.
  ASSERT_EQ(y.size(), want.index.size());
  for (size_t i = 0; i < y.size(); ++i) {
    const auto [i1, i2] = want.index[i];
    ASSERT_EQ(y[i], c.holds(v1[i1], v2[i2]) ? 1 : 0)
        << c.name << " element " << i << ": " << v1[i1] << " vs " << v2[i2];
  }
}

template <typename T>
class ComparisonTest : public ::testing::Test {};
using ComparisonTypes = ::testing::Types<float, int>;
TYPED_TEST_SUITE(ComparisonTest, ComparisonTypes);

// Covers by hand equal shapes, a row or a single value on the right, size-1 axes on one side or
// both ({1, 3} with {3, 1} gives 3 by 3), an empty output from {2, 0} with {1, 1}, and inputs
// without axes.
TYPED_TEST(ComparisonTest, TheBroadcastShapesMatchTheModel) {
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> shapes = {
      {{2, 3}, {2, 3}},       {{4, 3}, {3}},    {{4, 3}, {1}},
      {{4, 1}, {4, 3}},       {{1, 3}, {3, 1}}, {{1}, {5}},
      {{2, 1, 3}, {1, 4, 3}}, {{5}, {1}},       {{2, 3}, {2, 1}},
      {{2, 0}, {1, 1}},       {{}, {}},
  };
  // The fixed seed repeats the same values on each run, while the shared generator gives the cases
  // different draws.
  std::mt19937 rng(17);
  for (const auto& c : AllComparisonCases<TypeParam>()) {
    for (const auto& [d1, d2] : shapes) {
      ExpectComparisonMatchesModel(c, d1, d2, &rng);
    }
  }
}

TYPED_TEST(ComparisonTest, RandomShapesMatchTheModel) {
  std::mt19937 rng(23);
  for (const auto& c : AllComparisonCases<TypeParam>()) {
    for (const auto& [d1, d2] : RandomBroadcastShapes(40, 9)) {
      // Only the second input may be the single-axis one.
      if (d1.size() == 1 && d2.size() > 1) continue;
      ExpectComparisonMatchesModel(c, d1, d2, &rng);
    }
  }
}

TYPED_TEST(ComparisonTest, IdTextRecordAndConstancy) {
  using Ops = ComparisonOps<TypeParam>;
  const TypeParam one = 1;
  // The raw bytes of one value; the + 4 relies on float and int both having 4 bytes.
  const std::vector<char> value(reinterpret_cast<const char*>(&one),
                                reinterpret_cast<const char*>(&one) + 4);
  for (const auto& c : AllComparisonCases<TypeParam>()) {
    SCOPED_TRACE(c.name);
    ExpectBinaryOpContract(c.make, c.op_id, Ops::kType, value);
    // The output must be int32 for float inputs too, here on a pair that needs broadcasting.
    BinaryOpNet net(c.make, Ops::kType, {4, 1}, Ops::kType, {4, 3});
    auto t = net.Load();
    t->PrepareAndReset();
    EXPECT_EQ(t->tensor("op")->dtype(), DataType::kInt32);
  }
}

// The pairs are (NaN, 1), (1, NaN) and (NaN, NaN). Only != holds for them, so a kernel that
// computed GreaterEqual as the negation of Less would give 1 here and fail.
TEST(ComparisonFloatTest, NanComparesUnequalToEverything) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& c : AllComparisonCases<float>()) {
    std::vector<int> dims;
    const std::vector<int32_t> y = RunBinaryOpNet<float, int32_t>(
        c.make, DataType::kFloat32, {3}, {nan, 1, nan}, {3}, {1, nan, nan},
        &dims);
    const int32_t want = c.op_id == OpType::kNotEqualF32 ? 1 : 0;
    EXPECT_EQ(y, std::vector<int32_t>(3, want)) << c.name;
  }
}

TEST(ComparisonFloatTest, ValuesOfTheSecondFollowTheFirstsRows) {
  // x1 [4, 1] against x2 [4, 3]: x1's one value per row stays on the left.
  std::vector<int> dims;
  const auto run = [&dims](const BinaryOpFactory& make) {
    return RunBinaryOpNet<float, int32_t>(
        make, DataType::kFloat32, {4, 1}, {0, 5, 2, -1}, {4, 3},
        {1, -1, 0, 5, 6, 4, 2, 2, 3, -1, -2, 0}, &dims);
  };
  // Row 1 compares 5 with 5, 6, 4: greater gives 0, 0, 1 and less, below, gives 0, 1, 0. If the
  // node swapped its operands, the two expected lists would trade places.
  EXPECT_EQ(run(MakeBinaryOp<GreaterF32>()),
            (std::vector<int32_t>{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(dims, (std::vector<int>{4, 3}));
  EXPECT_EQ(run(MakeBinaryOp<LessF32>()),
            (std::vector<int32_t>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1}));
}

TYPED_TEST(ComparisonTest, ShapesAndTypesOutsideTheRuleAreRefused) {
  using Ops = ComparisonOps<TypeParam>;
  const int own = Ops::kType;
  const int other = Ops::kOtherType;
  for (const auto& c : AllComparisonCases<TypeParam>()) {
    SCOPED_TRACE(c.name);
    // Equal ranks with 2 against 3 on axis 0, neither of them 1. This refusal is matched by its
    // own pattern, unlike the bare checks below.
    EXPECT_EXIT(
        PrepareBinaryOpNet(c.make, own, {2, 3}, own, {3, 3}),
        ::testing::ExitedWithCode(1),
        AxisZeroCheckPattern("nimra/ops/comparison", kOpTypeNames[c.op_id]));
    // Each of these has no text of its own and breaks one rule.
    const struct {
      int t1;
      std::vector<int> d1;
      int t2;
      std::vector<int> d2;
    } refused[] = {
        {own, {2}, other, {2}},    // types differ
        {other, {2}, other, {2}},  // not the instance's type
        {own, {3}, own, {2, 3}},   // only x2 may have one axis
        {own, {4, 3}, own, {4}},   // last dimension 3 against 4
        {own, {4, 1}, own, {3}},
        {own, {}, own, {1}},  // no last dimension to meet the row
    };
    for (const auto& r : refused) {
      // The pattern allows no text between the file position and the line end, so a check that
      // gained a message would fail here.
      EXPECT_EXIT(PrepareBinaryOpNet(c.make, r.t1, r.d1, r.t2, r.d2),
                  ::testing::ExitedWithCode(1),
                  "FATAL  Check failed at nimra/ops/comparison:[0-9]+ \n$")
          << r.d1.size() << " " << r.d2.size();
    }
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

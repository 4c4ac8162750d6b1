/*
 * Tests Transpose against hand-worked results and, over random shapes and permutations, against an
 * index model. RunTranspose sends values through a placeholder, the node and an output;
 * TransposeModel looks up the source of each output element one at a time, without blocks. The
 * random helper feeds both with the same values for four element types. The remaining tests pin
 * down block lengths, empty and axisless inputs, the record, the constant flag and the refusal of
 * bad permutations.
 */
#include "nimra/ops/transpose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Maps an element type to the graph's data type. A type without a specialization gets kUnknown, so
// testing a new one needs a line here.
template <typename T>
constexpr int kTransposeType = DataType::kUnknown;
template <>
constexpr int kTransposeType<float> = DataType::kFloat32;
template <>
constexpr int kTransposeType<int32_t> = DataType::kInt32;
template <>
constexpr int kTransposeType<int8_t> = DataType::kInt8;
template <>
constexpr int kTransposeType<size_t> = DataType::kSizeT;

// Distinct values whose every byte matters for wide types.
template <typename T>
std::vector<T> TransposeValues(int n) {
  std::vector<T> v(n);
  for (int i = 0; i < n; ++i) {
    // For 8-byte types i = 2 gives 3 * 2^40 + 2, so losing either half of an element changes it.
    // Other types cycle through 1 to 120, which fits int8_t; values repeat from element 120 on.
    v[i] = sizeof(T) == 8 ? static_cast<T>((uint64_t{1} << 40) * (i + 1) + i)
                          : static_cast<T>(i % 120 + 1);
  }
  return v;
}

// x -> Transpose "t" -> out, run on `x`; the output dims go to *dims.
template <typename T>
std::vector<T> RunTranspose(const std::vector<int>& in_dims,
                            const std::vector<int>& perm,
                            const std::vector<T>& x, std::vector<int>* dims) {
  Placeholder in("x", kTransposeType<T>, in_dims);
  Transpose t("t", in.outputs()[0], perm);
  Output out("out", t.outputs()[0]);
  InterpreterForTest it({&in, &t, &out});
  it.PrepareAndReset();
  it.Write<T>("x", x);
  it.Run();
  *dims = it.tensor("out")->dims();
  return it.Read<T>("out");
}

// y at output index (i0, ...) is x at the index whose axis perm[j] is ij.
template <typename T>
std::vector<T> TransposeModel(const std::vector<int>& d,
                              const std::vector<int>& perm,
                              const std::vector<T>& x) {
  const int n = static_cast<int>(d.size());
  std::vector<int> out_dims(n), in_strides(n, 1);
  for (int i = 0; i < n; ++i) out_dims[i] = d[perm[i]];
  // Strides count elements, not bytes: d {2, 3, 4} gives {12, 4, 1}.
  for (int k = n - 2; k >= 0; --k) in_strides[k] = in_strides[k + 1] * d[k + 1];
  std::vector<T> y(x.size());
  for (size_t flat = 0; flat < y.size(); ++flat) {
    size_t rest = flat;
    int src = 0;
    // Splits flat into output coordinates, last axis first, and weighs each by the stride of the
    // input axis it came from. For d {2, 3} and perm {1, 0}, flat 3 is output (1, 1): 1 * 3 + 1 *
    // 1 = 4, so y[3] is x[4].
    for (int j = n - 1; j >= 0; --j) {
      src += static_cast<int>(rest % out_dims[j]) * in_strides[perm[j]];
      rest /= out_dims[j];
    }
    y[flat] = x[src];
  }
  return y;
}

TEST(TransposeTest, HandWorkedPermutations) {
  std::vector<int> dims;
  // [1, 0] on 2x3.
  EXPECT_EQ(RunTranspose<float>({2, 3}, {1, 0}, {1, 2, 3, 4, 5, 6}, &dims),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(dims, (std::vector<int>{3, 2}));
  // [2, 0, 1] on 2x3x4: y[k][i][j] = x[i][j][k].
  std::vector<int32_t> x(24);
  // Each value equals its flat index, so a mismatch prints the position the element came from.
  std::iota(x.begin(), x.end(), 0);
  const std::vector<int32_t> y =
      RunTranspose<int32_t>({2, 3, 4}, {2, 0, 1}, x, &dims);
  EXPECT_EQ(dims, (std::vector<int>{4, 2, 3}));
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 4; ++k) {
        // The output is 4x2x3, with strides 6, 3 and 1; the input's strides are 12, 4 and 1.
        EXPECT_EQ(y[k * 6 + i * 3 + j], x[i * 12 + j * 4 + k]);
      }
    }
  }
  // [0, 1, 2] leaves the tensor as it is.
  EXPECT_EQ(RunTranspose<int32_t>({2, 3, 4}, {0, 1, 2}, x, &dims), x);
}

TEST(TransposeTest, CopiesBlocksOfTheAxesLeftInPlace) {
  EXPECT_EQ(Transpose::BlockLength({2, 3, 4}, {1, 0, 2}), 4);
  EXPECT_EQ(Transpose::BlockLength({2, 3, 4}, {0, 1, 2}), 24);
  // The last axis moves, so elements are copied singly although axis 0 keeps its place.
  EXPECT_EQ(Transpose::BlockLength({2, 3, 4}, {0, 2, 1}), 1);
  // Both trailing axes stay in place and merge into one block of 4 * 5.
  EXPECT_EQ(Transpose::BlockLength({2, 3, 4, 5}, {1, 0, 2, 3}), 20);
  // Rows of 4 land in the right places.
  std::vector<float> x(24);
  std::iota(x.begin(), x.end(), 0.0f);
  std::vector<int> dims;
  const std::vector<float> y =
      RunTranspose<float>({2, 3, 4}, {1, 0, 2}, x, &dims);
  EXPECT_EQ(dims, (std::vector<int>{3, 2, 4}));
  EXPECT_EQ(y, TransposeModel<float>({2, 3, 4}, {1, 0, 2}, x));
}

template <typename T>
void ExpectRandomTransposesMatchTheModel(unsigned seed) {
  // A fixed seed repeats the same cases with a given standard library. Distributions and shuffle
  // may draw differently in another one, which does no harm because the model is computed for
  // whatever case comes up.
  std::mt19937 rng(seed);
  // At most 4^5 = 1024 elements. Size 0 is never drawn, so empty tensors need their own test; size
  // 1 is, and such axes can move without changing the order of the data.
  std::uniform_int_distribution<int> rank_of(1, 5), size_of(1, 4);
  for (int c = 0; c < 30; ++c) {
    const int rank = rank_of(rng);
    std::vector<int> d(rank), perm(rank);
    for (int& v : d) v = size_of(rng);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    int count = 1;
    for (int v : d) count *= v;
    const std::vector<T> x = TransposeValues<T>(count);
    std::vector<int> dims;
    const std::vector<T> y = RunTranspose<T>(d, perm, x, &dims);
    // The shape is compared before the values. A failed ASSERT returns from this helper only, so
    // the calls for the other types still run.
    for (int i = 0; i < rank; ++i) ASSERT_EQ(dims[i], d[perm[i]]);
    ASSERT_EQ(y, TransposeModel<T>(d, perm, x))
        << "rank " << rank << " case " << c;
  }
}

TEST(TransposeTest, RandomPermutationsOfEveryWidthMatchTheModel) {
  ExpectRandomTransposesMatchTheModel<float>(1);
  ExpectRandomTransposesMatchTheModel<int32_t>(2);
  ExpectRandomTransposesMatchTheModel<int8_t>(3);
  ExpectRandomTransposesMatchTheModel<size_t>(4);
}

TEST(TransposeTest, EmptyAndAxislessInputs) {
  std::vector<int> dims;
  // The empty axis 1 moves to the end, giving {3, 2, 0}: the shape must be permuted even when no
  // element is copied.
  EXPECT_TRUE(RunTranspose<float>({2, 0, 3}, {2, 0, 1}, {}, &dims).empty());
  EXPECT_EQ(dims, (std::vector<int>{3, 2, 0}));
  // An empty permutation matches zero axes and passes both checks in Prepare; the single element
  // is still copied.
  EXPECT_EQ(RunTranspose<float>({}, {}, {7.5f}, &dims),
            (std::vector<float>{7.5f}));
  EXPECT_TRUE(dims.empty());
}

TEST(TransposeTest, RecordTextAndConstancy) {
  Placeholder in("x", DataType::kFloat32, {2, 3});
  Transpose t("t", in.outputs()[0], {1, 0});
  // After the one input name come the permutation's 64-bit count, 2, and its entries 1 and 0.
  const std::string record =
      Bytes().I32(34).Str("t").U64(1).Str("x:0").U64(2).I32(1).I32(0).data;
  EXPECT_EQ(Saved(t), record);
  InterpreterForTest it({&in, &t});
  Node* loaded = it.graph()->FindNode("t");
  // Saving the loaded node must reproduce the bytes, which shows that the permutation survived the
  // reading constructor.
  EXPECT_EQ(Saved(*loaded), record);
  EXPECT_EQ(loaded->ToString(), "t\nOp: kTranspose\nOrder Index: " +
                                    std::to_string(loaded->order()) +
                                    "\nPerm: 1,0");
  it.PrepareAndReset();
  EXPECT_FALSE(it.tensor("t")->is_const());

  const std::vector<char> bytes(8, 0);
  Const k("k", DataType::kInt32, {2}, bytes, {}, {});
  // With one axis the only permutation is {0}; the constant flag must still pass from k to the
  // output.
  Transpose tk("t", k.outputs()[0], {0});
  InterpreterForTest ik({&k, &tk});
  ik.PrepareAndReset();
  EXPECT_TRUE(ik.tensor("t")->is_const());
}

TEST(TransposeDeathTest, RankMismatchAndNonPermutationsAreRefused) {
  std::vector<int> dims;
  // {1, 0, 2} is a valid permutation in itself, so it is the count check that has to refuse it for
  // two axes.
  EXPECT_EXIT(RunTranspose<float>({2, 3}, {1, 0, 2}, {1, 2, 3, 4, 5, 6}, &dims),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/transpose:[0-9]+ input edge "
              "x.ndims\\(\\) = 2 and perm.size\\(\\) = 3. They should be "
              "equal. Error found in node: t\n$");
  // All three have the right count and so reach the second check: one repeats an axis, one goes
  // past the last axis, one is negative. That check adds no text, hence a pattern that ends right
  // after the line number.
  for (const std::vector<int>& perm :
       {std::vector<int>{0, 0}, std::vector<int>{1, 2}, {-1, 0}}) {
    EXPECT_EXIT(RunTranspose<float>({2, 3}, perm, {1, 2, 3, 4, 5, 6}, &dims),
                ::testing::ExitedWithCode(1),
                "FATAL  Check failed at nimra/ops/transpose:[0-9]+ \n$");
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Runs the join inside small nets and compares it with a model that builds the expected rows
 * directly. The inputs are numbered from 1 and from 101, so an output value shows which input and
 * position it came from. Further tests cover an empty last axis, the saved record and text, when
 * the output counts as constant, and the inputs that end the process in Prepare.
 */
#include "nimra/ops/concat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <type_traits>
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

// Everything but float maps to kInt32, so use this only with float and int32_t.
template <typename T>
constexpr int kConcatType =
    std::is_same<T, float>::value ? DataType::kFloat32 : DataType::kInt32;

// a, b -> Concat "c" -> out; a holds 1, 2, ... and b 101, 102, ...
template <typename T>
std::vector<T> RunConcat(const std::vector<int>& da, const std::vector<int>& db,
                         std::vector<int>* dims) {
  Placeholder a("a", kConcatType<T>, da);
  Placeholder b("b", kConcatType<T>, db);
  Concat c("c", a.outputs()[0], b.outputs()[0]);
  Output out("out", c.outputs()[0]);
  InterpreterForTest t({&a, &b, &c, &out});
  t.PrepareAndReset();
  // The vectors take their sizes from the prepared tensors, so this must come after
  // PrepareAndReset.
  std::vector<T> va(t.tensor("a")->NumElements());
  std::vector<T> vb(t.tensor("b")->NumElements());
  std::iota(va.begin(), va.end(), T(1));
  std::iota(vb.begin(), vb.end(), T(101));
  t.Write<T>("a", va);
  t.Write<T>("b", vb);
  t.Run();
  *dims = t.tensor("out")->dims();
  return t.Read<T>("out");
}

// Each output row: a's row, then b's.
template <typename T>
std::vector<T> ConcatModel(int rows, int ra, int rb) {
  // With 2 rows of 3 and 5 values, row 1 is 4, 5, 6 followed by 106 to 110. The two number ranges
  // stay apart while a holds at most 100 values.
  std::vector<T> y;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < ra; ++j) y.push_back(T(1 + r * ra + j));
    for (int j = 0; j < rb; ++j) y.push_back(T(101 + r * rb + j));
  }
  return y;
}

TEST(ConcatTest, JoinsRowByRow) {
  std::vector<int> dims;
  EXPECT_EQ(RunConcat<float>({2, 3}, {2, 5}, &dims),
            ConcatModel<float>(2, 3, 5));
  EXPECT_EQ(dims, (std::vector<int>{2, 8}));
  // The leading axes 4 and 2 flatten to 8 rows of 3 + 1 values.
  EXPECT_EQ(RunConcat<int32_t>({4, 2, 3}, {4, 2, 1}, &dims),
            ConcatModel<int32_t>(8, 3, 1));
  EXPECT_EQ(dims, (std::vector<int>{4, 2, 4}));
  EXPECT_EQ(RunConcat<float>({3}, {2}, &dims),
            (std::vector<float>{1, 2, 3, 101, 102}));
  EXPECT_EQ(dims, (std::vector<int>{5}));
}

TEST(ConcatTest, AnEmptyLastAxisOnEitherSide) {
  std::vector<int> dims;
  // One side's row copy has length zero, yet there must still be 2 output rows.
  EXPECT_EQ(RunConcat<float>({2, 3}, {2, 0}, &dims),
            ConcatModel<float>(2, 3, 0));
  EXPECT_EQ(dims, (std::vector<int>{2, 3}));
  EXPECT_EQ(RunConcat<float>({2, 0}, {2, 3}, &dims),
            ConcatModel<float>(2, 0, 3));
  EXPECT_EQ(dims, (std::vector<int>{2, 3}));
}

TEST(ConcatTest, TextRecordAndConstancy) {
  // Eight bytes make the two floats that dims {1, 2} call for.
  const std::vector<char> bytes(8, 0);
  Const k1("k1", DataType::kFloat32, {1, 2}, bytes, {}, {});
  Const k2("k2", DataType::kFloat32, {1, 2}, bytes, {}, {});
  Placeholder p("p", DataType::kFloat32, {1, 2});
  Concat both("c", k1.outputs()[0], k2.outputs()[0]);
  // The record is op type, name, input count and input names, with no fields of Concat's own after
  // them. The type is written as a literal 4, so renumbering kConcat fails here.
  EXPECT_EQ(Saved(both),
            Bytes().I32(4).Str("c").U64(2).Str("k1:0").Str("k2:0").data);
  InterpreterForTest t({&k1, &k2, &both});
  Node* loaded = t.graph()->FindNode("c");
  EXPECT_EQ(loaded->ToString(),
            "c\nOp: kConcat\nOrder Index: " + std::to_string(loaded->order()) +
                "\nx1: k1:0(ref)\nx2: k2:0(ref)");
  t.PrepareAndReset();
  EXPECT_TRUE(t.tensor("c")->is_const());
  // Same node with one placeholder input, which is enough to lose constancy.
  Concat one("c", k1.outputs()[0], p.outputs()[0]);
  InterpreterForTest t2({&k1, &p, &one});
  t2.PrepareAndReset();
  EXPECT_FALSE(t2.tensor("c")->is_const());
}

TEST(ConcatDeathTest, MismatchedInputsAreRefused) {
  const auto prepare = [](int ta, const std::vector<int>& da, int tb,
                          const std::vector<int>& db) {
    Placeholder a("a", ta, da);
    Placeholder b("b", tb, db);
    Concat c("c", a.outputs()[0], b.outputs()[0]);
    InterpreterForTest t({&a, &b, &c});
    t.PrepareAndReset();
  };
  const int f = DataType::kFloat32;
  const struct {
    int ta;
    std::vector<int> da;
    int tb;
    std::vector<int> db;
  } refused[] = {
      {f, {2, 3}, DataType::kInt32, {2, 3}},  // types differ
      {f, {2, 3}, f, {3, 3}},                 // a leading axis differs
      {f, {2, 3}, f, {2, 3, 1}},              // ranks differ
      {f, {}, f, {}},                         // no axis to join along
  };
  for (const auto& r : refused) {
    // Each refusal runs in a child process that must exit with code 1, so the loop carries on. The
    // pattern expects no message text after the file position.
    EXPECT_EXIT(prepare(r.ta, r.da, r.tb, r.db), ::testing::ExitedWithCode(1),
                "FATAL  Check failed at nimra/ops/concat:[0-9]+ \n$")
        << r.da.size() << " " << r.db.size();
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

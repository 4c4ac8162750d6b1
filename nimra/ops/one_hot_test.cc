/*
 * Runs the one-hot node in a small graph and compares values, dims, saved bytes, text and refusals
 * with expectations written out by hand. RunOneHot carries most value checks: it feeds ids through
 * a placeholder, runs the graph and returns the output's elements, with its dims through a
 * pointer. The death test uses the same helper, with arguments that Prepare must reject.
 */
#include "nimra/ops/one_hot.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// ids -> OneHot "h" -> out.
template <typename T>
std::vector<T> RunOneHot(const std::vector<int>& id_dims,
                         const std::vector<int32_t>& ids, int depth, T on,
                         T off, int axis, std::vector<int>* dims,
                         int id_type = DataType::kInt32) {
  // The dtype is a parameter so that a test can declare ids of the wrong type; the process then
  // exits while preparing, before the int32 write below.
  Placeholder x("ids", id_type, id_dims);
  OneHot<T> h("h", x.outputs()[0], depth, on, off, axis);
  Output out("out", h.outputs()[0]);
  InterpreterForTest t({&x, &h, &out});
  t.PrepareAndReset();
  t.Write<int32_t>("ids", ids);
  t.Run();
  *dims = t.tensor("out")->dims();
  return t.Read<T>("out");
}

TEST(OneHotTest, RowsOfIdsInAndOutOfRange) {
  std::vector<int> dims;
  // Id 5 lies outside depth 3, so the third row is all off.
  EXPECT_EQ(RunOneHot<float>({3}, {0, 2, 5}, 3, 1.0f, 0.0f, -1, &dims),
            (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(dims, (std::vector<int>{3, 3}));
  // A negative id is off everywhere; on 0 and off 1 invert the mask.
  EXPECT_EQ(RunOneHot<int>({2}, {-1, 1}, 2, 0, 1, -1, &dims),
            (std::vector<int>{1, 1, 1, 0}));
  // Ids without dims give [depth].
  EXPECT_EQ(RunOneHot<int>({}, {1}, 3, 7, -7, 0, &dims),
            (std::vector<int>{-7, 7, -7}));
  EXPECT_EQ(dims, std::vector<int>{3});
  // No ids: an empty output, nothing written.
  EXPECT_TRUE(RunOneHot<int>({0, 2}, {}, 3, 1, 0, 1, &dims).empty());
  // The zero dim stands before the new axis, so Eval's outer count is 0 and it returns early.
  EXPECT_EQ(dims, (std::vector<int>{0, 3, 2}));
}

TEST(OneHotTest, TheNewAxisGoesWhereTheAxisSays) {
  // Depth 4 covers each id but -4, whose positions must all be off; 2 occurs twice, in
  // neighbouring columns.
  const std::vector<int32_t> ids = {0, 3, 1, 2, 2, -4};  // dims [2, 3]
  const int depth = 4;
  const struct {
    // Each position appears once from the front and once from the end: a negative axis a means 3 +
    // a, so -2 is position 1.
    int axis;
    int position;  // of the new axis among the three output axes
  } cases[] = {{0, 0}, {-3, 0}, {1, 1}, {-2, 1}, {2, 2}, {-1, 2}};
  for (const auto& c : cases) {
    std::vector<int> dims;
    const std::vector<int> y =
        RunOneHot<int>({2, 3}, ids, depth, 1, 0, c.axis, &dims);
    std::vector<int> want_dims = {2, 3};
    want_dims.insert(want_dims.begin() + c.position, depth);
    // Must stop the test on a mismatch, since the index arithmetic below divides by these dims.
    ASSERT_EQ(dims, want_dims) << c.axis;
    // Element at output index (a, b, c) with the depth index j removed
    // gives (i, k); on exactly when ids[i][k] == j.
    for (int flat = 0; flat < 24; ++flat) {
      // Splits flat into row-major indices. With the new axis at position 1, dims are {2, 4, 3}
      // and flat 19 gives (1, 2, 1): j is 2, the rest is (1, 1), and ids[4] is 2, so the element
      // is on.
      const int index[3] = {flat / (dims[1] * dims[2]),
                            flat / dims[2] % dims[1], flat % dims[2]};
      std::vector<int> rest;
      for (int p = 0; p < 3; ++p) {
        if (p != c.position) rest.push_back(index[p]);
      }
      const int j = index[c.position];
      EXPECT_EQ(y[flat], ids[rest[0] * 3 + rest[1]] == j ? 1 : 0)
          << "axis " << c.axis << " element " << flat;
    }
  }
}

TEST(OneHotTest, RecordsTextsAndConstancy) {
  Placeholder x("ids", DataType::kInt32, {3});
  OneHot<float> f("f", x.outputs()[0], 3, 1.0f, 0.0f, -1);
  OneHot<int> i("i", x.outputs()[0], 5, -2, 9, 1);
  // Spelled out field by field: op type, name, input count, input reference, then depth, on, off
  // and axis. The literal 46 pins the type number, so renumbering the enum fails here rather than
  // in stored records.
  const std::string f_record = Bytes()
                                   .I32(46)
                                   .Str("f")
                                   .U64(1)
                                   .Str("ids:0")
                                   .I32(3)
                                   .F32(1.0f)
                                   .F32(0.0f)
                                   .I32(-1)
                                   .data;
  // The fill values are written as int32 for this type; -2 and 9 differ, so a swapped pair would
  // show.
  const std::string i_record = Bytes()
                                   .I32(47)
                                   .Str("i")
                                   .U64(1)
                                   .Str("ids:0")
                                   .I32(5)
                                   .I32(-2)
                                   .I32(9)
                                   .I32(1)
                                   .data;
  EXPECT_EQ(Saved(f), f_record);
  EXPECT_EQ(Saved(i), i_record);
  InterpreterForTest t({&x, &f, &i});
  // The interpreter's own nodes must save to the same bytes as the nodes it was given.
  EXPECT_EQ(Saved(*t.graph()->FindNode("f")), f_record);
  EXPECT_EQ(Saved(*t.graph()->FindNode("i")), i_record);
  Node* loaded = t.graph()->FindNode("f");
  // The order index is taken from the node itself, so the test does not depend on how the graph
  // numbers its nodes.
  EXPECT_EQ(loaded->ToString(), "f\nOp: kNimraHotF32\nOrder Index: " +
                                    std::to_string(loaded->order()) +
                                    "\nx: ids:0(ref)\ndepth: 3\non_value: 1\n"
                                    "off_value: 0\naxis: -1");
  EXPECT_EQ(std::string(t.graph()->FindNode("i")->type_name()), "kNimraHotI32");
  OneHot<float> half("h", x.outputs()[0], 2, 0.5f, -1.25f, 0);
  // Fractions check that float fill values are not printed as integers.
  EXPECT_NE(half.ToString().find("\non_value: 0.5\noff_value: -1.25\n"),
            std::string::npos);
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("f")->dtype(), DataType::kFloat32);
  EXPECT_EQ(t.tensor("i")->dtype(), DataType::kInt32);
  EXPECT_FALSE(t.tensor("f")->is_const());

  // Four bytes make the single int32 id. A constant input must make the output constant, unlike
  // the placeholder above.
  Const k("k", DataType::kInt32, {1}, std::vector<char>(4, 0), {}, {});
  OneHot<int> over_const("h", k.outputs()[0], 2, 1, 0, -1);
  InterpreterForTest t2({&k, &over_const});
  t2.PrepareAndReset();
  EXPECT_TRUE(t2.tensor("h")->is_const());
}

TEST(OneHotDeathTest, BadIdsDepthsAndAxesAreRefused) {
  // Any number is accepted after the unit name, so moving code does not break the pattern; the end
  // anchor allows no message after it.
  const char kCheck[] = "FATAL  Check failed at nimra/ops/one_hot:[0-9]+ \n$";
  std::vector<int> dims;
  // The ids have 2 dims, so axes -3 to 2 are valid: 3 exceeds the limit, and -4 resolves to 2 - 4
  // + 1 = -1. The other rows break the depth or the id type.
  const struct {
    int depth;
    int axis;
    int id_type;
  } refused[] = {
      {0, -1, DataType::kInt32},   {-1, -1, DataType::kInt32},
      {3, -1, DataType::kFloat32}, {3, 3, DataType::kInt32},
      {3, -4, DataType::kInt32},
  };
  for (const auto& r : refused) {
    // The statement runs in a child process, which must end with exit code 1 rather than by a
    // signal.
    EXPECT_EXIT(RunOneHot<float>({2, 3}, {0, 1, 2, 0, 1, 2}, r.depth, 1.0f,
                                 0.0f, r.axis, &dims, r.id_type),
                ::testing::ExitedWithCode(1), kCheck)
        << r.depth << " " << r.axis;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

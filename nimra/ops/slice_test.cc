/*
 * Runs Slice in small graphs and checks its values, its constant flag, its saved record, its text
 * and its failure messages. A test picks a box by shaping the begin and size tensors, whose
 * contents play no part. RunSlice wires the graph for the value tests and the death test, and
 * BoxReference supplies expected values by index arithmetic. The tests that look at the flag or at
 * the node itself build their nodes by hand.
 */
#include "nimra/ops/slice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/slice_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// x (int32 0, 1, 2, ...) -> Slice by placeholders whose dims are begin and
// size -> out.
std::vector<int32_t> RunSlice(const std::vector<int>& x_dims,
                              const std::vector<int>& begin,
                              const std::vector<int>& size,
                              std::vector<int>* dims,
                              int begin_type = DataType::kInt32) {
  Placeholder in("x", DataType::kInt32, x_dims);
  Placeholder b("b", begin_type, begin);
  Placeholder s("s", DataType::kFloat32, size);
  Slice op("op", Out(&in), Out(&b), Out(&s));
  Output out("out", Out(&op));
  InterpreterForTest t({&in, &b, &s, &op, &out});
  t.PrepareAndReset();
  // Only x is given data; b and s stay unwritten because the box comes from their dims.
  t.Write<int32_t>("x", BoxIota(x_dims));
  t.Run();
  *dims = t.tensor("out")->dims();
  return t.Read<int32_t>("out");
}

TEST(SliceTest, CopiesTheBox) {
  const struct {
    std::vector<int> x, begin, size;
  } cases[] = {
      {{4, 5}, {1, 2}, {2, 3}},
      {{4, 5}, {0, 0}, {4, 5}},
      {{6}, {2}, {3}},
      {{2, 3, 4}, {1, 0, 1}, {1, 3, 2}},
      {{2, 3, 4}, {0, 1, 0}, {2, 2, 4}},
      {{4, 5}, {1, 2}, {0, 3}},  // nothing to write
      {{4, 5}, {4, 5}, {0, 0}},  // an empty box at the far corner
  };
  for (const auto& c : cases) {
    std::vector<int> dims;
    // For dims 2,3,4 with begin 1,0,1 and size 1,3,2 both sides hold 13, 14, 17, 18, 21, 22.
    EXPECT_EQ(RunSlice(c.x, c.begin, c.size, &dims),
              BoxReference(c.x, c.begin, c.size))
        << utils::ToString(c.begin) << " " << utils::ToString(c.size);
    EXPECT_EQ(dims, c.size);
  }
  // Spelled out: rows 1 and 2, columns 2 to 4 of a 4 x 5 iota.
  std::vector<int> dims;
  // The first element is 1 * 5 + 2 = 7 and the second row starts 5 later. The literal list does
  // not depend on BoxReference.
  EXPECT_EQ(RunSlice({4, 5}, {1, 2}, {2, 3}, &dims),
            (std::vector<int32_t>{7, 8, 9, 12, 13, 14}));
}

TEST(SliceTest, OnlyTheDimsOfBeginAndSizeCount) {
  // A begin tensor of dims [0, 2] holds nothing; its type does not matter.
  std::vector<int> dims;
  EXPECT_EQ(RunSlice({3, 4}, {0, 2}, {3, 2}, &dims, DataType::kInt8),
            (std::vector<int32_t>{2, 3, 6, 7, 10, 11}));
  // No dims anywhere: the one element is copied.
  EXPECT_EQ(RunSlice({}, {}, {}, &dims), std::vector<int32_t>{0});
  // The first call left 3,2 in dims, so an empty vector here shows that the second call replaced
  // it.
  EXPECT_TRUE(dims.empty());
}

TEST(SliceTest, OutputIsConstantExactlyWhenXIs) {
  auto c = ConstOf<float>("c", DataType::kFloat32, {2, 2}, {1, 2, 3, 4});
  auto cb = ConstOf<float>("cb", DataType::kFloat32, {1, 0}, {});
  Placeholder p("p", DataType::kFloat32, {2, 2});
  Placeholder pb("pb", DataType::kFloat32, {1, 0});
  Placeholder size("size", DataType::kFloat32, {1, 2});
  // x is the constant here while begin and size are variable; the box is row 1, hence 3, 4.
  Slice of_const("op", Out(c.get()), Out(&pb), Out(&size));
  InterpreterForTest t({c.get(), &pb, &size, &of_const});
  t.PrepareAndReset();
  t.Run();
  EXPECT_TRUE(t.tensor("op")->is_const());
  EXPECT_EQ(t.Read<float>("op"), (std::vector<float>{3, 4}));
  // The roles are swapped: a constant begin must not make the output constant. No run is needed,
  // as the flag can be read after PrepareAndReset.
  Slice of_variable("op", Out(&p), Out(cb.get()), Out(&size));
  InterpreterForTest t2({&p, cb.get(), &size, &of_variable});
  t2.PrepareAndReset();
  EXPECT_FALSE(t2.tensor("op")->is_const());
}

TEST(SliceTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2});
  Placeholder b("b", DataType::kFloat32, {1});
  Placeholder s("s", DataType::kFloat32, {1});
  Slice op("op", Out(&in), Out(&b), Out(&s));
  Bytes want;
  // After the name come the input count and the edges in the order x, begin, size, with no further
  // fields.
  want.I32(37).Str("op").U64(3).Str("x:0").Str("b:0").Str("s:0");
  EXPECT_EQ(Saved(op), want.data);
  EXPECT_EQ(op.ToString(),
            "op\nOp: kSlice\nOrder Index: -1\nx: x:0(ref)\nbegin: b:0(ref)\n"
            "size: s:0(ref)");
}

// The first two cases give begin or size one axis against the two of x and expect a check without
// a message. The others overrun one axis by one or more: 3 + 2 > 4 on axis 0, and 1 + 5 > 5 on
// axis 1.
TEST(SliceDeathTest, RanksAndBoxesOutsideX) {
  const struct {
    std::vector<int> x, begin, size;
    const char* text;
  } cases[] = {
      {{4, 5}, {1}, {2, 3}, ""},
      {{4, 5}, {1, 2}, {2}, ""},
      {{4, 5},
       {3, 0},
       {2, 5},
       "the box of node op at 3,0 of size 2,5 reaches outside x of dims 4,5"},
      {{4, 5},
       {0, 1},
       {4, 5},
       "the box of node op at 0,1 of size 4,5 reaches outside x of dims 4,5"},
  };
  for (const auto& c : cases) {
    std::vector<int> dims;
    // The pattern accepts any line number, while the closing newline and $ make sure that nothing
    // follows the expected text.
    EXPECT_EXIT(
        RunSlice(c.x, c.begin, c.size, &dims), ::testing::ExitedWithCode(1),
        std::string("Check failed at nimra/ops/slice:[0-9]+ ") + c.text + "\n$")
        << c.text;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

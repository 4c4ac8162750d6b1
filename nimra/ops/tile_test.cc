/*
 * Runs Tile in small graphs and compares the output with written-out values or with a per-element
 * model. RunTile builds the graph, prepares it, fills both inputs and reads back the result and
 * its dims. TileModel reaches the expected values by index arithmetic instead of block copies, so
 * a mistake in the copying would not be mirrored in it. Further tests cover empty and axisless
 * inputs, the saved record, the constant flag and the refusal of unequal ranks.
 */
#include "nimra/ops/tile.h"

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

// x (int32) -> Tile by a placeholder multiplier of `m_dims` -> out. The
// multiplier's tensor is filled with `m_fill` to show its data is not read.
std::vector<int32_t> RunTile(const std::vector<int>& x_dims,
                             const std::vector<int32_t>& x,
                             const std::vector<int>& m_dims, int m_type,
                             std::vector<int>* dims, char m_fill = 0) {
  Placeholder in("x", DataType::kInt32, x_dims);
  Placeholder m("m", m_type, m_dims);
  Tile tile("tile", in.outputs()[0], m.outputs()[0]);
  Output out("out", tile.outputs()[0]);
  InterpreterForTest t({&in, &m, &tile, &out});
  t.PrepareAndReset();
  t.Write<int32_t>("x", x);
  Tensor* mt = t.tensor("m");
  // Sized by the tensor's own byte count, so the same fill works for each multiplier type and for
  // a multiplier with a 0 dim.
  std::vector<char> junk(mt->NumBytes(), m_fill);
  mt->CopyFrom(junk.data(), 0);
  t.Run();
  *dims = t.tensor("out")->dims();
  return t.Read<int32_t>("out");
}

// y at (i0, ...) is x at (i0 mod x.dim(0), ...).
std::vector<int32_t> TileModel(const std::vector<int>& d,
                               const std::vector<int>& m,
                               const std::vector<int32_t>& x) {
  const int n = static_cast<int>(d.size());
  // A 0 in d or m makes the count 0; the loop below is then skipped and never takes a remainder by
  // 0.
  int count = 1;
  for (int a = 0; a < n; ++a) count *= d[a] * m[a];
  std::vector<int32_t> y(count);
  for (int flat = 0; flat < count; ++flat) {
    int rest = flat, src = 0, stride = 1;
    // Peels the output coordinates off flat, last axis first, and wraps each into x. With d {2, 3}
    // and m {2, 2}, flat 17 is row 2, column 5: column 5 wraps to 2, row 2 wraps to 0, so y[17] is
    // x[2].
    for (int a = n - 1; a >= 0; --a) {
      const int out_dim = d[a] * m[a];
      src += (rest % out_dim) % d[a] * stride;
      rest /= out_dim;
      stride *= d[a];
    }
    y[flat] = x[src];
  }
  return y;
}

TEST(TileTest, RepeatsAlongEachAxis) {
  const std::vector<int32_t> x = {1, 2, 3, 4, 5, 6};
  std::vector<int> dims;
  // Repeating axis 0 lays the whole 2x3 block down twice; repeating axis 1, in the next case,
  // doubles each row before the following row starts.
  EXPECT_EQ(RunTile({2, 3}, x, {2, 1}, DataType::kFloat32, &dims),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(dims, (std::vector<int>{4, 3}));
  EXPECT_EQ(RunTile({2, 3}, x, {1, 2}, DataType::kFloat32, &dims),
            (std::vector<int32_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  EXPECT_EQ(dims, (std::vector<int>{2, 6}));
  EXPECT_EQ(RunTile({3}, {7, 8, 9}, {3}, DataType::kInt32, &dims),
            (std::vector<int32_t>{7, 8, 9, 7, 8, 9, 7, 8, 9}));
  // A multiplier of ones must return x unchanged.
  EXPECT_EQ(RunTile({2, 3}, x, {1, 1}, DataType::kInt8, &dims), x);
  EXPECT_EQ(dims, (std::vector<int>{2, 3}));
}

TEST(TileTest, MatchesTheIndexModel) {
  const std::vector<int> d = {2, 1, 3};
  std::vector<int32_t> x(6);
  // The values 1, 11, ... 51 are all different, so an element taken from the wrong place shows up.
  for (int i = 0; i < 6; ++i) x[i] = 10 * i + 1;
  // The first multiplier repeats all three axes at once; the others repeat the middle, the first
  // and the last axis alone, which separates the row copies from the block copies.
  for (const std::vector<int>& m :
       {std::vector<int>{2, 3, 2}, std::vector<int>{1, 4, 1},
        std::vector<int>{3, 1, 1}, std::vector<int>{1, 1, 3}}) {
    std::vector<int> dims;
    EXPECT_EQ(RunTile(d, x, m, DataType::kFloat32, &dims), TileModel(d, m, x));
  }
}

TEST(TileTest, MultiplierTypeAndValuesMakeNoDifference) {
  const std::vector<int32_t> x = {1, 2, 3, 4, 5, 6};
  std::vector<int> dims;
  const std::vector<int32_t> want = TileModel({2, 3}, {2, 2}, x);
  for (int type : {DataType::kFloat32, DataType::kInt32, DataType::kInt8}) {
    // The fill goes into each byte, so an int32 multiplier holds 0, 16843009 or 2139062143. Counts
    // taken from the data instead of the dims could not give the wanted 4x6 output.
    for (char fill : {0, 1, 127}) {
      EXPECT_EQ(RunTile({2, 3}, x, {2, 2}, type, &dims, fill), want);
    }
  }
}

TEST(TileTest, EmptyAndAxislessInputs) {
  std::vector<int> dims;
  // A repetition count of 0 on any axis: an empty output, nothing written.
  EXPECT_TRUE(
      RunTile({2, 3}, {1, 2, 3, 4, 5, 6}, {0, 2}, DataType::kInt32, &dims)
          .empty());
  // Only the axis with count 0 collapses; the other is still multiplied, 3 * 2 = 6.
  EXPECT_EQ(dims, (std::vector<int>{0, 6}));
  EXPECT_TRUE(
      RunTile({2, 3}, {1, 2, 3, 4, 5, 6}, {2, 0}, DataType::kInt32, &dims)
          .empty());
  EXPECT_EQ(dims, (std::vector<int>{4, 0}));
  // Without axes there is nothing to repeat, yet the tensor still holds one element, which has to
  // be copied.
  EXPECT_EQ(RunTile({}, {42}, {}, DataType::kInt32, &dims),
            (std::vector<int32_t>{42}));
  EXPECT_TRUE(dims.empty());
}

TEST(TileTest, TextRecordAndConstancy) {
  // 2 * 3 int32 values of 4 bytes each.
  const std::vector<char> bytes(24, 0);
  Const k("k", DataType::kInt32, {2, 3}, bytes, {}, {});
  Placeholder m("m", DataType::kInt32, {2, 1});
  Tile over_const("tile", k.outputs()[0], m.outputs()[0]);
  // The record ends after the two input names: Tile adds no fields of its own.
  EXPECT_EQ(Saved(over_const),
            Bytes().I32(36).Str("tile").U64(2).Str("k:0").Str("m:0").data);
  InterpreterForTest t({&k, &m, &over_const});
  // The text is checked on the node found in the interpreter's graph, so the expected order index
  // is taken from that node too.
  Node* loaded = t.graph()->FindNode("tile");
  EXPECT_EQ(loaded->ToString(),
            "tile\nOp: kTile\nOrder Index: " + std::to_string(loaded->order()) +
                "\nx: k:0(ref)\nmultiplier: m:0(ref)");
  t.PrepareAndReset();
  // The multiplier is not constant, the output is: only x counts.
  EXPECT_TRUE(t.tensor("tile")->is_const());

  // The roles are swapped: a constant multiplier must not make the output constant when x is not.
  Placeholder x("x", DataType::kInt32, {2, 3});
  Tile over_input("tile", x.outputs()[0], k.outputs()[0]);
  InterpreterForTest t2({&x, &k, &over_input});
  t2.PrepareAndReset();
  EXPECT_FALSE(t2.tensor("tile")->is_const());
}

TEST(TileDeathTest, RankMismatchIsRefused) {
  std::vector<int> dims;
  // EXPECT_EXIT runs the graph in a child process, so the failed check ends only that process. The
  // pattern accepts any line number, which lets tile.cc be edited without touching this test.
  EXPECT_EXIT(RunTile({2, 3}, {1, 2, 3, 4, 5, 6}, {2}, DataType::kInt32, &dims),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/tile:[0-9]+ input edge x.ndims\\(\\) "
              "= 2 and input edge multiplier.ndims\\(\\) = 1. They should be "
              "equal. Error found in node: tile\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

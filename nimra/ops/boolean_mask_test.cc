/*
 * Runs the mask operator in small networks and compares results with hand-worked values. The
 * fixture fills x with 0, 1, 2, …, so each output value is also the flat index it was copied from.
 * Further tests pin the saved bytes and the text form, and the death tests expect exit code 1 with
 * a matching message, from preparation or from a later run.
 */
#include "nimra/ops/boolean_mask.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Placeholder "x" (values 0, 1, 2, …) and constant mask "m" → BooleanMask
// "bm" → Output "out".
struct BooleanMaskGraph {
  BooleanMaskGraph(const std::vector<int>& x_dims, int axis,
                   const std::vector<int>& mask_dims,
                   const std::vector<int32_t>& mask_values,
                   int x_dtype = DataType::kFloat32)
      : x("x", x_dtype, x_dims),
        mask(ConstOf<int32_t>("m", DataType::kInt32, mask_dims, mask_values)),
        op("bm", x.outputs()[0], mask->outputs()[0], axis),
        out("out", op.outputs()[0]),
        t({&x, mask.get(), &op, &out}) {}
  // Prepares anew on each call, so the mask is recounted every time. The input is written only
  // after preparation, because an arena-placed tensor has no data before the first plan.
  std::vector<float> Run() {
    t.PrepareAndReset();
    std::vector<float> values(t.tensor("x")->NumElements());
    std::iota(values.begin(), values.end(), 0.0f);
    t.Write<float>("x", values);
    t.Run();
    return t.Read<float>("out");
  }
  // Declaration order is initialization order: op takes edges of x and mask, out takes an edge of
  // op, and t takes pointers to all four.
  Placeholder x;
  std::unique_ptr<Const> mask;
  BooleanMask op;
  Output out;
  InterpreterForTest t;
};

TEST(BooleanMaskTest, KeepsPositionsWithNonZeroMaskValues) {
  struct Case {
    std::vector<int> x_dims;
    int axis;
    std::vector<int> mask_dims;
    std::vector<int32_t> mask;
    std::vector<int> want_dims;
    std::vector<float> want;
  };
  const Case cases[] = {
      // First and last value of every run of four.
      {{2, 3, 4},
       -1,
       {4},
       {1, 0, 0, 1},
       {2, 3, 2},
       {0, 3, 4, 7, 8, 11, 12, 15, 16, 19, 20, 23}},
      // Rows 1, 3 and 4: any non-zero value keeps.
      {{5, 2}, 0, {5}, {0, 2, 0, -1, 1}, {3, 2}, {2, 3, 6, 7, 8, 9}},
      // A middle axis, the same mask for each outer block.
      {{2, 3, 2}, 1, {3}, {1, 0, 1}, {2, 2, 2}, {0, 1, 4, 5, 6, 7, 10, 11}},
      // Over every axis: the kept values in row-major order.
      {{2, 3}, 0, {2, 3}, {0, 1, 1, 1, 0, 1}, {4}, {1, 2, 3, 5}},
      // Two leading axes of three.
      {{2, 2, 2}, 0, {2, 2}, {1, 0, 0, 1}, {2, 2}, {0, 1, 6, 7}},
  };
  for (const Case& c : cases) {
    BooleanMaskGraph g(c.x_dims, c.axis, c.mask_dims, c.mask);
    EXPECT_EQ(g.Run(), c.want) << c.axis;
    // The values alone would not tell {4} from {2, 2}, so the dims are compared too.
    EXPECT_EQ(g.t.tensor("bm")->dims(), c.want_dims) << c.axis;
  }
}

// A count of 0 is valid: Prepare declares {3, 0}, Eval finds the same 0, and its loop skips all
// four positions in each of the three outer blocks.
TEST(BooleanMaskTest, AllZeroMaskGivesAnEmptyAxis) {
  BooleanMaskGraph g({3, 4}, 1, {4}, {0, 0, 0, 0});
  EXPECT_TRUE(g.Run().empty());
  EXPECT_EQ(g.t.tensor("bm")->dims(), (std::vector<int>{3, 0}));
  EXPECT_EQ(g.t.tensor("bm")->NumElements(), 0);
}

TEST(BooleanMaskTest, RecordTextAndLoad) {
  Placeholder x("x", DataType::kFloat32, {2, 4});
  auto mask = ConstOf<int32_t>("m", DataType::kInt32, {4}, {1, 0, 1, 0});
  BooleanMask op("bm", x.outputs()[0], mask->outputs()[0], -1);
  Bytes want;
  // The axis is stored as given, -1 and not the resolved 1, since Prepare resolves it in a local
  // and leaves axis_ alone.
  want.I32(OpType::kBooleanMask).Str("bm").U64(2).Str("x:0").Str("m:0").I32(-1);
  EXPECT_EQ(Saved(op), want.data);
  EXPECT_EQ(op.ToString(),
            "bm\nOp: kBooleanMask\nOrder Index: -1\nx: x:0(ref)\nmask: "
            "m:0(ref)\naxis: -1");
  // Holds the axis only, because the loading constructor receives the name and the inputs as
  // arguments.
  Bytes params;
  params.I32(-1);
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  BooleanMask loaded(archive, "bm", {x.outputs()[0], mask->outputs()[0]});
  // Equal bytes show that the archived -1 replaced the 0 the loading constructor starts from.
  EXPECT_EQ(Saved(loaded), want.data);
}

// Nothing may follow the location but a space and the line end, so this matches the checks that
// stream no text and not the one about missing values.
const char kBooleanMaskNoText[] =
    "Check failed at nimra/ops/boolean_mask:[0-9]+ \n$";

TEST(BooleanMaskDeathTest, RefusedShapesAndTypes) {
  struct Case {
    const char* what;
    std::vector<int> x_dims;
    int axis;
    std::vector<int> mask_dims;
    int x_dtype;
  };
  // Each row fails one check: -3 + 2 is -1; 2 is not below 2; 1 + 2 axes exceed 2; 3 differs from
  // 4; and x is not float32.
  const Case cases[] = {
      {"axis below -ndims", {2, 4}, -3, {4}, DataType::kFloat32},
      {"axis ndims", {2, 4}, 2, {4}, DataType::kFloat32},
      {"mask one axis too long", {2, 4}, 1, {4, 1}, DataType::kFloat32},
      {"mask dim differs", {2, 4}, 1, {3}, DataType::kFloat32},
      {"int32 x", {2, 4}, 1, {4}, DataType::kInt32},
  };
  for (const Case& c : cases) {
    int n = 1;
    // The number of mask values must fit the dims, for example 4 for {4, 1}.
    for (int d : c.mask_dims) n *= d;
    BooleanMaskGraph g(c.x_dims, c.axis, c.mask_dims,
                       std::vector<int32_t>(n, 1), c.x_dtype);
    EXPECT_EXIT(g.t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                kBooleanMaskNoText)
        << c.what;
  }
  Placeholder x("x", DataType::kFloat32, {2, 4});
  // The fixture's mask is int32 by construction, so a float mask needs a network built by hand.
  auto mask = ConstOf<float>("m", DataType::kFloat32, {4}, {1, 0, 1, 0});
  BooleanMask op("bm", x.outputs()[0], mask->outputs()[0], 1);
  InterpreterForTest t({&x, mask.get(), &op});
  EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              kBooleanMaskNoText);
}

TEST(BooleanMaskDeathTest, MaskComputedInTheRunStopsInPrepare) {
  FakeOps fakes({OpType::kGetShape});
  Placeholder x("x", DataType::kFloat32, {2, 4});
  TestOp m("m", {}, TestOp::Params(), OpType::kGetShape);
  BooleanMask op("bm", x.outputs()[0], m.outputs()[0], 1);
  InterpreterForTest t({&x, &m, &op});
  // The hook goes on the node found through t. It declares the type and dims the operator expects,
  // so the earlier checks pass; kShared memory is what makes HasBoundValues false.
  t.Find<TestOp>("m")->prepare_hook = [](TestOp* self, Context* ctx) {
    ctx->AllocateTensor(self->outputs()[0], false, DataType::kInt32, {4},
                        MemoryType::kShared, false);
  };
  EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/boolean_mask:[0-9]+ BooleanMask bm: "
              "the mask m:0 has no values before the run; it must be a "
              "constant or bound data\\.\n$");
}

// Run prepares with two kept positions and succeeds. Setting entry 1 from 0 to 7 raises the count
// to three while the output still has room for two.
TEST(BooleanMaskDeathTest, CountGrownAfterPrepareStopsInEval) {
  BooleanMaskGraph g({2, 4}, 1, {4}, {1, 0, 1, 0});
  g.Run();
  // The constant's bytes changed under the prepared output.
  g.t.tensor("m")->data<int32_t>()[1] = 7;
  // Calls t.Run directly: g.Run would prepare again and size the output for the new count, so the
  // check would not fire.
  EXPECT_EXIT(g.t.Run(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/boolean_mask:[0-9]+ BooleanMask bm: "
              "the mask keeps 3 positions; it kept 2 when prepared\\.\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

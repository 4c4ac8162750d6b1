/*
 * Checks GetShape on placeholders and on a constant by preparing and running small graphs, then
 * compares its saved bytes and its text with expected ones.
 */
#include "nimra/ops/get_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

TEST(GetShapeTest, WritesTheDimsAsInt32) {
  Placeholder in("x", DataType::kFloat32, {2, 3, 4});
  GetShape op("op", Out(&in));
  Output out("out", Out(&op));
  InterpreterForTest t({&in, &op, &out});
  t.PrepareAndReset();
  t.Run();
  EXPECT_EQ(t.tensor("out")->dims(), std::vector<int>{3});
  EXPECT_EQ(t.tensor("out")->dtype(), DataType::kInt32);
  EXPECT_FALSE(t.tensor("op")->is_const());
  EXPECT_EQ(t.Read<int32_t>("out"), (std::vector<int32_t>{2, 3, 4}));
  // A new shape of the input shows after the next Prepare.
  t.Resize("x", {5, 1});
  // Going from three dims to two shrinks the output from [3] to [2], so it has to be declared
  // again before Run can copy {5, 1}.
  t.PrepareAndReset();
  t.Run();
  EXPECT_EQ(t.Read<int32_t>("out"), (std::vector<int32_t>{5, 1}));
}

TEST(GetShapeTest, ScalarGivesNoElementsAndConstantStaysConstant) {
  Placeholder scalar("x", DataType::kInt8, {});
  GetShape op("op", Out(&scalar));
  InterpreterForTest t({&scalar, &op});
  t.PrepareAndReset();
  t.Run();
  EXPECT_EQ(t.tensor("op")->dims(), std::vector<int>{0});
  EXPECT_EQ(t.tensor("op")->NumElements(), 0);

  auto c = ConstOf<int32_t>("c", DataType::kInt32, {4, 1}, {1, 2, 3, 4});
  GetShape of_const("op", Out(c.get()));
  InterpreterForTest t2({c.get(), &of_const});
  t2.PrepareAndReset();
  t2.Run();
  // The constant's elements 1 to 4 do not matter; its dims 4 and 1 are what comes out.
  EXPECT_TRUE(t2.tensor("op")->is_const());
  EXPECT_EQ(t2.Read<int32_t>("op"), (std::vector<int32_t>{4, 1}));
}

TEST(GetShapeTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2});
  GetShape op("op", Out(&in));
  Bytes want;
  want.I32(12).Str("op").U64(1).Str("x:0");
  EXPECT_EQ(Saved(op), want.data);
  // This op was never handed to an interpreter, and its order index reads -1.
  EXPECT_EQ(op.ToString(), "op\nOp: kGetShape\nOrder Index: -1\nx: x:0(ref)");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Runs the op in small graphs and checks row lengths, the result for a zero row, the constant
 * flag, the saved bytes and text, and the refused inputs. RunL2Norm covers the plain numeric
 * cases; tests that need a constant input, the node itself or a failing Prepare build their own
 * graph. Each graph is prepared before it is run or its tensors are inspected.
 */
#include "nimra/ops/l2_norm.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/shift_scale_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Placeholder x -> L2Norm -> out, run once.
std::vector<float> RunL2Norm(const std::vector<int>& dims,
                             const std::vector<float>& x, float scale) {
  // The interpreter is given the nodes' addresses, so they are declared before it and, being
  // locals, are destroyed after it.
  Placeholder in("x", DataType::kFloat32, dims);
  L2Norm op("op", Out(&in), scale);
  Output out("out", Out(&op));
  InterpreterForTest t({&in, &op, &out});
  t.PrepareAndReset();
  t.Write<float>("x", x);
  t.Run();
  return t.Read<float>("out");
}

TEST(L2NormTest, RowsTakeTheLengthScale) {
  const std::vector<int> dims = {2, 3, 5};
  const std::vector<float> x = ShiftScaleRandom(30, -4, 4, 7);
  for (float scale : {1.0f, 2.0f, 0.5f}) {
    const std::vector<float> y = RunL2Norm(dims, x, scale);
    // Flipping the sign of scale flips only the sign of each product, since rounding to nearest is
    // symmetric, so the outputs must be exact opposites.
    const std::vector<float> reversed = RunL2Norm(dims, x, -scale);
    for (int row = 0; row < 6; ++row) {
      double norm = 0, length = 0;
      // Sums run in double, so the reference adds little rounding error of its own to the
      // comparison.
      for (int j = 0; j < 5; ++j)
        norm += double{x[row * 5 + j]} * x[row * 5 + j];
      norm = std::sqrt(norm);
      for (int j = 0; j < 5; ++j) {
        const int i = row * 5 + j;
        length += double{y[i]} * y[i];
        // The tolerance follows scale: at 0.5 it is 5e-7, at 2 it is 2e-6.
        EXPECT_NEAR(y[i], x[i] / norm * scale, 1e-6 * scale) << i;
        EXPECT_EQ(reversed[i], -y[i]) << i;
      }
      EXPECT_NEAR(std::sqrt(length), scale, 2e-6 * scale) << row;
    }
  }
}

// The rows have norms 5, 0 and 10. The first gives 3 / 5 and 4 / 5, the last -6 / 10 and 8 / 10,
// while the middle one divides 0 by 0 without touching its neighbours.
TEST(L2NormTest, AZeroRowGivesNaNOnlyThere) {
  const std::vector<float> y = RunL2Norm({3, 2}, {3, 4, 0, 0, -6, 8}, 1.0f);
  EXPECT_EQ(y[0], 0.6f);
  EXPECT_EQ(y[1], 0.8f);
  EXPECT_TRUE(std::isnan(y[2]));
  EXPECT_TRUE(std::isnan(y[3]));
  EXPECT_EQ(y[4], -0.6f);
  EXPECT_EQ(y[5], 0.8f);
}

TEST(L2NormTest, OutputIsConstantWhenXIs) {
  auto c = ConstOf<float>("x", DataType::kFloat32, {1, 2}, {3, 4});
  L2Norm op("op", Out(c.get()), 10.0f);
  Output out("out", Out(&op));
  InterpreterForTest t({c.get(), &op, &out});
  t.PrepareAndReset();
  t.Run();
  EXPECT_TRUE(t.tensor("op")->is_const());
  // The norm of [3, 4] is 5, so scale 10 gives 3 / 5 * 10 = 6 and 4 / 5 * 10 = 8.
  EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{6, 8}));
  Placeholder in("x", DataType::kFloat32, {1, 2});
  L2Norm variable("op", Out(&in), 10.0f);
  InterpreterForTest t2({&in, &variable});
  t2.PrepareAndReset();
  EXPECT_FALSE(t2.tensor("op")->is_const());
  // Cost needs a prepared graph but no run, as it reads only the size of x: 2 * 2 elements = 4.
  EXPECT_EQ(t2.graph()->FindNode("op")->Cost(t2.interpreter()->context()), 4);
}

TEST(L2NormTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2, 3});
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end. The bytes are in little-endian order, as cereal's binary archive writes the machine's own
  // layout.
  const std::string one("\x00\x00\x80\x3f", 4);  // float32 1
  L2Norm op("op", Out(&in), 1.0f);
  Bytes common;
  common.I32(15).Str("op").U64(1).Str("x:0");
  EXPECT_EQ(Saved(op), common.data + one);
  EXPECT_EQ(op.ToString(),
            "op\nOp: kL2Norm\nOrder Index: -1\nx: x:0(ref)\nscale: 1");
  // The stream holds the four bytes of scale alone, since the constructor takes name and inputs as
  // arguments.
  std::istringstream stream(one);
  cereal::BinaryInputArchive archive(stream);
  L2Norm loaded(archive, "op", {Out(&in)});
  EXPECT_EQ(loaded.scale(), 1.0f);
  auto last_line = [&](float scale) {
    const std::string text = L2Norm("op", Out(&in), scale).ToString();
    return text.substr(text.rfind('\n') + 1);
  };
  EXPECT_EQ(last_line(1e-5f), "scale: 1e-05");
  EXPECT_EQ(last_line(2.5f), "scale: 2.5");
  EXPECT_EQ(last_line(1234567.0f), "scale: 1.23457e+06");
}

TEST(L2NormDeathTest, RefusedInputs) {
  const struct {
    int dtype;
    std::vector<int> dims;
    const char* text;
  } cases[] = {
      {DataType::kInt32, {2, 3}, ""},
      {DataType::kFloat32, {6}, ""},  // one row, but one dimension
      {DataType::kFloat32, {2, 0}, "x of node op has a last dim of 0"},
  };
  for (const auto& c : cases) {
    Placeholder in("x", c.dtype, c.dims);
    L2Norm op("op", Out(&in), 1.0f);
    // The graph is prepared inside the macro because a failed check ends the process; the death
    // test runs the statement in a child process and expects exit code 1.
    EXPECT_EXIT(InterpreterForTest({&in, &op}).PrepareAndReset(),
                ::testing::ExitedWithCode(1),
                NormCheckPattern("nimra/ops/l2_norm", c.text))
        << c.text;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Runs the arg-max and arg-min node in small graphs and checks its indices, workspace, saved
 * record, text and refusals. RunArgMinMax builds a placeholder, the node and an output, runs them
 * and copies the results out, so most tests just compare an ArgResult with expected values. The
 * record test works on saved bytes instead, and the death test expects the process to exit while
 * the graph is being prepared.
 */
#include "nimra/ops/argminmax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Copies of the output and workspace, which stay valid after the interpreter local to RunArgMinMax
// is destroyed.
struct ArgResult {
  std::vector<int> dims;
  std::vector<int32_t> indices;
  std::vector<int> workspace_dims;
  std::vector<float> workspace;
};

// x -> ArgMinMax "arg" -> out; also reads the node's workspace.
ArgResult RunArgMinMax(const std::vector<int>& x_dims,
                       const std::vector<float>& x, int axis, bool is_arg_max,
                       int x_type = DataType::kFloat32) {
  Placeholder in("x", x_type, x_dims);
  ArgMinMax arg("arg", in.outputs()[0], axis, is_arg_max);
  Output out("out", arg.outputs()[0]);
  InterpreterForTest t({&in, &arg, &out});
  t.PrepareAndReset();
  t.Write<float>("x", x);
  t.Run();
  ArgResult r;
  r.dims = t.tensor("out")->dims();
  r.indices = t.Read<int32_t>("out");
  // The workspace is not a graph output, so it is reached through the internal edge of the node
  // that the interpreter's graph holds, not through the local arg.
  const Node* loaded = t.graph()->FindNode("arg");
  const Tensor* v =
      t.interpreter()->context()->GetTensor(loaded->internal_edges()[0]);
  r.workspace_dims = v->dims();
  r.workspace.resize(v->NumElements());
  v->CopyTo(r.workspace.data(), 0);
  return r;
}

TEST(ArgMinMaxTest, RowsAndColumns) {
  const std::vector<float> x = {1, 5, 5, 7, 2, 7};  // [2, 3]
  // Axis -1 means axis 1 here. Row {1, 5, 5} has its maximum at 1 and 2, row {7, 2, 7} at 0 and 2,
  // and the earlier position is expected in both.
  const ArgResult max_rows = RunArgMinMax({2, 3}, x, -1, true);
  EXPECT_EQ(max_rows.dims, std::vector<int>{2});
  EXPECT_EQ(max_rows.indices, (std::vector<int32_t>{1, 0}));  // ties: first
  EXPECT_EQ(RunArgMinMax({2, 3}, x, 1, false).indices,
            (std::vector<int32_t>{0, 1}));
  const ArgResult max_columns = RunArgMinMax({2, 3}, x, 0, true);
  // The columns are {1, 7}, {5, 2} and {5, 7}, so the maxima sit in rows 1, 0 and 1. Axis 0 gives
  // a single block, which is why the workspace holds all the maxima.
  EXPECT_EQ(max_columns.indices, (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(max_columns.workspace_dims, std::vector<int>{3});
  EXPECT_EQ(max_columns.workspace, (std::vector<float>{7, 5, 7}));
  const ArgResult vector = RunArgMinMax({3}, {2, 9, 9}, 0, true);
  // Removing the only axis leaves a result without dimensions that still holds one element.
  EXPECT_TRUE(vector.dims.empty());
  EXPECT_EQ(vector.indices, std::vector<int32_t>{1});
}

TEST(ArgMinMaxTest, MiddleAxisAndTheLastBlocksWorkspace) {
  std::vector<float> x(24);
  // Neighbours along axis 1 are 3 elements apart, so their values step by 21 modulo 11, that is
  // 10. The four values compared are therefore distinct, and ties play no part in this test.
  for (int i = 0; i < 24; ++i) x[i] = static_cast<float>((i * 7) % 11);
  for (bool is_max : {true, false}) {
    const ArgResult r = RunArgMinMax({2, 4, 3}, x, 1, is_max);
    EXPECT_EQ(r.dims, (std::vector<int>{2, 3}));
    EXPECT_EQ(r.workspace_dims, std::vector<int>{3});
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 3; ++k) {
        int best = 0;
        for (int j = 1; j < 4; ++j) {
          // Row-major position of element (i, j, k) in dims {2, 4, 3}.
          const float v = x[(i * 4 + j) * 3 + k];
          const float b = x[(i * 4 + best) * 3 + k];
          if (is_max ? v > b : v < b) best = j;
        }
        EXPECT_EQ(r.indices[i * 3 + k], best);
        // Block 1 overwrites what block 0 left, so only its extremes can be compared.
        if (i == 1) EXPECT_EQ(r.workspace[k], x[(4 + best) * 3 + k]);
      }
    }
  }
  // An axis of length 1: zeros, and the last block as workspace.
  const ArgResult single = RunArgMinMax({3, 1, 2}, {1, 2, 3, 4, 5, 6}, 1, true);
  EXPECT_EQ(single.indices, std::vector<int32_t>(6, 0));
  EXPECT_EQ(single.workspace, (std::vector<float>{5, 6}));
}

TEST(ArgMinMaxTest, NanWinsOnlyInTheFirstSlice) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (bool is_max : {true, false}) {
    // In {nan, 5, -5} the NaN is the seed and index 0 stays for both modes. In {1, nan, 3} it is
    // passed over, giving 2 for the maximum and 0 for the minimum.
    EXPECT_EQ(RunArgMinMax({2, 3}, {nan, 5, -5, 1, nan, 3}, -1, is_max).indices,
              (std::vector<int32_t>{0, is_max ? 2 : 0}));
  }
}

TEST(ArgMinMaxTest, EmptyInputWritesNothing) {
  EXPECT_TRUE(RunArgMinMax({2, 0}, {}, 0, true).indices.empty());
  EXPECT_TRUE(RunArgMinMax({0, 3}, {}, 1, true).indices.empty());
}

TEST(ArgMinMaxTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2, 3});
  ArgMinMax arg("arg", in.outputs()[0], -1, false);
  // The axis is stored as given, -1, not as the normalized 1, followed by a zero byte for arg min.
  const std::string record =
      Bytes().I32(44).Str("arg").U64(1).Str("x:0").I32(-1).U8(0).data;
  EXPECT_EQ(Saved(arg), record);
  InterpreterForTest t({&in, &arg});
  const Node* loaded = t.graph()->FindNode("arg");
  EXPECT_EQ(Saved(*loaded), record);
  EXPECT_EQ(loaded->ToString(), "arg\nOp: kArgMinMax\nOrder Index: " +
                                    std::to_string(loaded->order()) +
                                    "\nx: x:0(ref)\naxis: -1\nis_arg_max: "
                                    "false");
  // Any non-zero flag byte reads as arg max.
  std::string file = WriteModel({&in, &arg});
  // The replacement has fields of the same widths, so the rest of the model's bytes keep their
  // positions.
  file.replace(file.find(record), record.size(),
               Bytes().I32(44).Str("arg").U64(1).Str("x:0").I32(1).U8(5).data);
  std::unique_ptr<Graph> graph = LoadModel(file);
  EXPECT_NE(
      graph->FindNode("arg")->ToString().find("\naxis: 1\nis_arg_max: true"),
      std::string::npos);
}

TEST(ArgMinMaxDeathTest, BadTypeOrAxisIsRefused) {
  const char kCheck[] = "FATAL  Check failed at nimra/ops/argminmax:[0-9]+ \n$";
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  EXPECT_EXIT(RunArgMinMax({2, 3}, x, 0, true, DataType::kInt32),
              ::testing::ExitedWithCode(1), kCheck);
  // With two dimensions, 2 fails the upper bound, while -3 normalizes to -1 and fails the lower
  // one.
  for (int axis : {2, -3}) {
    EXPECT_EXIT(RunArgMinMax({2, 3}, x, axis, true),
                ::testing::ExitedWithCode(1), kCheck)
        << axis;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

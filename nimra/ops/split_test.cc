/*
 * Compares the shapes and values of a Split's parts, its saved record, its text and its refusals
 * with results worked out by hand. The value tests go through RunSplit, which feeds 0, 1, 2, ...
 * into a Split and hands back each part, so an expected value is also the element's index in the
 * input. The refusal tests run the same path in a child process that must end with code 1. The
 * others build nodes directly to look at what a run does not show.
 */
#include "nimra/ops/split.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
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

struct SplitResult {
  std::vector<std::vector<int>> dims;
  std::vector<std::vector<float>> values;
};

// x (float, 0, 1, 2, ...) -> Split "s" -> one Output per part.
SplitResult RunSplit(const std::vector<int>& x_dims,
                     const std::vector<int>& splits, int axis) {
  Placeholder in("x", DataType::kFloat32, x_dims);
  Split split("s", in.outputs()[0], splits, axis);
  std::vector<std::unique_ptr<Output>> outs;
  std::vector<const Node*> nodes = {&in, &split};
  for (size_t i = 0; i < split.outputs().size(); ++i) {
    outs.push_back(
        std::make_unique<Output>("o" + std::to_string(i), split.outputs()[i]));
    nodes.push_back(outs.back().get());
  }
  InterpreterForTest t(nodes);
  t.PrepareAndReset();
  // The count comes from the prepared tensor, hence after PrepareAndReset; for dims {0, 4} it is 0
  // and an empty vector is written.
  std::vector<float> x(t.tensor("x")->NumElements());
  std::iota(x.begin(), x.end(), 0.0f);
  t.Write<float>("x", x);
  t.Run();
  SplitResult result;
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::string name = "o" + std::to_string(i);
    result.dims.push_back(t.tensor(name)->dims());
    result.values.push_back(t.Read<float>(name));
  }
  return result;
}

// Half-open: SplitRange(2, 5) is 2, 3, 4, and equal bounds give an empty vector.
std::vector<float> SplitRange(int from, int to) {
  std::vector<float> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<float>(i));
  return v;
}

TEST(SplitTest, PartSizesAlongOneAxis) {
  const struct {
    std::vector<int> splits;
    std::vector<int> sizes;
  } cases[] = {
      {{3}, {2, 2, 2}},
      {{2, -1, 1}, {2, 3, 1}},
      {{6}, {1, 1, 1, 1, 1, 1}},  // one entry is always a count
  };
  for (const auto& c : cases) {
    const SplitResult r = RunSplit({6}, c.splits, 0);
    ASSERT_EQ(r.dims.size(), c.sizes.size());
    // Parts are consecutive, so each starts where the one before ended: at 0, 2 and 5 for sizes 2,
    // 3 and 1.
    int start = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(r.dims[i], std::vector<int>{c.sizes[i]});
      EXPECT_EQ(r.values[i], SplitRange(start, start + c.sizes[i]));
      start += c.sizes[i];
    }
  }
  // The listed size already uses up the axis, so the open part gets 4 - 4 = 0 elements and is
  // still a valid output.
  const SplitResult open_empty = RunSplit({4}, {4, -1}, 0);
  EXPECT_EQ(open_empty.dims[1], std::vector<int>{0});
  EXPECT_EQ(open_empty.values[0], SplitRange(0, 4));
}

TEST(SplitTest, ColumnsOfEveryRow) {
  for (int axis : {1, -1}) {
    const SplitResult r = RunSplit({2, 6}, {2, 4}, axis);
    EXPECT_EQ(r.dims[0], (std::vector<int>{2, 2}));
    EXPECT_EQ(r.dims[1], (std::vector<int>{2, 4}));
    // Row 0 holds 0 to 5 and row 1 holds 6 to 11; a part gathers its columns from one row, then
    // from the next.
    EXPECT_EQ(r.values[0], (std::vector<float>{0, 1, 6, 7}));
    EXPECT_EQ(r.values[1], (std::vector<float>{2, 3, 4, 5, 8, 9, 10, 11}));
  }
  // Along the first axis of a 3-axis input the parts are runs of rows.
  const SplitResult r = RunSplit({4, 2, 3}, {1, 3}, -3);
  // One index of the first axis covers 2 * 3 = 6 values, so sizes 1 and 3 take 6 and 18 of the 24.
  EXPECT_EQ(r.values[0], SplitRange(0, 6));
  EXPECT_EQ(r.values[1], SplitRange(6, 24));
}

TEST(SplitTest, EmptyListAndEmptyInputs) {
  // An empty list is valid here because the split axis has size 0; on a size of 3 it is refused
  // below.
  Placeholder in("x", DataType::kFloat32, {2, 0});
  Split none("s", in.outputs()[0], {}, 1);
  EXPECT_TRUE(none.outputs().empty());
  InterpreterForTest t({&in, &none});
  t.PrepareAndReset();
  t.Run();
  // A zero-sized axis before the split one: nothing is copied.
  const SplitResult r = RunSplit({0, 4}, {1, 3}, 1);
  EXPECT_EQ(r.dims[0], (std::vector<int>{0, 1}));
  EXPECT_EQ(r.dims[1], (std::vector<int>{0, 3}));
}

TEST(SplitTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {6});
  Split sizes("s", in.outputs()[0], {2, -1, 1}, -1);
  // The node type, name and input come first, then the list behind its count, then the axis. Both
  // -1 values are stored as given, not resolved against the input.
  const std::string record = Bytes()
                                 .I32(48)
                                 .Str("s")
                                 .U64(1)
                                 .Str("x:0")
                                 .U64(3)
                                 .I32(2)
                                 .I32(-1)
                                 .I32(1)
                                 .I32(-1)
                                 .data;
  EXPECT_EQ(Saved(sizes), record);
  InterpreterForTest t({&in, &sizes});
  Node* loaded = t.graph()->FindNode("s");
  EXPECT_EQ(loaded->outputs().size(), 3u);
  EXPECT_EQ(Saved(*loaded), record);
  EXPECT_EQ(loaded->ToString(),
            "s\nOp: kSplit\nOrder Index: " + std::to_string(loaded->order()) +
                "\nx: x:0(ref)\nsize_splits: 2,-1,1\n"
                "axis: -1\nDims: -1");
  // A single entry prints as num instead of size_splits. This node was put in no graph, so its
  // order index is still -1.
  Split count("c", in.outputs()[0], {3}, 0);
  EXPECT_EQ(count.outputs().size(), 3u);
  EXPECT_EQ(count.ToString(),
            "c\nOp: kSplit\nOrder Index: -1\nx: x:0(ref)\nnum: 3\naxis: 0\n"
            "Dims: -1");
}

TEST(SplitTest, DestructorDetachesTheReaders) {
  Placeholder in("x", DataType::kFloat32, {6});
  auto split =
      std::make_unique<Split>("s", in.outputs()[0], std::vector<int>{2}, 0);
  // The reader outlives the Split that owns its edge, so the reference must turn null instead of
  // pointing at a freed edge.
  Output out("o", split->outputs()[1]);
  ASSERT_NE(out.inputs()[0]->edge(), nullptr);
  split.reset();
  EXPECT_EQ(out.inputs()[0]->edge(), nullptr);
}

TEST(SplitDeathTest, BadListsAndAxesAreRefused) {
  const std::string check = "FATAL  Check failed at nimra/ops/split:[0-9]+ \n$";
  const struct {
    std::vector<int> dims;
    std::vector<int> splits;
    int axis;
  } refused[] = {
      {{6}, {2, 3}, 0},      // sizes sum to 5, not 6
      {{1}, {2, -1}, 0},     // no room for the open part
      {{6}, {4}, 0},         // 6 is not a multiple of 4
      {{6}, {-3}, 0},        // a negative count
      {{6}, {0}, 0},         // zero parts
      {{6}, {-2, 8}, 0},     // a negative size
      {{3}, {}, 0},          // an empty list on a size of 3
      {{2, 6}, {2, 4}, 2},   // axis = ndims
      {{2, 6}, {2, 4}, -3},  // axis below -ndims
  };
  for (const auto& r : refused) {
    EXPECT_EXIT(RunSplit(r.dims, r.splits, r.axis),
                ::testing::ExitedWithCode(1), check)
        << r.splits.size() << " " << r.axis;
  }
  EXPECT_EXIT(RunSplit({6}, {2, -1, -1}, 0), ::testing::ExitedWithCode(1),
              "FATAL  num_or_size_splits contains more than one None\\(-1\\)"
              "\n$");
  // 200 divides evenly by 100, so only the limit of 99 outputs can refuse this, and the
  // constructor alone must do it.
  Placeholder in("x", DataType::kFloat32, {200});
  EXPECT_EXIT(Split("s", in.outputs()[0], {100}, 0),
              ::testing::ExitedWithCode(1), check);
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

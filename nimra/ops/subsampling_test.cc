/*
 * Checks the subsampling node inside small interpreter graphs and through its binary record. The
 * axis cases compare the node's byte copying with a reference that gathers the same values by
 * index arithmetic, so the two share no code. Other tests feed chunks one after another, chain the
 * node behind a splice, compare the saved bytes and the text, and expect the process to exit on
 * bad parameters or shapes.
 */
#include "nimra/ops/subsampling.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/seq2col.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Values 0, 1, 2, … for an input of `dims`.
std::vector<float> SubsamplingIota(const std::vector<int>& dims) {
  int n = 1;
  // A zero dim makes the product 0 and the input empty, which the cases with nothing to copy rely
  // on.
  for (int d : dims) n *= d;
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// x[…, k·sf, …] gathered by index arithmetic over row-major dims.
std::vector<float> SubsamplingReference(const std::vector<float>& x,
                                        const std::vector<int>& dims, int sf,
                                        int axis) {
  // The dims before the axis collapse into outer and those after it into inner, so three loops
  // serve tensors of any rank. An axis at either end leaves the matching product at 1.
  int outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= dims[i];
  for (size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
  std::vector<float> y;
  for (int o = 0; o < outer; ++o) {
    for (int k = 0; k * sf < dims[axis]; ++k) {
      for (int i = 0; i < inner; ++i) {
        // For dims [2, 4, 3], axis 1 and sf 2, o = 1, k = 1 and i = 0 give (1 · 4 + 1 · 2) · 3 + 0
        // = 18, the first value of frame 2 in the second sequence.
        y.push_back(x[(o * dims[axis] + k * sf) * inner + i]);
      }
    }
  }
  return y;
}

// Runs Placeholder → Subsampling (loaded from a record, so sf 1 is
// possible) → Output once over `x`.
std::vector<float> RunSubsampling(const std::vector<int>& dims, int sf,
                                  int axis, const std::vector<float>& x,
                                  std::vector<int>* out_dims) {
  Placeholder in("in", DataType::kFloat32, dims);
  Bytes record;
  // Name and inputs reach the loading constructor as arguments, so the record holds just the two
  // parameters, sf before axis.
  record.I32(sf).I32(axis);
  std::istringstream stream(record.data);
  cereal::BinaryInputArchive archive(stream);
  Subsampling sub(archive, "sub", {in.outputs()[0]});
  Output out("out", sub.outputs()[0]);
  InterpreterForTest t({&in, &sub, &out});
  t.PrepareAndReset();
  t.Write<float>("in", x);
  t.Run();
  *out_dims = t.tensor("out")->dims();
  return t.Read<float>("out");
}

TEST(SubsamplingTest, KeepsEverySfthSliceAlongTheAxis) {
  struct Case {
    std::vector<int> dims;
    int sf, axis;
    std::vector<int> want_dims;
  };
  // The wanted dims are written out by hand, so a wrong shape is caught even where the values are
  // empty and would compare equal.
  const Case cases[] = {
      {{1, 6, 4}, 3, 1, {1, 2, 4}},  // frames 0 and 3
      {{2, 4, 3}, 2, 1, {2, 2, 3}},  // frames 0 and 2 of each sequence
      {{2, 3, 6}, 3, 2, {2, 3, 2}},  // the last axis
      {{6, 2, 2}, 2, 0, {3, 2, 2}},  // axis 0
      {{2, 3}, 1, 1, {2, 3}},        // a stored sf of 1 copies x
      {{2, 0, 3}, 2, 1, {2, 0, 3}},  // nothing to copy
      {{3, 4, 0}, 2, 1, {3, 2, 0}},  // empty blocks
  };
  for (const Case& c : cases) {
    const std::vector<float> x = SubsamplingIota(c.dims);
    std::vector<int> dims;
    const std::vector<float> y = RunSubsampling(c.dims, c.sf, c.axis, x, &dims);
    EXPECT_EQ(dims, c.want_dims) << c.sf << " " << c.axis;
    EXPECT_EQ(y, SubsamplingReference(x, c.dims, c.sf, c.axis))
        << c.sf << " " << c.axis;
  }
  // Spelled out: frames 0 and 2 of [2, 4, 3], never the other sequence's.
  std::vector<int> dims;
  EXPECT_EQ(RunSubsampling({2, 4, 3}, 2, 1, SubsamplingIota({2, 4, 3}), &dims),
            (std::vector<float>{0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20}));
}

TEST(SubsamplingTest, IntegerDataAndConstantFlagPassThrough) {
  Placeholder in("in", DataType::kInt8, {1, 4, 2});
  Subsampling sub("sub", in.outputs()[0], 2, 1);
  Output out("out", sub.outputs()[0]);
  InterpreterForTest t({&in, &sub, &out});
  t.PrepareAndReset();
  // Four frames of two values: sf 2 keeps frames 0 and 2, which are (-128, 1) and (127, -5). The
  // extreme values show that the bytes arrive without a conversion.
  t.Write<int8_t>("in", {-128, 1, 2, 3, 127, -5, 6, 7});
  t.Run();
  EXPECT_EQ(t.Read<int8_t>("out"), (std::vector<int8_t>{-128, 1, 127, -5}));
  EXPECT_EQ(t.tensor("sub")->dtype(), DataType::kInt8);
  EXPECT_FALSE(t.tensor("sub")->is_const());
}

// Each run starts again at slice 0 of its own chunk. With chunks of 6 and sf 3 the kept positions
// are 0 and 3, then 6 and 9, the same as for the joined sequence; this holds because 6 is a
// multiple of 3.
TEST(SubsamplingTest, ChunksOfAMultipleOfSfStayInStep) {
  Placeholder in("in", DataType::kFloat32, {1, 6, 1});
  Subsampling sub("sub", in.outputs()[0], 3, 1);
  Output out("out", sub.outputs()[0]);
  InterpreterForTest t({&in, &sub, &out});
  t.PrepareAndReset();
  t.Write<float>("in", {0, 1, 2, 3, 4, 5});
  t.Run();
  EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{0, 3}));
  t.Write<float>("in", {6, 7, 8, 9, 10, 11});
  t.Run();
  EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{6, 9}));
}

TEST(SubsamplingTest, SplicedWindowOfOneValueFramesSubsampled) {
  // Windows of frames t − 3 … t of one value each; every second value kept
  // gives frames t − 3 and t − 1 (zeros before the stream's start).
  Placeholder in("in", DataType::kFloat32, {1, 1});
  Seq2Col splice("s", in.outputs()[0], 1, 4);
  Subsampling sub("sub", splice.outputs()[0], 2, 1);
  Output out("out", sub.outputs()[0]);
  InterpreterForTest t({&in, &splice, &sub, &out});
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("out")->dims(), (std::vector<int>{1, 2}));
  // Frame k carries 10k + 1 and frames before the first are zero. At k = 3 the wanted pair is
  // therefore frame(0) = 0 and frame(2) = 21.
  auto frame = [](int k) { return k < 1 ? 0.0f : 10.0f * k + 1; };
  for (int k = 1; k <= 7; ++k) {
    t.Write<float>("in", {frame(k)});
    t.Run();
    EXPECT_EQ(t.Read<float>("out"),
              (std::vector<float>{frame(k - 3), frame(k - 1)}))
        << k;
  }
}

TEST(SubsamplingTest, RecordAndTextEndingWithALineBreak) {
  Placeholder in("in", DataType::kFloat32, {1, 6, 4});
  Subsampling sub("sub", in.outputs()[0], 3, 1);
  Bytes want;
  // The node's common part comes first: type, name, the number of inputs and the input's edge
  // name. The node's own sf and axis follow as the last 8 bytes.
  want.I32(OpType::kSubsampling).Str("sub").U64(1).Str("in:0").I32(3).I32(1);
  EXPECT_EQ(Saved(sub), want.data);
  EXPECT_EQ(sub.ToString(),
            "sub\nOp: kSubsampling\nOrder Index: -1\nx: in:0(ref)\nsf: 3\n"
            "axis: 1\n");
  Bytes params;
  // These values differ from the 2 and 0 that the loading constructor passes on, so they can only
  // have come from the archive.
  params.I32(4).I32(2);
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  Subsampling loaded(archive, "sub", {in.outputs()[0]});
  EXPECT_EQ(loaded.sf(), 4);
  EXPECT_EQ(loaded.axis(), 2);
  // Both nodes have the same name and input, so their common parts are equally long and the
  // parameters start at the same offset.
  EXPECT_EQ(Saved(loaded).substr(want.data.size() - 8), params.data);
}

// Each refusal ends the process with code 1, so every statement runs in a child process of the
// death test. The closing line break and $ in the patterns pin the end of the message. Parameters
// are refused at construction or loading, while a mismatch with the input's dims shows up only in
// Prepare.
TEST(SubsamplingDeathTest, RefusedParametersAndShapes) {
  Placeholder in("in", DataType::kFloat32, {1, 5, 3});
  EXPECT_EXIT(Subsampling("sub", in.outputs()[0], 1, 0),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/subsampling:[0-9]+ sf_ is: 1\n$");
  EXPECT_EXIT(Subsampling("sub", in.outputs()[0], 2, -1),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/subsampling:[0-9]+ axis_ is: -1\n$");
  struct Case {
    int sf, axis;
    const char* text;
  };
  // A record may hold an sf of 1, so 0 is the largest value refused here, whereas the public
  // constructor already refuses 1. The message also names the node the record belongs to.
  const Case loads[] = {
      {0, 0, "sf_ is: 0 in the record of node sub"},
      {2, -2, "axis_ is: -2 in the record of node sub"},
  };
  for (const Case& c : loads) {
    Bytes record;
    record.I32(c.sf).I32(c.axis);
    EXPECT_EXIT(
        {
          std::istringstream stream(record.data);
          cereal::BinaryInputArchive archive(stream);
          Subsampling loaded(archive, "sub", {in.outputs()[0]});
        },
        ::testing::ExitedWithCode(1),
        std::string("Check failed at nimra/ops/subsampling:[0-9]+ ") + c.text +
            "\n$");
  }
  // Both nodes construct without complaint, since the constructor does not look at the dims of x.
  // Axis 1 has size 5, which leaves a remainder of 1 for sf 2; axis 3 is one past the last axis of
  // a 3-dim input.
  const Case prepares[] = {
      {2, 1, "5 is not a multiple of 2"},
      {2, 3, "axis_: 3, x->ndims\\(\\): 3"},
  };
  for (const Case& c : prepares) {
    Subsampling sub("sub", in.outputs()[0], c.sf, c.axis);
    Output out("out", sub.outputs()[0]);
    InterpreterForTest t({&in, &sub, &out});
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/ops/subsampling:[0-9]+ ") +
                    c.text + "\n$");
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

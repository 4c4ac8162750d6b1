/*
 * Runs small graphs and compares whole outputs, with hand-worked values and, on random shapes,
 * with a separate element-by-element reference. ReverseSequenceGraph builds the nodes and the
 * interpreter, and its Run prepares, writes x, runs and reads the output. Another test compares
 * saved bytes and text and loads records back. The death tests expect exit code 1 and a matching
 * message for a bad record, for inputs refused in Prepare and for a length changed before Eval.
 */
#include "nimra/ops/reverse_sequence.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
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

// Placeholder "x" (values 0, 1, 2, … unless given) and, when lengths are
// given, constant "len" → ReverseSequence "rev" → Output "out".
struct ReverseSequenceGraph {
  // Members are initialised in their declared order, which matters here: op takes edges of x and
  // len, and t takes pointers to all the nodes, so it comes last.
  ReverseSequenceGraph(const std::vector<int>& dims, int seq_axis,
                       int batch_axis, const std::vector<int32_t>* lengths,
                       int dtype = DataType::kFloat32)
      : x("x", dtype, dims),
        len(lengths == nullptr
                ? nullptr
                : ConstOf<int32_t>("len", DataType::kInt32,
                                   {static_cast<int>(lengths->size())},
                                   *lengths)),
        op("rev", x.outputs()[0], seq_axis, batch_axis,
           len ? len->outputs()[0] : nullptr),
        out("out", op.outputs()[0]),
        t(len ? std::vector<const Node*>{&x, len.get(), &op, &out}
              : std::vector<const Node*>{&x, &op, &out}) {}
  // Prepares anew on each call. Empty values stand for the default 0, 1, 2, …, whose count is
  // taken from the prepared tensor.
  std::vector<float> Run(std::vector<float> values = {}) {
    t.PrepareAndReset();
    if (values.empty()) {
      values.resize(t.tensor("x")->NumElements());
      std::iota(values.begin(), values.end(), 0.0f);
    }
    t.Write<float>("x", values);
    t.Run();
    return t.Read<float>("out");
  }
  Placeholder x;
  std::unique_ptr<Const> len;
  ReverseSequence op;
  Output out;
  InterpreterForTest t;
};

// Each element moved by its multi-index: along s, index j < n goes to
// n − 1 − j, with n the length of its index along b.
std::vector<float> ReverseSequenceReference(const std::vector<float>& x,
                                            const std::vector<int>& dims, int s,
                                            int b,
                                            const std::vector<int32_t>& len) {
  std::vector<float> y(x.size());
  std::vector<int> index(dims.size(), 0);
  // Splits the flat index f into one index per axis, last axis first: for dims {2, 5}, f = 6 gives
  // {1, 1}. With s = 1, b = 0 and a length of 5, to becomes {1, 3} and g is 1·5 + 3 = 8.
  for (size_t f = 0; f < x.size(); ++f) {
    size_t rest = f;
    for (int a = static_cast<int>(dims.size()) - 1; a >= 0; --a) {
      index[a] = rest % dims[a];
      rest /= dims[a];
    }
    std::vector<int> to = index;
    if (index[s] < len[index[b]]) to[s] = len[index[b]] - 1 - index[s];
    size_t g = 0;
    for (size_t a = 0; a < dims.size(); ++a) g = g * dims[a] + to[a];
    y[g] = x[f];
  }
  return y;
}

TEST(ReverseSequenceTest, ReversesTheLeadingElementsOfEachSequence) {
  const std::vector<int32_t> lengths = {3, 5};
  ReverseSequenceGraph g({2, 5}, 1, 0, &lengths);
  // Row 0 turns its first three values and keeps 3, 4; row 1 has length 5, the full size, so all
  // of it turns.
  EXPECT_EQ(g.Run(), (std::vector<float>{2, 1, 0, 3, 4, 9, 8, 7, 6, 5}));
  EXPECT_EQ(g.t.tensor("rev")->dims(), (std::vector<int>{2, 5}));
}

// Length 0 has no j < n, and length 1 sends j = 0 to 1 − 1 − 0 = 0, so both rows stay as they
// were.
TEST(ReverseSequenceTest, LengthsZeroAndOneChangeNothing) {
  const std::vector<int32_t> lengths = {0, 1};
  ReverseSequenceGraph g({2, 3}, 1, 0, &lengths);
  EXPECT_EQ(g.Run(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

// Here the sequence axis comes before the batch axis, so Eval takes the s == lo side of its index
// choices, which the batch-major graphs do not.
TEST(ReverseSequenceTest, TimeMajorEqualsTransposedBatchMajor) {
  const std::vector<int32_t> lengths = {3, 5};
  // x[t][b] = 10·b + t: the transpose of the batch-major rows 0…4, 10…14.
  std::vector<float> time_major(10);
  for (int t = 0; t < 5; ++t) {
    for (int b = 0; b < 2; ++b) time_major[t * 2 + b] = 10.0f * b + t;
  }
  ReverseSequenceGraph g({5, 2}, 0, 1, &lengths);
  const std::vector<float> y = g.Run(time_major);
  const std::vector<float> want_rows = {2, 1, 0, 3, 4, 14, 13, 12, 11, 10};
  for (int t = 0; t < 5; ++t) {
    for (int b = 0; b < 2; ++b) {
      EXPECT_EQ(y[t * 2 + b], want_rows[b * 5 + t]) << t << " " << b;
    }
  }
}

TEST(ReverseSequenceTest, WithoutLengthsEverySequenceIsReversedWhole) {
  ReverseSequenceGraph g({2, 3}, 1, 0, nullptr);
  EXPECT_EQ(g.Run(), (std::vector<float>{2, 1, 0, 5, 4, 3}));
  // Negative axes: -1 and -2 mean 1 and 0.
  ReverseSequenceGraph n({2, 3}, -1, -2, nullptr);
  EXPECT_EQ(n.Run(), (std::vector<float>{2, 1, 0, 5, 4, 3}));
}

// The last axis lies inside the block, so its three values move together and keep their order:
// batch 0 turns all four rows, batch 1 only swaps its first two, 12 to 14 and 15 to 17.
TEST(ReverseSequenceTest, TrailingAxesMoveAsRows) {
  const std::vector<int32_t> lengths = {4, 2};
  ReverseSequenceGraph g({2, 4, 3}, 1, 0, &lengths);
  EXPECT_EQ(g.Run(), (std::vector<float>{9,  10, 11, 6,  7,  8,  3,  4,
                                         5,  0,  1,  2,  15, 16, 17, 12,
                                         13, 14, 18, 19, 20, 21, 22, 23}));
}

// Length 2 swaps -128 and 127, the ends of the int8 range, and leaves 5; a block here is one byte.
TEST(ReverseSequenceTest, IntegerDataMovesByBytes) {
  const std::vector<int32_t> lengths = {2};
  Placeholder x("x", DataType::kInt8, {1, 3});
  auto len = ConstOf<int32_t>("len", DataType::kInt32, {1}, lengths);
  ReverseSequence op("rev", x.outputs()[0], 1, 0, len->outputs()[0]);
  Output out("out", op.outputs()[0]);
  InterpreterForTest t({&x, len.get(), &op, &out});
  t.PrepareAndReset();
  t.Write<int8_t>("x", {-128, 127, 5});
  t.Run();
  EXPECT_EQ(t.Read<int8_t>("out"), (std::vector<int8_t>{127, -128, 5}));
}

TEST(ReverseSequenceTest, RandomShapesMatchTheIndexReference) {
  std::mt19937 gen(7);
  for (int trial = 0; trial < 20; ++trial) {
    const int ndims = 2 + trial % 3;
    std::vector<int> dims(ndims);
    for (int& d : dims) d = 1 + gen() % 4;
    const int s = gen() % ndims;
    // Draws from one value fewer and steps over s, so the two axes always differ: with ndims = 3
    // and s = 1, a draw of 0 stays 0 and 1 becomes 2.
    int b = gen() % (ndims - 1);
    if (b >= s) ++b;
    std::vector<int32_t> lengths(dims[b]);
    // The + 1 lets a length reach the full sequence size; 0 can come up too.
    for (int32_t& l : lengths) l = gen() % (dims[s] + 1);
    ReverseSequenceGraph g(dims, s, b, &lengths);
    std::vector<float> x(g.t.tensor("x")->NumElements());
    // The values are distinct and none is 0, so an element lost or zeroed shows in the comparison.
    std::iota(x.begin(), x.end(), 1.0f);
    ASSERT_EQ(g.Run(x), ReverseSequenceReference(x, dims, s, b, lengths))
        << utils::ToString(dims) << " seq " << s << " batch " << b;
  }
}

TEST(ReverseSequenceTest, RecordTextAndLoad) {
  Placeholder x("x", DataType::kFloat32, {2, 3});
  auto len = ConstOf<int32_t>("len", DataType::kInt32, {2}, {1, 2});
  ReverseSequence with("rev", x.outputs()[0], 1, 0, len->outputs()[0]);
  ReverseSequence without("rev", x.outputs()[0], -1, -2, nullptr);
  Bytes want_with, want_without;
  want_with.I32(OpType::kReverseSequence)
      .Str("rev")
      .U64(2)
      .Str("x:0")
      .Str("len:0");
  want_with.I32(1).I32(0).U8(1);
  want_without.I32(OpType::kReverseSequence).Str("rev").U64(1).Str("x:0");
  // Negative axes are saved as given, not normalised; without lengths only x is listed and the
  // flag byte is 0.
  want_without.I32(-1).I32(-2).U8(0);
  EXPECT_EQ(Saved(with), want_with.data);
  EXPECT_EQ(Saved(without), want_without.data);
  EXPECT_EQ(with.ToString(),
            "rev\nOp: kReverseSequence\nOrder Index: -1\nx: x:0(ref)\n"
            "seq_axis: 1\nbatch_axis: 0\nseq_lengths: len:0(ref)");
  EXPECT_EQ(without.ToString(),
            "rev\nOp: kReverseSequence\nOrder Index: -1\nx: x:0(ref)\n"
            "seq_axis: -1\nbatch_axis: -2");
  // Both records come with two inputs, so the flag alone decides whether the second is bound.
  for (bool flag : {true, false}) {
    Bytes params;
    params.I32(1).I32(0).U8(flag ? 1 : 0);
    std::istringstream stream(params.data);
    cereal::BinaryInputArchive archive(stream);
    ReverseSequence loaded(archive, "rev", {x.outputs()[0], len->outputs()[0]});
    EXPECT_EQ(loaded.inputs()[1]->edge(), flag ? len->outputs()[0] : nullptr);
    EXPECT_EQ(loaded.inputs().size(), 2u);
  }
}

// Matches a check that adds no message: after the location come a space and the end of the line.
const char kReverseSequenceNoText[] =
    "Check failed at nimra/ops/reverse_sequence:[0-9]+ \n$";

TEST(ReverseSequenceDeathTest, RefusedInputsStopInPrepare) {
  struct Case {
    const char* what;
    std::vector<int> x_dims;
    int seq, batch;
    int len_dtype;
    std::vector<int> len_dims;
    std::vector<int32_t> len;
  };
  const int kI = DataType::kInt32;
  // Each case aims at one of Prepare's checks. For equal axes, -1 over two dims wraps to 1, the
  // same as the sequence axis; in the count case the batch size is 2 but three lengths are given.
  const Case cases[] = {
      {"one dimension", {4}, 0, 0, kI, {1}, {1}},
      {"equal axes", {2, 3}, 1, -1, kI, {2}, {1, 1}},
      {"seq axis out of range", {2, 3}, 2, 0, kI, {2}, {1, 1}},
      {"two-dimensional lengths", {2, 3}, 1, 0, kI, {2, 1}, {1, 1}},
      {"float lengths", {2, 3}, 1, 0, DataType::kFloat32, {2}, {0, 0}},
      {"count differs from batch", {2, 3}, 1, 0, kI, {3}, {1, 1, 1}},
      {"negative length", {2, 3}, 1, 0, kI, {2}, {1, -1}},
      {"length above sequence", {2, 3}, 1, 0, kI, {2}, {4, 1}},
  };
  for (const Case& c : cases) {
    Placeholder x("x", DataType::kFloat32, c.x_dims);
    auto len = ConstOf<int32_t>("len", c.len_dtype, c.len_dims, c.len);
    ReverseSequence op("rev", x.outputs()[0], c.seq, c.batch,
                       len->outputs()[0]);
    InterpreterForTest t({&x, len.get(), &op});
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                kReverseSequenceNoText)
        << c.what;
  }
}

TEST(ReverseSequenceDeathTest, LengthsComputedInTheRunStopInPrepare) {
  FakeOps fakes({OpType::kGetShape});
  Placeholder x("x", DataType::kFloat32, {2, 3});
  TestOp len("len", {}, TestOp::Params(), OpType::kGetShape);
  ReverseSequence op("rev", x.outputs()[0], 1, 0, len.outputs()[0]);
  InterpreterForTest t({&x, &len, &op});
  // Gives the fake node an int32 output of shape {2}, which passes the checks on rank, type and
  // count, so that the missing values are what stops Prepare.
  t.Find<TestOp>("len")->prepare_hook = [](TestOp* self, Context* ctx) {
    ctx->AllocateTensor(self->outputs()[0], false, DataType::kInt32, {2},
                        MemoryType::kShared, false);
  };
  EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/reverse_sequence:[0-9]+ "
              "ReverseSequence rev: the lengths len:0 have no values before "
              "the run; they must be a constant or bound data\\.\n$");
}

TEST(ReverseSequenceDeathTest, LengthChangedAfterPrepareStopsInEval) {
  const std::vector<int32_t> lengths = {3, 5};
  ReverseSequenceGraph g({2, 5}, 1, 0, &lengths);
  g.Run();
  // One above the sequence size of 5. The next line calls t.Run directly because g.Run would
  // prepare again, and the stop has to come from Eval.
  g.t.tensor("len")->data<int32_t>()[1] = 6;
  EXPECT_EXIT(g.t.Run(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/reverse_sequence:[0-9]+ "
              "ReverseSequence rev: length 6 of batch index 1 is outside 0 "
              "to 5\\.\n$");
}

TEST(ReverseSequenceDeathTest, FlaggedRecordWithOneInputStops) {
  Placeholder x("x", DataType::kFloat32, {2, 3});
  Bytes params;
  params.I32(1).I32(0).U8(1);
  // The constructor itself exits, so the whole load sits inside the statement that the death test
  // runs in a child process.
  EXPECT_EXIT(
      {
        std::istringstream stream(params.data);
        cereal::BinaryInputArchive archive(stream);
        ReverseSequence loaded(archive, "rev", {x.outputs()[0]});
      },
      ::testing::ExitedWithCode(1),
      "Check failed at nimra/ops/reverse_sequence:[0-9]+ ReverseSequence "
      "rev: the record has a lengths input but lists no second input\\.\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

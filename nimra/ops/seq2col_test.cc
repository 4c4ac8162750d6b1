/*
 * Feeds Seq2Col one frame per run and compares every window with one computed directly from the
 * list of frames. Seq2ColGraph holds the network and its interpreter, and its Step does one write,
 * run and read, so the order of Step calls is the order of the stream. Other tests look at the
 * ring and position tensors through the node's internal edges, at the saved record, and at the
 * checks that end the process in a constructor or in Prepare.
 */
#include "nimra/ops/seq2col.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/context.h"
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

// Placeholder "in" [1, d] → Seq2Col "s" → Output "out", run through a
// loaded graph.
struct Seq2ColGraph {
  // Members are initialised in the order of their declaration, which must stay in, splice, out, t:
  // each node takes an edge of the one before, and t takes all three.
  Seq2ColGraph(int d, int dilation, int n_elements,
               int dtype = DataType::kFloat32)
      : in("in", dtype, {1, d}),
        splice("s", in.outputs()[0], dilation, n_elements),
        out("out", splice.outputs()[0]),
        t({&in, &splice, &out}) {
    t.PrepareAndReset();
  }
  // Runs one frame and returns the window.
  template <typename T>
  std::vector<T> Step(const std::vector<T>& frame) {
    t.Write<T>("in", frame);
    t.Run();
    return t.Read<T>("out");
  }
  Placeholder in;
  Seq2Col splice;
  Output out;
  InterpreterForTest t;
};

// Frame k (from 1) of width d: values 100·k + j.
std::vector<float> Seq2ColFrame(int k, int d) {
  std::vector<float> f(d);
  // The values name their frame and place, e.g. frame 3 of width 2 is {300, 301}; as small whole
  // numbers they are exact in float and can be compared with EXPECT_EQ.
  for (int j = 0; j < d; ++j) f[j] = 100.0f * k + j;
  return f;
}

// The window of frame t (from 0) of the whole sequence, zero frames before
// its start.
std::vector<float> Seq2ColReference(const std::vector<std::vector<float>>& seq,
                                    int t, int dilation, int n_elements,
                                    int d) {
  std::vector<float> window;
  for (int i = 0; i < n_elements; ++i) {
    // For t = 4, dilation 2 and 3 elements, src is 0, 2, 4. At t = 1 it is -3, -1, 1, so the first
    // two frames are zeros.
    const int src = t - (n_elements - 1 - i) * dilation;
    for (int j = 0; j < d; ++j) window.push_back(src < 0 ? 0.0f : seq[src][j]);
  }
  return window;
}

std::vector<float> Seq2ColJoin(const std::vector<std::vector<float>>& parts) {
  std::vector<float> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Seq2ColTest, OneElementOutputsEachRunsOwnFrame) {
  // One element makes a ring of a single frame: the position wraps to 0 after every run and the
  // window is the frame just written.
  Seq2ColGraph g(3, 1, 1);
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(g.Step(Seq2ColFrame(k, 3)), Seq2ColFrame(k, 3)) << k;
  }
  EXPECT_EQ(g.t.tensor("out")->dims(), (std::vector<int>{1, 3}));
}

TEST(Seq2ColTest, ThreeElementsDilationTwoAfterReset) {
  Seq2ColGraph g(2, 2, 3);
  const std::vector<float> z(2, 0.0f);
  auto f = [](int k) { return Seq2ColFrame(k, 2); };
  // The window reaches 4 runs back, so run 5 is the first without a zero frame. Run 6 also shows
  // the ring after it has wrapped and frame 1 has been overwritten.
  const std::vector<std::vector<float>> want = {
      Seq2ColJoin({z, z, f(1)}),       Seq2ColJoin({z, z, f(2)}),
      Seq2ColJoin({z, f(1), f(3)}),    Seq2ColJoin({z, f(2), f(4)}),
      Seq2ColJoin({f(1), f(3), f(5)}), Seq2ColJoin({f(2), f(4), f(6)})};
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(g.Step(f(k)), want[k - 1]) << "run " << k;
  }
  // The ring holds R = 5 frames.
  const Seq2Col* s = g.t.Find<Seq2Col>("s");
  Tensor* ring =
      g.t.interpreter()->context()->GetTensor(s->internal_edges()[0]);
  // 5 frames of 2 values each.
  EXPECT_EQ(ring->dims(), (std::vector<int>{10}));
}

TEST(Seq2ColTest, TwoElementsGivePreviousAndCurrentFrame) {
  Seq2ColGraph g(4, 1, 2);
  EXPECT_EQ(g.Step(Seq2ColFrame(1, 4)),
            Seq2ColJoin({std::vector<float>(4, 0.0f), Seq2ColFrame(1, 4)}));
  // The ring has just 2 slots here, so it wraps on every second run.
  for (int k = 2; k <= 5; ++k) {
    EXPECT_EQ(g.Step(Seq2ColFrame(k, 4)),
              Seq2ColJoin({Seq2ColFrame(k - 1, 4), Seq2ColFrame(k, 4)}))
        << k;
  }
}

TEST(Seq2ColTest, IntegerFramesAreSplicedByteForByte) {
  Seq2ColGraph g32(2, 1, 2, DataType::kInt32);
  EXPECT_EQ(g32.t.tensor("out")->dtype(), DataType::kInt32);
  g32.Step<int32_t>({-7, 2147483647});
  // The lowest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  // Such extreme values would not survive a detour through float.
  EXPECT_EQ(g32.Step<int32_t>({-2147483647 - 1, 5}),
            (std::vector<int32_t>{-7, 2147483647, -2147483647 - 1, 5}));
  Seq2ColGraph g8(3, 1, 2, DataType::kInt8);
  EXPECT_EQ(g8.t.tensor("out")->dtype(), DataType::kInt8);
  // The three leading zeros are the frame before the first one, taken from the reset ring.
  EXPECT_EQ(g8.Step<int8_t>({-128, 1, 127}),
            (std::vector<int8_t>{0, 0, 0, -128, 1, 127}));
  EXPECT_EQ(g8.Step<int8_t>({9, -9, 0}),
            (std::vector<int8_t>{-128, 1, 127, 9, -9, 0}));
}

TEST(Seq2ColTest, OutputIsConstantExactlyWhenTheInputIs) {
  const std::vector<float> frame = {1.5f, -2.0f};
  std::vector<char> bytes(8);
  // The constant takes its data as raw bytes: two floats of 4 bytes.
  std::memcpy(bytes.data(), frame.data(), 8);
  Const c("c", DataType::kFloat32, {1, 2}, bytes, {}, {});
  Seq2Col s("s", c.outputs()[0], 1, 2);
  Output out("out", s.outputs()[0]);
  InterpreterForTest t({&c, &s, &out});
  t.PrepareAndReset();
  t.Run();
  // Even a constant frame comes after a zero frame in the first run, because the history starts
  // empty.
  EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{0, 0, 1.5f, -2.0f}));
  EXPECT_TRUE(t.tensor("s")->is_const());

  Seq2ColGraph g(2, 1, 2);
  EXPECT_FALSE(g.t.tensor("s")->is_const());
  // The internal tensors must be the same kind in both graphs: the constant flag of x passes to
  // the output but not to the ring or the position.
  for (InterpreterForTest* run : {&t, &g.t}) {
    const Seq2Col* node = run->Find<Seq2Col>("s");
    Context* ctx = run->interpreter()->context();
    ASSERT_EQ(node->internal_edges().size(), 2u);
    const Tensor* ring = ctx->GetTensor(node->internal_edges()[0]);
    const Tensor* position = ctx->GetTensor(node->internal_edges()[1]);
    EXPECT_FALSE(ring->is_const());
    EXPECT_FALSE(position->is_const());
    EXPECT_EQ(ring->memory_type(), MemoryType::kPersistent);
    EXPECT_EQ(position->memory_type(), MemoryType::kPersistent);
    EXPECT_EQ(position->dtype(), DataType::kInt32);
    EXPECT_EQ(position->dims(), (std::vector<int>{1}));
  }
}

TEST(Seq2ColTest, ResetInTheMiddleStartsWithZeroFramesAgain) {
  Seq2ColGraph g(2, 1, 3);
  // Four runs fill the 3 slots and wrap once, so old data is in every slot when the reset comes.
  for (int k = 1; k <= 4; ++k) g.Step(Seq2ColFrame(k, 2));
  g.t.interpreter()->Reset();
  const std::vector<float> z(2, 0.0f);
  EXPECT_EQ(g.Step(Seq2ColFrame(9, 2)),
            Seq2ColJoin({z, z, Seq2ColFrame(9, 2)}));
  EXPECT_EQ(g.Step(Seq2ColFrame(8, 2)),
            Seq2ColJoin({z, Seq2ColFrame(9, 2), Seq2ColFrame(8, 2)}));
}

TEST(Seq2ColTest, FramesWithoutValuesRunWithoutCopying) {
  // A ring of no bytes: nothing to keep, and no ring size to wrap by.
  Seq2ColGraph g(0, 2, 3);
  EXPECT_TRUE(g.Step(std::vector<float>{}).empty());
  EXPECT_TRUE(g.Step(std::vector<float>{}).empty());
  EXPECT_EQ(g.t.tensor("out")->dims(), (std::vector<int>{1, 0}));
}

TEST(Seq2ColTest, ChunkedRunsEqualTheWholeSequenceSplice) {
  std::mt19937 gen(20261217);
  // The longest ring these ranges allow is (6 - 1) * 4 + 1 = 21 frames, so 50 runs wrap it at
  // least twice.
  std::uniform_int_distribution<int> n_dist(1, 6), dil_dist(1, 4),
      d_dist(1, 40);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int trial = 0; trial < 12; ++trial) {
    const int n = n_dist(gen), dilation = dil_dist(gen), d = d_dist(gen);
    std::vector<std::vector<float>> seq(50, std::vector<float>(d));
    for (auto& frame : seq) {
      for (float& v : frame) v = value(gen);
    }
    Seq2ColGraph g(d, dilation, n);
    for (int t = 0; t < 50; ++t) {
      // ASSERT stops at the first wrong run, since later windows would mostly repeat the same
      // error.
      ASSERT_EQ(g.Step(seq[t]), Seq2ColReference(seq, t, dilation, n, d))
          << "n_elements " << n << " dilation " << dilation << " D " << d
          << " run " << t;
    }
  }
}

TEST(Seq2ColTest, InterpretersOverOneGraphKeepSeparateHistories) {
  Seq2ColGraph g(3, 2, 2);
  // Both interpreters use the same node objects, so the runs can only stay apart if the history
  // lives in each interpreter's context.
  Interpreter second(g.t.graph());
  second.Prepare();
  second.Reset();
  std::vector<std::vector<float>> a, b;
  for (int k = 0; k < 6; ++k) {
    a.push_back(Seq2ColFrame(k + 1, 3));
    // Frames -10, -11 and so on hold negative values while those of a are positive, so a frame
    // from the wrong history shows at once. The runs alternate to give each a chance to disturb
    // the other.
    b.push_back(Seq2ColFrame(-k - 10, 3));
    EXPECT_EQ(g.Step(a[k]), Seq2ColReference(a, k, 2, 2, 3)) << k;
    second.GetTensor("in")->CopyFrom(b[k].data(), 0);
    second.Run();
    // 2 elements of 3 values each.
    std::vector<float> got(6);
    second.GetTensor("out")->CopyTo(got.data(), 0);
    EXPECT_EQ(got, Seq2ColReference(b, k, 2, 2, 3)) << k;
  }
}

TEST(Seq2ColTest, RecordTextAndLoad) {
  Placeholder in("in", DataType::kFloat32, {1, 4});
  Seq2Col s("s", in.outputs()[0], 2, 3);
  Bytes want;
  // The two parameters follow the common node record, dilation first.
  want.I32(OpType::kSeq2Col).Str("s").U64(1).Str("in:0").I32(2).I32(3);
  EXPECT_EQ(Saved(s), want.data);
  EXPECT_EQ(s.ToString(),
            "s\nOp: kSeq2Col\nOrder Index: -1\nx: in:0(ref)\ndilation: 2\n"
            "n_elements: 3");
  Bytes params;
  // The loading constructor reads only the parameters; the name and the inputs are passed to it as
  // arguments.
  params.I32(4).I32(5);
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  Seq2Col loaded(archive, "t", {in.outputs()[0]});
  EXPECT_EQ(loaded.dilation(), 4);
  EXPECT_EQ(loaded.n_elements(), 5);
  ASSERT_EQ(loaded.outputs().size(), 1u);
  ASSERT_EQ(loaded.internal_edges().size(), 2u);
  // The internal edges are numbered on from the output, which has index 0.
  EXPECT_EQ(loaded.internal_edges()[0]->name(), "t:1");
  EXPECT_EQ(loaded.internal_edges()[1]->name(), "t:2");
  Bytes short_record;
  // Just one of the two int32 values is there, so the archive throws before the range check is
  // reached again.
  short_record.I32(4);
  std::istringstream short_stream(short_record.data);
  cereal::BinaryInputArchive short_archive(short_stream);
  EXPECT_THROW(Seq2Col(short_archive, "u", {in.outputs()[0]}),
               cereal::Exception);
}

TEST(Seq2ColDeathTest, BadParametersStop) {
  Placeholder in("in", DataType::kFloat32, {1, 4});
  // The line break directly after the line number and space shows that the check adds no text.
  const std::string no_text = "Check failed at nimra/ops/seq2col:[0-9]+ \n$";
  EXPECT_EXIT(Seq2Col("s", in.outputs()[0], 0, 3), ::testing::ExitedWithCode(1),
              no_text);
  EXPECT_EXIT(Seq2Col("s", in.outputs()[0], 1, 0), ::testing::ExitedWithCode(1),
              no_text);
  for (auto params : {std::vector<int>{0, 3}, std::vector<int>{2, 0}}) {
    Bytes record;
    record.I32(params[0]).I32(params[1]);
    // The constructor call inside the block passes its first check with the fixed values 1, 1 and
    // must fail on the values read.
    EXPECT_EXIT(
        {
          std::istringstream stream(record.data);
          cereal::BinaryInputArchive archive(stream);
          Seq2Col loaded(archive, "s", {in.outputs()[0]});
        },
        ::testing::ExitedWithCode(1), no_text)
        << params[0] << " " << params[1];
  }
}

TEST(Seq2ColDeathTest, InputOtherThanOneFrameStops) {
  const std::string no_text = "Check failed at nimra/ops/seq2col:[0-9]+ \n$";
  for (const std::vector<int>& dims :
       {std::vector<int>{1, 2, 3}, std::vector<int>{4},
        std::vector<int>{2, 3}}) {
    Placeholder in("in", DataType::kFloat32, dims);
    Seq2Col s("s", in.outputs()[0], 1, 2);
    Output out("out", s.outputs()[0]);
    InterpreterForTest t({&in, &s, &out});
    // Building the node looks at no shape, so the network is made normally and the exit comes from
    // Prepare.
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1), no_text)
        << dims.size();
  }
}

TEST(Seq2ColDeathTest, RingBeyondThirtyTwoBitsStopsInPrepare) {
  Placeholder in("in", DataType::kFloat32, {1, 1});
  Bytes record;
  // The ring needs 65536 * 65536 + 1 = 4294967297 frames, while the window of 65537 floats would
  // fit. In 32 bits the product would wrap to 0 and the ring would seem to need one frame.
  record.I32(65536).I32(65537);
  std::istringstream stream(record.data);
  cereal::BinaryInputArchive archive(stream);
  Seq2Col s(archive, "s", {in.outputs()[0]});
  Output out("out", s.outputs()[0]);
  InterpreterForTest t({&in, &s, &out});
  EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/seq2col:[0-9]+ Seq2Col s: a ring of "
              "4294967297 frames of 1 values \\(dilation 65536, n_elements "
              "65537\\) does not fit 32-bit sizes\\.\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

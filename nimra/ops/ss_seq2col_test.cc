/*
 * Drives SSSeq2Col through a one-operator network and checks its windows, its ring state, its
 * record and text, and the parameters and inputs it refuses. Small cases use numbered frames, so
 * an expected output reads as a list of frame numbers; a random test compares longer streams with
 * RingSequenceForTest, which keeps the whole sequence. A StreamingNetForTest carries its ring from
 * one Run to the next, so the order of the Run calls within a test is part of the expectation.
 */
#include "nimra/ops/ss_seq2col.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/streaming_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

struct SpliceParams {
  int dilation;
  int n_elements;
  std::vector<bool> input_indices;
  std::vector<bool> output_indices;
  bool output_current_frame;
};

StreamingOpFactory MakeSplice(const SpliceParams& p) {
  return [p](Edge* x) {
    return std::make_unique<SSSeq2Col>("s", x, p.dilation, p.n_elements,
                                       p.input_indices, p.output_indices,
                                       p.output_current_frame);
  };
}

// Frame k of width 2: 10k + 1, 10k + 2 (frame -1 and before: zeros).
std::vector<float> SpliceFrame(int k) {
  return k < 0 ? std::vector<float>{0, 0}
               : std::vector<float>{10.0f * k + 1, 10.0f * k + 2};
}

// Any negative number gives the same zero row, so -1 can stand for each position before the
// stream's start.
std::vector<float> SpliceFrames(const std::vector<int>& ks) {
  std::vector<float> all;
  for (int k : ks) {
    const std::vector<float> f = SpliceFrame(k);
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

TEST(SSSeq2ColTest, PlainStreamingSplice) {
  StreamingNetForTest net({2, 1, 2}, MakeSplice({1, 3, {true}, {true}, true}));
  EXPECT_EQ(net.t().tensor("out0")->dims(), (std::vector<int>{2, 1, 6}));
  // The window of frame 0 covers positions -2, -1 and 0, that of frame 1 covers -1, 0 and 1.
  EXPECT_EQ(net.Run(SpliceFrames({0, 1}))[0],
            SpliceFrames({-1, -1, 0, -1, 0, 1}));
  EXPECT_EQ(net.Run(SpliceFrames({2, 3}))[0], SpliceFrames({0, 1, 2, 1, 2, 3}));
}

TEST(SSSeq2ColTest, WindowsOfTheEdgeCases) {
  // T 3, flags at position 0 only, 2 elements 3 apart: run k gives frames
  // k - 1 and k.
  StreamingNetForTest spaced(
      {1, 1, 2},
      MakeSplice({3, 2, {true, false, false}, {true, false, false}, true}));
  // The earlier element lies 3 positions back, which is position 0 of the previous run. The ring
  // has 3 + 3 = 6 rows, so the third run already writes over the rows of the first.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(spaced.Run(SpliceFrame(k))[0], SpliceFrames({k - 1, k})) << k;
  }
  // Without the current frame: run k gives frames k - 2 and k - 1.
  StreamingNetForTest past({1, 1, 2},
                           MakeSplice({1, 3, {true}, {true}, false}));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(past.Run(SpliceFrame(k))[0], SpliceFrames({k - 2, k - 1})) << k;
  }
  // T 2, output at position 1 only, 3 elements 2 apart.
  StreamingNetForTest odd(
      {2, 2, 2}, MakeSplice({2, 3, {true, true}, {false, true}, true}));
  // Frame 1 looks back to positions -3 and -1, frame 3 to -1 and 1.
  EXPECT_EQ(odd.Run(SpliceFrames({0, 1, 2, 3}))[0],
            SpliceFrames({-1, -1, 1, -1, 1, 3}));
  EXPECT_EQ(odd.Run(SpliceFrames({4, 5, 6, 7}))[0],
            SpliceFrames({1, 3, 5, 3, 5, 7}));
  // 4 positions per run plus 2 steps of 2 as history.
  EXPECT_EQ(odd.State(0)->dims(), (std::vector<int>{8, 2}));
}

TEST(SSSeq2ColTest, OneElementWindows) {
  // With the current frame: the rows of the flagged output positions.
  StreamingNetForTest own(
      {2, 2, 2}, MakeSplice({1, 1, {true, true}, {false, true}, true}));
  EXPECT_EQ(own.Run(SpliceFrames({0, 1, 2, 3}))[0], SpliceFrames({1, 3}));
  // Without it: empty windows, while the ring still fills and turns.
  StreamingNetForTest none({2, 1, 2},
                           MakeSplice({1, 1, {true}, {true}, false}));
  EXPECT_EQ(none.t().tensor("out0")->dims(), (std::vector<int>{2, 1, 0}));
  none.Run(SpliceFrames({0, 1}));
  EXPECT_EQ(none.State(1)->data<int32_t>()[0], 0);  // (0 + 2) mod 2
  // The ring's 2 rows of 2 values were written from row (0 + 2 - 2) mod 2 = 0, so the frames stand
  // in order.
  EXPECT_EQ(std::vector<float>(none.State(0)->data<float>(),
                               none.State(0)->data<float>() + 4),
            SpliceFrames({0, 1}));
  // No input flag: x [N, 0, D]; nothing is written, the position advances.
  StreamingNetForTest empty(
      {1, 0, 2}, MakeSplice({1, 2, {false, false}, {true, false}, true}));
  // Positions -1 and 0 are both zero rows: the first precedes the stream, the second is unflagged
  // and shows the untouched ring.
  EXPECT_EQ(empty.Run({})[0], SpliceFrames({-1, -1}));
  EXPECT_EQ(empty.State(1)->data<int32_t>()[0], 2);  // ring of 3 rows
}

// Random parameter sets against the whole-sequence model, chunk by chunk;
// a reset restarts the stream, and a second interpreter keeps its own.
TEST(SSSeq2ColTest, ChunkedRunsEqualTheWholeSequence) {
  std::mt19937 gen(31);
  auto draw = [&gen](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(gen);
  };
  for (int trial = 0; trial < 25; ++trial) {
    SpliceParams p;
    // A dilation up to 9 can exceed a run's n * t positions, so windows may reach back over
    // several runs.
    p.dilation = draw(1, 9);
    p.n_elements = draw(1, 4);
    const int t = draw(1, 4), n = draw(1, 4), d = 2;
    for (int i = 0; i < t; ++i) {
      p.input_indices.push_back(draw(0, 1) == 1);
      p.output_indices.push_back(draw(0, 1) == 1);
    }
    // Prepare refuses a set without an output flag; the input flags may all be clear, which gives
    // k_in = 0.
    p.output_indices[draw(0, t - 1)] = true;
    p.output_current_frame = draw(0, 1) == 1;
    int k_in = 0;
    for (bool f : p.input_indices) k_in += f;
    // Has to equal the row count that Prepare computes, because the model shows an unflagged
    // position as what stood that many positions earlier.
    const int64_t ring =
        int64_t{n} * t + int64_t{p.n_elements - 1} * p.dilation;
    const int window = p.n_elements - (p.output_current_frame ? 0 : 1);
    StreamingNetForTest net({n, k_in, d}, MakeSplice(p));
    std::unique_ptr<Interpreter> second = net.NewInterpreter();
    RingSequenceForTest first_seq(p.input_indices, ring, d),
        second_seq(p.input_indices, ring, d);
    auto expect_run = [&](Interpreter* interpreter, RingSequenceForTest* seq,
                          int run) {
      const std::vector<float> x =
          StreamingRows(static_cast<size_t>(n) * k_in * d, &gen);
      // Taken before Append grows the sequence: the stream position at which this run starts.
      const int64_t base = seq->size();
      seq->Append(x, int64_t{n} * t);
      std::vector<float> want;
      for (int j = 0; j < n; ++j) {
        for (int k = 0; k < t; ++k) {
          if (!p.output_indices[k]) continue;
          const int64_t s = base + int64_t{j} * t + k;
          for (int m = 0; m < window; ++m) {
            // m = 0 is the oldest row: with 3 elements 2 apart, s = 9 gives 5, 7 and 9, or just 5
            // and 7 when the current frame is left out.
            const auto row =
                seq->Row(s - int64_t{p.n_elements - 1 - m} * p.dilation);
            want.insert(want.end(), row.begin(), row.end());
          }
        }
      }
      // A failed ASSERT leaves only this lambda, so the remaining runs are still checked.
      ASSERT_EQ(net.Run(interpreter, x)[0], want)
          << "trial " << trial << " run " << run;
    };
    // The ring is at most 3 * 9 = 27 rows longer than a run's positions, so 40 runs turn it over
    // at least once for each parameter set.
    for (int run = 0; run < 40; ++run) {
      expect_run(net.t().interpreter(), &first_seq, run);
      // Feeding the second interpreter only on each third run lets the two streams drift apart,
      // which would expose shared state.
      if (run % 3 == 0) expect_run(second.get(), &second_seq, run);
    }
    net.t().interpreter()->Reset();
    // After Reset the history must read as zeros again, hence a model with no positions yet.
    RingSequenceForTest fresh(p.input_indices, ring, d);
    for (int run = 0; run < 3; ++run) {
      expect_run(net.t().interpreter(), &fresh, run);
    }
  }
}

TEST(SSSeq2ColTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2, 1, 2});
  SSSeq2Col s("s", Out(&in), 2, 3, {true, false}, {false, true}, false);
  Bytes common;
  common.I32(31).Str("s").U64(1).Str("x:0");
  Bytes params;
  params.I32(2).I32(3).U64(2).U8(1).U8(0).U64(2).U8(0).U8(1).U8(0);
  EXPECT_EQ(Saved(s), common.data + params.data);
  EXPECT_EQ(s.ToString(),
            "s\nOp: kSSSeq2Col\nOrder Index: -1\nx: x:0(ref)\ndilation: 2\n"
            "n_elements: 3\nn_subsampling: 2\ninput_indices: 1,0\n"
            "output_indices: 0,1\noutput_current_frame: false");
  // A flag byte 2 reads as set and is written back as 1.
  Bytes twos;
  twos.I32(2).I32(3).U64(2).U8(2).U8(0).U64(2).U8(0).U8(2).U8(7);
  // The load constructor reads only the operator's own fields; name and inputs reach it as
  // arguments, so the stream starts at the dilation.
  std::istringstream stream(twos.data);
  cereal::BinaryInputArchive archive(stream);
  SSSeq2Col loaded(archive, "s", {Out(&in)});
  Bytes ones;
  ones.I32(2).I32(3).U64(2).U8(1).U8(0).U64(2).U8(0).U8(1).U8(1);
  EXPECT_EQ(Saved(loaded), common.data + ones.data);
  EXPECT_EQ(loaded.internal_edges()[0]->name(), "s:1");
}

TEST(SSSeq2ColDeathTest, ParametersOutsideTheDataModel) {
  Placeholder in("x", DataType::kFloat32, {2, 1, 2});
  const struct {
    int dilation, n_elements;
    std::vector<bool> in, out;
    const char* text;
  } cases[] = {
      {0, 1, {true}, {true}, "dilation of node s is 0"},
      {1, 0, {true}, {true}, "n_elements of node s is 0"},
      {1, 1, {}, {}, "output_indices of node s has no entries"},
      {1,
       1,
       {true},
       {true, false},
       "input_indices of node s has 1 entries, output_indices 2"},
  };
  // Each case goes through both constructors, which must refuse it with the same text.
  for (const auto& c : cases) {
    const std::string pattern =
        std::string("Check failed at nimra/ops/ss_seq2col:[0-9]+ ") + c.text +
        "\n$";
    EXPECT_EXIT(
        SSSeq2Col("s", Out(&in), c.dilation, c.n_elements, c.in, c.out, true),
        ::testing::ExitedWithCode(1), pattern);
    Bytes record;
    record.I32(c.dilation).I32(c.n_elements).U64(c.in.size());
    for (bool f : c.in) record.U8(f);
    record.U64(c.out.size());
    for (bool f : c.out) record.U8(f);
    record.U8(1);
    EXPECT_EXIT(
        {
          std::istringstream stream(record.data);
          cereal::BinaryInputArchive archive(stream);
          SSSeq2Col loaded(archive, "s", {Out(&in)});
        },
        ::testing::ExitedWithCode(1), pattern);
  }
}

// These refusals come from Prepare, which the StreamingNetForTest constructor runs; the parameters
// themselves pass the operator's constructor. The last case asks for 1 + 2 * 2^30 = 2147483649
// rows, just above the int32 limit of 2147483647.
TEST(SSSeq2ColDeathTest, InputsThatDoNotFit) {
  const struct {
    std::vector<int> dims;
    std::vector<bool> out;
  } cases[] = {
      {{2, 1}, {true}},      // two dims
      {{0, 1, 2}, {true}},   // no group
      {{2, 2, 2}, {true}},   // one input flag, two rows
      {{2, 1, 2}, {false}},  // no output flag
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        StreamingNetForTest(c.dims, MakeSplice({1, 2, {true}, c.out, true})),
        ::testing::ExitedWithCode(1),
        "FATAL  Check failed at nimra/ops/ss_seq2col:[0-9]+ \n$");
  }
  // 2 x 2^30 rows of history: the ring would not fit int32.
  EXPECT_EXIT(
      StreamingNetForTest({1, 1, 2},
                          MakeSplice({1 << 30, 3, {true}, {true}, true})),
      ::testing::ExitedWithCode(1),
      "Check failed at nimra/ops/ss_seq2col:[0-9]+ SSSeq2Col s: a ring of "
      "2147483649 rows of 2 values does not fit 32-bit sizes\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

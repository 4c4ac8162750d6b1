/*
 * Checks the delayed frame cache with small hand-computed streams and with random parameters. Most
 * tests build a one-node streaming net, feed it run after run and compare each output with rows of
 * known position; the random test takes the wanted rows from a model of the whole sequence. The
 * rest cover the record, the text and the refusals of bad records and inputs. Runs within a test
 * depend on each other, because the ring carries rows from one to the next.
 */
#include "nimra/ops/tdnnf_cache.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <cstdlib>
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

struct TdnnfParams {
  std::vector<int> offsets;
  std::vector<int> input_indices;
  std::vector<std::vector<int>> output_indices;
};

StreamingOpFactory MakeTdnnf(const TdnnfParams& p) {
  // The parameters are captured by value, since callers pass temporaries that are gone by the time
  // the net calls the factory.
  return [p](Edge* x) {
    return std::make_unique<TdnnfCache>("c", x, p.offsets, p.input_indices,
                                        p.output_indices);
  };
}

int TdnnfCount(const std::vector<int>& flags) {
  int n = 0;
  for (int f : flags) n += f;
  return n;
}

// Row k of width 2: 10k + 1, 10k + 2.
std::vector<float> TdnnfRow(int k) { return {10.0f * k + 1, 10.0f * k + 2}; }
const std::vector<float> kTdnnfZero = {0, 0};

// Concatenates the rows in order, which is the flat layout of an input or output whose last dim is
// 2.
std::vector<float> TdnnfJoin(const std::vector<std::vector<float>>& rows) {
  std::vector<float> all;
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

TEST(TdnnfCacheTest, OneFramePerRunDelayedByTwo) {
  StreamingNetForTest net({1, 1, 2}, MakeTdnnf({{0, 2}, {1}, {{1}, {1}}}));
  // The largest delay is 2 and a run adds one position, so the ring has 2 + 1 = 3 rows of 2
  // values.
  EXPECT_EQ(net.State(0)->dims(), (std::vector<int>{3, 2}));
  const std::vector<std::vector<float>> delayed = {kTdnnfZero, kTdnnfZero,
                                                   TdnnfRow(0), TdnnfRow(1)};
  for (int k = 0; k < 4; ++k) {
    const auto y = net.Run(TdnnfRow(k));
    EXPECT_EQ(y[0], TdnnfRow(k)) << k;
    EXPECT_EQ(y[1], delayed[k]) << k;
  }
}

TEST(TdnnfCacheTest, SubsampledGroupsWrapAroundTheRing) {
  // S 3, rows only at the third position of each group, T 2: a 9-row ring.
  StreamingNetForTest net(
      {2, 1, 2}, MakeTdnnf({{0, 3}, {0, 0, 1}, {{0, 0, 1}, {0, 0, 1}}}));
  EXPECT_EQ(net.State(0)->dims(), (std::vector<int>{9, 2}));
  // Row k sits at sequence position 3k + 2. Run 0 covers positions 0 to 5, and its flagged
  // positions 2 and 5 look back to −1, before the stream, and to 2, which is row 0. The 6
  // positions of a run do not divide the 9-row ring, so a later run is split across its end.
  const std::vector<std::vector<float>> want_delayed = {
      TdnnfJoin({kTdnnfZero, TdnnfRow(0)}),
      TdnnfJoin({TdnnfRow(1), TdnnfRow(2)}),
      TdnnfJoin({TdnnfRow(3), TdnnfRow(4)})};
  for (int run = 0; run < 3; ++run) {
    const std::vector<float> rows =
        TdnnfJoin({TdnnfRow(2 * run), TdnnfRow(2 * run + 1)});
    const auto y = net.Run(rows);
    EXPECT_EQ(y[0], rows) << run;
    EXPECT_EQ(y[1], want_delayed[run]) << run;
  }
}

// Only the magnitude of an offset counts, so −3 and 3 must give the same ring of 3 + 2 = 5 rows
// and the same outputs on every run.
TEST(TdnnfCacheTest, RingSizesAndSignsOfOffsets) {
  const std::vector<float> x = TdnnfJoin({TdnnfRow(1), TdnnfRow(2)});
  StreamingNetForTest minus({2, 1, 2}, MakeTdnnf({{-3}, {1}, {{1}}}));
  StreamingNetForTest plus({2, 1, 2}, MakeTdnnf({{3}, {1}, {{1}}}));
  EXPECT_EQ(minus.State(0)->dims(), (std::vector<int>{5, 2}));
  EXPECT_EQ(plus.State(0)->dims(), (std::vector<int>{5, 2}));
  for (int run = 0; run < 4; ++run) {
    EXPECT_EQ(minus.Run(x), plus.Run(x)) << run;
  }
  // Offsets 0 only: a ring of one run's positions.
  StreamingNetForTest now({3, 2, 2},
                          MakeTdnnf({{0, 0}, {1, 1}, {{1, 0}, {1, 1}}}));
  EXPECT_EQ(now.State(0)->dims(), (std::vector<int>{6, 2}));
  // Masks with one and two set flags: outputs [3, 1, 2] and [3, 2, 2].
  EXPECT_EQ(now.t().tensor("out0")->dims(), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(now.t().tensor("out1")->dims(), (std::vector<int>{3, 2, 2}));
}

// Input rows land on the first position of each group while the mask reads the second. With no
// delay the ring has 2 · 2 = 4 rows and each run fills it from the same start, so the positions
// read stay on rows that receive no input and keep their zeros.
TEST(TdnnfCacheTest, PositionsWithoutInputRowsReadZerosAfterAReset) {
  StreamingNetForTest net({2, 1, 2}, MakeTdnnf({{0}, {1, 0}, {{0, 1}}}));
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(net.Run(TdnnfJoin({TdnnfRow(run), TdnnfRow(run + 5)}))[0],
              std::vector<float>(4, 0.0f))
        << run;
  }
}

// Random parameter sets against the whole-sequence model, chunk by chunk;
// a reset restarts the stream, and a second interpreter keeps its own.
TEST(TdnnfCacheTest, ChunkedRunsEqualTheWholeSequence) {
  // The fixed seed makes the draws repeat from one execution to the next, and the trial and run
  // numbers in a failure message then identify the case.
  std::mt19937 gen(66);
  auto draw = [&gen](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(gen);
  };
  for (int trial = 0; trial < 25; ++trial) {
    const int s = draw(1, 4), t = draw(1, 4), d = 2;
    TdnnfParams p;
    for (int i = 0; i < s; ++i) p.input_indices.push_back(draw(0, 1));
    const int n = draw(1, 3);
    int64_t delay = 0;
    for (int j = 0; j < n; ++j) {
      p.offsets.push_back(draw(-9, 9));
      delay = std::max<int64_t>(delay, std::abs(p.offsets.back()));
      p.output_indices.emplace_back();
      for (int i = 0; i < s; ++i) p.output_indices[j].push_back(draw(0, 1));
    }
    // All flags may be drawn as 0, which gives an input with no rows at all; Prepare accepts it
    // because both counts are 0.
    const int k = TdnnfCount(p.input_indices);
    const int64_t ring = delay + int64_t{t} * s;
    StreamingNetForTest net({t, k, d}, MakeTdnnf(p));
    std::unique_ptr<Interpreter> second = net.NewInterpreter();
    std::vector<bool> flags(p.input_indices.begin(), p.input_indices.end());
    // The model is told the ring's size because an unflagged position reads whatever its ring row
    // last held, and that depends on how far back the same row was used.
    RingSequenceForTest first_seq(flags, ring, d), second_seq(flags, ring, d);
    auto expect_run = [&](Interpreter* interpreter, RingSequenceForTest* seq,
                          int run) {
      const std::vector<float> x =
          StreamingRows(static_cast<size_t>(t) * k * d, &gen);
      // Taken before the append, so base + i is the sequence position of the run's i-th row.
      // Subtracting the delay can give a negative position early in the stream.
      const int64_t base = seq->size();
      seq->Append(x, int64_t{t} * s);
      const auto y = net.Run(interpreter, x);
      for (int j = 0; j < n; ++j) {
        std::vector<float> want;
        for (int i = 0; i < t * s; ++i) {
          if (p.output_indices[j][i % s] == 0) continue;
          const auto row = seq->Row(base + i - std::abs(p.offsets[j]));
          want.insert(want.end(), row.begin(), row.end());
        }
        // A failed ASSERT_EQ leaves only this lambda; the loops that call it go on with the next
        // run.
        ASSERT_EQ(y[j], want)
            << "trial " << trial << " run " << run << " output " << j;
      }
    };
    // Even the slowest draw, a delay of 9 with one position per run, has a ring of 10 rows and
    // goes round it four times in 40 runs.
    for (int run = 0; run < 40; ++run) {
      expect_run(net.t().interpreter(), &first_seq, run);
      // The second interpreter advances on every third run only, so the two positions drift apart
      // and any state shared through the node would show up as wrong rows.
      if (run % 3 == 0) expect_run(second.get(), &second_seq, run);
    }
    // After the reset the outputs must match a model that has seen nothing, although the old rows
    // had filled the ring.
    net.t().interpreter()->Reset();
    RingSequenceForTest fresh(flags, ring, d);
    for (int run = 0; run < 3; ++run) {
      expect_run(net.t().interpreter(), &fresh, run);
    }
  }
}

TEST(TdnnfCacheTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2, 1, 2});
  // The third mask is empty and has no offset. The public constructor takes it unchecked, and the
  // record check passes over it as well, since it looks at one mask per offset.
  TdnnfCache c("c", Out(&in), {0, -3}, {0, 1}, {{0, 1}, {1, 1}, {}});
  Bytes common;
  common.I32(66).Str("c").U64(1).Str("x:0");
  Bytes params;
  params.U64(2).I32(0).I32(-3);  // offsets
  params.U64(2).I32(0).I32(1);   // input_indices
  params.U64(3).U64(2).I32(0).I32(1).U64(2).I32(1).I32(1).U64(0);  // masks
  EXPECT_EQ(Saved(c), common.data + params.data);
  EXPECT_EQ(c.ToString(),
            "c\nOp: kTdnnfCache\nOrder Index: -1\nx: x:0(ref)\n"
            "subsampling: 2\noffsets: 0,-3\ninput_indices: 0,1\n"
            "output_indices0: 0,1\noutput_indices1: 1,1\noutput_indices2: ");
  // No masks: the text ends with the input flags' line.
  const std::string bare = TdnnfCache("c", Out(&in), {}, {1}, {}).ToString();
  EXPECT_EQ(bare.substr(bare.rfind("offsets")),
            "offsets: \ninput_indices: 1\n");
  // The record loads back, with its outputs and its state edges after them;
  // the third mask is kept though no output uses it.
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  TdnnfCache loaded(archive, "c", {Out(&in)});
  EXPECT_EQ(Saved(loaded), Saved(c));
  ASSERT_EQ(loaded.outputs().size(), 2u);
  EXPECT_EQ(loaded.outputs()[1]->name(), "c:1");
  // The loading constructor first numbers the state edges 0 and 1, as it starts without offsets;
  // these lines show that they were moved behind the two outputs.
  EXPECT_EQ(loaded.internal_edges()[0]->index(), 2);
  EXPECT_EQ(loaded.internal_edges()[1]->index(), 3);
}

TEST(TdnnfCacheDeathTest, RecordsOutsideTheDataModel) {
  Placeholder in("x", DataType::kFloat32, {2, 1, 2});
  // Each record holds the parameters alone: offsets, input flags, then the masks, every list led
  // by its count. The second case needs the explicit size test, because an empty list would pass
  // as flags. The patterns escape the parentheses, which are special characters in a regular
  // expression.
  const struct {
    Bytes record;
    const char* text;
  } cases[] = {
      {Bytes().U64(0).U64(1).I32(1).U64(0),
       "offsets of node c has 0 entries; it needs 1 to 99"},
      {Bytes().U64(1).I32(0).U64(0).U64(1).U64(0),
       "input_indices of node c \\(\\) must be one or more flags of 0 or 1"},
      {Bytes().U64(1).I32(0).U64(1).I32(2).U64(1).U64(1).I32(1),
       "input_indices of node c \\(2\\) must be one or more flags of 0 or 1"},
      {Bytes().U64(2).I32(0).I32(1).U64(1).I32(1).U64(1).U64(1).I32(1),
       "output_indices of node c has 1 masks for 2 offsets"},
      {Bytes().U64(1).I32(0).U64(1).I32(1).U64(1).U64(2).I32(1).I32(1),
       "output_indices0 of node c \\(1,1\\) must be 1 flags of 0 or 1"},
      {Bytes().U64(1).I32(0).U64(1).I32(1).U64(1).U64(1).I32(2),
       "output_indices0 of node c \\(2\\) must be 1 flags of 0 or 1"},
  };
  // One offset more than the limit of 99. The record also lacks masks, but the number of offsets
  // is checked first and decides the message.
  Bytes hundred;
  hundred.U64(100);
  for (int j = 0; j < 100; ++j) hundred.I32(0);
  hundred.U64(1).I32(1).U64(0);
  EXPECT_EXIT(
      {
        std::istringstream stream(hundred.data);
        cereal::BinaryInputArchive archive(stream);
        TdnnfCache loaded(archive, "c", {Out(&in)});
      },
      ::testing::ExitedWithCode(1),
      "Check failed at nimra/ops/tdnnf_cache:[0-9]+ offsets of node c has 100 "
      "entries; it needs 1 to 99\n$");
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          std::istringstream stream(c.record.data);
          cereal::BinaryInputArchive archive(stream);
          TdnnfCache loaded(archive, "c", {Out(&in)});
        },
        ::testing::ExitedWithCode(1),
        std::string("Check failed at nimra/ops/tdnnf_cache:[0-9]+ ") + c.text +
            "\n$")
        << c.text;
  }
}

// The three shapes fail in turn on the number of dims, on T = 0 and on two rows per group for a
// single input flag; those checks add no text, so the message ends after its line number. The last
// case has a valid shape but a delay of 2147483648, and with two positions per run that makes
// 2147483650 rows. Its offset is written as a subtraction because 2147483648 itself does not fit
// an int.
TEST(TdnnfCacheDeathTest, InputsThatDoNotFit) {
  const std::vector<std::vector<int>> dims = {{2, 1}, {0, 1, 2}, {2, 2, 2}};
  for (const auto& d : dims) {
    EXPECT_EXIT(StreamingNetForTest(d, MakeTdnnf({{1}, {1}, {{1}}})),
                ::testing::ExitedWithCode(1),
                "FATAL  Check failed at nimra/ops/tdnnf_cache:[0-9]+ \n$");
  }
  // A delay of 2^31 from a file: the ring's rows would not fit int32.
  EXPECT_EXIT(StreamingNetForTest({2, 1, 2},
                                  MakeTdnnf({{-2147483647 - 1}, {1}, {{1}}})),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/tdnnf_cache:[0-9]+ TdnnfCache c: a "
              "ring of 2147483650 rows of 2 values does not fit 32-bit "
              "sizes\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

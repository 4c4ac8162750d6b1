/*
 * Checks the normalisation arithmetic, the cursor, the refusal of bad input and the forwarding of
 * calls, over a test source with preset frames. Small hand-computed cases are mostly compared
 * exactly, while random data is compared within a tolerance to a double-precision reference.
 * Failures take two forms: bad mean or deviation vectors must throw, whereas unusable statistics
 * and frames of the wrong size must exit with code 1 and therefore need death tests.
 */
#include "engine/frontend/batch_cmvn_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/frontend/queue_source_for_test.h"

namespace zelvar {
namespace {

using test_support::QueueSource;

// A source whose only frame is `values`.
std::shared_ptr<QueueSource> OneFrame(const std::vector<float>& values) {
  return std::make_shared<QueueSource>(
      static_cast<int>(values.size()), std::vector<std::vector<float>>{values});
}

// Statistics of one dimension: sum, count, sum of squares.
kaldi::Matrix<float> Stats1(float sum, float count, float sum_squares) {
  // One dimension plus the count column. Element (1, 1) is left unset because the constructor
  // reads only the first dim entries of row 1.
  kaldi::Matrix<float> stats(2, 2);
  stats(0, 0) = sum;
  stats(0, 1) = count;
  stats(1, 0) = sum_squares;
  return stats;
}

kaldi::Vector<float> Vec(const std::vector<float>& values) {
  kaldi::Vector<float> v(static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) v(static_cast<int>(i)) = values[i];
  return v;
}

float NormalisedFrame0(BatchCmvnStream* cmvn) {
  kaldi::Vector<float> out(cmvn->Dim());
  // ASSERT_TRUE returns without a value and would not compile in a function returning float, so
  // the non-fatal form is used. The buffer above takes its size from Dim() because GetFrame ends
  // the process on a mismatch.
  EXPECT_TRUE(cmvn->GetFrame(0, &out));
  return out(0);
}

// Mean 2 and variance 1: values 3 and 5 become 1 and 3 with and without
// variance normalisation.
TEST(BatchCmvnStreamTest, UnitVarianceStatsOnlyShiftTheMean) {
  for (bool norm_vars : {false, true}) {
    for (float x : {3.0f, 5.0f}) {
      // 200 / 100 gives the mean 2 and 500 / 100 - 2 * 2 the variance 1, so the factor is 1 and
      // both settings must agree.
      BatchCmvnStream cmvn(Stats1(200, 100, 500), OneFrame({x}), norm_vars);
      EXPECT_EQ(NormalisedFrame0(&cmvn), x - 2.0f) << norm_vars;
    }
  }
}

// Mean 1 and variance 4: with variance normalisation a value is divided by 2.
TEST(BatchCmvnStreamTest, VarianceNormalisationDividesByTheDeviation) {
  // 10 / 10 is the mean 1 and 50 / 10 - 1 the variance 4, so 7 becomes (7 - 1) / 2 = 3.
  BatchCmvnStream with(Stats1(10, 10, 50), OneFrame({7.0f}), true);
  EXPECT_EQ(NormalisedFrame0(&with), 3.0f);
  // The same statistics without scaling leave 7 - 1 = 6.
  BatchCmvnStream without(Stats1(10, 10, 50), OneFrame({7.0f}), false);
  EXPECT_EQ(NormalisedFrame0(&without), 6.0f);
}

TEST(BatchCmvnStreamTest, ZeroVarianceIsFlooredToFactor1e10) {
  // count 4, sum 8: mean 2; sum of squares 16 = count * mean^2.
  BatchCmvnStream cmvn(Stats1(8, 4, 16), OneFrame({3.0f}), true);
  // Computed with the constructor's own steps, in double and then narrowed, so that the exact
  // comparison can hold. The input 3 lies one above the mean, which makes the output the factor
  // itself.
  const float factor = static_cast<float>(
      1.0 / std::sqrt(static_cast<double>(BatchCmvnStream::kVarianceFloor)));
  EXPECT_EQ(NormalisedFrame0(&cmvn), factor);
  EXPECT_FLOAT_EQ(factor, 1e10f);
}

// Statistics of 13 dimensions over 50 random frames normalise like the
// double-precision formula (x - mean) / sqrt(var).
TEST(BatchCmvnStreamTest, NormalisedRowsMatchADoublePrecisionReference) {
  constexpr int kDim = 13;
  constexpr int kFrames = 50;
  // A fixed seed repeats the same data on each run with a given C library.
  srand(3);
  std::vector<std::vector<float>> frames(kFrames, std::vector<float>(kDim));
  kaldi::Matrix<float> stats(2, kDim + 1);
  std::vector<double> sum(kDim, 0.0), sum_squares(kDim, 0.0);
  for (auto& frame : frames) {
    for (int d = 0; d < kDim; ++d) {
      // Each dimension gets its own range, 0 to 19.99 in dimension 0 and -60 to -40.01 in
      // dimension 12, so mixing up dimensions would show.
      frame[d] = static_cast<float>(rand() % 2000) / 100.0f - 5.0f * d;
      sum[d] += frame[d];
      sum_squares[d] += static_cast<double>(frame[d]) * frame[d];
    }
  }
  for (int d = 0; d < kDim; ++d) {
    // The sums are gathered in double and narrowed only here; the reference below keeps using the
    // double values.
    stats(0, d) = static_cast<float>(sum[d]);
    stats(1, d) = static_cast<float>(sum_squares[d]);
  }
  stats(0, kDim) = kFrames;
  // Both passes share this source. Each stream starts with its own cursor at 0, so the second pass
  // asks for the frames from the beginning again.
  auto source = std::make_shared<QueueSource>(kDim, frames);
  for (bool norm_vars : {false, true}) {
    BatchCmvnStream cmvn(stats, source, norm_vars);
    kaldi::Vector<float> out(kDim);
    for (int t = 0; t < kFrames; ++t) {
      ASSERT_TRUE(cmvn.Read(&out));
      for (int d = 0; d < kDim; ++d) {
        const double mean = sum[d] / kFrames;
        const double variance = sum_squares[d] / kFrames - mean * mean;
        const double expected =
            (frames[t][d] - mean) / (norm_vars ? std::sqrt(variance) : 1.0);
        // The tolerance grows with the value: 1e-4 around an expected 0 and 1e-3 around an
        // expected 9.
        EXPECT_NEAR(out(d), expected, 1e-4 * (1.0 + std::fabs(expected)))
            << "frame " << t << " dim " << d << " norm_vars " << norm_vars;
      }
    }
  }
}

TEST(BatchCmvnStreamTest, MeanAndDeviationVectorsNormalise) {
  auto source = OneFrame({4.0f, 4.0f, 4.0f});
  // (4 - 2) / 2 = 1 in each dimension.
  BatchCmvnStream scaled(Vec({2, 2, 2}), Vec({2, 2, 2}), source);
  kaldi::Vector<float> out(3);
  ASSERT_TRUE(scaled.GetFrame(0, &out));
  for (int d = 0; d < 3; ++d) EXPECT_EQ(out(d), 1.0f);
  // An empty deviation vector switches scaling off, leaving 4 - 2 = 2.
  BatchCmvnStream mean_only(Vec({2, 2, 2}), kaldi::Vector<float>(), source);
  ASSERT_TRUE(mean_only.GetFrame(0, &out));
  for (int d = 0; d < 3; ++d) EXPECT_EQ(out(d), 2.0f);
}

TEST(BatchCmvnStreamTest, BadMeanOrDeviationIsRefusedWithAnError) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each case breaks one rule against the three-dimensional source below, so a throw can be traced
  // to that rule.
  const struct {
    const char* what;
    std::vector<float> mean;
    std::vector<float> stddev;
  } cases[] = {
      {"mean too short", {0, 0}, {1, 1, 1}},
      {"mean too long", {0, 0, 0, 0}, {1, 1, 1}},
      {"deviation too short", {0, 0, 0}, {1, 1}},
      {"zero deviation", {0, 0, 0}, {1, 0, 1}},
      {"negative zero deviation", {0, 0, 0}, {1, 1, -0.0f}},
      {"NaN deviation", {0, 0, 0}, {nan, 1, 1}},
      {"infinite deviation", {0, 0, 0}, {1, inf, 1}},
  };
  auto source = OneFrame({1, 2, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps the expected error text out of the test output. GoogleTest allows one stderr capture
    // at a time, so each round must end its own before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_THROW(BatchCmvnStream(Vec(c.mean), Vec(c.stddev), source),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
  }
}

TEST(BatchCmvnStreamTest, GetFrameMovesTheCursorByOneAndFailureLeavesIt) {
  auto source =
      std::make_shared<QueueSource>(2, QueueSource::Ramp(10, 2));
  BatchCmvnStream cmvn(Vec({1, 1}), kaldi::Vector<float>(), source);
  kaldi::Vector<float> out(2);
  // Frame 5 of the ramp holds 5, minus the mean 1 gives 4. The cursor goes from 0 to 1, not to 6.
  ASSERT_TRUE(cmvn.GetFrame(5, &out));
  EXPECT_EQ(out(0), 4.0f);
  // Ten frames end at index 9, so this request fails and the cursor stays at 1 for the Read that
  // follows.
  EXPECT_FALSE(cmvn.GetFrame(10, &out));
  ASSERT_TRUE(cmvn.Read(&out));
  EXPECT_EQ(out(0), 0.0f);  // frame 1 minus the mean
}

TEST(BatchCmvnStreamTest, ForwardsAudioEndAndQuestionsToTheSource) {
  auto source = std::make_shared<QueueSource>(2, QueueSource::Ramp(3, 2));
  BatchCmvnStream cmvn(Vec({0, 0}), kaldi::Vector<float>(), source);
  cmvn.AcceptWaveform(kaldi::Vector<float>(10));
  cmvn.InputFinished();
  cmvn.Terminate();
  EXPECT_EQ(source->WaveformCalls(), 1);
  EXPECT_EQ(source->InputFinishedCalls(), 1);
  EXPECT_EQ(source->TerminateCalls(), 1);
  EXPECT_EQ(cmvn.Dim(), 2);
  EXPECT_EQ(cmvn.NumFramesReady(), 3);
  // Three frames, so index 2 is the last.
  EXPECT_TRUE(cmvn.IsLastFrame(2));
  EXPECT_FLOAT_EQ(cmvn.FrameShiftInSeconds(), 0.01f);
}

TEST(BatchCmvnStreamDeathTest, UnusableStatisticsEndTheProcess) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The count sits in its proper place and is above 1, here and in forty_dims, so only the shape
  // can cause the exit.
  kaldi::Matrix<float> three_rows(3, 2);
  three_rows(0, 1) = 10;
  kaldi::Matrix<float> forty_dims(2, 41);
  forty_dims(0, 40) = 10;
  const struct {
    const char* what;
    kaldi::Matrix<float> stats;
    int source_dim;
  } cases[] = {
      {"count exactly 1", Stats1(1, 1, 1), 1},
      {"count 0", Stats1(0, 0, 0), 1},
      {"NaN count", Stats1(1, nan, 1), 1},
      {"three rows", three_rows, 1},
      {"40 dimensions over a 43-dimensional source", forty_dims, 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = OneFrame(std::vector<float>(c.source_dim, 0.0f));
    // The constructor runs in a child process; the parent checks the exit code and that the
    // child's stderr mentions batch_cmvn_stream.
    EXPECT_EXIT(BatchCmvnStream(c.stats, source, true),
                testing::ExitedWithCode(1), "batch_cmvn_stream");
  }
}

TEST(BatchCmvnStreamDeathTest, FrameOfTheWrongDimensionEndsTheProcess) {
  // The source has one dimension and the buffer two. GetFrame and ApplyCmvn each make their own
  // size check, so both are tried.
  BatchCmvnStream cmvn(Stats1(200, 100, 500), OneFrame({1.0f}), true);
  kaldi::Vector<float> out(2);
  EXPECT_EXIT(cmvn.GetFrame(0, &out), testing::ExitedWithCode(1),
              "batch_cmvn_stream");
  EXPECT_EXIT(cmvn.ApplyCmvn(&out), testing::ExitedWithCode(1),
              "batch_cmvn_stream");
}

}  // namespace
}  // namespace zelvar

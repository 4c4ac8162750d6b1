/*
 * Checks the pitch post-processor twice: against hand-made frames, and behind the real tracker on
 * synthetic voices. In the first half a fake source hands out stored voicing and pitch pairs, and
 * each result is compared with a slow reference formula evaluated on that same source, so a test
 * must compute the reference before it adds more frames. The second half synthesises signals with
 * a known fundamental, runs the whole-signal functions and checks the features against values
 * derived from that fundamental. The last tests compare the whole-signal functions with
 * hand-written streaming loops, entry by entry and without tolerance.
 */
#include "engine/frontend/online_process_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/frontend/online_pitch.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "matrix/matrix-test-util.h"
#include "util/parse-options.h"

namespace kaldi {
namespace {


// A source of [NCCF, pitch] frames that a test appends, as the tracker
// would release them. Counts the frame reads.
class FakePitchSource : public zelvar::OnlineBaseFeature {
 public:
  void Add(float nccf, float pitch) { frames_.emplace_back(nccf, pitch); }
  void Finish() { finished_ = true; }

  int32_t Dim() const override { return 2; }
  int32_t NumFramesReady() const override {
    return static_cast<int32_t>(frames_.size());
  }
  bool IsLastFrame(int32_t frame) const override {
    // Holds for frame -1 when the source finished empty, because -1 + 1 equals a count of 0. The
    // post-processor's own last-frame test relies on that convention.
    return finished_ && frame + 1 == NumFramesReady();
  }
  bool GetFrame(int32_t frame, VectorBase<float>* feat) override {
    // Counted before the termination check, so a refused read counts too. Tests that bound the
    // number of reads see each attempt.
    ++reads_;
    if (terminated_) return false;
    // A read outside the released frames fails the running test. This makes each test also check
    // that the post-processor clamps its windows to the source's range.
    EXPECT_GE(frame, 0);
    EXPECT_LT(frame, NumFramesReady());
    (*feat)(0) = frames_[frame].first;
    (*feat)(1) = frames_[frame].second;
    return true;
  }
  // The exact literal matters: the forwarding test compares it with EXPECT_EQ.
  float FrameShiftInSeconds() const override { return 0.01f; }
  void AcceptWaveform(const VectorBase<float>& waveform) override {
    // Only the length is kept; the audio has no influence on the frames, which come from Add
    // alone.
    samples_ += waveform.Dim();
  }
  void InputFinished() override { ++input_finished_calls_; }
  void Terminate() override { terminated_ = true; }

  float nccf(int32_t t) const { return frames_[t].first; }
  float pitch(int32_t t) const { return frames_[t].second; }
  int reads() const { return reads_; }
  int samples() const { return samples_; }
  int input_finished_calls() const { return input_finished_calls_; }
  bool terminated() const { return terminated_; }

 private:
  std::vector<std::pair<float, float>> frames_;
  bool finished_ = false;
  bool terminated_ = false;
  int reads_ = 0;
  int samples_ = 0;
  int input_finished_calls_ = 0;
};

// Random voiced and unvoiced frames with pitches between 80 and 300 Hz.
void AddRandomFrames(int n, std::mt19937* gen, FakePitchSource* src) {
  // The range reaches below zero so that weights of negative NCCFs are exercised as well. The
  // lower pitch bound of 80 keeps the logarithm well defined. Expectations are computed from what
  // the source stored, so they do not depend on the particular draws.
  std::uniform_real_distribution<float> nccf(-0.3f, 1.0f);
  std::uniform_real_distribution<float> pitch(80.0f, 300.0f);
  for (int i = 0; i < n; ++i) src->Add(nccf(*gen), pitch(*gen));
}

// Independent double-precision forms of the voicing warps.
double PovReference(double n) {
  const double a = std::min(std::fabs(n), 1.0);
  // At a = 1 the terms give about -5.2 + 5.4 + 4.8 + 4.2 = 9.2, hence a probability of 0.9999. At
  // a = 0 they give about -7.2, hence 0.00075.
  const double r = -5.2 + 5.4 * std::exp(7.5 * (a - 1.0)) + 4.8 * a -
                   2.0 * std::exp(-10.0 * a) + 4.2 * std::exp(20.0 * (a - 1.0));
  // The logistic function stays above zero for these inputs, so a sum of these weights over a
  // non-empty window can be used as a divisor.
  return 1.0 / (1.0 + std::exp(-r));
}

// Recomputes the window from scratch, without running sums, so it cannot share an accumulation
// error with the ring. The window is [t - left, t + right] cut to the existing frames: with the
// default contexts, t = 10 and 50 source frames it covers frames 0 to 49.
double NormalizedLogPitchReference(const FakePitchSource& src, int t,
                                   const ProcessPitchOptions& opts) {
  // Taken at the time of the call, so the result belongs to the source's present state. Adding
  // frames between the read under test and this call could widen the window.
  const int r = src.NumFramesReady();
  const int begin = std::max(0, t - opts.normalization_left_context);
  const int end = std::min(r, t + opts.normalization_right_context + 1);
  double sum_pov = 0.0, sum_weighted = 0.0;
  for (int f = begin; f < end; ++f) {
    const double pov = PovReference(src.nccf(f));
    sum_pov += pov;
    sum_weighted += pov * std::log(static_cast<double>(src.pitch(f)));
  }
  return opts.pitch_scale *
         (std::log(static_cast<double>(src.pitch(t))) - sum_weighted / sum_pov);
}

// Regression slope of the log pitch over +-window frames, frames outside
// [0, r) replaced by the nearest one.
double DeltaPitchReference(const FakePitchSource& src, int t,
                           const ProcessPitchOptions& opts) {
  const int r = src.NumFramesReady();
  double num = 0.0, den = 0.0;
  for (int j = -opts.delta_window; j <= opts.delta_window; ++j) {
    // With a window of 2, t = 0 and at least three frames, the five inputs are frames 0, 0, 0, 1
    // and 2.
    const int f = std::min(std::max(t + j, 0), r - 1);
    num += j * std::log(static_cast<double>(src.pitch(f)));
    den += j * j;
  }
  // For a window of 2 the divisor is 4 + 1 + 0 + 1 + 4 = 10. A log pitch rising by s per frame
  // gives a numerator of 10s, so the unscaled result is s itself.
  return opts.delta_pitch_scale * num / den;
}

// Leaves the normalised log pitch as the only feature, since the raw log pitch is off by default.
// Rows then have one entry, and the number of source reads reflects the normalisation alone.
ProcessPitchOptions OnlyNormalizedLogPitch() {
  ProcessPitchOptions opts;
  opts.add_pov_feature = false;
  opts.add_delta_pitch = false;
  return opts;
}

TEST(ProcessPitchOptionsTest, DefaultsAndOptionFile) {
  ProcessPitchOptions opts;
  EXPECT_EQ(opts.pitch_scale, 2.0f);
  EXPECT_EQ(opts.pov_scale, 2.0f);
  EXPECT_EQ(opts.pov_offset, 0.0f);
  EXPECT_EQ(opts.delta_pitch_scale, 10.0f);
  EXPECT_EQ(opts.delta_pitch_noise_stddev, 0.005f);
  EXPECT_EQ(opts.normalization_left_context, 75);
  EXPECT_EQ(opts.normalization_right_context, 75);
  EXPECT_EQ(opts.norm_stats_buffer_size, 500);
  EXPECT_EQ(opts.delta_window, 2);
  EXPECT_EQ(opts.delay, 0);
  EXPECT_TRUE(opts.add_pov_feature);
  EXPECT_TRUE(opts.add_normalized_log_pitch);
  EXPECT_TRUE(opts.add_delta_pitch);
  EXPECT_FALSE(opts.add_raw_log_pitch);

  ParseOptions po("process pitch options");
  opts.Register(&po);
  const std::string path =
      ::testing::TempDir() + "/process_pitch_options_test.conf";
  {
    // The stream lives in its own block so that its destructor flushes and closes the file before
    // the parser opens it.
    std::ofstream out(path);
    out << "--pitch-scale=3\n--pov-offset=-0.5\n--delta-pitch-scale=5\n"
        << "--normalization-left-context=50\n"
        << "--normalization-right-context=25\n"
        << "--norm-stats-buffer-size=200\n--delta-window=3\n--delay=1\n"
        << "--add-pov-feature=false\n--add-raw-log-pitch=true\n"
        << "--delta-pitch-noise-stddev=0.1\n";
  }
  po.ReadConfigFile(path);
  std::remove(path.c_str());
  EXPECT_EQ(opts.pitch_scale, 3.0f);
  EXPECT_EQ(opts.pov_offset, -0.5f);
  EXPECT_EQ(opts.delta_pitch_scale, 5.0f);
  EXPECT_EQ(opts.normalization_left_context, 50);
  EXPECT_EQ(opts.normalization_right_context, 25);
  EXPECT_EQ(opts.norm_stats_buffer_size, 200);
  EXPECT_EQ(opts.delta_window, 3);
  EXPECT_EQ(opts.delay, 1);
  EXPECT_FALSE(opts.add_pov_feature);
  EXPECT_TRUE(opts.add_raw_log_pitch);
  // The noise option must still parse and be stored, although it has no effect on the features.
  EXPECT_EQ(opts.delta_pitch_noise_stddev, 0.1f);
  EXPECT_EQ(opts.pov_scale, 2.0f);  // not in the file: default kept
}

TEST(NccfWarpTest, PovFeatureAndProbabilityOfVoicing) {
  struct Case {
    float nccf;
    double pov_feature;
    double pov;
  };
  // The last two cases lie outside [-1, 1] and must give the values of the nearest bound. For an
  // NCCF of 1 the warp is 0.0001^0.15 - 1 = 0.2512 - 1 = -0.7488.
  const Case cases[] = {
      {1.0f, -0.7488, 0.9999},  {0.0f, 0.000015, 0.00075},
      {-1.0f, 0.1096, 0.9999},  {0.5f, std::pow(0.5001, 0.15) - 1.0, 0.0638},
      {2.0f, -0.7488, 0.9999},  {-3.0f, 0.1096, 0.9999},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(NccfToPovFeature(c.nccf), c.pov_feature, 1e-4) << c.nccf;
    EXPECT_NEAR(NccfToPov(c.nccf), c.pov, 1e-4) << c.nccf;
  }
  // The probability depends on the magnitude only and matches the formula
  // everywhere.
  for (float n = -1.0f; n <= 1.0f; n += 0.05f) {
    EXPECT_NEAR(NccfToPov(n), PovReference(n), 1e-6) << n;
    // Exact equality is possible because the sign is dropped before any arithmetic takes place.
    EXPECT_EQ(NccfToPov(n), NccfToPov(-n)) << n;
  }
}

TEST(OnlineProcessPitchTest, DimCountsTheAddOptions) {
  struct Case {
    bool pov, normalized, delta, raw;
    int32_t dim;
  };
  const Case cases[] = {{true, true, true, false, 3},
                        {true, true, true, true, 4},
                        {false, true, false, false, 1},
                        {false, false, false, true, 1},
                        {false, false, false, false, 0}};
  for (const Case& c : cases) {
    ProcessPitchOptions opts;
    opts.add_pov_feature = c.pov;
    opts.add_normalized_log_pitch = c.normalized;
    opts.add_delta_pitch = c.delta;
    opts.add_raw_log_pitch = c.raw;
    // The source stays empty: the dimension depends on the options alone and is known before any
    // frame arrives.
    FakePitchSource src;
    OnlineProcessPitch pitch(opts, &src);
    EXPECT_EQ(pitch.Dim(), c.dim);
  }
}

TEST(OnlineProcessPitchTest, AllFeaturesOffReadsNothingAndSucceeds) {
  ProcessPitchOptions opts;
  opts.add_pov_feature = false;
  opts.add_normalized_log_pitch = false;
  opts.add_delta_pitch = false;
  FakePitchSource src;
  src.Add(0.9f, 120.0f);
  src.Finish();
  OnlineProcessPitch pitch(opts, &src);
  // A row of dimension 0 matches Dim() when no feature is selected. The read still has to succeed,
  // because the frame itself exists.
  Vector<float> empty;
  EXPECT_TRUE(pitch.GetFrame(0, &empty));
  EXPECT_EQ(src.reads(), 0);
}

TEST(OnlineProcessPitchTest, HoldsBackTheRightContextUntilTheSourceEnds) {
  struct Case {
    int source_frames;
    bool finished;
    int right_context;
    int delay;
    int32_t ready;
  };
  // An unfinished source of 100 frames gives 100 - 75 = 25, or 27 with a delay of 2; once finished
  // it gives 100 and 102. With 50 unfinished frames the difference is negative and must come out
  // as 0. An empty source stays at 0 even when finished, as there is no frame for the delay to
  // repeat.
  const Case cases[] = {
      {0, false, 75, 0, 0},   {0, true, 75, 2, 0},    {50, false, 75, 0, 0},
      {100, false, 75, 0, 25}, {100, true, 75, 0, 100}, {100, false, 75, 2, 27},
      {100, true, 75, 2, 102}, {10, false, 0, 0, 10},  {76, false, 75, 0, 1},
  };
  for (const Case& c : cases) {
    ProcessPitchOptions opts;
    opts.normalization_right_context = c.right_context;
    opts.delay = c.delay;
    FakePitchSource src;
    std::mt19937 gen(1);
    AddRandomFrames(c.source_frames, &gen, &src);
    if (c.finished) src.Finish();
    OnlineProcessPitch pitch(opts, &src);
    EXPECT_EQ(pitch.NumFramesReady(), c.ready)
        << c.source_frames << " frames, finished " << c.finished
        << ", right context " << c.right_context << ", delay " << c.delay;
  }
}

TEST(OnlineProcessPitchTest, IsLastFrameIsTheSourcesLastShiftedByTheDelay) {
  ProcessPitchOptions opts;
  opts.delay = 2;
  FakePitchSource src;
  OnlineProcessPitch pitch(opts, &src);
  EXPECT_FALSE(pitch.IsLastFrame(-1));
  src.Finish();
  EXPECT_TRUE(pitch.IsLastFrame(-1));  // finished without frames
  EXPECT_FALSE(pitch.IsLastFrame(0));

  // One source frame: output frames 0, 1, 2 all carry it; 2 is the last.
  FakePitchSource one;
  one.Add(0.9f, 150.0f);
  one.Finish();
  OnlineProcessPitch delayed(opts, &one);
  ASSERT_EQ(delayed.NumFramesReady(), 3);
  // The delay maps output frames 0 and 1 onto the source's last frame as well, yet only output
  // frame 2 may be reported as last. A reader that stops at the last frame would otherwise lose
  // two frames.
  EXPECT_FALSE(delayed.IsLastFrame(-1));
  EXPECT_FALSE(delayed.IsLastFrame(0));
  EXPECT_FALSE(delayed.IsLastFrame(1));
  EXPECT_TRUE(delayed.IsLastFrame(2));

  FakePitchSource many;
  std::mt19937 gen(2);
  AddRandomFrames(10, &gen, &many);
  // The options are a temporary here; the post-processor keeps its own copy and borrows only the
  // source.
  OnlineProcessPitch plain(ProcessPitchOptions(), &many);
  EXPECT_FALSE(plain.IsLastFrame(9));
  // Finishing the source after construction must be noticed, so the answer has to come from the
  // source at each call.
  many.Finish();
  EXPECT_TRUE(plain.IsLastFrame(9));
  EXPECT_FALSE(plain.IsLastFrame(8));
}

TEST(OnlineProcessPitchTest, DelayRepeatsTheFirstSourceFrame) {
  ProcessPitchOptions opts;
  opts.delay = 2;
  opts.add_raw_log_pitch = true;
  FakePitchSource src;
  std::mt19937 gen(3);
  AddRandomFrames(20, &gen, &src);
  src.Finish();
  OnlineProcessPitch delayed(opts, &src);
  ProcessPitchOptions undelayed_opts = opts;
  undelayed_opts.delay = 0;
  // Both objects read the same source but keep separate rings, so neither can disturb the other's
  // sums.
  OnlineProcessPitch undelayed(undelayed_opts, &src);
  ASSERT_EQ(delayed.NumFramesReady(), 22);
  Vector<float> a(4), b(4);
  for (int frame = 0; frame < 22; ++frame) {
    // Output frames 0, 1 and 2 map to source frame 0, frame 3 to 1, and frame 21 to 19.
    const int source_frame = std::max(0, frame - 2);
    ASSERT_TRUE(delayed.GetFrame(frame, &a));
    ASSERT_TRUE(undelayed.GetFrame(source_frame, &b));
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(a(i), b(i)) << "frame " << frame << " entry " << i;
    }
  }
}

TEST(OnlineProcessPitchTest, PovFeatureIsTheScaledWarpPlusOffset) {
  struct Case {
    float pov_scale, pov_offset, nccf;
    double expected;
  };
  const Case cases[] = {{2.0f, 0.0f, 1.0f, -1.4976},
                        {3.0f, 0.5f, 1.0f, 3 * -0.7488 + 0.5},
                        {2.0f, 0.0f, -1.0f, 2 * 0.1096}};
  for (const Case& c : cases) {
    ProcessPitchOptions opts;
    opts.pov_scale = c.pov_scale;
    opts.pov_offset = c.pov_offset;
    FakePitchSource src;
    src.Add(c.nccf, 100.0f);
    src.Finish();
    OnlineProcessPitch pitch(opts, &src);
    Vector<float> row(3);
    ASSERT_TRUE(pitch.GetFrame(0, &row));
    // The expected values use the warp rounded to four decimals. That error of up to 0.00005 is
    // multiplied by a scale of at most 3, which 2e-4 covers.
    EXPECT_NEAR(row(0), c.expected, 2e-4);
  }
}

// Frames arrive in batches while the reader reads each newly ready frame
// once, as the pitch input does; every value must equal the windowed
// reference for the source state it was read in, for any ring size.
TEST(OnlineProcessPitchTest, NormalizedLogPitchMatchesAWindowedReference) {
  // At most 40 * 9 = 360 frames arrive, so a ring of 500 does not wrap. A ring of 7 wraps
  // repeatedly, and with a ring of 1 all frames compete for the same slot, which must be
  // recognised as holding another frame's sums.
  for (int ring : {500, 7, 1}) {
    ProcessPitchOptions opts = OnlyNormalizedLogPitch();
    opts.normalization_left_context = 20;
    opts.normalization_right_context = 10;
    opts.norm_stats_buffer_size = ring;
    FakePitchSource src;
    OnlineProcessPitch pitch(opts, &src);
    std::mt19937 gen(ring);
    std::uniform_int_distribution<int> batch(1, 9);
    Vector<float> row(1);
    int next = 0;
    for (int round = 0; round < 40; ++round) {
      AddRandomFrames(batch(gen), &gen, &src);
      // Finishing before the last read loop releases the 10 frames held back as right context.
      // Their windows are cut off at the end of the source.
      if (round == 39) src.Finish();
      for (; next < pitch.NumFramesReady(); ++next) {
        ASSERT_TRUE(pitch.GetFrame(next, &row));
        // Until the source finishes, a ready frame has its 10 later frames, so its window of up to
        // 31 frames is not cut on the right.
        EXPECT_NEAR(row(0), NormalizedLogPitchReference(src, next, opts), 1e-4)
            << "ring " << ring << " frame " << next;
      }
    }
    EXPECT_EQ(next, src.NumFramesReady());
    // Once the source is final, any frame read in any order gives the final
    // value, also after the ring has wrapped around.
    std::vector<int> order(src.NumFramesReady());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // Random order keeps a frame's predecessor from reliably being in the ring, so the sums must
    // also come out right when they cannot be derived from a neighbour.
    std::shuffle(order.begin(), order.end(), gen);
    for (int t : order) {
      ASSERT_TRUE(pitch.GetFrame(t, &row));
      EXPECT_NEAR(row(0), NormalizedLogPitchReference(src, t, opts), 1e-4)
          << "ring " << ring << " re-read of frame " << t;
    }
  }
}

TEST(OnlineProcessPitchTest, NextFrameIsDerivedFromThePreviousSlot) {
  ProcessPitchOptions opts = OnlyNormalizedLogPitch();
  FakePitchSource src;
  std::mt19937 gen(4);
  AddRandomFrames(700, &gen, &src);
  src.Finish();
  OnlineProcessPitch pitch(opts, &src);
  Vector<float> row(1);
  // Frame 599 has the window 524 to 674, which lies inside the 700 frames, so neither end is cut.
  // Nothing has been read before it, so there are no earlier sums to start from.
  ASSERT_TRUE(pitch.GetFrame(599, &row));
  // A fresh computation reads the whole window of 151 frames, plus the frame.
  EXPECT_EQ(src.reads(), 152);
  const int before = src.reads();
  ASSERT_TRUE(pitch.GetFrame(600, &row));  // slot 100, derived from slot 99
  // Moving the window by one frame removes frame 524 and adds frame 675; the third read is frame
  // 600 itself. Summing the window afresh would need 152 reads.
  EXPECT_LE(src.reads() - before, 3);
  EXPECT_NEAR(row(0), NormalizedLogPitchReference(src, 600, opts), 1e-4);
}

TEST(OnlineProcessPitchTest, ZeroContextsGiveZeroNormalizedLogPitch) {
  ProcessPitchOptions opts = OnlyNormalizedLogPitch();
  opts.normalization_left_context = 0;
  opts.normalization_right_context = 0;
  FakePitchSource src;
  std::mt19937 gen(5);
  AddRandomFrames(30, &gen, &src);
  OnlineProcessPitch pitch(opts, &src);
  ASSERT_EQ(pitch.NumFramesReady(), 30);
  Vector<float> row(1);
  for (int t = 0; t < 30; ++t) {
    ASSERT_TRUE(pitch.GetFrame(t, &row));
    // The window holds only frame t, so the weighted mean is its own log pitch and the difference
    // vanishes whatever the voicing weight is.
    EXPECT_NEAR(row(0), 0.0f, 1e-6) << t;
  }
}

TEST(OnlineProcessPitchTest, DeltaPitchIsTheScaledRegressionOfTheLogPitch) {
  for (int window : {1, 2, 4}) {
    ProcessPitchOptions opts;
    opts.add_pov_feature = false;
    opts.add_normalized_log_pitch = false;
    opts.delta_window = window;
    // Differs from the default of 10, so a scale that was not taken from the options would show.
    opts.delta_pitch_scale = 7.0f;
    FakePitchSource src;
    std::mt19937 gen(window);
    AddRandomFrames(25, &gen, &src);
    OnlineProcessPitch pitch(opts, &src);
    Vector<float> row(1);
    // Frames near the newest one see only the frames released so far.
    for (int t = 0; t < 25; ++t) {
      // With 25 unfinished frames and a right context of 75, NumFramesReady() is still 0. GetFrame
      // must succeed nevertheless, since it depends on the source having the frame and not on the
      // release count.
      ASSERT_TRUE(pitch.GetFrame(t, &row));
      EXPECT_NEAR(row(0), DeltaPitchReference(src, t, opts), 1e-4)
          << "window " << window << " frame " << t;
    }
  }
}

TEST(OnlineProcessPitchTest, RawLogPitchIsTheLogOfThePitch) {
  ProcessPitchOptions opts;
  opts.add_raw_log_pitch = true;
  FakePitchSource src;
  std::mt19937 gen(6);
  AddRandomFrames(12, &gen, &src);
  src.Finish();
  OnlineProcessPitch pitch(opts, &src);
  ASSERT_EQ(pitch.Dim(), 4);
  Vector<float> row(4);
  for (int t = 0; t < 12; ++t) {
    ASSERT_TRUE(pitch.GetFrame(t, &row));
    // The raw log pitch comes last in the row, after the three default features, and is not
    // multiplied by the pitch scale.
    EXPECT_NEAR(row(3), std::log(static_cast<double>(src.pitch(t))), 1e-6);
    EXPECT_NEAR(row(0), 2.0 * NccfToPovFeature(src.nccf(t)), 1e-6);
  }
}

TEST(OnlineProcessPitchTest, TerminateStopsReadsAndReachesTheSource) {
  FakePitchSource src;
  std::mt19937 gen(7);
  AddRandomFrames(10, &gen, &src);
  src.Finish();
  OnlineProcessPitch pitch(ProcessPitchOptions(), &src);
  Vector<float> row(3);
  ASSERT_TRUE(pitch.GetFrame(0, &row));
  pitch.Terminate();
  EXPECT_TRUE(src.terminated());
  row.Set(42.0f);
  // Frame 0 was read successfully before, so sums already held in the ring must not let a read
  // through after termination.
  EXPECT_FALSE(pitch.GetFrame(0, &row));
  EXPECT_FALSE(pitch.GetFrame(5, &row));
  // The value 42 was put there beforehand to show that a refused read leaves the caller's row
  // untouched.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(row(i), 42.0f);
}

TEST(OnlineProcessPitchTest, AudioAndEndOfInputGoToTheSource) {
  FakePitchSource src;
  OnlineProcessPitch pitch(ProcessPitchOptions(), &src);
  pitch.AcceptWaveform(Vector<float>(320));
  pitch.InputFinished();
  EXPECT_EQ(src.samples(), 320);
  EXPECT_EQ(src.input_finished_calls(), 1);
  EXPECT_EQ(pitch.FrameShiftInSeconds(), 0.01f);
}

TEST(OnlineProcessPitchTest, FrameTheSourceHasNotProducedIsRefused) {
  FakePitchSource src;
  std::mt19937 gen(8);
  AddRandomFrames(3, &gen, &src);
  OnlineProcessPitch pitch(ProcessPitchOptions(), &src);
  Vector<float> row(3);
  EXPECT_FALSE(pitch.GetFrame(3, &row));
  EXPECT_FALSE(pitch.GetFrame(-1, &row));
  // Frame 2 is the newest source frame. It is served although the right context still holds it
  // back from the ready count.
  EXPECT_TRUE(pitch.GetFrame(2, &row));
}

TEST(OnlineProcessPitchTest, OptionsThatWouldIndexOutsideAreRefused) {
  struct Case {
    const char* what;
    void (*set)(ProcessPitchOptions*);
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case. A ring of
  // 0 slots, for instance, would leave no slot for frame t mod size.
  const Case cases[] = {
      {"norm-stats-buffer-size",
       [](ProcessPitchOptions* o) { o->norm_stats_buffer_size = 0; }},
      {"normalization-left-context",
       [](ProcessPitchOptions* o) { o->normalization_left_context = -1; }},
      {"delay", [](ProcessPitchOptions* o) { o->delay = -1; }},
      {"delta-window", [](ProcessPitchOptions* o) { o->delta_window = 0; }},
  };
  for (const Case& c : cases) {
    ProcessPitchOptions opts;
    c.set(&opts);
    FakePitchSource src;
    // The refusal must come from the constructor, before any frame is read, and its message must
    // name the option.
    EXPECT_THAT(matrix_test::ErrorOf([&] { OnlineProcessPitch(opts, &src); }),
                testing::HasSubstr(c.what));
  }
  // Without the delta feature its window is not used.
  ProcessPitchOptions opts;
  opts.delta_window = 0;
  opts.add_delta_pitch = false;
  FakePitchSource src;
  OnlineProcessPitch pitch(opts, &src);
  EXPECT_EQ(pitch.Dim(), 2);
}

// ---------------------------------------------------------------------------
// The features of real signals through the tracker.

// A voice-like signal (eight harmonics with falling amplitudes) whose
// fundamental follows f0_of_time (seconds -> Hz).
template <typename F0>
Vector<float> Voice(int32_t n, F0 f0_of_time) {
  Vector<float> v(n);
  double phase = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    // The phase is accumulated from the momentary frequency at 16000 samples per second. A step in
    // the fundamental therefore changes the slope of the phase but causes no jump in it, which
    // computing the phase as frequency times time would.
    phase += 2 * M_PI * f0_of_time(i / 16000.0) / 16000.0;
    double value = 0.0;
    for (int h = 1; h <= 8; ++h) value += std::sin(h * phase + 0.3 * h) / h;
    // The amplitudes 1 + 1/2 + ... + 1/8 add up to about 2.72, so the peak stays below 21750 and
    // fits the 16-bit sample range.
    v(i) = static_cast<float>(8000.0 * value);
  }
  return v;
}

Matrix<float> ProcessedPitch(const Vector<float>& wave,
                             const ProcessPitchOptions& process_opts) {
  PitchExtractionOptions pitch_opts;
  Matrix<float> feats;
  ComputeAndProcessKaldiPitch(pitch_opts, process_opts, wave, &feats);
  return feats;
}

TEST(PitchFeaturesTest, SteadyToneGivesNormalizedLogPitchNearZero) {
  const Vector<float> wave = Voice(48000, [](double) { return 180.0; });
  const Matrix<float> feats = ProcessedPitch(wave, ProcessPitchOptions());
  // Frames of 400 samples every 160 samples fit (48000 - 400) / 160 + 1 = 298 times, rounded down.
  // The other frame counts in these tests follow in the same way.
  ASSERT_EQ(feats.NumRows(), 298);
  ASSERT_EQ(feats.NumCols(), 3);
  for (int t = 0; t < feats.NumRows(); ++t) {
    // With the default scale of 2 this asks for a warp below -0.25, which corresponds to an NCCF
    // above about 0.85.
    EXPECT_LT(feats(t, 0), -0.5f) << "voiced frame " << t;   // warped NCCF
    EXPECT_NEAR(feats(t, 1), 0.0f, 0.03f) << t;              // normalised
    EXPECT_NEAR(feats(t, 2), 0.0f, 0.03f) << t;              // delta
  }
}

TEST(PitchFeaturesTest, PitchStepJumpsByScaleTimesLogRatioAndDecays) {
  // 150 Hz for 2 s, then 200 Hz for 2 s. The tracker's frames reach 45 ms
  // of signal, and its search smooths a jump, so frames 196 to 200 are in
  // between; frames up to 195 lie wholly before the step, frames from 201
  // on wholly after it.
  const Vector<float> wave =
      Voice(64000, [](double s) { return s < 2.0 ? 150.0 : 200.0; });
  const Matrix<float> feats = ProcessedPitch(wave, ProcessPitchOptions());
  ASSERT_EQ(feats.NumRows(), 398);
  const double expected_jump = 2.0 * std::log(200.0 / 150.0);  // 0.575
  const double jump = feats(202, 1) - feats(195, 1);
  // The window mean also moves between the two frames, by roughly 7 / 151 of the step or 0.027,
  // which the tolerance of 0.058 allows for.
  EXPECT_NEAR(jump, expected_jump, 0.1 * expected_jump);
  // Inside the +-75-frame window the mean lags behind the step ...
  EXPECT_GT(feats(205, 1), 0.15f);
  // The window of frame 193 runs from 118 to 268 and holds 68 frames at 200 Hz. With about equal
  // weights this puts the value near -0.575 * 68 / 151 = -0.26; frame 205 mirrors it on the other
  // side.
  EXPECT_LT(feats(193, 1), -0.15f);
  // ... and once the window lies wholly on one side the value is back at 0.
  for (int t = 0; t < 398; ++t) {
    // Skips frames 120 to 275. The window of frame 119 ends at 194 and that of frame 276 begins at
    // 201, so the frames checked have no part of the step in their windows.
    if (t > 195 - 76 && t < 201 + 75) continue;
    EXPECT_NEAR(feats(t, 1), 0.0f, 0.03f) << t;
  }
  // Between the two the effect shrinks steadily.
  EXPECT_GT(feats(210, 1), feats(260, 1));
  // At frame 274 the window begins at 199 and the effect is almost gone, so a small slack keeps
  // tracker jitter from deciding the comparison.
  EXPECT_GT(feats(260, 1), feats(274, 1) - 0.01f);
}

TEST(PitchFeaturesTest, DeltaAndRawLogPitchFollowASweep) {
  // Exponential sweeps between 100 and 300 Hz over 1.5 s: the log pitch
  // changes by ln(3) / 150 per frame, the delta feature by 10 times that.
  for (bool rising : {true, false}) {
    // The sign of k turns the same formula into a falling sweep. Its size is about 0.732 per
    // second, or 0.0073 per 10 ms frame, which makes the expected delta feature about 0.073.
    const double k = std::log(3.0) / 1.5 * (rising ? 1.0 : -1.0);
    const double f_start = rising ? 100.0 : 300.0;
    auto f0 = [&](double s) { return f_start * std::exp(k * s); };
    const Vector<float> wave = Voice(24000, f0);
    ProcessPitchOptions opts;
    opts.add_raw_log_pitch = true;
    const Matrix<float> feats = ProcessedPitch(wave, opts);
    ASSERT_EQ(feats.NumRows(), 148);
    ASSERT_EQ(feats.NumCols(), 4);
    const double slope = 10.0 * k * 0.01;
    int right_sign = 0;
    for (int t = 5; t < 143; ++t) {
      // The raw log pitch follows the sweep at the frame's centre.
      const double centre = t * 0.01 + 0.0125;
      EXPECT_NEAR(feats(t, 3), std::log(f0(centre)), 0.03)
          << (rising ? "rising" : "falling") << " frame " << t;
      if ((feats(t, 2) > 0) == rising && feats(t, 2) != 0) ++right_sign;
      EXPECT_NEAR(feats(t, 2), slope, 0.5 * std::fabs(slope))
          << (rising ? "rising" : "falling") << " frame " << t;
    }
    // Frames 5 to 142 make 138. The five at either end are left out, where the regression window
    // and the tracker have less signal around them.
    EXPECT_EQ(right_sign, 138) << (rising ? "rising" : "falling");
  }
}

// ---------------------------------------------------------------------------
// Whole-signal functions.

Matrix<float> ReadTracker(const PitchExtractionOptions& opts,
                          const Vector<float>& wave) {
  OnlinePitchFeature pitch(opts);
  pitch.AcceptWaveform(wave);
  // Ending the input before reading makes the tracker release its remaining frames, so the matrix
  // holds the final values.
  pitch.InputFinished();
  Matrix<float> out(pitch.NumFramesReady(), 2);
  for (int t = 0; t < out.NumRows(); ++t) {
    SubVector<float> row = out.Row(t);
    pitch.GetFrame(t, &row);
  }
  return out;
}

void ExpectEqualMatrices(const Matrix<float>& a, const Matrix<float>& b) {
  // A fatal assertion returns only from this helper, so mismatched sizes skip the element loop
  // here while the calling test goes on.
  ASSERT_EQ(a.NumRows(), b.NumRows());
  ASSERT_EQ(a.NumCols(), b.NumCols());
  for (int r = 0; r < a.NumRows(); ++r) {
    for (int c = 0; c < a.NumCols(); ++c) {
      EXPECT_EQ(a(r, c), b(r, c)) << r << "," << c;
    }
  }
}

TEST(ComputeKaldiPitchTest, WholeWaveEqualsTheTrackersFrames) {
  const Vector<float> wave = Voice(16000, [](double) { return 140.0; });
  PitchExtractionOptions opts;
  Matrix<float> out;
  ComputeKaldiPitch(opts, wave, &out);
  ASSERT_EQ(out.NumRows(), 98);
  ExpectEqualMatrices(out, ReadTracker(opts, wave));
}

TEST(ComputeKaldiPitchTest, ChunkedAndFirstPassGiveEveryFrame) {
  const Vector<float> wave =
      Voice(16000, [](double s) { return 120.0 + 60.0 * s; });
  PitchExtractionOptions opts;
  // Ten frames advance by 10 * 160 = 1600 samples, the length of the first chunk fed by hand
  // below.
  opts.frames_per_chunk = 10;
  Matrix<float> chunked;
  ComputeKaldiPitch(opts, wave, &chunked);
  EXPECT_EQ(chunked.NumRows(), 98);
  EXPECT_EQ(chunked.NumCols(), 2);

  opts.simulate_first_pass_online = true;
  Matrix<float> first_pass, direct;
  // With the flag set, the general function must give the same result as the first-pass function
  // called directly.
  ComputeKaldiPitch(opts, wave, &first_pass);
  ComputeKaldiPitchFirstPass(opts, wave, &direct);
  EXPECT_EQ(first_pass.NumRows(), 98);
  ExpectEqualMatrices(first_pass, direct);
  // The first-pass values are what a reader saw right after each chunk.
  OnlinePitchFeature pitch(opts);
  Vector<float> row(2);
  pitch.AcceptWaveform(wave.Range(0, 1600));
  ASSERT_GT(pitch.NumFramesReady(), 0);
  for (int t = 0; t < pitch.NumFramesReady(); ++t) {
    // Read before any further audio is added, because later signal may change the tracker's answer
    // for these frames.
    pitch.GetFrame(t, &row);
    EXPECT_EQ(row(1), first_pass(t, 1)) << t;
  }
}

TEST(ComputeKaldiPitchTest, TooShortWaveGivesAnEmptyOutput) {
  const Vector<float> wave(300);
  PitchExtractionOptions opts;
  // Starts out non-empty so that the test can tell an emptied output from one that was left alone.
  // The 300 samples are fewer than the 400 of a single frame.
  Matrix<float> out(3, 3);
  ComputeKaldiPitch(opts, wave, &out);
  EXPECT_EQ(out.NumRows(), 0);
  EXPECT_EQ(out.NumCols(), 0);
  opts.frames_per_chunk = 10;
  opts.simulate_first_pass_online = true;
  out.Resize(3, 3);
  ComputeKaldiPitchFirstPass(opts, wave, &out);
  EXPECT_EQ(out.NumRows(), 0);
  out.Resize(3, 3);
  ComputeAndProcessKaldiPitch(opts, ProcessPitchOptions(), wave, &out);
  EXPECT_EQ(out.NumRows(), 0);
}

TEST(ComputeAndProcessKaldiPitchTest, FinalValuesEqualAReadAfterTheEnd) {
  const Vector<float> wave =
      Voice(24000, [](double s) { return s < 0.7 ? 130.0 : 170.0; });
  PitchExtractionOptions pitch_opts;
  pitch_opts.frames_per_chunk = 5;
  ProcessPitchOptions process_opts;
  Matrix<float> out;
  ComputeAndProcessKaldiPitch(pitch_opts, process_opts, wave, &out);

  OnlinePitchFeature pitch(pitch_opts);
  // Declared after the tracker and so destroyed before it, as the borrowed source has to outlive
  // the post-processor.
  OnlineProcessPitch processed(process_opts, &pitch);
  // Five frames of 160 samples give the step of 800, so 24000 samples arrive in 30 equal chunks.
  for (int i = 0; i < wave.Dim(); i += 800) {
    processed.AcceptWaveform(wave.Range(i, std::min(800, wave.Dim() - i)));
  }
  processed.InputFinished();
  Matrix<float> expected(processed.NumFramesReady(), 3);
  for (int t = 0; t < expected.NumRows(); ++t) {
    SubVector<float> row = expected.Row(t);
    ASSERT_TRUE(processed.GetFrame(t, &row));
  }
  ASSERT_EQ(out.NumRows(), 148);
  ExpectEqualMatrices(out, expected);

  // The first-pass form keeps what an online reader read as the frames
  // appeared, chunk by chunk.
  pitch_opts.simulate_first_pass_online = true;
  Matrix<float> first_pass;
  ComputeAndProcessKaldiPitch(pitch_opts, process_opts, wave, &first_pass);
  ASSERT_EQ(first_pass.NumRows(), 148);
  OnlinePitchFeature online_pitch(pitch_opts);
  OnlineProcessPitch online(process_opts, &online_pitch);
  int next = 0;
  Vector<float> row(3);
  for (int i = 0; i < wave.Dim(); i += 800) {
    online.AcceptWaveform(wave.Range(i, std::min(800, wave.Dim() - i)));
    // The input must end before the last chunk's read loop. Otherwise the last 75 frames would
    // stay held back as right context and the final count would fall short of 148.
    if (i + 800 >= wave.Dim()) online.InputFinished();
    // The index carries over from chunk to chunk, so each frame is compared once, with the value
    // it had when it first became ready.
    for (; next < online.NumFramesReady(); ++next) {
      ASSERT_TRUE(online.GetFrame(next, &row));
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(row(c), first_pass(next, c)) << next << "," << c;
      }
    }
  }
  EXPECT_EQ(next, 148);
}

TEST(ComputeKaldiPitchDeathTest, FirstPassNeedsFramesPerChunk) {
  PitchExtractionOptions opts;
  opts.simulate_first_pass_online = true;
  const Vector<float> wave(1600);
  Matrix<float> out;
  // The check aborts the process, so the call runs in a child process whose error output must
  // mention the option. The chunk size is left at its default here, which the first-pass mode has
  // to reject.
  EXPECT_DEATH(ComputeKaldiPitchFirstPass(opts, wave, &out), "frames-per-chunk");
  EXPECT_DEATH(
      ComputeAndProcessKaldiPitch(opts, ProcessPitchOptions(), wave, &out),
      "frames-per-chunk");
}

}  // namespace
}  // namespace kaldi

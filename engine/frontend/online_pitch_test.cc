#include "engine/frontend/online_pitch.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "matrix/matrix-test-util.h"
#include "util/parse-options.h"

namespace kaldi {

// Looks into the tracker's bookkeeping for the memory tests.
class OnlinePitchFeatureImplPeer {
 public:
  explicit OnlinePitchFeatureImplPeer(const OnlinePitchFeatureImpl& impl)
      : impl_(impl) {}

  // Trellis columns still alive, the imaginary first one not counted.
  int32_t NumLiveFrameInfos() const {
    int32_t live = 0;
    for (size_t i = 1; i < impl_.frame_info_.size(); ++i) {
      if (impl_.frame_info_[i] != nullptr) ++live;
    }
    return live;
  }
  bool ImaginaryColumnAlive() const { return impl_.frame_info_[0] != nullptr; }
  size_t NumNccfInfos() const { return impl_.nccf_info_.size(); }
  int32_t RemainderDim() const {
    return impl_.downsampled_signal_remainder_.Dim();
  }
  size_t NumOutputEntries() const { return impl_.lag_nccf_.size(); }

 private:
  const OnlinePitchFeatureImpl& impl_;
};

namespace {


// A tone of f0 Hz: a pure sine, or (with harmonics) a voice-like sum of the
// first eight harmonics with falling amplitudes.
Vector<float> Tone(int32_t n, double f0, double rate, bool harmonics,
                   double amplitude = 8000.0) {
  Vector<float> v(n);
  const int32_t num_harmonics = harmonics ? 8 : 1;
  for (int32_t i = 0; i < n; ++i) {
    double value = 0.0;
    for (int32_t h = 1; h <= num_harmonics; ++h) {
      value += std::sin(2 * M_PI * f0 * h * i / rate + 0.3 * h) / h;
    }
    v(i) = static_cast<float>(amplitude * value);
  }
  return v;
}

struct Track {
  std::vector<float> nccf;
  std::vector<float> pitch;
};

Track ReadAll(OnlinePitchFeature* pitch) {
  Track track;
  Vector<float> row(2);
  for (int32_t t = 0; t < pitch->NumFramesReady(); ++t) {
    EXPECT_TRUE(pitch->GetFrame(t, &row));
    track.nccf.push_back(row(0));
    track.pitch.push_back(row(1));
  }
  return track;
}

// Feeds the whole signal in one call (chunk_seed 0) or in random chunks of
// 1 to 3000 samples, then finishes the input.
Track RunTracker(const PitchExtractionOptions& opts, const Vector<float>& wave,
                 unsigned chunk_seed) {
  OnlinePitchFeature pitch(opts);
  if (chunk_seed == 0) {
    pitch.AcceptWaveform(wave);
  } else {
    std::mt19937 gen(chunk_seed);
    std::uniform_int_distribution<int32_t> size(1, 3000);
    for (int32_t pos = 0; pos < wave.Dim();) {
      const int32_t len = std::min(size(gen), wave.Dim() - pos);
      pitch.AcceptWaveform(wave.Range(pos, len));
      pos += len;
    }
  }
  pitch.InputFinished();
  EXPECT_TRUE(pitch.IsLastFrame(pitch.NumFramesReady() - 1));
  return ReadAll(&pitch);
}

struct ToneCase {
  double f0;
  bool harmonics;
};

class ToneTrackingTest : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneTrackingTest, TracksWithinThreePercentWholeOrChunked) {
  const ToneCase c = GetParam();
  PitchExtractionOptions opts;
  const Vector<float> wave = Tone(32000, c.f0, 16000.0, c.harmonics);
  for (unsigned seed : {0u, 1u, 2u, 3u}) {
    const Track track = RunTracker(opts, wave, seed);
    ASSERT_EQ(track.pitch.size(), 198u) << "seed " << seed;
    for (size_t t = 0; t < track.pitch.size(); ++t) {
      EXPECT_NEAR(track.pitch[t], c.f0, 0.03 * c.f0)
          << "frame " << t << " seed " << seed;
      EXPECT_GT(track.nccf[t], 0.8f) << "frame " << t << " seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tones, ToneTrackingTest,
                         ::testing::Values(ToneCase{150.0, false},
                                           ToneCase{220.0, false},
                                           ToneCase{150.0, true},
                                           ToneCase{220.0, true}));

TEST(OnlinePitchTest, VoicedStretchBetweenSilencesIsTracked) {
  // 0.5 s of near-silence, 1 s of a 150 Hz voice-like tone, 0.5 s of
  // near-silence; the frames wholly inside the tone track it, the quiet
  // frames look unvoiced.
  std::mt19937 gen(5);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  Vector<float> wave(32000);
  const Vector<float> tone = Tone(16000, 150.0, 16000.0, true);
  for (int32_t i = 0; i < wave.Dim(); ++i) {
    wave(i) = noise(gen) + (i >= 8000 && i < 24000 ? tone(i - 8000) : 0.0f);
  }
  PitchExtractionOptions opts;
  const Track track = RunTracker(opts, wave, 9);
  ASSERT_EQ(track.pitch.size(), 198u);
  for (size_t t = 0; t < track.pitch.size(); ++t) {
    const double start_s = t * 0.01, end_s = start_s + 0.025;
    if (start_s >= 0.52 && end_s <= 1.48) {
      EXPECT_NEAR(track.pitch[t], 150.0, 4.5) << "frame " << t;
    }
    if (end_s <= 0.45 || start_s >= 1.55) {
      EXPECT_LT(track.nccf[t], 0.5f) << "frame " << t;
    }
  }
}

TEST(OnlinePitchTest, BallastKeepsQuietFramesFromSteeringThePath) {
  // 1 s of a loud 150 Hz tone, then 0.4 s of a very quiet 250 Hz tone. The
  // ballast shrinks the pitch NCCF of the quiet frames to almost nothing, so
  // the search keeps the loud tone's pitch through them; without ballast
  // the quiet tone is followed.
  Vector<float> wave(22400);
  const Vector<float> loud = Tone(16000, 150.0, 16000.0, true);
  const Vector<float> quiet = Tone(6400, 250.0, 16000.0, true, 30.0);
  wave.Range(0, 16000).CopyFromVec(loud);
  wave.Range(16000, 6400).CopyFromVec(quiet);
  PitchExtractionOptions with_ballast;
  PitchExtractionOptions without_ballast;
  without_ballast.nccf_ballast = 0.0f;
  const Track kept = RunTracker(with_ballast, wave, 0);
  const Track followed = RunTracker(without_ballast, wave, 0);
  ASSERT_EQ(kept.pitch.size(), 138u);
  ASSERT_EQ(followed.pitch.size(), 138u);
  for (size_t t = 104; t < 136; ++t) {  // inside the quiet stretch
    EXPECT_NEAR(followed.pitch[t], 250.0, 7.5) << "frame " << t;
    EXPECT_GT(std::fabs(kept.pitch[t] - 250.0), 25.0) << "frame " << t;
    // The voicing NCCF never carries the ballast: at its own lag the quiet
    // tone looks fully voiced.
    EXPECT_GT(followed.nccf[t], 0.8f) << "frame " << t;
  }
}

TEST(OnlinePitchTest, EnergyReestimateRescoresEarlyFrames) {
  // 0.4 s of a very quiet 250 Hz tone, then 1 s of a loud 150 Hz tone, fed
  // in 100 ms chunks. While only the quiet part is known its frames get a
  // small ballast and look voiced at 250 Hz; once the loud part has raised
  // the energy estimate, the early frames are rescored with the larger
  // ballast and end up as they do when the whole signal is seen at once.
  Vector<float> wave(22400);
  wave.Range(0, 6400).CopyFromVec(Tone(6400, 250.0, 16000.0, true, 30.0));
  wave.Range(6400, 16000).CopyFromVec(Tone(16000, 150.0, 16000.0, true));
  for (int32_t recompute_frame : {500, 100}) {
    PitchExtractionOptions opts;
    opts.recompute_frame = recompute_frame;
    OnlinePitchFeature pitch(opts);
    Vector<float> row(2);
    for (int32_t pos = 0; pos < wave.Dim(); pos += 1600) {
      pitch.AcceptWaveform(wave.Range(pos, 1600));
      if (pos == 4800) {  // 0.4 s seen: the quiet frames follow their tone
        ASSERT_GT(pitch.NumFramesReady(), 20);
        pitch.GetFrame(10, &row);
        EXPECT_NEAR(row(1), 250.0, 7.5);
      }
    }
    pitch.InputFinished();
    const Track chunked = ReadAll(&pitch);
    const Track whole = RunTracker(opts, wave, 0);
    ASSERT_EQ(chunked.pitch.size(), 138u);
    for (size_t t = 2; t < 30; ++t) {
      EXPECT_GT(std::fabs(chunked.pitch[t] - 250.0), 25.0)
          << "frame " << t << " recompute frame " << recompute_frame;
      EXPECT_GT(std::fabs(whole.pitch[t] - 250.0), 25.0) << "frame " << t;
    }
  }
}

TEST(OnlinePitchTest, ChunkedEqualsWholeWithoutBallast) {
  // With no energy ballast the chunking cannot change the NCCF beyond float
  // rounding, so the final tracks agree.
  PitchExtractionOptions opts;
  opts.nccf_ballast = 0.0f;
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  Vector<float> wave = Tone(24000, 180.0, 16000.0, true);
  for (int32_t i = 0; i < wave.Dim(); ++i) wave(i) += noise(gen);
  const Track whole = RunTracker(opts, wave, 0);
  for (unsigned seed : {21u, 22u}) {
    const Track chunked = RunTracker(opts, wave, seed);
    ASSERT_EQ(chunked.pitch.size(), whole.pitch.size());
    for (size_t t = 0; t < whole.pitch.size(); ++t) {
      EXPECT_FLOAT_EQ(chunked.pitch[t], whole.pitch[t]) << "frame " << t;
      EXPECT_NEAR(chunked.nccf[t], whole.nccf[t], 1e-4) << "frame " << t;
    }
  }
}

TEST(OnlinePitchTest, NaiveAndBoundedSearchGiveTheSameTrack) {
  PitchExtractionOptions opts;
  std::mt19937 gen(12);
  std::normal_distribution<float> noise(0.0f, 2000.0f);
  Vector<float> wave = Tone(16000, 130.0, 16000.0, true);
  for (int32_t i = 0; i < wave.Dim(); ++i) wave(i) += noise(gen);
  const Track bounded = RunTracker(opts, wave, 31);
  pitch_use_naive_search = true;
  const Track naive = RunTracker(opts, wave, 31);
  pitch_use_naive_search = false;
  ASSERT_EQ(bounded.pitch.size(), naive.pitch.size());
  for (size_t t = 0; t < bounded.pitch.size(); ++t) {
    EXPECT_EQ(bounded.pitch[t], naive.pitch[t]) << "frame " << t;
    EXPECT_EQ(bounded.nccf[t], naive.nccf[t]) << "frame " << t;
  }
}

TEST(OnlinePitchTest, FrameCounts) {
  struct Case {
    bool snip_edges;
    float samp_freq;
    int32_t num_samples;
    int32_t frames;
  };
  const Case cases[] = {
      {true, 16000.0f, 16000, 98},    // 4000 downsampled: (4000-100)/40+1
      {false, 16000.0f, 16000, 100},  // int(4000 / 40 + 0.5)
      {false, 16000.0f, 16100, 101},  // int(4025 / 40 + 0.5)
      {true, 16000.0f, 396, 0},       // 99 downsampled samples
      {true, 16000.0f, 397, 1},       // 100: one correlation window
      {true, 16000.0f, 300, 0},
      // Equal rates pass the signal through: the last frames are still
      // released at the end.
      {true, 4000.0f, 4000, 98},
      {false, 4000.0f, 4000, 100},
  };
  for (const Case& c : cases) {
    PitchExtractionOptions opts;
    opts.snip_edges = c.snip_edges;
    opts.samp_freq = c.samp_freq;
    OnlinePitchFeature pitch(opts);
    pitch.AcceptWaveform(Tone(c.num_samples, 200.0, c.samp_freq, false));
    EXPECT_LE(pitch.NumFramesReady(), c.frames);
    pitch.InputFinished();
    EXPECT_EQ(pitch.NumFramesReady(), c.frames)
        << c.snip_edges << " " << c.samp_freq << " " << c.num_samples;
  }
}

TEST(OnlinePitchTest, CentredFramesTrackFromTheFirstFrame) {
  // Without snip edges the first frames start before the signal and are
  // padded with zeros; the tone is still found there.
  PitchExtractionOptions opts;
  opts.snip_edges = false;
  const Track track = RunTracker(opts, Tone(16000, 220.0, 16000.0, true), 4);
  ASSERT_EQ(track.pitch.size(), 100u);
  for (size_t t = 0; t < track.pitch.size(); ++t) {
    EXPECT_NEAR(track.pitch[t], 220.0, 6.6) << "frame " << t;
  }
}

TEST(OnlinePitchTest, NoAudioGivesNoFrames) {
  PitchExtractionOptions opts;
  OnlinePitchFeature pitch(opts);
  EXPECT_EQ(pitch.Dim(), 2);
  EXPECT_FLOAT_EQ(pitch.FrameShiftInSeconds(), 0.01f);
  EXPECT_FALSE(pitch.IsLastFrame(-1));
  pitch.InputFinished();
  EXPECT_EQ(pitch.NumFramesReady(), 0);
  EXPECT_TRUE(pitch.IsLastFrame(-1));
}

TEST(OnlinePitchTest, TerminateStopsEveryRead) {
  PitchExtractionOptions opts;
  OnlinePitchFeature pitch(opts);
  pitch.AcceptWaveform(Tone(8000, 150.0, 16000.0, false));
  ASSERT_GT(pitch.NumFramesReady(), 0);
  Vector<float> row(2);
  ASSERT_TRUE(pitch.GetFrame(0, &row));
  pitch.Terminate();
  row.Set(-5.0f);
  for (int32_t t = 0; t < pitch.NumFramesReady(); ++t) {
    EXPECT_FALSE(pitch.GetFrame(t, &row));
  }
  EXPECT_EQ(row(0), -5.0f);
  EXPECT_EQ(row(1), -5.0f);
}

TEST(OnlinePitchTest, MaxFramesLatencyWithholdsUndecidedFrames) {
  PitchExtractionOptions opts;
  opts.max_frames_latency = 30;
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  Vector<float> wave = Tone(24000, 170.0, 16000.0, true);
  for (int32_t i = 0; i < wave.Dim(); ++i) wave(i) += noise(gen);
  OnlinePitchFeature pitch(opts);
  OnlinePitchFeature no_latency(PitchExtractionOptions{});
  bool withheld = false;
  for (int32_t pos = 0; pos < wave.Dim(); pos += 800) {
    pitch.AcceptWaveform(wave.Range(pos, 800));
    no_latency.AcceptWaveform(wave.Range(pos, 800));
    EXPECT_LE(pitch.NumFramesReady(), no_latency.NumFramesReady());
    EXPECT_GE(pitch.NumFramesReady(), no_latency.NumFramesReady() - 30);
    if (pitch.NumFramesReady() < no_latency.NumFramesReady()) withheld = true;
  }
  EXPECT_TRUE(withheld);
  pitch.InputFinished();
  no_latency.InputFinished();
  EXPECT_EQ(pitch.NumFramesReady(), no_latency.NumFramesReady());
}

TEST(OnlinePitchTest, FrameInfoBufferBoundsTheTrellis) {
  // Per case: the tracker runs over a long voice-like signal with pauses,
  // fed in 1600-sample chunks. After every call at most "frame-info-buffer"
  // columns are alive once "recompute-frame" has passed (before it, the
  // early frames are all kept), the NCCF infos are gone after the recompute
  // frame, the signal remainder stays bounded and only the output entries
  // grow. Frames whose columns were freed keep their values.
  struct Case {
    int32_t recompute_frame;
    int32_t frame_info_buffer;
    int32_t seconds;
  };
  const Case cases[] = {{500, 500, 600}, {50, 20, 60}, {10, 1, 20}};
  for (const Case& c : cases) {
    PitchExtractionOptions opts;
    opts.recompute_frame = c.recompute_frame;
    opts.frame_info_buffer = c.frame_info_buffer;
    OnlinePitchFeatureImpl impl(opts);
    OnlinePitchFeatureImplPeer peer(impl);

    const int32_t chunk = 1600;
    const int64_t total = static_cast<int64_t>(c.seconds) * 16000;
    Vector<float> piece(chunk);
    double phase = 0.0;
    std::vector<float> frozen_pitch;  // frame values once their column is freed
    Vector<float> row(2);
    for (int64_t start = 0; start < total; start += chunk) {
      for (int32_t i = 0; i < chunk; ++i) {
        const double t = (start + i) / 16000.0;
        const double f0 = 160.0 + 60.0 * std::sin(2 * M_PI * 0.2 * t);
        phase += 2 * M_PI * f0 / 16000.0;
        const bool voiced = std::fmod(t, 3.0) < 2.2;
        piece(i) = voiced ? static_cast<float>(6000.0 * (std::sin(phase) +
                                                         0.5 * std::sin(2 * phase)))
                          : 0.0f;
      }
      impl.AcceptWaveform(piece);

      const int32_t frames = impl.NumFramesReady();
      ASSERT_EQ(peer.NumOutputEntries(), static_cast<size_t>(frames));
      const int32_t bound =
          frames >= c.recompute_frame ? c.frame_info_buffer : frames;
      ASSERT_LE(peer.NumLiveFrameInfos(), bound) << "at frame " << frames;
      ASSERT_TRUE(peer.ImaginaryColumnAlive());
      if (frames >= c.recompute_frame) {
        ASSERT_EQ(peer.NumNccfInfos(), 0u);
      }
      ASSERT_LE(peer.RemainderDim(), chunk / 4 + 182);

      // Frames older than the oldest kept column no longer change.
      const int32_t settled = frames - peer.NumLiveFrameInfos();
      // (A plain comparison first: the assertion's own call per frame would
      // cost most of the test's time, this loop being quadratic.)
      for (size_t t = 0; t < frozen_pitch.size(); ++t) {
        impl.GetFrame(static_cast<int32_t>(t), &row);
        const float pitch = row(1);
        if (pitch != frozen_pitch[t]) {
          ASSERT_EQ(pitch, frozen_pitch[t]) << "frame " << t;
        }
      }
      for (int32_t t = static_cast<int32_t>(frozen_pitch.size()); t < settled;
           ++t) {
        impl.GetFrame(t, &row);
        frozen_pitch.push_back(row(1));
      }
    }
    impl.InputFinished();
    const int32_t expected_frames =
        static_cast<int32_t>((total / 4 - 100) / 40 + 1);
    EXPECT_EQ(impl.NumFramesReady(), expected_frames);
    EXPECT_LE(peer.NumLiveFrameInfos(), c.frame_info_buffer);
  }
}

TEST(OnlinePitchTest, FrameInfoBufferBelowOneKeepsTheNewestColumn) {
  PitchExtractionOptions opts;
  opts.recompute_frame = 5;
  opts.frame_info_buffer = 0;
  OnlinePitchFeatureImpl impl(opts);
  OnlinePitchFeatureImplPeer peer(impl);
  const Vector<float> wave = Tone(16000, 150.0, 16000.0, false);
  for (int32_t pos = 0; pos < wave.Dim(); pos += 1600) {
    impl.AcceptWaveform(wave.Range(pos, 1600));
    if (impl.NumFramesReady() >= 5) {
      EXPECT_EQ(peer.NumLiveFrameInfos(), 1);
    }
  }
  impl.InputFinished();
  EXPECT_EQ(impl.NumFramesReady(), 98);
}

TEST(ComputeCorrelationTest, MatchesDirectComputation) {
  std::mt19937 gen(2);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  const int32_t window = 100, first_lag = 8, last_lag = 82;
  Vector<float> wave(window + last_lag);
  for (int32_t i = 0; i < wave.Dim(); ++i) wave(i) = u(gen) + 300.0f;
  const int32_t num_lags = last_lag - first_lag + 1;
  Vector<float> inner(num_lags), norm(num_lags);
  ComputeCorrelation(wave, first_lag, last_lag, window, &inner, &norm);

  double mean = 0.0;
  for (int32_t i = 0; i < window; ++i) mean += wave(i);
  mean /= window;
  double e1 = 0.0;
  for (int32_t i = 0; i < window; ++i) e1 += (wave(i) - mean) * (wave(i) - mean);
  for (int32_t lag = first_lag; lag <= last_lag; ++lag) {
    double dot = 0.0, e2 = 0.0;
    for (int32_t i = 0; i < window; ++i) {
      dot += (wave(i) - mean) * (wave(i + lag) - mean);
      e2 += (wave(i + lag) - mean) * (wave(i + lag) - mean);
    }
    EXPECT_NEAR(inner(lag - first_lag), dot, 1e-4 * e1) << lag;
    EXPECT_NEAR(norm(lag - first_lag), e1 * e2, 1e-4 * e1 * e2) << lag;
  }
}

TEST(ComputeNccfTest, BallastAndDegenerateSums) {
  Vector<float> inner(4), norm(4), nccf(4);
  inner(0) = 3.0f;  norm(0) = 16.0f;   // 3 / sqrt(16 + 9) = 0.6
  inner(1) = 5.0f;  norm(1) = -20.0f;  // negative sum under the root: 0
  inner(2) = 0.0f;  norm(2) = -9.0f;   // zero root: 0
  inner(3) = -2.0f; norm(3) = 7.0f;    // -2 / sqrt(16) = -0.5
  ComputeNccf(inner, norm, 9.0f, &nccf);
  EXPECT_FLOAT_EQ(nccf(0), 0.6f);
  EXPECT_EQ(nccf(1), 0.0f);
  EXPECT_EQ(nccf(2), 0.0f);
  EXPECT_FLOAT_EQ(nccf(3), -0.5f);
}

TEST(PitchExtractionOptionsTest, ReadFromAnOptionFile) {
  PitchExtractionOptions opts;
  ParseOptions po("pitch options");
  opts.Register(&po);
  const std::string path =
      ::testing::TempDir() + "/pitch_options_test.conf";
  {
    std::ofstream out(path);
    out << "--min-f0=60\n--max-f0=500\n--frame-info-buffer=300\n"
        << "--snip-edges=false\n--nccf-ballast-online=true\n"
        << "--pitch-chunk-size=800\n";
  }
  po.ReadConfigFile(path);
  std::remove(path.c_str());
  EXPECT_EQ(opts.min_f0, 60.0f);
  EXPECT_EQ(opts.max_f0, 500.0f);
  EXPECT_EQ(opts.frame_info_buffer, 300);
  EXPECT_FALSE(opts.snip_edges);
  EXPECT_TRUE(opts.nccf_ballast_online);
  EXPECT_EQ(opts.pitch_chunk_size, 800);
  EXPECT_EQ(opts.recompute_frame, 500);  // not in the file: default kept
  EXPECT_EQ(opts.NccfWindowSize(), 100);
  EXPECT_EQ(opts.NccfWindowShift(), 40);
}

TEST(OnlinePitchTest, OnlineBallastTracksTheTone) {
  PitchExtractionOptions opts;
  opts.nccf_ballast_online = true;
  const Track track = RunTracker(opts, Tone(16000, 220.0, 16000.0, true), 8);
  ASSERT_EQ(track.pitch.size(), 98u);
  for (size_t t = 0; t < track.pitch.size(); ++t) {
    EXPECT_NEAR(track.pitch[t], 220.0, 6.6) << "frame " << t;
  }
}

// Rates and shifts the tracker divides by or turns into integers: values it
// is not built for end the process with a message naming the options (they
// divided by zero or overflowed a conversion before).
TEST(OnlinePitchTest, OptionsOutsideItsRatesAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float samp_freq, resample_freq, lowpass_cutoff, frame_shift_ms, min_f0;
    const char* message;
  } kCases[] = {
      {0, 4000, 1000, 10, 50, "\"sample-frequency\" 0 and"},
      {16000, 0, 1000, 10, 50, "\"resample-frequency\" 0 must satisfy"},
      {16000, -4000, 1000, 10, 50, "1 <= resample-frequency <= sample"},
      {16000, 32000, 1000, 10, 50, "1 <= resample-frequency <= sample"},
      {nan, 4000, 1000, 10, 50, "1 <= resample-frequency <= sample"},
      {16000, 4000, 0, 10, 50, "\"lowpass-cutoff\" 0 must be positive"},
      {16000, 4000, 2500, 10, 50, "at most half of \"resample-frequency\""},
      {16000, 4000, 1000, 0, 50, "\"frame-shift\" 0 ms is less than one"},
      {16000, 4000, 1000, 10, 0, "\"min-f0\" 0"},
  };
  for (const auto& c : kCases) {
    PitchExtractionOptions opts;
    opts.samp_freq = c.samp_freq;
    opts.resample_freq = c.resample_freq;
    opts.lowpass_cutoff = c.lowpass_cutoff;
    opts.frame_shift_ms = c.frame_shift_ms;
    opts.min_f0 = c.min_f0;
    EXPECT_THAT(matrix_test::ErrorOf([&] { OnlinePitchFeature pitch(opts); }),
                testing::HasSubstr(c.message))
        << c.samp_freq << " " << c.resample_freq << " " << c.lowpass_cutoff
        << " " << c.frame_shift_ms << " " << c.min_f0;
  }
}

// Options that pass the range checks above but whose derived counts (the
// resampler's ticks per second, its low-pass filter width in samples, the
// measured lags) do not fit the 32-bit counts the tracker keeps them in are
// refused at construction with the options' names (they overflowed before).
TEST(OnlinePitchTest, OptionsWhoseCountsOverflowAreRefused) {
  const struct {
    float samp_freq, resample_freq, lowpass_cutoff, min_f0;
    int32_t lowpass_filter_width;
    const char* message;
  } kCases[] = {
      {96000, 44101, 1000, 50, 1,
       "\"sample-frequency\" 96000 and \"resample-frequency\" 44101 need "
       "4233696000 resampler ticks per second, more than a 32-bit count"},
      {16000, 4000, 1e-30f, 50, 1,
       "\"lowpass-cutoff\" 1e-30 and \"lowpass-filter-width\" 1 give a "
       "low-pass filter .* samples wide at \"sample-frequency\" 16000; it "
       "must be positive and fit a 32-bit count"},
      {16000, 4000, 1000, 50, -1, "\"lowpass-filter-width\" -1 give a"},
      {16000, 4000, 1000, 1e-6f, 1,
       "\"min-f0\" 1e-06, \"max-f0\" 400 and \"upsample-filter-width\" "
       "5 give lags 8 to .* samples at \"resample-frequency\" 4000, more "
       "than a 32-bit count holds"},
  };
  for (const auto& c : kCases) {
    PitchExtractionOptions opts;
    opts.samp_freq = c.samp_freq;
    opts.resample_freq = c.resample_freq;
    opts.lowpass_cutoff = c.lowpass_cutoff;
    opts.min_f0 = c.min_f0;
    opts.lowpass_filter_width = c.lowpass_filter_width;
    EXPECT_THAT(matrix_test::ErrorOf([&] { OnlinePitchFeature pitch(opts); }),
                testing::ContainsRegex(std::string("pitch: .*") + c.message))
        << c.samp_freq << " " << c.resample_freq << " " << c.lowpass_cutoff
        << " " << c.min_f0 << " " << c.lowpass_filter_width;
  }
}

// Unrelated rates whose tick count still fits are tracked as before.
TEST(OnlinePitchTest, UnrelatedRatesWithinTheTickCountAreAccepted) {
  PitchExtractionOptions opts;
  opts.samp_freq = 48000.0f;
  opts.resample_freq = 44101.0f;  // 48000 * 44101 ticks fit an int32
  OnlinePitchFeature pitch(opts);
  Vector<float> wave(24000);
  for (int32_t i = 0; i < wave.Dim(); ++i) {
    wave(i) = static_cast<float>(1000.0 * std::sin(2.0 * M_PI * 150.0 * i /
                                                   48000.0));
  }
  pitch.AcceptWaveform(wave);
  pitch.InputFinished();
  EXPECT_EQ(pitch.NumFramesReady(), 48);
}

}  // namespace
}  // namespace kaldi

/*
 * Checks frame preparation and frame arithmetic against values worked out independently:
 * ReferenceWindow and ReferenceFrame redo the steps in double precision, and tables of cases pin
 * sizes and counts at their edges. Ramp supplies a repeatable signal, WindowWithoutDither removes
 * the noise so that outputs can be compared, and NoiseOnly does the reverse and lets nothing but
 * noise through. Dither draws on the process-wide rand() generator, so a test that needs a certain
 * sequence seeds it just before building the Window. Fatal configurations run as death tests, in a
 * child process whose exit code and error text are matched.
 */
#include "engine/frontend/feature_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/util/options_recorder_for_test.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// A sine with a small sawtooth and a constant offset rather than a straight ramp. The same n gives
// the same samples every time, and the signal is neither constant nor free of DC, so each
// preparation step has something to change.
kaldi::Vector<float> Ramp(int n, float scale = 1.0f) {
  kaldi::Vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    v(i) = scale * static_cast<float>(std::sin(0.05 * i) * 3000.0 + (i % 7) * 11.0 - 20.0);
  }
  return v;
}

WindowOptions WindowWithoutDither() {
  WindowOptions opts;
  opts.dither = 0.0f;
  return opts;
}

TEST(FrameOptionsTest, DefaultSizes) {
  WindowOptions opts;
  EXPECT_EQ(opts.frame_opts.WindowSize(), 400);
  EXPECT_EQ(opts.frame_opts.WindowShift(), 160);
  EXPECT_EQ(opts.PaddedWindowSize(), 512);
  EXPECT_TRUE(opts.frame_opts.snip_edges);
  EXPECT_EQ(opts.window_type, "povey");
}

// Without mix-band the padded size follows W, as in 200 to 256. With it the size follows the frame
// length alone: 25 ms * 16 = 400, hence 512, even at 8 kHz and even with rounding switched off.
TEST(FrameOptionsTest, PaddedSizeCases) {
  struct Case {
    float samp_freq;
    float length_ms;
    bool round;
    bool mix_band;
    int window;
    int padded;
  };
  const Case cases[] = {
      {16000, 25, true, false, 400, 512},
      {16000, 25, false, false, 400, 400},
      {8000, 25, true, false, 200, 256},
      {8000, 25, true, true, 200, 512},   // mix-band pads as for 16 kHz
      {8000, 25, false, true, 200, 512},
      {16000, 32, true, false, 512, 512},  // a power of two stays
      {16000, 20, true, true, 320, 512},
  };
  for (const Case& c : cases) {
    WindowOptions opts;
    opts.frame_opts.samp_freq = c.samp_freq;
    opts.frame_opts.frame_length_ms = c.length_ms;
    opts.round_to_power_of_two = c.round;
    opts.mix_band = c.mix_band;
    EXPECT_EQ(opts.frame_opts.WindowSize(), c.window) << c.samp_freq << " " << c.length_ms;
    EXPECT_EQ(opts.PaddedWindowSize(), c.padded) << c.samp_freq << " " << c.length_ms;
  }
}

TEST(FrameOptionsTest, RegistersNamesTypesAndDefaultsInOrder) {
  WindowOptions opts;
  test_support::OptionsRecorder recorder;
  opts.Register(&recorder);
  // Each row carries the address of its field as well as name and default, tying the option to the
  // member it must write. The order is that of registration: frame-length comes before frame-shift
  // although the struct declares them the other way round.
  const test_support::ExpectedOption expected[] = {
      {"sample-frequency", "float", "16000", &opts.frame_opts.samp_freq},
      {"frame-length", "float", "25", &opts.frame_opts.frame_length_ms},
      {"frame-shift", "float", "10", &opts.frame_opts.frame_shift_ms},
      {"preemphasis-coefficient", "float", "0.97", &opts.preemph_coeff},
      {"remove-dc-offset", "bool", "true", &opts.remove_dc_offset},
      {"dither", "float", "1", &opts.dither},
      {"window-type", "string", "povey", &opts.window_type},
      {"round-to-power-of-two", "bool", "true", &opts.round_to_power_of_two},
      {"mix-band", "bool", "false", &opts.mix_band},
  };
  test_support::ExpectRecorded(recorder.options(), expected);
  test_support::ExpectParsingSetsEveryOption<WindowOptions>();
}

TEST(FrameOptionsTest, OptionsAreSetFromACommandLine) {
  WindowOptions opts;
  kaldi::ParseOptions po("test");
  opts.Register(&po);
  // Every value here differs from its default, so an option that was not connected to its field
  // would fail its check below. The sizes follow as 8000 * 0.020 = 160 and 8000 * 0.005 = 40.
  const char* argv[] = {"prog", "--sample-frequency=8000", "--frame-shift=5",
                        "--frame-length=20", "--dither=0", "--window-type=hamming",
                        "--remove-dc-offset=false", "--mix-band=true",
                        "--preemphasis-coefficient=0.5",
                        "--round-to-power-of-two=false"};
  po.Read(sizeof(argv) / sizeof(argv[0]), argv);
  EXPECT_EQ(opts.frame_opts.samp_freq, 8000.0f);
  EXPECT_EQ(opts.frame_opts.frame_shift_ms, 5.0f);
  EXPECT_EQ(opts.frame_opts.frame_length_ms, 20.0f);
  EXPECT_EQ(opts.dither, 0.0f);
  EXPECT_EQ(opts.window_type, "hamming");
  EXPECT_FALSE(opts.remove_dc_offset);
  EXPECT_TRUE(opts.mix_band);
  EXPECT_EQ(opts.preemph_coeff, 0.5f);
  EXPECT_FALSE(opts.round_to_power_of_two);
  EXPECT_EQ(opts.frame_opts.WindowSize(), 160);
  EXPECT_EQ(opts.frame_opts.WindowShift(), 40);
}

// The symmetric form, dividing by n - 1 so that the last sample completes the full turn. It needs
// n >= 2 for the cosine types, since n = 1 would give 0 / 0. A name that matches none of the three
// falls through to the rectangular value 1.
double ReferenceWindow(const std::string& type, int i, int n) {
  const double a = kTwoPi * i / (n - 1);
  if (type == "hanning") return 0.5 - 0.5 * std::cos(a);
  if (type == "hamming") return 0.54 - 0.46 * std::cos(a);
  if (type == "povey") return std::pow(0.5 - 0.5 * std::cos(a), 0.85);
  return 1.0;
}

TEST(WindowTest, WindowFunctionsMatchTheirFormulas) {
  for (const char* type : {"hanning", "hamming", "povey", "rectangular"}) {
    WindowOptions opts = WindowWithoutDither();
    opts.window_type = type;
    Window window(opts);
    ASSERT_EQ(window.window().Dim(), 400) << type;
    for (int i = 0; i < 400; ++i) {
      // Exact equality works because the reference is computed in double and rounded to float
      // once. Evaluating the window in float instead could change the last bits and fail here.
      EXPECT_EQ(window.window()(i), static_cast<float>(ReferenceWindow(type, i, 400)))
          << type << " at " << i;
    }
  }
}

// With 400 points the peak falls between samples 199 and 200, so these two are equal and slightly
// below 1 (about 0.99999). The first value is exactly 0, because cos(0) is exactly 1; the last
// depends on a rounded cos(2 pi) and gets a tolerance.
TEST(WindowTest, PoveyWindowIsZeroAtTheEndsAndLargestInTheMiddle) {
  Window window(WindowWithoutDither());
  const kaldi::Vector<float>& w = window.window();
  EXPECT_EQ(w(0), 0.0f);
  EXPECT_NEAR(w(399), 0.0f, 1e-6);
  EXPECT_EQ(w(199), w(200));
  for (int i = 0; i < 400; ++i) EXPECT_LE(w(i), w(199)) << i;
  EXPECT_GT(w(199), 0.9999f);
}

TEST(WindowDeathTest, UnknownWindowTypeIsFatal) {
  WindowOptions opts = WindowWithoutDither();
  // Type names are case-sensitive: "hamming" is known, "Hamming" is not.
  opts.window_type = "Hamming";
  EXPECT_EXIT(Window window(opts), testing::ExitedWithCode(1),
              "Invalid window type Hamming");
}

TEST(WindowDeathTest, EmptyWindowIsFatal) {
  WindowOptions opts = WindowWithoutDither();
  opts.frame_opts.samp_freq = 10.0f;  // 0.25 samples per frame
  EXPECT_EXIT(Window window(opts), testing::ExitedWithCode(1), "Check failed at ");
}

// The window functions divide by W - 1, so a one-sample frame is refused at
// construction instead of giving a NaN window; two samples are the least.
TEST(WindowDeathTest, OneSampleWindowIsFatal) {
  for (const char* type : {"povey", "hanning", "hamming", "rectangular"}) {
    SCOPED_TRACE(type);
    WindowOptions opts = WindowWithoutDither();
    // The rectangular window has no division by W - 1, yet it is refused as well: the minimum of 2
    // samples holds for every type.
    opts.window_type = type;
    opts.frame_opts.samp_freq = 40.0f;  // 25 ms: exactly 1 sample
    ASSERT_EQ(opts.frame_opts.WindowSize(), 1);
    EXPECT_EXIT(Window window(opts), testing::ExitedWithCode(1),
                "Check failed at .*window of 1 sample is too short, a frame "
                "needs at least 2 samples \\(sample frequency 40, frame "
                "length 25 ms\\)");
  }
}

// At W = 2 both samples sit at the ends of the cosine, at angles 0 and 2 pi, so the hanning and
// povey values are at or near 0. They must still be finite: the povey power would give NaN if
// rounding pushed its base below 0.
TEST(WindowTest, TwoSampleWindowIsFinite) {
  for (const char* type : {"povey", "hanning", "hamming", "rectangular"}) {
    SCOPED_TRACE(type);
    WindowOptions opts = WindowWithoutDither();
    opts.window_type = type;
    opts.frame_opts.samp_freq = 80.0f;  // 25 ms: 2 samples
    Window window(opts);
    ASSERT_EQ(window.window().Dim(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::isfinite(window.window()(i)));
  }
}

TEST(WindowDeathTest, PaddedSizeBelowTheWindowIsFatal) {
  WindowOptions opts = WindowWithoutDither();
  opts.frame_opts.samp_freq = 48000.0f;  // 1200 samples, mix-band pads to 512
  opts.mix_band = true;
  EXPECT_EXIT(Window window(opts), testing::ExitedWithCode(1), "mix-band");
}

TEST(WindowDeathTest, FrameOutsideTheWaveIsFatal) {
  Window window(WindowWithoutDither());
  // Frame 2 covers samples 320 to 719, so 700 samples are 20 short; frame 1, ending at 559, would
  // still fit.
  kaldi::Vector<float> wave = Ramp(700);
  kaldi::Vector<float> out;
  EXPECT_EXIT(window.Compute(wave, 2, &out), testing::ExitedWithCode(1),
              "lies outside the 700 samples");
}

// The whole preparation of one frame in double precision.
std::vector<double> ReferenceFrame(const kaldi::VectorBase<float>& wave, int frame,
                                   const WindowOptions& opts) {
  const int w = opts.frame_opts.WindowSize();
  const int s = opts.frame_opts.WindowShift();
  std::vector<double> x(w);
  // Taking frame * s as the start matches Compute, so the wave must hold the whole frame; nothing
  // is read before sample 0 or mirrored at the edges.
  for (int i = 0; i < w; ++i) x[i] = wave(frame * s + i);
  // The order of the steps is part of the result: the mean is taken over the raw W samples, before
  // pre-emphasis and windowing change them and before the zero padding could dilute it.
  if (opts.remove_dc_offset) {
    double mean = 0;
    for (double v : x) mean += v;
    mean /= w;
    for (double& v : x) v -= mean;
  }
  const double c = opts.preemph_coeff;
  // Runs from the end downwards so that x[i - 1] is still the unfiltered value when it is used.
  // Going upwards would feed filtered samples back in and give a different, recursive filter.
  for (int i = w - 1; i > 0; --i) x[i] -= c * x[i - 1];
  // The first sample has no predecessor and serves as its own, leaving x[0] * (1 - c): with c =
  // 0.97 only 3% of it remains. This must come after the loop, which needs the old x[0] for x[1].
  x[0] -= c * x[0];
  for (int i = 0; i < w; ++i) x[i] *= ReferenceWindow(opts.window_type, i, w);
  x.resize(opts.PaddedWindowSize(), 0.0);
  return x;
}

TEST(WindowTest, ComputeMatchesADoublePrecisionReference) {
  struct Case {
    const char* type;
    bool remove_dc;
    float preemph;
    bool round;
  };
  const Case cases[] = {
      {"povey", true, 0.97f, true},   {"hamming", true, 0.97f, true},
      {"hanning", false, 0.5f, true}, {"rectangular", true, 0.0f, false},
      {"povey", false, 0.0f, false},
  };
  const kaldi::Vector<float> wave = Ramp(2000);
  for (const Case& c : cases) {
    WindowOptions opts = WindowWithoutDither();
    opts.window_type = c.type;
    opts.remove_dc_offset = c.remove_dc;
    opts.preemph_coeff = c.preemph;
    opts.round_to_power_of_two = c.round;
    Window window(opts);
    // The frames start at samples 0, 480 and 1440; the last one ends at 1840, inside the 2000
    // samples.
    for (int frame : {0, 3, 9}) {
      kaldi::Vector<float> out;
      window.Compute(wave, frame, &out);
      const std::vector<double> expected = ReferenceFrame(wave, frame, opts);
      // Stops the test on a size mismatch, since the loop below indexes both vectors by the same
      // i.
      ASSERT_EQ(out.Dim(), static_cast<int>(expected.size()));
      for (int i = 0; i < out.Dim(); ++i) {
        // Float steps on values up to ~3000: a few ulps of 3000 at most.
        EXPECT_NEAR(out(i), expected[i], 2e-3)
            << c.type << " frame " << frame << " sample " << i;
      }
      for (int i = 400; i < out.Dim(); ++i) EXPECT_EQ(out(i), 0.0f);
    }
  }
}

TEST(WindowTest, ComputeReusesTheOutputAndOverwritesItsPadding) {
  Window window(WindowWithoutDither());
  const kaldi::Vector<float> wave = Ramp(1000);
  kaldi::Vector<float> out(512);
  // The fill value would survive in samples 400 to 511 if Compute relied on a fresh vector being
  // zero. The size is already P, so no resize takes place and the storage must stay the same.
  out.Set(7.0f);
  const float* storage = out.Data();
  window.Compute(wave, 1, &out);
  EXPECT_EQ(out.Data(), storage);
  for (int i = 400; i < 512; ++i) EXPECT_EQ(out(i), 0.0f);
  kaldi::Vector<float> fresh;
  window.Compute(wave, 1, &fresh);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(out(i), fresh(i)) << i;
}

TEST(WindowTest, WithoutDitherRepeatedComputesAreIdentical) {
  Window window(WindowWithoutDither());
  const kaldi::Vector<float> wave = Ramp(1000);
  kaldi::Vector<float> a, b;
  window.Compute(wave, 2, &a);
  window.Compute(wave, 2, &b);
  for (int i = 0; i < a.Dim(); ++i) EXPECT_EQ(a(i), b(i)) << i;
}

// Both calls prepare the same frame, but the position in the noise table moves on by 400 between
// them, so the second call adds different values.
TEST(WindowTest, WithDitherRepeatedComputesDiffer) {
  srand(7);
  Window window(WindowOptions{});
  const kaldi::Vector<float> wave = Ramp(1000);
  kaldi::Vector<float> a, b;
  window.Compute(wave, 2, &a);
  window.Compute(wave, 2, &b);
  int differing = 0;
  for (int i = 0; i < 400; ++i) differing += a(i) != b(i);
  // Not all 400 samples can differ: the povey window is 0 at sample 0, which wipes out the noise
  // there. The bound leaves room for that and for chance matches.
  EXPECT_GT(differing, 300);
}

// Options under which Compute returns dither * noise for silent audio.
WindowOptions NoiseOnly(float dither) {
  WindowOptions opts;
  opts.dither = dither;
  // Any of these steps would hide the table values: DC removal and pre-emphasis mix samples with
  // one another, and a tapered window scales them.
  opts.remove_dc_offset = false;
  opts.preemph_coeff = 0.0f;
  opts.window_type = "rectangular";
  return opts;
}

TEST(WindowTest, NoiseTableIsDrawnOnceFromRandAndReplayedWithItsPeriod) {
  srand(12345);
  // The first table values, drawn the way the window draws them.
  std::vector<double> expected;
  // The Box-Muller transform, using two rand() calls per value and only the cosine half. Adding 1
  // keeps u1 above 0, so the logarithm stays finite. The calls are separate statements because u1
  // must take the earlier number.
  for (int i = 0; i < 400; ++i) {
    const double u1 = (rand() + 1.0) / 2147483649.0;
    const double u2 = (rand() + 1.0) / 2147483649.0;
    expected.push_back(std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2));
  }
  // Seeding again rewinds the generator, so the constructor, which fills the table, draws the same
  // numbers as the loop above.
  srand(12345);
  const float dither = 2.0f;
  Window window(NoiseOnly(dither));
  const kaldi::Vector<float> silence(400);
  std::vector<float> noise;
  kaldi::Vector<float> out;
  // 16001 / 400 + 2 = 42 frames give 16800 values, which leaves 799 pairs one period apart. The
  // frame at f = 40 starts on the last table entry, index 16000, so the wrap to the start happens
  // inside a frame.
  const int frames = Window::kNoiseTableSize / 400 + 2;
  for (int f = 0; f < frames; ++f) {
    window.Compute(silence, 0, &out);
    for (int i = 0; i < 400; ++i) noise.push_back(out(i));
  }
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(noise[i], dither * static_cast<float>(expected[i])) << i;
  }
  const int period = Window::kNoiseTableSize;
  for (size_t i = 0; i + period < noise.size(); ++i) {
    ASSERT_EQ(noise[i], noise[i + period]) << i;
  }
  // One period is a standard normal sample scaled by the dither.
  double mean = 0, square = 0;
  for (int i = 0; i < period; ++i) {
    mean += noise[i] / dither;
    square += (noise[i] / dither) * (noise[i] / dither);
  }
  mean /= period;
  const double variance = square / period - mean * mean;
  // For 16001 independent draws the standard error is about 0.008 for the mean and 0.011 for the
  // variance, so both tolerances are five or more standard errors wide.
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(variance, 1.0, 0.06);
}

// If construction drew even one number, the next rand() would return a later value of the sequence
// than the first.
TEST(WindowTest, WithoutDitherNoRandomNumbersAreDrawn) {
  srand(99);
  const int first = rand();
  srand(99);
  Window window(WindowWithoutDither());
  EXPECT_EQ(rand(), first);
}

TEST(FrameArithmeticTest, NumFramesCases) {
  struct Case {
    int64_t samples;
    bool snip;
    bool flush;
    int frames;
  };
  // With snip_edges the count is 1 + (n - 400) / 160 in whole numbers: 559 gives 1, 560 gives 2.
  // Without it, flushing counts (n + 80) / 160, so 80 samples are enough for frame 0. Not flushing
  // requires the frame's end, f * 160 + 280, to lie within the audio: 280 samples give one frame,
  // 279 none.
  const Case cases[] = {
      {0, true, true, 0},         {399, true, true, 0},
      {399, true, false, 0},      {400, true, false, 1},
      {559, true, true, 1},       {560, true, true, 2},
      {1000, true, true, 4},      {16000, true, false, 98},
      {0, false, true, 0},        {79, false, true, 0},
      {80, false, true, 1},       {16000, false, true, 100},
      {16000, false, false, 99},  {280, false, false, 1},
      {279, false, false, 0},     {1000, false, true, 6},
      {1000, false, false, 5},
  };
  FrameOptions opts;
  for (const Case& c : cases) {
    opts.snip_edges = c.snip;
    EXPECT_EQ(NumFrames(c.samples, opts, c.flush), c.frames)
        << c.samples << " samples, snip " << c.snip << ", flush " << c.flush;
  }
}

// Without snip_edges a frame starts 200 samples before its centre, so frame 0 begins at 80 - 200 =
// -120. Callers must expect negative indices there.
TEST(FrameArithmeticTest, FirstSampleOfFrame) {
  FrameOptions opts;
  EXPECT_EQ(FirstSampleOfFrame(0, opts), 0);
  EXPECT_EQ(FirstSampleOfFrame(3, opts), 480);
  opts.snip_edges = false;
  // Frame f is centred on sample f * 160 + 80.
  EXPECT_EQ(FirstSampleOfFrame(0, opts), -120);
  EXPECT_EQ(FirstSampleOfFrame(3, opts), 360);
  EXPECT_EQ(FirstSampleOfFrame(3, opts) + 200, 3 * 160 + 80);
}

TEST(FrameArithmeticTest, ExtractWaveformRemainderCases) {
  struct Case {
    int samples;
    bool snip;
    int remainder;
  };
  const Case cases[] = {
      {1000, true, 360},  // 4 frames, from 640 on
      {399, true, 399},   // no frame
      {0, true, 0},
      {560, true, 240},
      {1000, false, 40},  // 6 flushed frames, from 960 on
      {100, false, 0},    // the flushed frame starts at 160, past the end
  };
  for (const Case& c : cases) {
    FrameOptions opts;
    opts.snip_edges = c.snip;
    const kaldi::Vector<float> wave = Ramp(c.samples);
    // Starts with a size that no case expects, so a call that left the vector untouched would
    // fail, including where the remainder is empty.
    kaldi::Vector<float> rest(5);
    ExtractWaveformRemainder(wave, opts, &rest);
    ASSERT_EQ(rest.Dim(), c.remainder) << c.samples << " samples";
    // The remainder is the tail of the wave. It can overlap frames already counted: of 1000
    // samples, frame 3 covers 480 to 879, yet the remainder starts at 640, where frame 4 would
    // begin.
    const int offset = c.samples - c.remainder;
    for (int i = 0; i < rest.Dim(); ++i) EXPECT_EQ(rest(i), wave(offset + i));
  }
}

}  // namespace
}  // namespace zelvar

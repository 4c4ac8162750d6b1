/*
 * Exercises both resamplers against expectations obtained independently: output counts worked out
 * by hand, exact sine values, and a plain sum over the filter. Streams go through LinearResample
 * either in one flushing call or through ResampleInChunks, and the two paths have to agree however
 * the signal is cut. Exact equality is asked for where both sides run the same arithmetic on the
 * same chunks, and a tolerance where additions are ordered differently or the filter only
 * approximates the ideal. Input comes from fixed seeds or closed formulas, so no result depends on
 * another test.
 */
#include "engine/frontend/resample.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kaldi {
namespace {


// The generator is seeded afresh on each call, so equal arguments give the same signal. Values
// reach 1000 in magnitude, which is the scale to hold the absolute tolerances below against.
Vector<float> RandomSignal(int32_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  Vector<float> v(n);
  for (int32_t i = 0; i < n; ++i) v(i) = dist(gen);
  return v;
}

// The phase is computed in double from the index, not accumulated, so rounding does not build up
// over long signals; only the finished value is narrowed to float.
Vector<float> Sine(int32_t n, double freq, double rate, double amplitude) {
  Vector<float> v(n);
  for (int32_t i = 0; i < n; ++i) {
    v(i) = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * i / rate));
  }
  return v;
}

// Feeds `signal` in chunks of the given sizes (cycled), then flushes with
// an empty chunk; returns every output sample.
std::vector<float> ResampleInChunks(LinearResample* resampler,
                                    const Vector<float>& signal,
                                    const std::vector<int32_t>& chunk_sizes) {
  std::vector<float> out;
  Vector<float> piece_out;
  int32_t pos = 0;
  // A zero in chunk_sizes feeds an empty chunk and leaves pos where it is, so the list needs at
  // least one positive size or the loop never ends. With {3, 0, 7} pos goes 3, 3, 10, 13.
  for (size_t c = 0; pos < signal.Dim(); ++c) {
    const int32_t len =
        std::min(chunk_sizes[c % chunk_sizes.size()], signal.Dim() - pos);
    resampler->Resample(signal.Range(pos, len), false, &piece_out);
    out.insert(out.end(), piece_out.Data(), piece_out.Data() + piece_out.Dim());
    pos += len;
  }
  // The empty flushing chunk brings out the tail that was held back for lack of later input. It
  // also resets the resampler, so the caller may start another stream with it.
  resampler->Resample(Vector<float>(), true, &piece_out);
  out.insert(out.end(), piece_out.Data(), piece_out.Data() + piece_out.Dim());
  return out;
}

// Output s sits at input position 4s and its filter reaches 8 samples further, so it is determined
// once 4s + 8 < 100. That holds for s = 0 to 22, hence 23 samples; the flush adds s = 23 and 24,
// making 100 / 4 = 25.
TEST(LinearResampleTest, HundredSamplesGiveTwentyThreeThenTwoOnFlush) {
  LinearResample resampler(16000, 4000, 1000.0f, 1);
  const Vector<float> signal = RandomSignal(100, 1);
  Vector<float> first, tail;
  resampler.Resample(signal, false, &first);
  EXPECT_EQ(first.Dim(), 23);
  resampler.Resample(Vector<float>(), true, &tail);
  EXPECT_EQ(tail.Dim(), 2);

  // The flush reset the object: the same stream gives the same samples.
  Vector<float> again;
  // Samples are compared exactly because the same chunk on a reset object repeats the same
  // arithmetic. Anything left over from the first stream would shift the count or the first
  // values.
  resampler.Resample(signal, false, &again);
  ASSERT_EQ(again.Dim(), 23);
  for (int32_t i = 0; i < 23; ++i) EXPECT_EQ(again(i), first(i)) << i;
}

TEST(LinearResampleTest, OutputCountFollowsTheFilterDelay) {
  // 16 kHz -> 4 kHz, cut-off 1000 Hz, 1 zero: the window is 8 input samples
  // and 4 input samples make one output sample.
  LinearResample resampler(16000, 4000, 1000.0f, 1);
  struct Case {
    int64_t n;
    int64_t without_flush;
    int64_t with_flush;
  };
  // Without flush, output s needs 4s + 8 < n: n = 8 gives none, 9 gives s = 0, and 13 is the first
  // to allow s = 1. With flush only 4s < n is needed, so 9 gives s = 0, 1, 2 and 13 adds s = 3.
  const Case cases[] = {{0, 0, 0},     {1, 0, 1},     {8, 0, 2},
                        {9, 1, 3},     {12, 1, 3},    {13, 2, 4},
                        {100, 23, 25}, {16000, 3998, 4000}};
  for (const Case& c : cases) {
    EXPECT_EQ(resampler.GetNumOutputSamples(c.n, false), c.without_flush)
        << c.n;
    EXPECT_EQ(resampler.GetNumOutputSamples(c.n, true), c.with_flush) << c.n;
  }
}

// The support is 1 / (2 * 1000) s = 8 / 16000 s on each side, and the first zero of the sinc falls
// on the same instant. The tap 8 samples away therefore weighs nothing, which is why a count can
// treat it as outside. The peak is 2 * cutoff = 2000.
TEST(LinearResampleTest, FilterIsZeroAtTheEdgeOfItsSupport) {
  LinearResample resampler(16000, 4000, 1000.0f, 1);
  EXPECT_EQ(resampler.FilterFunc(8.0f / 16000), 0.0f);
  EXPECT_EQ(resampler.FilterFunc(-8.0f / 16000), 0.0f);
  EXPECT_FLOAT_EQ(resampler.FilterFunc(0.0f), 2000.0f);
  EXPECT_GT(resampler.FilterFunc(7.0f / 16000), 0.0f);
}

TEST(LinearResampleTest, EqualRatesCopyTheChunkWithoutState) {
  LinearResample resampler(8000, 8000, 3000.0f, 4);
  const Vector<float> a = RandomSignal(37, 2);
  Vector<float> out;
  // A flush between two plain calls must make no difference when the rates are equal: each call
  // returns its 37 samples at once.
  for (bool flush : {false, true, false}) {
    resampler.Resample(a, flush, &out);
    ASSERT_EQ(out.Dim(), a.Dim());
    for (int32_t i = 0; i < a.Dim(); ++i) EXPECT_EQ(out(i), a(i));
  }
  // Had one of the earlier calls kept samples back, this flush would bring them out.
  resampler.Resample(Vector<float>(), true, &out);
  EXPECT_EQ(out.Dim(), 0);
}

TEST(LinearResampleTest, ChunkedEqualsWholeForAnyChunking) {
  struct RateCase {
    int32_t in, out;
    float cutoff;
    int32_t zeros;
  };
  // The cases reduce to units of 4:1, 2:1, 441:160, 1:2 and 640:441 input to output samples, so
  // both whole-number ratios and long units are covered, going down as well as up.
  const RateCase rates[] = {{16000, 4000, 1000.0f, 1},
                            {16000, 8000, 3800.0f, 6},
                            {44100, 16000, 7000.0f, 8},
                            {8000, 16000, 3600.0f, 5},
                            {16000, 11025, 5000.0f, 3}};
  // Chunks of one sample are far shorter than the filters; at 44100 Hz the reach is 8 / 14000 *
  // 44100 = 25.2 samples each way. The remainder then has to be gathered from many chunks, and the
  // empty ones must not discard it.
  const std::vector<std::vector<int32_t>> chunkings = {
      {1}, {3, 0, 7}, {5, 1, 2}, {160}, {1600, 1, 17}, {13, 0, 0, 401}};
  const Vector<float> signal = RandomSignal(5000, 3);
  for (const RateCase& r : rates) {
    LinearResample whole(r.in, r.out, r.cutoff, r.zeros);
    Vector<float> expected;
    whole.Resample(signal, true, &expected);
    ASSERT_EQ(expected.Dim(), whole.GetNumOutputSamples(signal.Dim(), true));
    for (const auto& chunking : chunkings) {
      // A new object per chunking keeps a stream that went wrong from spoiling the next
      // comparison.
      LinearResample chunked(r.in, r.out, r.cutoff, r.zeros);
      const std::vector<float> got =
          ResampleInChunks(&chunked, signal, chunking);
      // This has to stop the test when the sizes differ, because the loop below indexes got by the
      // expected length.
      ASSERT_EQ(static_cast<int32_t>(got.size()), expected.Dim())
          << r.in << "->" << r.out;
      for (int32_t i = 0; i < expected.Dim(); ++i) {
        // Only the order of the float additions differs.
        ASSERT_NEAR(got[i], expected(i), 1e-3f)
            << r.in << "->" << r.out << " sample " << i;
      }
    }
  }
}

// After 150 samples the outputs with 4s + 8 < 150 are done, s = 0 to 35. The next one sits at
// input 144 and reaches back before sample 150, so the second call gives different values if the
// empty chunk in between disturbs the remainder or the offsets.
TEST(LinearResampleTest, EmptyChunkKeepsTheStream) {
  const Vector<float> signal = RandomSignal(300, 4);
  LinearResample plain(16000, 4000, 1000.0f, 1);
  LinearResample with_empty(16000, 4000, 1000.0f, 1);
  Vector<float> a1, a2, b1, empty_out, b2;
  plain.Resample(signal.Range(0, 150), false, &a1);
  plain.Resample(signal.Range(150, 150), true, &a2);
  with_empty.Resample(signal.Range(0, 150), false, &b1);
  with_empty.Resample(Vector<float>(), false, &empty_out);
  EXPECT_EQ(empty_out.Dim(), 0);
  with_empty.Resample(signal.Range(150, 150), true, &b2);
  ASSERT_EQ(a2.Dim(), b2.Dim());
  for (int32_t i = 0; i < a2.Dim(); ++i) EXPECT_EQ(a2(i), b2(i));
}

TEST(LinearResampleTest, LowFrequencySineKeepsItsShape) {
  // A long filter passes a tone well below the cut-off almost unchanged:
  // output sample s is the input's value at time s / out_rate.
  const double freq = 440.0;
  const Vector<float> signal = Sine(16000, freq, 16000.0, 10000.0);
  LinearResample resampler(16000, 8000, 3500.0f, 32);
  Vector<float> out;
  resampler.Resample(signal, true, &out);
  ASSERT_EQ(out.Dim(), 8000);
  // The filter reaches 32 / 7000 s, about 37 output samples, so leaving out 200 at each end keeps
  // the zeros assumed around the signal away from the comparison. The tolerance of 10 is a
  // thousandth of the amplitude.
  for (int32_t s = 200; s < 7800; ++s) {
    const double expected = 10000.0 * std::sin(2 * M_PI * freq * s / 8000.0);
    ASSERT_NEAR(out(s), expected, 10.0) << s;
  }
}

// For 44100 and 16000 the common factor is 100, giving 44100 * 16000 / 100 = 7056000. The pair
// with 48000 lies just under the int32 limit of 2147483647, and doubling that rate passes it, so
// the 64-bit result has to come back unwrapped for the fit test to see it.
TEST(LinearResampleTest, TickCountIsTheLeastCommonMultipleOfTheRates) {
  EXPECT_EQ(LinearResample::TicksPerSecond(16000, 4000), 16000);
  EXPECT_EQ(LinearResample::TicksPerSecond(44100, 16000), 7056000);
  EXPECT_EQ(LinearResample::TicksPerSecond(48000, 44101), 2116848000);
  EXPECT_TRUE(LinearResample::TickCountFits(48000, 44101));
  EXPECT_EQ(LinearResample::TicksPerSecond(96000, 44101), 4233696000);
  EXPECT_FALSE(LinearResample::TickCountFits(96000, 44101));
  // 1 / (2 * 1000) s at 16000 samples per second is 8 samples.
  EXPECT_DOUBLE_EQ(LinearResample::FilterWidthInSamples(16000, 1000.0f, 1),
                   8.0);
  EXPECT_TRUE(LinearResample::FilterWidthFits(16000, 1000.0f, 1));
}

// 48000 and 44101 share no factor: 2,116,848,000 ticks per second, which
// still fits the resampler's 32-bit tick count.
TEST(LinearResampleTest, LargeUnrelatedRatesWithinTheTickCountWork) {
  // A long filter passes a tone well below the cut-off almost unchanged.
  LinearResample resampler(48000, 44101, 20000.0f, 32);
  EXPECT_EQ(resampler.GetNumOutputSamples(48000, true), 44101);
  const Vector<float> sine = Sine(48000, 440.0, 48000.0, 10000.0);
  // Ten chunks of 4800 make up the second of input, so the running offsets are used with this very
  // long unit too.
  const std::vector<float> out = ResampleInChunks(&resampler, sine, {4800});
  ASSERT_EQ(out.size(), 44101u);
  // The filter reaches about 35 output samples, so starting at 1000 and ending before 43000 avoids
  // both edges. The step of 97 still visits 433 positions spread over the unit.
  for (size_t i = 1000; i < 43000; i += 97) {
    EXPECT_NEAR(out[i], 10000.0 * std::sin(2 * M_PI * 440.0 * i / 44101.0),
                10.0)
        << i;
  }
}

// A tick count or a filter width in samples that the resampler's 32-bit
// counts cannot hold ends the process at construction (it overflowed).
TEST(LinearResampleDeathTest, CountsBeyondInt32AreRefused) {
  // The second row multiplies two neighbouring integers, which share no factor; the product of
  // about 4.6e18 still fits 64 bits and so can be rejected by value. The last row asks for 8 *
  // 2147483647 samples of reach, and the one with 1e-30 for about 8e33.
  const struct {
    int32_t rate_in, rate_out;
    float cutoff;
    int32_t num_zeros;
    const char* message;
  } kCases[] = {
      {96000, 44101, 1000.0f, 1, "resampling from 96000 Hz to 44101 Hz: .*"
                                 "ticks per second, must fit a 32-bit count"},
      {2147483647, 2147483646, 1000.0f, 1, "ticks per second"},
      {0, 4000, 1000.0f, 1, "the rates must be positive"},
      {16000, 4000, 1e-30f, 1, "resampling from 16000 Hz with cut-off 1e-30 "
                               "Hz and 1 zero crossings: the filter width of "
                               ".* samples must be positive and fit"},
      {16000, 4000, 1000.0f, 0, "filter width of 0 samples must be positive"},
      {16000, 4000, 1000.0f, 2147483647, "filter width of .* samples must"},
  };
  for (const auto& c : kCases) {
    // The constructor runs in a child process, so each case may end it with code 1 while the loop
    // goes on. The common prefix ties the message to a check in the resampler's own source.
    EXPECT_EXIT(LinearResample(c.rate_in, c.rate_out, c.cutoff, c.num_zeros),
                ::testing::ExitedWithCode(1),
                std::string("Check failed at .*resample.*") + c.message)
        << c.rate_in << " " << c.rate_out << " " << c.cutoff << " "
        << c.num_zeros;
  }
}

TEST(ArbitraryResampleTest, InterpolatesABandLimitedSignal) {
  // 400 samples at 4000 Hz of a 300 Hz tone, read at fractional times.
  const int32_t num_in = 400;
  const float rate = 4000.0f;
  const Vector<float> signal = Sine(num_in, 300.0, rate, 1.0);
  Vector<float> points(50);
  // The points run from sample 100 to 100 + 3.7 * 49 = 281.3 and the filter reaches 16 samples, so
  // no filter leaves the 400 samples and edge effects stay out.
  for (int32_t i = 0; i < points.Dim(); ++i) {
    points(i) = (100.0f + 3.7f * i) / rate;
  }
  ArbitraryResample resampler(num_in, rate, rate / 2, points, 16);
  Vector<float> out(points.Dim());
  resampler.Resample(signal, &out);
  for (int32_t i = 0; i < points.Dim(); ++i) {
    // The sine is taken at the stored float time, so rounding of the point itself does not count
    // as an interpolation error.
    const double expected = std::sin(2 * M_PI * 300.0 * points(i));
    EXPECT_NEAR(out(i), expected, 0.02) << i;
  }
}

TEST(ArbitraryResampleTest, MatrixFormEqualsVectorFormRowByRow) {
  const int32_t num_in = 75;
  Vector<float> points(40);
  for (int32_t i = 0; i < points.Dim(); ++i) {
    points(i) = (0.3f + 1.83f * i) / 4000.0f;  // also close to both ends
  }
  ArbitraryResample resampler(num_in, 4000.0f, 2000.0f, points, 5);
  Matrix<float> input(6, num_in);
  for (int32_t r = 0; r < input.NumRows(); ++r) {
    // Each row gets its own seed, so mixing up rows would show as a mismatch.
    input.Row(r).CopyFromVec(RandomSignal(num_in, 10 + r));
  }
  Matrix<float> output(6, points.Dim());
  resampler.Resample(input, &output);
  Vector<float> row_out(points.Dim());
  for (int32_t r = 0; r < input.NumRows(); ++r) {
    resampler.Resample(input.Row(r), &row_out);
    for (int32_t i = 0; i < points.Dim(); ++i) {
      EXPECT_FLOAT_EQ(output(r, i), row_out(i)) << r << "," << i;
    }
  }
}

TEST(ArbitraryResampleTest, PointsNearTheEndsUseOnlyTheSignal) {
  // Points whose filter reaches past either end of the signal: the result
  // is the filter-weighted sum over the samples that exist (the filter is 0
  // outside its support, so summing over the whole signal is the same).
  const int32_t num_in = 50;
  const float rate = 4000.0f;
  // Times are in samples. The first and last lie outside the signal but within the reach of 5:
  // -1.5 still touches samples 0 to 3, and 50.2 touches 46 to 49.
  const float times[] = {-1.5f, 0.0f, 0.3f, 2.0f, 47.6f, 49.0f, 50.2f};
  Vector<float> points(7);
  for (int32_t i = 0; i < 7; ++i) points(i) = times[i] / rate;
  ArbitraryResample resampler(num_in, rate, rate / 2, points, 5);
  const Vector<float> signal = RandomSignal(num_in, 5);
  Vector<float> out(points.Dim());
  resampler.Resample(signal, &out);
  for (int32_t i = 0; i < points.Dim(); ++i) {
    double expected = 0.0;
    for (int32_t k = 0; k < num_in; ++k) {
      // Dividing by the rate turns the filter's value into a weight per sample: the peak 2 * 2000
      // divided by 4000 is 1.
      expected +=
          resampler.FilterFunc(points(i) - k / rate) / rate * signal(k);
    }
    EXPECT_NEAR(out(i), expected, 1e-3 * (1.0 + std::fabs(expected))) << i;
  }
}

TEST(ArbitraryResampleTest, SampleInstantGivesTheSampleBack) {
  // With the cut-off at half the rate every other tap sits on a zero of
  // the sinc.
  const int32_t num_in = 50;
  Vector<float> middle(1);
  // The point falls on sample 25, where the weight is 4000 / 4000 = 1. What the other taps add is
  // rounding, small against signal values of up to 1000.
  middle(0) = 25 / 4000.0f;
  ArbitraryResample resampler(num_in, 4000.0f, 2000.0f, middle, 5);
  const Vector<float> signal = RandomSignal(num_in, 6);
  Vector<float> one(1);
  resampler.Resample(signal, &one);
  EXPECT_NEAR(one(0), signal(25), 0.01f);
}

}  // namespace
}  // namespace kaldi

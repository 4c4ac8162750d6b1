/*
 * Tests the filterbank stream against double-precision reference rows, against its own batch
 * output, and at its limits: bad options, short audio, unavailable frames and out-of-order reads.
 * Most tests cut a synthetic signal into frames through SignalSource and switch dither off,
 * because random noise would break the exact comparisons. Unless a test changes them, frames are
 * 400 samples long, 160 apart, padded to 512 and reduced to 23 bins. The death tests expect exit
 * code 1 and a failed check located in the filterbank code.
 */
#include "engine/frontend/feature_fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/frontend/fbank_reference_for_test.h"
#include "engine/frontend/input_stream.h"
#include "util/parse-options.h"

namespace kaldi {
namespace {

using zelvar::test_support::MakeTestSignal;
using zelvar::test_support::MakeTone;
using zelvar::test_support::ReferenceOptions;
using zelvar::test_support::RefLogMel;
using zelvar::test_support::RefWindowedFrame;
using zelvar::test_support::SameFiltersBitForBit;
using zelvar::test_support::SignalSource;

// Single-precision log mel values against the double reference: the float
// window, FFT and sums leave at most about 4e-5 in the log energies of this
// broadband signal, so 3e-4 is a safe margin that still catches any wrong
// step (a magnitude instead of a power spectrum, a missing pre-emphasis or
// window, a shifted filter).
constexpr double kLogMelTolerance = 3e-4;

// Turns off the random noise added to samples, so that equal input gives equal rows.
FbankOptions FbankWithoutDither() {
  FbankOptions opts;
  opts.window_opts.dither = 0.0f;
  return opts;
}

// The source cuts frames with the stream's own frame options; a different window length could trip
// the one-frame check in GetFrame.
std::shared_ptr<SignalSource> SourceFor(const std::vector<float>& signal,
                                        const FbankOptions& opts) {
  return std::make_shared<SignalSource>(signal, opts.window_opts.frame_opts);
}

TEST(FbankOptionsTest, DefaultsAndRegistrationOrder) {
  FbankOptions opts;
  EXPECT_EQ(opts.window_opts.frame_opts.samp_freq, 16000.0f);
  EXPECT_EQ(opts.window_opts.dither, 1.0f);
  EXPECT_EQ(opts.mel_opts.num_bins, 23);
  EXPECT_FALSE(opts.use_energy);
  EXPECT_EQ(opts.energy_floor, 0.0f);
  EXPECT_TRUE(opts.raw_energy);
  EXPECT_FALSE(opts.htk_compat);

  ParseOptions po("test");
  opts.Register(&po);
  // The arguments cover the stream's own options as well as nested mel, frame and window ones, so
  // a nested Register call that goes missing shows up here.
  const char* argv[] = {"prog",           "--use-energy=true",
                        "--raw-energy=false", "--energy-floor=2.5",
                        "--htk-compat=true",  "--num-mel-bins=40",
                        "--frame-shift=20",   "--window-type=hamming"};
  // The count of 8 includes the program name ahead of the seven options.
  po.Read(8, argv);
  EXPECT_TRUE(opts.use_energy);
  EXPECT_FALSE(opts.raw_energy);
  EXPECT_EQ(opts.energy_floor, 2.5f);
  EXPECT_TRUE(opts.htk_compat);
  EXPECT_EQ(opts.mel_opts.num_bins, 40);
  EXPECT_EQ(opts.window_opts.frame_opts.frame_shift_ms, 20.0f);
  EXPECT_EQ(opts.window_opts.window_type, "hamming");
}

// The one test that checks mel values against independently computed numbers; many others compare
// the stream with itself and would miss an error common to both sides.
TEST(FbankTest, RowsMatchTheDoublePrecisionReference) {
  const std::vector<float> signal = MakeTestSignal(16000, 16000.0);
  const FbankOptions opts = FbankWithoutDither();
  Fbank fbank(opts, SourceFor(signal, opts));
  ASSERT_EQ(fbank.Dim(), 23);
  Vector<float> row(23);
  // The reference carries its own copy of the default settings, so a change to the stream's
  // defaults has to be repeated there.
  const ReferenceOptions ref;
  // One second of audio holds 1 + (16000 - 400) / 160 = 98 frames, so 97 is the last one.
  for (int t : {0, 1, 17, 50, 97}) {
    ASSERT_TRUE(fbank.GetFrame(t, &row)) << "frame " << t;
    const std::vector<double> expected = RefLogMel(signal, t, ref);
    for (int b = 0; b < 23; ++b) {
      EXPECT_NEAR(row(b), expected[b], kLogMelTolerance)
          << "frame " << t << " bin " << b;
    }
  }
}

TEST(FbankTest, BatchComputeGivesTheStreamingRowsAndTheRemainder) {
  const std::vector<float> signal = MakeTestSignal(4000, 16000.0);
  const FbankOptions opts = FbankWithoutDither();
  Fbank fbank(opts, SourceFor(signal, opts));
  Vector<float> wave(static_cast<int32_t>(signal.size()));
  wave.CopyFromPtr(signal.data(), wave.Dim());
  Matrix<float> batch;
  Vector<float> remainder;
  fbank.Compute(wave, Fbank::kDefaultVtlnWarp, &batch, &remainder);
  ASSERT_EQ(batch.NumRows(), 23);  // 1 + (4000 - 400) / 160
  ASSERT_EQ(batch.NumCols(), 23);
  // The remainder starts where frame 23 would start, at sample 3680, and holds 320 samples. Frame
  // 22 runs up to sample 3919, so the first 240 of them were already used by it.
  ASSERT_EQ(remainder.Dim(), 4000 - 23 * 160);
  EXPECT_EQ(remainder(0), signal[23 * 160]);
  Vector<float> row(23);
  for (int t = 0; t < 23; ++t) {
    ASSERT_TRUE(fbank.Read(&row));
    // Exact equality is fair here because both paths run the same arithmetic on the same samples.
    // It also shows that Compute left the cursor at frame 0.
    for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b), batch(t, b));
  }
  EXPECT_FALSE(fbank.Read(&row));
}

TEST(FbankTest, StreamOverTheFramerInputGivesTheBatchRows) {
  const std::vector<float> signal = MakeTestSignal(8000, 16000.0);
  const FbankOptions opts = FbankWithoutDither();
  auto framer = std::make_shared<zelvar::FramerInput>(opts.window_opts.frame_opts);
  Fbank fbank(opts, framer);
  // Chunks of uneven size, pushed through the stream towards the framer.
  size_t pos = 0;
  // The sizes add up to the 8000 samples of the signal. The first chunk is shorter than one frame,
  // so frames have to be assembled across chunk borders.
  for (int size : {123, 1600, 7, 2000, 4270}) {
    Vector<float> chunk(size);
    chunk.CopyFromPtr(signal.data() + pos, size);
    fbank.AcceptWaveform(chunk);
    pos += size;
  }
  ASSERT_EQ(pos, signal.size());
  fbank.InputFinished();
  // 1 + (8000 - 400) / 160, rounded down, is 48.
  EXPECT_EQ(fbank.NumFramesReady(), 48);

  Vector<float> wave(8000);
  wave.CopyFromPtr(signal.data(), 8000);
  Matrix<float> batch;
  // This temporary stream is given the framer because a source is required, but batch computation
  // does not read from it, so all the frames remain for `fbank`.
  Fbank(opts, framer).Compute(wave, 1.0f, &batch, nullptr);
  ASSERT_EQ(batch.NumRows(), 48);
  Vector<float> row(23);
  int t = 0;
  while (fbank.Read(&row)) {
    // Stops the test before `t` can index past the last batch row.
    ASSERT_LT(t, 48);
    for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b), batch(t, b)) << t;
    ++t;
  }
  EXPECT_EQ(t, 48);
  EXPECT_TRUE(fbank.IsLastFrame(47));
}

TEST(FbankTest, EnergyColumnIsTheSumOfSquaresOfTheWindowedPaddedFrame) {
  const std::vector<float> signal = MakeTestSignal(2000, 16000.0);
  FbankOptions opts = FbankWithoutDither();
  opts.use_energy = true;
  opts.raw_energy = false;
  Fbank with_energy(opts, SourceFor(signal, opts));
  // Has the same signal and frame options but no energy column, which isolates the effect of
  // use_energy on the mel part.
  Fbank plain(FbankWithoutDither(), SourceFor(signal, opts));
  ASSERT_EQ(with_energy.Dim(), 24);
  Vector<float> row(24), plain_row(23);
  for (int t : {0, 3, 7}) {
    ASSERT_TRUE(with_energy.GetFrame(t, &row));
    ASSERT_TRUE(plain.GetFrame(t, &plain_row));
    // The reference frame includes the zero padding, which adds nothing to the sum.
    const std::vector<double> x = RefWindowedFrame(signal, t, ReferenceOptions());
    double energy = 0.0;
    for (double v : x) energy += v * v;
    // Not a logarithm: the plain sum of squares.
    EXPECT_NEAR(row(0), energy, 1e-5 * energy) << "frame " << t;
    // The mel values must be the same bits as without energy, just moved one column to the right.
    for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b + 1), plain_row(b));
  }
}

TEST(FbankTest, EnergyFloorAppliesOnlyWhenPositive) {
  const std::vector<float> signal = MakeTestSignal(400, 16000.0);
  FbankOptions opts = FbankWithoutDither();
  opts.use_energy = true;
  opts.raw_energy = false;
  Vector<float> row(24);
  // The expected values come from a run without a floor, so the cases below need no hard-coded
  // energy.
  Fbank unfloored(opts, SourceFor(signal, opts));
  ASSERT_TRUE(unfloored.GetFrame(0, &row));
  const float energy = row(0);
  // A clearly positive energy makes half of it a floor below the value and four times it a floor
  // above.
  ASSERT_GT(energy, 1.0f);
  struct Case {
    float floor, expected;
  };
  const Case cases[] = {
      {0.0f, energy},
      {-1e30f, energy},
      {energy * 0.5f, energy},
      {energy * 4.0f, energy * 4.0f},  // raised to the floor value itself
  };
  for (const Case& c : cases) {
    opts.energy_floor = c.floor;
    Fbank fbank(opts, SourceFor(signal, opts));
    ASSERT_TRUE(fbank.GetFrame(0, &row));
    EXPECT_EQ(row(0), c.expected) << "floor " << c.floor;
  }
}

TEST(FbankTest, HtkCompatChangesNothing) {
  const std::vector<float> signal = MakeTestSignal(1000, 16000.0);
  FbankOptions opts = FbankWithoutDither();
  // With the energy column on, a flag that moved energy to the end of the row would be noticed.
  opts.use_energy = true;
  opts.raw_energy = false;
  FbankOptions htk = opts;
  htk.htk_compat = true;
  Fbank a(opts, SourceFor(signal, opts)), b(htk, SourceFor(signal, htk));
  Vector<float> ra(24), rb(24);
  ASSERT_TRUE(a.GetFrame(2, &ra));
  ASSERT_TRUE(b.GetFrame(2, &rb));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(ra(i), rb(i));
}

TEST(FbankDeathTest, EnergyWithRawEnergyStopsAtTheFirstFrame) {
  const std::vector<float> signal = MakeTestSignal(1000, 16000.0);
  FbankOptions opts = FbankWithoutDither();
  opts.use_energy = true;  // raw_energy keeps its default, true
  Fbank fbank(opts, SourceFor(signal, opts));  // construction is fine
  // Sized correctly on purpose: the output dimension check would stop with a message that matches
  // the same pattern, and the test would then pass for the wrong reason.
  Vector<float> row(24);
  // The statement runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(fbank.GetFrame(0, &row), ::testing::ExitedWithCode(1),
              "Check failed at .*feature_fbank");
}

TEST(FbankDeathTest, PaddedLengthMustBeAPowerOfTwo) {
  FbankOptions opts = FbankWithoutDither();
  opts.window_opts.round_to_power_of_two = false;  // 400 samples
  // Built outside the death statement, so that the stream's constructor is what has to stop the
  // process.
  auto source = SourceFor(MakeTestSignal(1000, 16000.0), opts);
  EXPECT_EXIT({ Fbank fbank(opts, source); }, ::testing::ExitedWithCode(1),
              "Check failed at .*feature_fbank");
}

TEST(FbankDeathTest, OutputOfTheWrongDimensionStops) {
  const FbankOptions opts = FbankWithoutDither();
  Fbank fbank(opts, SourceFor(MakeTestSignal(1000, 16000.0), opts));
  // One value short of the 23 the stream produces.
  Vector<float> wrong(22);
  EXPECT_EXIT(fbank.GetFrame(0, &wrong), ::testing::ExitedWithCode(1),
              "Check failed at .*feature_fbank");
  // A null output is caught before the wave is looked at.
  EXPECT_EXIT(fbank.Compute(Vector<float>(1000), 1.0f, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "Check failed at .*feature_fbank");
}

TEST(FbankTest, SilenceGivesTheLogOfTheFloorAndEmptyBinsGiveZero) {
  FbankOptions opts = FbankWithoutDither();
  // Twice the 8000 Hz Nyquist limit of 16 kHz audio, so the upper filters find no FFT bin to
  // cover.
  opts.mel_opts.high_freq = 16000.0f;  // bins above Nyquist stay empty
  const std::vector<float> silence(1000, 0.0f);
  Fbank fbank(opts, SourceFor(silence, opts));
  Vector<float> row(23);
  ASSERT_TRUE(fbank.GetFrame(1, &row));
  const MelBanks* banks = fbank.GetMelBanks(1.0f);
  int empty = 0;
  for (int b = 0; b < 23; ++b) {
    // A negative first index marks a filter with no FFT bins. Its energy is taken as 1, so its log
    // is 0 and not the log of the floor.
    if (banks->GetBins()[b].first < 0) {
      ++empty;
      EXPECT_EQ(row(b), 0.0f) << "bin " << b;
    } else {
      EXPECT_FLOAT_EQ(row(b), std::log(1.1920929e-07f)) << "bin " << b;
      // Pins the number itself: the floor is 2 to the power -23, whose natural log is -23 times
      // 0.693147.
      EXPECT_NEAR(row(b), -15.942385, 1e-5);
    }
  }
  // Makes sure that both branches of the loop ran.
  EXPECT_GT(empty, 0);
  EXPECT_LT(empty, 23);
}

// Catches filters shifted along the frequency axis without relying on the reference code: the
// loudest bin must be the one whose centre lies closest to the tone.
TEST(FbankTest, ToneAt1kHzPeaksInTheBinCentredNearest1kHz) {
  const std::vector<float> tone = MakeTone(4000, 16000.0, 1000.0, 10000.0);
  const FbankOptions opts = FbankWithoutDither();
  Fbank fbank(opts, SourceFor(tone, opts));
  Vector<float> row(23);
  ASSERT_TRUE(fbank.GetFrame(5, &row));
  const Vector<float>& centers = fbank.GetMelBanks(1.0f)->GetCenterFreqs();
  int nearest = 0, peak = 0;
  // Starts at 1 because bin 0 is the initial candidate for both searches.
  for (int b = 1; b < 23; ++b) {
    if (std::fabs(centers(b) - 1000.0f) < std::fabs(centers(nearest) - 1000.0f)) {
      nearest = b;
    }
    if (row(b) > row(peak)) peak = b;
  }
  EXPECT_EQ(peak, nearest);
  // Being nearest says little if every centre is far away, so the distance itself is bounded too.
  EXPECT_NEAR(centers(peak), 1000.0f, 100.0f);
}

TEST(FbankTest, BadMelOptionsThrowAtTheFirstFrameNotAtConstruction) {
  FbankOptions opts = FbankWithoutDither();
  opts.mel_opts.num_bins = 2;
  auto source = SourceFor(MakeTestSignal(1000, 16000.0), opts);
  std::unique_ptr<Fbank> fbank;
  ASSERT_NO_THROW(fbank.reset(new Fbank(opts, source)));
  // Two values match the stream's dimension, so the call gets past the output check and reaches
  // the filter construction.
  Vector<float> row(2);
  // Nothing is cached by a failed build: the next frame raises again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Caught by hand and not with EXPECT_THROW, because the message has to be examined as well.
    try {
      fbank->GetFrame(0, &row);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Must have at least 3 mel bins"),
                std::string::npos);
    }
  }

  FbankOptions bad_range = FbankWithoutDither();
  // A lower edge of 9000 Hz lies above the 8000 Hz Nyquist limit, so no usable band remains.
  bad_range.mel_opts.low_freq = 9000.0f;
  Fbank range_stream(bad_range, source);
  Vector<float> row23(23);
  EXPECT_THROW(range_stream.GetFrame(0, &row23), std::runtime_error);
}

TEST(FbankTest, FiltersAreCachedPerWarpFactor) {
  const FbankOptions opts = FbankWithoutDither();
  Fbank fbank(opts, SourceFor(MakeTestSignal(1000, 16000.0), opts));
  // Compares addresses, not contents: a repeated request must return the very same object.
  const MelBanks* one = fbank.GetMelBanks(1.0f);
  EXPECT_EQ(fbank.GetMelBanks(1.0f), one);
  const MelBanks* warped = fbank.GetMelBanks(0.9f);
  EXPECT_NE(warped, one);
  EXPECT_EQ(fbank.GetMelBanks(0.9f), warped);
  // The first factor is stored apart from the later ones, so it is asked for again after another
  // factor has been added.
  EXPECT_EQ(fbank.GetMelBanks(1.0f), one);
  // A NaN factor does not pick up the filters of another factor.
  const MelBanks* nan_banks = fbank.GetMelBanks(std::nanf(""));
  // Under a plain less-than, NaN would order neither before nor after any key and so seem equal to
  // whichever it met. These checks guard the special ordering against that.
  EXPECT_NE(nan_banks, one);
  EXPECT_NE(nan_banks, warped);
  EXPECT_EQ(fbank.GetMelBanks(std::nanf("")), nan_banks);

  // Rows computed with a warp use the warped filters.
  Vector<float> wave(1000);
  const std::vector<float> signal = MakeTestSignal(1000, 16000.0);
  wave.CopyFromPtr(signal.data(), 1000);
  Matrix<float> plain_rows, warped_rows;
  fbank.Compute(wave, 1.0f, &plain_rows, nullptr);
  fbank.Compute(wave, 0.9f, &warped_rows, nullptr);
  ASSERT_EQ(plain_rows.NumRows(), warped_rows.NumRows());
  // One differing bin in the first row is enough, as it proves that the warp factor reaches the
  // filters.
  bool differs = false;
  for (int b = 0; b < 23; ++b) differs |= plain_rows(0, b) != warped_rows(0, b);
  EXPECT_TRUE(differs);
}

// Streams of the same options share one set of filters (a stream's first
// row builds none); a stream whose options differ gets its own. Sharing
// changes no value: the rows of the second stream equal the first's bit for
// bit, and the shared filters equal a fresh build.
TEST(FbankTest, StreamsOfTheSameOptionsShareFiltersAndRowsStayTheSame) {
  const std::vector<float> signal = MakeTestSignal(3000, 16000.0);
  const FbankOptions opts = FbankWithoutDither();
  Fbank first(opts, SourceFor(signal, opts));
  Fbank second(opts, SourceFor(signal, opts));
  FbankOptions other_opts = opts;
  // A single changed mel option must be enough to keep this stream from sharing.
  other_opts.mel_opts.low_freq = 64.0f;
  Fbank other(other_opts, SourceFor(signal, other_opts));

  std::vector<Vector<float>> first_rows;
  Vector<float> row(23);
  while (first.Read(&row)) first_rows.push_back(row);
  // 1 + (3000 - 400) / 160, rounded down, is 17.
  ASSERT_EQ(first_rows.size(), 17u);
  for (const Vector<float>& expected : first_rows) {
    ASSERT_TRUE(second.Read(&row));
    // Compares bytes, which is stricter than ==: zero and minus zero would count as different.
    EXPECT_EQ(std::memcmp(row.Data(), expected.Data(), 23 * sizeof(float)), 0);
  }
  // Equal addresses across two streams prove real sharing, which equal values alone would not.
  EXPECT_EQ(second.GetMelBanks(1.0f), first.GetMelBanks(1.0f));
  EXPECT_NE(other.GetMelBanks(1.0f), first.GetMelBanks(1.0f));

  // Builds filters directly, outside the shared set, to show that sharing hands out the same
  // weights as a new construction.
  EXPECT_TRUE(SameFiltersBitForBit(
      *first.GetMelBanks(1.0f),
      MelBanks(opts.mel_opts, opts.window_opts, 1.0f)));
}

TEST(FbankTest, OutOfOrderFrameMovesTheCursorByOne) {
  const std::vector<float> signal = MakeTestSignal(3000, 16000.0);
  const FbankOptions opts = FbankWithoutDither();
  Fbank fbank(opts, SourceFor(signal, opts));
  Matrix<float> batch;
  Vector<float> wave(3000);
  wave.CopyFromPtr(signal.data(), 3000);
  // The batch rows serve as a key that tells which frame each later read returned.
  fbank.Compute(wave, 1.0f, &batch, nullptr);

  Vector<float> row(23);
  ASSERT_TRUE(fbank.GetFrame(5, &row));
  for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b), batch(5, b));
  ASSERT_TRUE(fbank.Read(&row));  // frame 1, not 0 and not 6
  for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b), batch(1, b));
  // Rereading an earlier frame is allowed and leaves the cursor at 2, as the next read shows.
  ASSERT_TRUE(fbank.GetFrame(0, &row));  // behind the cursor: no move
  ASSERT_TRUE(fbank.Read(&row));
  for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b), batch(2, b));
}

TEST(FbankTest, UnavailableFrameGivesFalseAndLeavesRowAndCursor) {
  const FbankOptions opts = FbankWithoutDither();
  auto source = SourceFor(MakeTestSignal(3000, 16000.0), opts);
  source->failing_frame = 0;
  Fbank fbank(opts, source);
  Vector<float> row(23);
  // An arbitrary fill value that reveals any write to the row by a failed call.
  row.Set(7.0f);
  EXPECT_FALSE(fbank.Read(&row));
  // The signal has 17 frames, so index 100 is past its end, a second way to fail besides the
  // refused frame.
  EXPECT_FALSE(fbank.GetFrame(100, &row));
  for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b), 7.0f);
  // No valid index is negative, so -1 means that no frame is refused.
  source->failing_frame = -1;
  Vector<float> first(23);
  ASSERT_TRUE(fbank.Read(&row));  // still frame 0
  // Frame 0 is now behind the cursor, and computing it again by index confirms which frame the
  // read gave.
  ASSERT_TRUE(fbank.GetFrame(0, &first));
  for (int b = 0; b < 23; ++b) EXPECT_EQ(row(b), first(b));
}

TEST(FbankTest, FewerSamplesThanAFrameGiveAnEmptyMatrix) {
  const FbankOptions opts = FbankWithoutDither();
  // An empty source is enough, since the batch form works on the wave alone.
  Fbank fbank(opts, SourceFor({}, opts));
  // Starts out non-empty, to show that old contents are dropped.
  Matrix<float> out(3, 3);
  Vector<float> remainder;
  // One sample short of a 400-sample frame.
  Vector<float> wave(399);
  wave.Set(1.0f);
  fbank.Compute(wave, 1.0f, &out, &remainder);
  EXPECT_EQ(out.NumRows(), 0);
  EXPECT_EQ(out.NumCols(), 0);
  // Every sample is left over.
  EXPECT_EQ(remainder.Dim(), 399);
}

TEST(FbankTest, HostCallsAndQuestionsGoToTheSource) {
  const FbankOptions opts = FbankWithoutDither();
  auto source = SourceFor(MakeTestSignal(2000, 16000.0), opts);
  Fbank fbank(opts, source);
  fbank.AcceptWaveform(Vector<float>(10));
  const short shorts[5] = {1, 2, 3, 4, 5};
  fbank.AcceptWaveformInShorts(shorts, 5);  // unchanged, not converted here
  fbank.InputFinished();
  fbank.Terminate();
  EXPECT_EQ(source->waveform_calls, 1);
  EXPECT_EQ(source->short_calls, 1);
  // Ten samples from the float call and five from the short call.
  EXPECT_EQ(source->samples_accepted, 15);
  EXPECT_EQ(source->input_finished_calls, 1);
  EXPECT_EQ(source->terminate_calls, 1);
  EXPECT_EQ(fbank.NumFramesReady(), source->NumFramesReady());
  EXPECT_EQ(fbank.IsLastFrame(10), source->IsLastFrame(10));
  // 2000 samples make 1 + (2000 - 400) / 160 = 11 frames, so the last index is 10.
  EXPECT_TRUE(fbank.IsLastFrame(10));
  EXPECT_FLOAT_EQ(fbank.FrameShiftInSeconds(), 0.01f);
  // The test source answers 2.5 * frame + 1, which is 11 for frame 4.
  EXPECT_EQ(fbank.GetLatency(4), 11.0f);
}

// Signal and options are the same for both streams, so the random dither is what must set the rows
// apart.
TEST(FbankTest, DitherMakesRowsDifferBetweenStreams) {
  const std::vector<float> signal = MakeTestSignal(1000, 16000.0);
  FbankOptions opts;  // dither 1.0
  srand(1);
  Fbank a(opts, SourceFor(signal, opts));
  srand(2);
  Fbank b(opts, SourceFor(signal, opts));
  Vector<float> ra(23), rb(23);
  ASSERT_TRUE(a.GetFrame(0, &ra));
  ASSERT_TRUE(b.GetFrame(0, &rb));
  bool differs = false;
  for (int i = 0; i < 23; ++i) differs |= ra(i) != rb(i);
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace kaldi

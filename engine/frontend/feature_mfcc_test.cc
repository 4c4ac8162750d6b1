/*
 * Checks the MFCC stream from options to output. Streams are built over synthetic signals and
 * their rows are compared with a double-precision reference, with a second stream configured
 * differently, or with the batch result. Other tests pin down the cursor, the forwarding to the
 * source and the point at which bad settings are reported. Dither is off throughout the stream
 * tests, since the exact comparisons need repeatable rows.
 */
#include "engine/frontend/feature_mfcc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/frontend/fbank_reference_for_test.h"
#include "util/parse-options.h"

namespace kaldi {
namespace {

using zelvar::test_support::MakeTestSignal;
using zelvar::test_support::RefCepstra;
using zelvar::test_support::ReferenceOptions;
using zelvar::test_support::RefLogMel;
using zelvar::test_support::SignalSource;

// Dither adds random noise to each frame, which would make two streams over the same signal
// differ.
MfccOptions MfccWithoutDither() {
  MfccOptions opts;
  opts.fbank_opts.window_opts.dither = 0.0f;
  return opts;
}

std::shared_ptr<SignalSource> SourceFor(const std::vector<float>& signal,
                                        const MfccOptions& opts) {
  // The source gets the same frame options as the stream under test, so both agree on the window
  // length and shift.
  return std::make_shared<SignalSource>(
      signal, opts.fbank_opts.window_opts.frame_opts);
}

TEST(MfccOptionsTest, DefaultsAndRegistration) {
  MfccOptions opts;
  EXPECT_EQ(opts.num_ceps, 13);
  EXPECT_EQ(opts.cepstral_lifter, 22.0f);
  EXPECT_EQ(opts.fbank_opts.mel_opts.num_bins, 23);
  EXPECT_FALSE(opts.fbank_opts.use_energy);
  EXPECT_TRUE(opts.fbank_opts.raw_energy);
  ParseOptions po("test");
  opts.Register(&po);
  // Registration stored the addresses of the fields, so parsing writes straight into `opts`. The
  // mel option shows that the nested filterbank options were registered as well.
  const char* argv[] = {"prog", "--num-ceps=20", "--cepstral-lifter=0",
                        "--num-mel-bins=30"};
  po.Read(4, argv);
  EXPECT_EQ(opts.num_ceps, 20);
  EXPECT_EQ(opts.cepstral_lifter, 0.0f);
  EXPECT_EQ(opts.fbank_opts.mel_opts.num_bins, 30);
}

// Cepstra against the double reference. The log mel values carry up to
// about 4e-5 of float error; the DCT sums 23 of them with weights below 0.3
// and the lifter multiplies by up to 12, which leaves below 1e-4 in
// practice, so 5e-4 is a safe margin.
TEST(MfccTest, RowsMatchTheDoublePrecisionReference) {
  const std::vector<float> signal = MakeTestSignal(16000, 16000.0);
  struct Case {
    int num_ceps;
    float lifter;
  };
  // Covers the defaults, no lifter, as many cepstra as mel bins, and a lifter that is not a whole
  // number.
  for (const Case c : {Case{13, 22.0f}, Case{13, 0.0f}, Case{23, 22.0f},
                       Case{5, 7.5f}}) {
    MfccOptions opts = MfccWithoutDither();
    opts.num_ceps = c.num_ceps;
    opts.cepstral_lifter = c.lifter;
    Mfcc mfcc(opts, SourceFor(signal, opts));
    ASSERT_EQ(mfcc.Dim(), c.num_ceps);
    Vector<float> row(c.num_ceps);
    // With 400-sample windows every 160 samples, 16000 samples give 1 + 15600 / 160 = 98 frames,
    // so 97 is the last one.
    for (int t : {0, 33, 97}) {
      ASSERT_TRUE(mfcc.GetFrame(t, &row));
      const std::vector<double> expected =
          RefCepstra(RefLogMel(signal, t, ReferenceOptions()), c.num_ceps,
                     c.lifter);
      for (int k = 0; k < c.num_ceps; ++k) {
        EXPECT_NEAR(row(k), expected[k], 5e-4)
            << "ceps " << c.num_ceps << " lifter " << c.lifter << " frame "
            << t << " k " << k;
      }
    }
  }
}

TEST(MfccTest, LifterScalesCoefficientKByOnePlusHalfQSine) {
  const std::vector<float> signal = MakeTestSignal(2000, 16000.0);
  MfccOptions lifted = MfccWithoutDither();
  MfccOptions plain = MfccWithoutDither();
  plain.cepstral_lifter = 0.0f;
  Mfcc a(lifted, SourceFor(signal, lifted)), b(plain, SourceFor(signal, plain));
  Vector<float> ra(13), rb(13);
  ASSERT_TRUE(a.GetFrame(3, &ra));
  ASSERT_TRUE(b.GetFrame(3, &rb));
  // The sine is 0 at k = 0, so the factor is exactly 1.
  EXPECT_EQ(ra(0), rb(0));
  // At k = 11 the sine argument is pi / 2, the peak, and the factor is 1 + 11 = 12.
  EXPECT_EQ(ra(11), rb(11) * 12.0f);
  for (int k = 0; k < 13; ++k) {
    EXPECT_FLOAT_EQ(ra(k),
                    rb(k) * static_cast<float>(1.0 + 11.0 * std::sin(M_PI * k / 22.0)));
  }
}

TEST(MfccTest, FullOrthonormalDctKeepsTheEnergyOfTheRow) {
  const std::vector<float> signal = MakeTestSignal(2000, 16000.0);
  MfccOptions opts = MfccWithoutDither();
  // All 23 rows are kept, so the DCT is a square orthonormal matrix and preserves the sum of
  // squares. The lifter has to be off, as it would scale the coefficients unequally.
  opts.num_ceps = 23;
  opts.cepstral_lifter = 0.0f;
  Mfcc mfcc(opts, SourceFor(signal, opts));
  Fbank fbank(opts.fbank_opts, SourceFor(signal, opts));
  Vector<float> cepstra(23), log_mel(23);
  ASSERT_TRUE(mfcc.GetFrame(4, &cepstra));
  ASSERT_TRUE(fbank.GetFrame(4, &log_mel));
  double ceps_energy = 0.0, mel_energy = 0.0, sum = 0.0;
  for (int k = 0; k < 23; ++k) {
    ceps_energy += cepstra(k) * cepstra(k);
    mel_energy += log_mel(k) * log_mel(k);
    sum += log_mel(k);
  }
  EXPECT_NEAR(ceps_energy, mel_energy, 1e-5 * mel_energy);
  // C0 is the scaled sum of the log mel energies.
  EXPECT_NEAR(cepstra(0), sum / std::sqrt(23.0), 1e-4 * std::fabs(sum));
}

TEST(MfccTest, EnergyColumnDoesNotEnterTheCepstra) {
  const std::vector<float> signal = MakeTestSignal(2000, 16000.0);
  MfccOptions with_energy = MfccWithoutDither();
  with_energy.fbank_opts.use_energy = true;
  // Raw energy has to be off here: together with use_energy it stops the program at the first
  // frame, as the death test below expects.
  with_energy.fbank_opts.raw_energy = false;
  const MfccOptions plain = MfccWithoutDither();
  Mfcc a(with_energy, SourceFor(signal, with_energy));
  Mfcc b(plain, SourceFor(signal, plain));
  // The energy widens the filterbank row only; the cepstra keep their dimension.
  ASSERT_EQ(a.Dim(), 13);
  Vector<float> ra(13), rb(13);
  ASSERT_TRUE(a.GetFrame(2, &ra));
  ASSERT_TRUE(b.GetFrame(2, &rb));
  // Exact equality holds because both streams run the same product over the same mel values.
  for (int k = 0; k < 13; ++k) EXPECT_EQ(ra(k), rb(k)) << k;
}

TEST(MfccTest, BatchComputeGivesTheStreamingRows) {
  const std::vector<float> signal = MakeTestSignal(3000, 16000.0);
  const MfccOptions opts = MfccWithoutDither();
  Mfcc mfcc(opts, SourceFor(signal, opts));
  Vector<float> wave(3000);
  wave.CopyFromPtr(signal.data(), 3000);
  Matrix<float> batch;
  Vector<float> remainder;
  mfcc.Compute(wave, 1.0f, &batch, &remainder);
  ASSERT_EQ(batch.NumRows(), 17);  // 1 + (3000 - 400) / 160
  ASSERT_EQ(batch.NumCols(), 13);
  // 3000 - 2720 = 280 samples. The remainder starts one shift after the start of the last frame,
  // so it includes samples that frame already used.
  EXPECT_EQ(remainder.Dim(), 3000 - 17 * 160);
  Vector<float> row(13);
  for (int t = 0; t < 17; ++t) {
    // Reading starts at frame 0 although Compute has already run, so the batch call must not move
    // the cursor.
    ASSERT_TRUE(mfcc.Read(&row));
    for (int k = 0; k < 13; ++k) EXPECT_EQ(row(k), batch(t, k));
  }
  EXPECT_FALSE(mfcc.Read(&row));

  // No whole frame: the output is emptied rather than left as it was.
  Vector<float> short_wave(100);
  // 100 samples are less than one 400-sample window. The matrix still holds 17 rows from the call
  // above, and a null remainder is accepted.
  mfcc.Compute(short_wave, 1.0f, &batch, nullptr);
  EXPECT_EQ(batch.NumRows(), 0);
}

TEST(MfccTest, StaleContentsOfTheOutputVectorDoNotLeakIn) {
  const std::vector<float> signal = MakeTestSignal(1000, 16000.0);
  const MfccOptions opts = MfccWithoutDither();
  Mfcc mfcc(opts, SourceFor(signal, opts));
  Vector<float> clean(13), dirty(13);
  // NaN times 0 is still NaN, so a product that merely scaled the old contents by 0 would carry it
  // into the result.
  dirty.Set(std::nanf(""));
  ASSERT_TRUE(mfcc.GetFrame(1, &clean));
  ASSERT_TRUE(mfcc.GetFrame(1, &dirty));
  // NaN equals nothing, so a single leaked value fails this.
  for (int k = 0; k < 13; ++k) EXPECT_EQ(clean(k), dirty(k));
}

TEST(MfccTest, UnavailableFrameGivesFalseWithoutMovingTheCursor) {
  const std::vector<float> signal = MakeTestSignal(3000, 16000.0);
  const MfccOptions opts = MfccWithoutDither();
  auto source = SourceFor(signal, opts);
  source->failing_frame = 0;
  Mfcc mfcc(opts, source);
  Vector<float> row(13);
  row.Set(3.0f);
  // The failed read must leave both the row and the cursor alone.
  EXPECT_FALSE(mfcc.Read(&row));
  for (int k = 0; k < 13; ++k) EXPECT_EQ(row(k), 3.0f);
  source->failing_frame = -1;
  Vector<float> first(13);
  // Frame 0 equals the cursor, which moves to 1.
  ASSERT_TRUE(mfcc.GetFrame(0, &first));
  ASSERT_TRUE(mfcc.GetFrame(4, &row));  // cursor 1 -> 2 (by one only)
  // Reads frame 2 and moves the cursor to 3, so the GetFrame(2) below is a look back that leaves
  // it there.
  ASSERT_TRUE(mfcc.Read(&row));
  Vector<float> second(13);
  ASSERT_TRUE(mfcc.GetFrame(2, &second));
  for (int k = 0; k < 13; ++k) EXPECT_EQ(row(k), second(k));
}

TEST(MfccTest, ForwardsToTheFilterbankButReportsNoLatency) {
  const MfccOptions opts = MfccWithoutDither();
  auto source = SourceFor(MakeTestSignal(2000, 16000.0), opts);
  Mfcc mfcc(opts, source);
  const short shorts[3] = {1, 2, 3};
  mfcc.AcceptWaveformInShorts(shorts, 3);  // converted here, then forwarded
  mfcc.AcceptWaveform(Vector<float>(4));
  mfcc.InputFinished();
  mfcc.Terminate();
  // Shorts reach the source as a float waveform, so they count as the first of two waveform calls
  // and its own short entry is unused. The samples add up to 3 + 4 = 7.
  EXPECT_EQ(source->waveform_calls, 2);
  EXPECT_EQ(source->short_calls, 0);
  EXPECT_EQ(source->samples_accepted, 7);
  EXPECT_EQ(source->input_finished_calls, 1);
  EXPECT_EQ(source->terminate_calls, 1);
  EXPECT_EQ(mfcc.NumFramesReady(), source->NumFramesReady());
  EXPECT_TRUE(mfcc.IsLastFrame(source->NumFramesReady() - 1));
  EXPECT_FALSE(mfcc.IsLastFrame(0));
  EXPECT_FLOAT_EQ(mfcc.FrameShiftInSeconds(), 0.01f);
  // The source has a latency of its own, which shows that the 0 below is not passed through from
  // it.
  EXPECT_NE(source->GetLatency(3), 0.0f);
  EXPECT_EQ(mfcc.GetLatency(3), 0.0f);
}

TEST(MfccTest, BadMelOptionsThrowAtTheFirstFrame) {
  MfccOptions opts = MfccWithoutDither();
  opts.fbank_opts.mel_opts.num_bins = 2;
  opts.num_ceps = 2;
  auto source = SourceFor(MakeTestSignal(1000, 16000.0), opts);
  std::unique_ptr<Mfcc> mfcc;
  // With fewer than 3 bins the constructor skips the DCT and the upper bound on num_ceps, so the
  // error waits for the first row.
  ASSERT_NO_THROW(mfcc.reset(new Mfcc(opts, source)));
  Vector<float> row(2);
  EXPECT_THROW(mfcc->GetFrame(0, &row), std::runtime_error);
}

TEST(MfccDeathTest, ConfigurationErrorsStop) {
  const MfccOptions base = MfccWithoutDither();
  auto source = SourceFor(MakeTestSignal(1000, 16000.0), base);
  MfccOptions too_many = base;
  too_many.num_ceps = 24;  // more than the 23 mel bins
  // A failed CHECK ends the process with status 1, so the statement runs in a child process. The
  // pattern includes the source file name to tell which CHECK stopped it.
  EXPECT_EXIT({ Mfcc mfcc(too_many, source); }, ::testing::ExitedWithCode(1),
              "Check failed at .*feature_mfcc.*num-ceps 24");
  MfccOptions none = base;
  none.num_ceps = 0;
  EXPECT_EXIT({ Mfcc mfcc(none, source); }, ::testing::ExitedWithCode(1),
              "Check failed at .*feature_mfcc");
  Mfcc mfcc(base, source);
  Vector<float> wrong(12);
  // The output must have exactly Dim() elements; 12 against 13 stops before the filterbank is
  // asked.
  EXPECT_EXIT(mfcc.GetFrame(0, &wrong), ::testing::ExitedWithCode(1),
              "Check failed at .*feature_mfcc");
  MfccOptions raw = base;
  raw.fbank_opts.use_energy = true;  // with raw-energy: stops at frame 0
  Mfcc raw_mfcc(raw, source);
  Vector<float> row(13);
  // Construction succeeds with this pair of options, and the pattern names the filterbank's file,
  // not the MFCC one.
  EXPECT_EXIT(raw_mfcc.GetFrame(0, &row), ::testing::ExitedWithCode(1),
              "Check failed at .*feature_fbank");
}

}  // namespace
}  // namespace kaldi

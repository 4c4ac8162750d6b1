/*
 * Checks the mel filterbank code against formulas recomputed in double precision, hand-worked
 * values and expected error texts. The filterbank tests change a few fields of default options,
 * build filters for a warp factor, then look at the runs, centre frequencies and energies. The
 * tests of shared filters compare pointers to see whether two requests got the same object, and
 * compare contents with a fresh build to see that it is the right one. Tests that read log output
 * must start capturing stderr before the filters are built, since building is what logs them. The
 * last tests cover the power spectrum, lifter, inverse DFT, LPC and equal-loudness helpers on
 * short inputs with known answers.
 */
#include "engine/frontend/mel_computations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/frontend/fbank_reference_for_test.h"
#include "engine/util/options_recorder_for_test.h"
#include "fft/srfft.h"
#include "util/parse-options.h"

namespace kaldi {
namespace {

using zelvar::test_support::RefMel;
using zelvar::test_support::SameFiltersBitForBit;

// The expected rows hold the addresses of the fields of this same `opts`, so an option bound to
// the wrong field fails even when name, type and default agree. The array order is the
// registration order, so adding or moving an option means editing this table.
TEST(MelBanksOptionsTest, RegistersSixOptionsInOrder) {
  MelBanksOptions opts;
  zelvar::test_support::OptionsRecorder recorder;
  opts.Register(&recorder);
  const zelvar::test_support::ExpectedOption expected[] = {
      {"num-mel-bins", "int", "23", &opts.num_bins},
      {"low-freq", "float", "20", &opts.low_freq},
      {"high-freq", "float", "0", &opts.high_freq},
      {"vtln-low", "float", "100", &opts.vtln_low},
      {"vtln-high", "float", "-500", &opts.vtln_high},
      {"debug-mel", "bool", "false", &opts.debug_mel},
  };
  zelvar::test_support::ExpectRecorded(recorder.options(), expected);
  zelvar::test_support::ExpectParsingSetsEveryOption<MelBanksOptions>();
}

TEST(MelBanksOptionsTest, DefaultsAndCommandLine) {
  MelBanksOptions opts;
  EXPECT_EQ(opts.num_bins, 23);
  EXPECT_EQ(opts.low_freq, 20.0f);
  EXPECT_EQ(opts.high_freq, 0.0f);
  EXPECT_EQ(opts.vtln_low, 100.0f);
  EXPECT_EQ(opts.vtln_high, -500.0f);
  EXPECT_FALSE(opts.debug_mel);
  ParseOptions po("test");
  opts.Register(&po);
  const char* argv[] = {"prog", "--num-mel-bins=40", "--high-freq=-400"};
  // The count of 3 includes the program name in argv[0], so two options are parsed.
  po.Read(3, argv);
  EXPECT_EQ(opts.num_bins, 40);
  EXPECT_EQ(opts.high_freq, -400.0f);
}

// The triangle weights of every bin against the formulas in double.
void ExpectWeightsMatchReference(const MelBanks& banks, double samp_freq,
                                 int padded, double low, double high,
                                 int num_bins) {
  // Neighbouring filters share edges: num_bins triangles need num_bins + 2 equally spaced mel
  // points, which leaves num_bins + 1 gaps. For 20 to 8000 Hz and 23 filters, delta is (2840.04 -
  // 31.75) / 24, about 117.01 mel.
  const double mel_low = RefMel(low), mel_high = RefMel(high);
  const double delta = (mel_high - mel_low) / (num_bins + 1);
  ASSERT_EQ(banks.NumBins(), num_bins);
  for (int b = 0; b < num_bins; ++b) {
    // Filter b rises from its left edge to its centre one delta on and falls to zero two deltas
    // on, so the centre of one filter is the left edge of the next.
    const double left = mel_low + b * delta, center = left + delta,
                 right = left + 2 * delta;
    const int offset = banks.GetBins()[b].first;
    const Vector<float>& weights = banks.GetBins()[b].second;
    // The entry at padded / 2, the Nyquist frequency, is left out because the filters cover only
    // the first N/2 entries of the spectrum.
    for (int i = 0; i < padded / 2; ++i) {
      const double m = RefMel(i * samp_freq / padded);
      double expected = 0.0;
      // Both comparisons are strict because the weight is exactly zero at the two edges.
      if (m > left && m < right) {
        expected = m <= center ? (m - left) / (center - left)
                               : (right - m) / (right - center);
      }
      // An empty filter has offset -1, so nothing is inside it and its weight reads as 0
      // everywhere. It then passes only if the reference triangle is also close to zero at every
      // FFT bin.
      const bool inside = offset >= 0 && i >= offset &&
                          i < offset + weights.Dim();
      const double got = inside ? weights(i - offset) : 0.0;
      EXPECT_NEAR(got, expected, 2e-4) << "bin " << b << " fft bin " << i;
    }
    EXPECT_NEAR(banks.GetCenterFreqs()(b), 700.0 * (std::exp(center / 1127.0) - 1.0),
                0.05)
        << "bin " << b;
  }
}

TEST(MelBanksTest, DefaultsAt16kHzGive23BinsOver256FftBins) {
  MelBanksOptions mel_opts;
  zelvar::WindowOptions window_opts;
  MelBanks banks(mel_opts, window_opts, 1.0f);
  ASSERT_EQ(banks.NumBins(), 23);
  // The first centre is 31.75 + 117.01 = 148.76 mel, which is about 98.8 Hz.
  EXPECT_NEAR(banks.GetCenterFreqs()(0), 98.8, 0.1);
  EXPECT_NEAR(banks.GetCenterFreqs()(22), 7142.0, 1.0);
  // FFT bins are 16000 / 512 = 31.25 Hz apart and the first triangle spans 20 to about 186.2 Hz.
  // Bin 1 (31.25 Hz) is the first inside and bin 5 (156.25 Hz) the last, since bin 6 lies at 187.5
  // Hz.
  EXPECT_EQ(banks.GetBins()[0].first, 1);
  EXPECT_EQ(banks.GetBins()[0].second.Dim(), 5);  // FFT bins 1 .. 5
  // The last triangle starts near 6369 Hz, or 203.8 bins, so its run begins at 204. It goes on to
  // 255, the last bin below Nyquist, which gives 52 weights.
  EXPECT_EQ(banks.GetBins()[22].first, 204);
  EXPECT_EQ(banks.GetBins()[22].second.Dim(), 52);  // FFT bins 204 .. 255
  ExpectWeightsMatchReference(banks, 16000.0, 512, 20.0, 8000.0, 23);
  // Runs hold no leading or trailing zero weight.
  for (const auto& bin : banks.GetBins()) {
    EXPECT_GT(bin.second(0), 0.0f);
    EXPECT_GT(bin.second(bin.second.Dim() - 1), 0.0f);
  }
}

TEST(MelBanksTest, NegativeHighFreqIsAnOffsetFromNyquist) {
  MelBanksOptions offset_opts;
  // At 16 kHz the Nyquist frequency is 8000 Hz, so -400 means 7600 Hz, the absolute value given to
  // the second set of options.
  offset_opts.high_freq = -400.0f;
  MelBanksOptions absolute_opts;
  absolute_opts.high_freq = 7600.0f;
  zelvar::WindowOptions window_opts;
  MelBanks offset(offset_opts, window_opts, 1.0f);
  MelBanks absolute(absolute_opts, window_opts, 1.0f);
  for (int b = 0; b < 23; ++b) {
    EXPECT_EQ(offset.GetCenterFreqs()(b), absolute.GetCenterFreqs()(b));
    EXPECT_EQ(offset.GetBins()[b].first, absolute.GetBins()[b].first);
  }
  ExpectWeightsMatchReference(offset, 16000.0, 512, 20.0, 7600.0, 23);
}

TEST(MelBanksTest, FiltersAboveNyquistStayEmptyAndYieldOne) {
  MelBanksOptions mel_opts;
  mel_opts.high_freq = 16000.0f;  // the sample frequency passes the check
  zelvar::WindowOptions window_opts;
  // The filters are spread up to 16000 Hz, but the highest FFT bin they can use is bin 255 at
  // 7968.75 Hz. A filter whose left edge is beyond that covers nothing; the last one starts near
  // 12150 Hz.
  MelBanks banks(mel_opts, window_opts, 1.0f);
  Vector<float> power(257);
  power.Set(4.0f);
  Vector<float> energies;
  banks.Compute(power, &energies);
  ASSERT_EQ(energies.Dim(), 23);
  int empty = 0;
  for (int b = 0; b < 23; ++b) {
    if (banks.GetBins()[b].first == -1) {
      ++empty;
      EXPECT_EQ(banks.GetBins()[b].second.Dim(), 0);
      // The spectrum is 4.0 everywhere, so an energy of 1.0 here comes from the empty-filter rule
      // and not from the input. A log taken of it later gives 0.
      EXPECT_EQ(energies(b), 1.0f);
      EXPECT_GT(banks.GetCenterFreqs()(b), 8000.0f);
    }
  }
  EXPECT_GT(empty, 0);
}

TEST(MelBanksTest, ManyBinsOnAShortFftLeaveSomeBinsEmpty) {
  MelBanksOptions mel_opts;
  mel_opts.num_bins = 80;
  zelvar::WindowOptions window_opts;
  window_opts.frame_opts.frame_length_ms = 4.0f;  // 64 samples, N = 64
  window_opts.frame_opts.frame_shift_ms = 2.0f;
  // With N = 64 the FFT bins are 250 Hz apart, while the lowest of the 80 triangles is only about
  // 46 Hz wide, from 20 to about 66 Hz. It falls between bins 0 and 1 and stays empty, so empty
  // filters also occur well below Nyquist.
  MelBanks banks(mel_opts, window_opts, 1.0f);
  ASSERT_EQ(banks.NumBins(), 80);
  Vector<float> power(33);
  power.Set(2.0f);
  Vector<float> energies;
  banks.Compute(power, &energies);
  int empty = 0;
  for (int b = 0; b < 80; ++b) {
    if (banks.GetBins()[b].first == -1) {
      ++empty;
      EXPECT_EQ(energies(b), 1.0f);
    }
  }
  EXPECT_GT(empty, 0);
}

TEST(MelBanksTest, MixBandEndsAtTheMelValueOf8kHzWhateverTheSampleRate) {
  MelBanksOptions mel_opts;
  zelvar::WindowOptions mixed;
  mixed.frame_opts.samp_freq = 8000.0f;
  mixed.mix_band = true;  // N = 512 from 16 samples per millisecond
  zelvar::WindowOptions wide;  // 16 kHz, N = 512
  MelBanks mixed_banks(mel_opts, mixed, 1.0f);
  MelBanks wide_banks(mel_opts, wide, 1.0f);
  for (int b = 0; b < 23; ++b) {
    // Exact equality holds because the centres follow from the mel band and the number of filters,
    // not from the spacing of the FFT bins, which is the only thing that differs here.
    EXPECT_EQ(mixed_banks.GetCenterFreqs()(b), wide_banks.GetCenterFreqs()(b));
  }
  // 256 FFT bins of 15.625 Hz reach 4000 Hz: the bins that lie wholly
  // above it are empty.
  const auto& bins = mixed_banks.GetBins();
  // The last filter starts near 6369 Hz, far above the 4000 Hz that this FFT reaches.
  EXPECT_EQ(bins[22].first, -1);
  ASSERT_GE(bins[0].first, 0);
  // A run must end by N/2 = 256, or Compute would read beyond the part of the spectrum that the
  // filters are defined on.
  EXPECT_LE(bins[0].first + bins[0].second.Dim(), 256);
}

TEST(MelBanksTest, WarpFactorOneLeavesTheEdgesAndOtherFactorsMoveThem) {
  MelBanksOptions mel_opts;
  zelvar::WindowOptions window_opts;
  MelBanks plain(mel_opts, window_opts, 1.0f);
  MelBanks warped(mel_opts, window_opts, 0.9f);
  ExpectWeightsMatchReference(plain, 16000.0, 512, 20.0, 8000.0, 23);
  // A factor below 1 stretches the middle of the axis by 1 / 0.9.
  const float center = plain.GetCenterFreqs()(10);
  // Filter 10 is centred near 1556 Hz. That lies between the inflection points at 100 Hz and
  // 2340.04 * 0.9 = 2106 Hz, so it takes the middle segment, f / 0.9, and moves to about 1729 Hz.
  EXPECT_NEAR(warped.GetCenterFreqs()(10), center / 0.9f, 0.5f);
  EXPECT_NE(warped.GetCenterFreqs()(10), center);
}

TEST(MelBanksTest, WarpFunctionIsPiecewiseLinearInsideTheBand) {
  const float vl = 100.0f, vh = 7000.0f, low = 20.0f, high = 8000.0f;
  struct Case {
    float w, f, expected;
  };
  // w = 0.8: l = 100, h = 5600, s = 1.25.
  const float s = 1.25f, l = 100.0f, h = 5600.0f;
  // The outer segments join the fixed band ends to the middle one. Below l the slope is (125 - 20)
  // / (100 - 20) = 1.3125, so 60 Hz becomes 72.5 Hz. Above h it is (8000 - 7000) / (8000 - 5600),
  // about 0.417, so 6000 Hz becomes about 7166.7 Hz.
  const Case cases[] = {
      {0.8f, 10.0f, 10.0f},        // below low: unchanged
      {0.8f, 9000.0f, 9000.0f},    // above high: unchanged
      {0.8f, low, low},            // ends stay fixed
      {0.8f, high, high},
      {0.8f, 1000.0f, 1250.0f},    // middle: f / w
      {0.8f, 60.0f, low + (60.0f - low) * ((s * l - low) / (l - low))},
      {0.8f, 6000.0f,
       high + (6000.0f - high) * ((high - s * h) / (high - h))},
      {1.0f, 3333.0f, 3333.0f},
  };
  for (const Case& c : cases) {
    // The tolerance grows with the expected value, 1.25 Hz at 1250 Hz, because the warp is
    // computed in single precision.
    EXPECT_NEAR(MelBanks::VtlnWarpFreq(vl, vh, low, high, c.w, c.f), c.expected,
                1e-3f * std::max(1.0f, c.expected))
        << "w " << c.w << " f " << c.f;
  }
  // The mel form goes through Hz and back.
  const float mel = MelBanks::MelScale(1000.0f);
  EXPECT_NEAR(MelBanks::VtlnWarpMelFreq(vl, vh, low, high, 0.8f, mel),
              MelBanks::MelScale(1250.0f), 1e-2f);
}

TEST(MelBanksTest, MelScaleAndItsInverse) {
  // At 700 Hz the argument of the logarithm is exactly 2.
  EXPECT_NEAR(MelBanks::MelScale(700.0f), 1127.0 * std::log(2.0), 1e-3);
  EXPECT_NEAR(MelBanks::MelScale(8000.0f), 2840.04, 0.01);
  EXPECT_NEAR(MelBanks::InverseMelScale(MelBanks::MelScale(1234.5f)), 1234.5f,
              0.01f);
}

// Each bad option raises the toolkit error with its message.
TEST(MelBanksTest, BadOptionsRaiseTheToolkitError) {
  struct Case {
    const char* what;
    std::function<void(MelBanksOptions*, zelvar::WindowOptions*)> change;
    const char* message;
  };
  // The messages show resolved frequencies, not the raw options: -9000 becomes 8000 - 9000 =
  // -1000. The default vtln-high of -500 appears as 2340.04, which is the mel value 2840.04 of
  // 8000 Hz minus 500. Several cases sit exactly on a limit, such as low equal to high, to show
  // that equality is rejected there.
  const Case cases[] = {
      {"two bins", [](MelBanksOptions* m, zelvar::WindowOptions*) { m->num_bins = 2; },
       "Must have at least 3 mel bins"},
      {"negative low", [](MelBanksOptions* m, zelvar::WindowOptions*) { m->low_freq = -1; },
       "Bad values in options: low-freq -1 and high-freq 8000"},
      {"low at the sample rate",
       [](MelBanksOptions* m, zelvar::WindowOptions*) {
         m->low_freq = 16000;
         m->high_freq = 16000;
       },
       "Bad values in options: low-freq 16000 and high-freq 16000"},
      {"high above the sample rate",
       [](MelBanksOptions* m, zelvar::WindowOptions*) { m->high_freq = 16001; },
       "Bad values in options: low-freq 20 and high-freq 16001"},
      {"high offset below zero",
       [](MelBanksOptions* m, zelvar::WindowOptions*) { m->high_freq = -9000; },
       "Bad values in options: low-freq 20 and high-freq -1000"},
      {"low above high",
       [](MelBanksOptions* m, zelvar::WindowOptions*) { m->low_freq = 8000; },
       "Bad values in options: low-freq 8000 and high-freq 8000"},
      {"vtln-low at low-freq",
       [](MelBanksOptions* m, zelvar::WindowOptions*) { m->vtln_low = 20; },
       "Bad values in options: vtln-low 20 and vtln-high 2340.04, versus "
       "low-freq 20 and high-freq 8000"},
      {"vtln-low above vtln-high",
       [](MelBanksOptions* m, zelvar::WindowOptions*) { m->vtln_low = 3000; },
       "Bad values in options: vtln-low 3000 and vtln-high 2340.04, versus "
       "low-freq 20 and high-freq 8000"},
      {"vtln-high at high-freq",
       [](MelBanksOptions* m, zelvar::WindowOptions*) { m->vtln_high = 8000; },
       "Bad values in options: vtln-low 100 and vtln-high 8000, versus "
       "low-freq 20 and high-freq 8000"},
  };
  // Options are created afresh for each case, so one bad value cannot hide behind the error of an
  // earlier one.
  for (const Case& c : cases) {
    MelBanksOptions mel_opts;
    zelvar::WindowOptions window_opts;
    c.change(&mel_opts, &window_opts);
    // The check does not depend on the warp factor.
    for (float warp : {1.0f, 0.9f}) {
      // The exception is caught by hand because its text is checked too. The expected message need
      // only occur somewhere in that text, so the toolkit may put other words around it.
      try {
        MelBanks banks(mel_opts, window_opts, warp);
        ADD_FAILURE() << c.what << ": no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << c.what << ": " << e.what();
      }
    }
  }
  MelBanksOptions three;
  three.num_bins = 3;
  // Three filters is the smallest accepted number, so this and the two-filter case pin the limit
  // from both sides.
  EXPECT_NO_THROW(MelBanks(three, zelvar::WindowOptions(), 1.0f));
}

// Each case changes one value from the defaults. The filters read every mel
// option, the sample frequency, frame length, round-to-power-of-two,
// mix-band and the warp: a change to any of them must get filters of its own,
// equal to a fresh build. The other window options do not reach the
// filters, so streams that differ only there share them.
TEST(SharedMelBanksTest, OptionSetsDifferingInOneValueNeverShareFilters) {
  struct Settings {
    MelBanksOptions mel;
    zelvar::WindowOptions window;
    float warp;
  };
  // `shares` tells whether the changed settings must return the very object that the base settings
  // got. An option that starts to affect the filters needs `false` here as well as a place in the
  // key.
  struct Case {
    const char* what;
    std::function<void(Settings*)> change;
    bool shares;
  };
  // The warp is scaled rather than set, so it differs from the base in both passes (0.95 and
  // 0.855). The NaN case depends on keys being compared by their bits: NaN is never equal to
  // itself as a float, so an ordinary comparison would miss on the repeated request.
  const Case cases[] = {
      {"num-mel-bins", [](Settings* s) { s->mel.num_bins = 24; }, false},
      {"low-freq", [](Settings* s) { s->mel.low_freq = 40.0f; }, false},
      {"high-freq", [](Settings* s) { s->mel.high_freq = 7000.0f; }, false},
      {"high-freq offset", [](Settings* s) { s->mel.high_freq = -200.0f; }, false},
      {"vtln-low", [](Settings* s) { s->mel.vtln_low = 120.0f; }, false},
      {"vtln-high", [](Settings* s) { s->mel.vtln_high = -400.0f; }, false},
      {"sample-frequency",
       [](Settings* s) { s->window.frame_opts.samp_freq = 8000.0f; }, false},
      {"frame-length",
       [](Settings* s) { s->window.frame_opts.frame_length_ms = 40.0f; }, false},
      {"round-to-power-of-two",
       [](Settings* s) { s->window.round_to_power_of_two = false; }, false},
      {"mix-band", [](Settings* s) { s->window.mix_band = true; }, false},
      {"warp", [](Settings* s) { s->warp *= 0.95f; }, false},
      {"NaN warp", [](Settings* s) { s->warp = std::nanf(""); }, false},
      {"frame-shift",
       [](Settings* s) { s->window.frame_opts.frame_shift_ms = 20.0f; }, true},
      {"dither", [](Settings* s) { s->window.dither = 0.0f; }, true},
      {"preemphasis", [](Settings* s) { s->window.preemph_coeff = 0.5f; }, true},
      {"remove-dc-offset",
       [](Settings* s) { s->window.remove_dc_offset = false; }, true},
      {"window-type", [](Settings* s) { s->window.window_type = "hamming"; }, true},
  };
  // At warp 1 the VTLN points only validate; at 0.9 they move the filters.
  for (float warp : {1.0f, 0.9f}) {
    const Settings base{MelBanksOptions(), zelvar::WindowOptions(), warp};
    // Holding this pointer through the inner loop keeps the base filters alive, so no other set
    // can take their address and make the pointer comparison below pass by accident.
    const std::shared_ptr<const MelBanks> base_banks =
        GetSharedMelBanks(base.mel, base.window, base.warp);
    EXPECT_TRUE(SameFiltersBitForBit(*base_banks,
                                     MelBanks(base.mel, base.window, warp)));
    for (const Case& c : cases) {
      // Each case starts from a copy of the base, so its settings differ in that one value alone.
      Settings changed = base;
      c.change(&changed);
      const std::shared_ptr<const MelBanks> banks =
          GetSharedMelBanks(changed.mel, changed.window, changed.warp);
      EXPECT_EQ(banks == base_banks, c.shares) << c.what << " at warp " << warp;
      // The fresh build uses the changed settings even where sharing is expected. This shows that
      // an option left out of the key really has no effect on the filters.
      EXPECT_TRUE(SameFiltersBitForBit(
          *banks, MelBanks(changed.mel, changed.window, changed.warp)))
          << c.what << " at warp " << warp;
      // A second request with the same values gets the same filters.
      EXPECT_EQ(GetSharedMelBanks(changed.mel, changed.window, changed.warp),
                banks)
          << c.what << " at warp " << warp;
    }
  }
}

TEST(SharedMelBanksTest, BadOptionsRaiseOnEveryRequestAndKeepNothing) {
  MelBanksOptions mel_opts;
  mel_opts.num_bins = 2;
  // The second attempt matters: if the first failure left an entry behind, this request could
  // return it instead of raising the error again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(GetSharedMelBanks(mel_opts, zelvar::WindowOptions(), 1.0f),
                 std::runtime_error);
  }
}

TEST(SharedMelBanksTest, DebugFiltersAreBuiltAndLoggedForEveryRequest) {
  MelBanksOptions mel_opts;
  mel_opts.num_bins = 3;
  mel_opts.debug_mel = true;
  std::shared_ptr<const MelBanks> first, second;
  testing::internal::CaptureStderr();
  first = GetSharedMelBanks(mel_opts, zelvar::WindowOptions(), 1.0f);
  second = GetSharedMelBanks(mel_opts, zelvar::WindowOptions(), 1.0f);
  const std::string text = testing::internal::GetCapturedStderr();
  // Both pointers are still held here, so the two sets must be distinct objects and not one
  // address used twice.
  EXPECT_NE(first, second);
  size_t logged = 0;
  // Each build logs one line for filter 0, so counting that text counts the builds. Searching on
  // from `at + 1` moves past the match just found.
  for (size_t at = text.find("bin 0, offset"); at != std::string::npos;
       at = text.find("bin 0, offset", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 2u) << text;
}

// Streams on many threads asking for the same new filters at once all get
// one set, equal to a fresh build.
TEST(SharedMelBanksTest, ConcurrentFirstRequestsGetOneSet) {
  MelBanksOptions mel_opts;
  mel_opts.num_bins = 31;  // options no other test asks for
  mel_opts.low_freq = 33.0f;
  const zelvar::WindowOptions window_opts;
  constexpr int kThreads = 8;
  // The vector gets its full size before any thread starts, so each thread writes an element of
  // its own and nothing is reallocated under it.
  std::vector<std::shared_ptr<const MelBanks>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      got[t] = GetSharedMelBanks(mel_opts, window_opts, 1.0f);
    });
  }
  // The results may be read only after the joins, which order every write to `got` before the
  // comparisons.
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_TRUE(
      SameFiltersBitForBit(*got[0], MelBanks(mel_opts, window_opts, 1.0f)));
}

TEST(MelBanksTest, ComputeIsTheWeightedSumOfEachRun) {
  MelBanksOptions mel_opts;
  zelvar::WindowOptions window_opts;
  MelBanks banks(mel_opts, window_opts, 1.0f);
  Vector<float> power(257);
  // The values change from bin to bin, so a run applied at the wrong offset gives a different sum,
  // which a flat spectrum could hide.
  for (int i = 0; i < 257; ++i) power(i) = 0.5f + i % 7;
  Vector<float> energies(5);  // wrong size: resized
  banks.Compute(power, &energies);
  ASSERT_EQ(energies.Dim(), 23);
  for (int b = 0; b < 23; ++b) {
    const auto& bin = banks.GetBins()[b];
    double expected = 0.0;
    for (int k = 0; k < bin.second.Dim(); ++k) {
      // The reference sum is kept in double, so the relative tolerance of 1e-5 has to cover only
      // the rounding of the tested code.
      expected += static_cast<double>(bin.second(k)) * power(bin.first + k);
    }
    EXPECT_NEAR(energies(b), expected, 1e-5 * expected) << "bin " << b;
  }
}

TEST(MelBanksTest, DebugLogsEveryFilterAndPrintsEveryEnergy) {
  MelBanksOptions mel_opts;
  mel_opts.num_bins = 3;
  mel_opts.debug_mel = true;
  // The capture has to span both the constructor, which logs the filters, and Compute, which
  // prints the energies.
  testing::internal::CaptureStderr();
  MelBanks banks(mel_opts, zelvar::WindowOptions(), 1.0f);
  Vector<float> power(257);
  power.Set(1.0f);
  Vector<float> energies;
  banks.Compute(power, &energies);
  const std::string text = testing::internal::GetCapturedStderr();
  for (int b = 0; b < 3; ++b) {
    const std::string line = "bin " + std::to_string(b) + ", offset = " +
                             std::to_string(banks.GetBins()[b].first) +
                             ", vec =  [ ";
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  char energy_line[128];
  // The energies are printed together on one line after the heading, with the six decimals of %f,
  // so the comparison is on the exact text.
  std::snprintf(energy_line, sizeof(energy_line), "MEL BANKS:\n %f %f %f\n",
                energies(0), energies(1), energies(2));
  EXPECT_NE(text.find(energy_line), std::string::npos) << text;
}

TEST(ComputePowerSpectrumTest, SquaresThePackedSpectrumOfARealFft) {
  const int n = 16;
  std::vector<double> x(n);
  // The input is kept twice: `x` in double for the reference, and `v` in float, which the FFT and
  // the power spectrum then overwrite in place.
  Vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    x[i] = std::sin(0.7 * i) + 0.1 * i;
    v(i) = static_cast<float>(x[i]);
  }
  SplitRadixRealFft<float> fft(n);
  fft.Compute(v.Data(), true);
  zelvar::ComputePowerSpectrum(&v);
  const std::vector<double> expected = zelvar::test_support::RefPowerSpectrum(x);
  // Only entries 0 to 8 hold power values. The later ones still contain parts of the packed FFT
  // output and must not be read as a spectrum.
  for (int k = 0; k <= n / 2; ++k) {
    // Adding 1 to the expected value keeps the tolerance useful where the power is close to zero.
    EXPECT_NEAR(v(k), expected[k], 1e-4 * (1.0 + expected[k])) << "k " << k;
  }
}

// At length 2 the packed output is just X[0] and X[1], with no re/im pairs between them, so both
// entries are simply squared.
TEST(ComputePowerSpectrumTest, LengthTwoSquaresBothValues) {
  Vector<float> v(2);
  v(0) = 3.0f;
  v(1) = -2.0f;
  zelvar::ComputePowerSpectrum(&v);
  EXPECT_EQ(v(0), 9.0f);
  EXPECT_EQ(v(1), 4.0f);
}

TEST(ComputeLifterCoeffsTest, SineLifter) {
  Vector<float> c(13);
  ComputeLifterCoeffs(22.0f, &c);
  EXPECT_FLOAT_EQ(c(0), 1.0f);
  // Index 11 is half of Q = 22, where the sine is 1 and the weight peaks at 1 + 22 / 2 = 12.
  EXPECT_FLOAT_EQ(c(11), 12.0f);
  for (int i = 0; i < 13; ++i) {
    EXPECT_FLOAT_EQ(c(i), static_cast<float>(1.0 + 11.0 * std::sin(M_PI * i / 22.0)));
  }
}

TEST(InitIdftBasesTest, CosineBasesWithHalfWeightsAtTheEnds) {
  Matrix<float> m;
  zelvar::InitIdftBases(3, 5, &m);
  ASSERT_EQ(m.NumRows(), 3);
  ASSERT_EQ(m.NumCols(), 5);
  // Five points stand for an even sequence of 2 * (5 - 1) = 8 points. The two end points occur
  // once in it and the inner ones twice, hence the factor 2 in the middle columns. Row 0 is 1/8,
  // 1/4, 1/4, 1/4, 1/8, which adds up to 1.
  const double scale = 1.0 / 8.0, angle = M_PI / 4.0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(m(i, 0), scale);
    for (int j = 1; j < 4; ++j) {
      EXPECT_FLOAT_EQ(m(i, j), 2.0 * scale * std::cos(angle * i * j));
    }
    EXPECT_FLOAT_EQ(m(i, 4), scale * std::cos(angle * i * 4));
  }
  // A dimension of 1 would make the scale 1 / (2 * 0), so it must raise an error.
  EXPECT_THROW(zelvar::InitIdftBases(2, 1, &m), std::runtime_error);
}

// Autocorrelation a^k of a first-order autoregressive process.
TEST(LpcTest, FirstOrderProcessGivesItsCoefficientAndCepstrum) {
  const float a = 0.6f;
  const float r[4] = {1.0f, a, a * a, a * a * a};
  float lpc[3], tmp[3];
  const float error = Durbin(3, r, lpc, tmp);
  // The coefficients carry the sign of the prediction-error filter 1 + lpc[0] z^-1 + ..., so a
  // process with coefficient a gives -a. The first step removes all the correlation, which leaves
  // the later coefficients at zero and the error at 1 - 0.36 = 0.64.
  EXPECT_NEAR(lpc[0], -a, 1e-6);
  EXPECT_NEAR(lpc[1], 0.0f, 1e-6);
  EXPECT_NEAR(lpc[2], 0.0f, 1e-6);
  EXPECT_NEAR(error, 1.0f - a * a, 1e-6);

  // Four autocorrelation values mean order 3, and `coeffs` is given its three entries here because
  // ComputeLpc leaves the sizing to its caller.
  Vector<float> autocorr(4), coeffs(3);
  for (int i = 0; i < 4; ++i) autocorr(i) = r[i];
  EXPECT_NEAR(ComputeLpc(autocorr, &coeffs), std::log(1.0 - a * a), 1e-5);
  EXPECT_NEAR(coeffs(0), -a, 1e-6);

  // The cepstrum of 1 / (1 - a z^-1) is a^n / n.
  float cepst[3];
  Lpc2Cepstrum(3, lpc, cepst);
  // With a = 0.6 the three values are 0.6, 0.18 and 0.072. They are positive although lpc[0] is
  // negative, because Lpc2Cepstrum expects the same sign convention that Durbin writes.
  EXPECT_NEAR(cepst[0], a, 1e-6);
  EXPECT_NEAR(cepst[1], a * a / 2, 1e-6);
  EXPECT_NEAR(cepst[2], a * a * a / 3, 1e-6);
}

TEST(LpcTest, NearlySingularStepShrinksTheErrorByTheFloorFactor) {
  // r[1] = r[0]: k = 1, 1 - k^2 = 0 < 1e-5.
  const float r[2] = {2.0f, 2.0f};
  float lpc[1], tmp[1];
  // Without the floor the error would be 2 * (1 - 1) = 0, and its logarithm would not be finite.
  // With the floor it stays positive at 2e-5, while the coefficient is still the full -1.
  EXPECT_FLOAT_EQ(Durbin(1, r, lpc, tmp), 2.0f * 1e-5f);
  EXPECT_FLOAT_EQ(lpc[0], -1.0f);
}

TEST(EqualLoudnessTest, OneWeightPerBinFromItsCentreFrequency) {
  MelBanks banks(MelBanksOptions(), zelvar::WindowOptions(), 1.0f);
  Vector<float> weights;
  GetEqualLoudnessVector(banks, &weights);
  ASSERT_EQ(weights.Dim(), 23);
  for (int b = 0; b < 23; ++b) {
    const double f2 = std::pow(banks.GetCenterFreqs()(b), 2.0);
    // For a centre of 1000 Hz, f2 is 1e6 and the weight is (1 / 1.16)^2 * (2.44 / 10.61), about
    // 0.171. The weight tends to 0 at low frequencies and to 1 at high ones.
    const double expected =
        std::pow(f2 / (f2 + 1.6e5), 2.0) * ((f2 + 1.44e6) / (f2 + 9.61e6));
    EXPECT_NEAR(weights(b), expected, 1e-5 * expected);
  }
}

}  // namespace
}  // namespace kaldi

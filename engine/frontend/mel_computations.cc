/*
 * Builds triangular mel filters, applies them to power spectra, and supplies the numeric steps
 * around them: the in-place power spectrum, inverse DFT bases, linear prediction, cepstra,
 * liftering and loudness weights. Options pass through one range check, used both by Check and by
 * the MelBanks constructor, which does the costly work once so that Compute needs only one dot
 * product per filter. GetSharedMelBanks hands out immutable filterbanks from a process-wide cache
 * guarded by a mutex. For linear prediction, the coefficients that ComputeLpc gets from Durbin
 * have the sign that Lpc2Cepstrum expects.
 */
#include "engine/frontend/mel_computations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "base/mutex.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace kaldi {

namespace {

// Although in an unnamed namespace, it is reachable as kaldi::kPi within this file, which
// InitIdftBases relies on.
constexpr double kPi = 3.14159265358979323846264338327950288;

}  // namespace

// Options are registered by address: the parser writes straight into these members, so the object
// must stay alive and in place until parsing is done.
void MelBanksOptions::Register(OptionsItf* opts) {
  opts->Register("num-mel-bins", &num_bins,
                 "Number of triangular mel-frequency bins");
  opts->Register("low-freq", &low_freq, "Low cutoff frequency for mel bins");
  opts->Register("high-freq", &high_freq,
                 "High cutoff frequency for mel bins (if <= 0, offset from "
                 "Nyquist)");
  opts->Register("vtln-low", &vtln_low,
                 "Low inflection point in piecewise linear VTLN warping "
                 "function");
  // The help text has no closing parenthesis; it is kept as users know it.
  opts->Register("vtln-high", &vtln_high,
                 "High inflection point in piecewise linear VTLN warping "
                 "function(if negative, offset from high-mel-freq");
  opts->Register("debug-mel", &debug_mel,
                 "Print out debugging information for mel bin computation");
}

// 0 Hz maps to 0, 1000 Hz to about 1000 and 8000 Hz to about 2840.
float MelBanks::MelScale(float freq) {
  return 1127.0f * logf(1.0f + freq / 700.0f);
}

float MelBanks::InverseMelScale(float mel_freq) {
  return 700.0f * (expf(mel_freq / 1127.0f) - 1.0f);
}

namespace {

// The frequencies a filterbank spans, checked.
struct MelRange {
  float low_freq;   // Hz
  // Already resolved: an option value of 0 or below has been turned into a frequency relative to
  // Nyquist.
  float high_freq;  // Hz
  float mel_low;
  // Not always MelScale(high_freq): with mix_band it is fixed at about 2840, the constant in the
  // code being 1 + 8000 / 700.
  float mel_high;
  float vtln_low;   // Hz
  float vtln_high;  // Hz
};

// The conditions are written so that NaN fails them.
MelRange CheckedMelRange(const MelBanksOptions& opts,
                         const zelvar::WindowOptions& window_opts) {
  if (opts.num_bins < 3) KALDI_ERR << "Must have at least 3 mel bins";
  if (opts.num_bins > MelBanksOptions::kMaxNumBins) {
    KALDI_ERR << "\"num-mel-bins\" " << opts.num_bins << " is above "
              << MelBanksOptions::kMaxNumBins;
  }
  const float sample_freq = window_opts.frame_opts.samp_freq;
  const float nyquist = 0.5f * sample_freq;
  MelRange range;
  // At 16000 Hz, a high-freq of -400 becomes 8000 - 400 = 7600 and 0 becomes 8000. A NaN takes the
  // offset branch, stays NaN and is rejected below.
  range.low_freq = opts.low_freq;
  range.high_freq =
      opts.high_freq > 0.0f ? opts.high_freq : nyquist + opts.high_freq;
  const float low_freq = range.low_freq;
  const float high_freq = range.high_freq;
  // The bounds are the sample frequency, not the Nyquist frequency: filters
  // above Nyquist stay empty and yield energy 1.
  if (!(low_freq >= 0.0f && low_freq < sample_freq && high_freq > 0.0f &&
        high_freq <= sample_freq && low_freq < high_freq)) {
    KALDI_ERR << "Bad values in options: low-freq " << low_freq
              << " and high-freq " << high_freq;
  }
  range.mel_low = MelBanks::MelScale(low_freq);
  // The mixed 8 kHz/16 kHz bank always ends at the mel value of 8000 Hz.
  range.mel_high = window_opts.mix_band ? 1127.0f * logf(12.428572f)
                                        : MelBanks::MelScale(high_freq);
  // Copies, because a negative upper point is rewritten: -500 with a top mel value of 2840 becomes
  // 2340.
  float vtln_low = opts.vtln_low;
  float vtln_high = opts.vtln_high;
  // A negative upper point is an offset from the top mel value; the sum is
  // then used as a frequency in Hz.
  if (vtln_high < 0.0f) vtln_high += range.mel_high;
  // Requires low_freq < vtln_low < vtln_high < high_freq, all strict, which keeps the divisors in
  // VtlnWarpFreq above zero. It applies even when no warping is asked for.
  if (!(vtln_low >= 0.0f && vtln_low > low_freq && vtln_low < high_freq &&
        vtln_high > 0.0f && vtln_high < high_freq && vtln_low < vtln_high)) {
    KALDI_ERR << "Bad values in options: vtln-low " << vtln_low
              << " and vtln-high " << vtln_high << ", versus "
              << "low-freq " << low_freq << " and high-freq " << high_freq;
  }
  range.vtln_low = vtln_low;
  range.vtln_high = vtln_high;
  return range;
}

}  // namespace

// Runs the constructor's own validation and drops the result, so bad options raise the same error
// without a filterbank being built.
void MelBanksOptions::Check(const zelvar::WindowOptions& window_opts) const {
  CheckedMelRange(*this, window_opts);
}

MelBanks::MelBanks(const MelBanksOptions& opts,
                   const zelvar::WindowOptions& window_opts,
                   float vtln_warp_factor) {
  const MelRange range = CheckedMelRange(opts, window_opts);
  const int32_t num_bins = opts.num_bins;
  const int32_t padded_window = window_opts.PaddedWindowSize();
  // The bin at Nyquist itself is left out: a padded window of 512 gives bins 0 to 255, spaced
  // 31.25 Hz apart at 16000 Hz.
  const int32_t num_fft_bins = padded_window / 2;
  const float sample_freq = window_opts.frame_opts.samp_freq;
  const float low_freq = range.low_freq;
  const float high_freq = range.high_freq;
  const float fft_bin_width = sample_freq / padded_window;
  const float mel_low = range.mel_low;
  const float mel_high = range.mel_high;
  debug_ = opts.debug_mel;
  // num_bins triangles need num_bins + 2 evenly spaced edge points, hence num_bins + 1 steps. Each
  // centre is the left edge of the next triangle, so neighbours overlap by half.
  const float mel_delta = (mel_high - mel_low) / (num_bins + 1);
  const float vtln_low = range.vtln_low;
  const float vtln_high = range.vtln_high;

  bins_.resize(num_bins);
  center_freqs_.Resize(num_bins);
  // NaN compares unequal, so it warps.
  const bool warp = !(vtln_warp_factor == 1.0f);
  std::vector<float> weights(num_fft_bins > 0 ? num_fft_bins : 0);
  for (int32_t bin = 0; bin < num_bins; ++bin) {
    float left_mel = mel_low + bin * mel_delta;
    float center_mel = mel_low + (bin + 1) * mel_delta;
    float right_mel = mel_low + (bin + 2) * mel_delta;
    if (warp) {
      left_mel = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq,
                                 vtln_warp_factor, left_mel);
      center_mel = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq,
                                   vtln_warp_factor, center_mel);
      right_mel = VtlnWarpMelFreq(vtln_low, vtln_high, low_freq, high_freq,
                                  vtln_warp_factor, right_mel);
    }
    // Taken after warping, so GetEqualLoudnessVector weights the filters at their warped
    // positions.
    center_freqs_(bin) = InverseMelScale(center_mel);

    // Stays -1 when no FFT bin lies inside the triangle, as for a filter above Nyquist or one
    // narrower than the bin spacing. Compute recognises an empty filter by this value.
    int32_t first = -1, last = -1;
    for (int32_t i = 0; i < num_fft_bins; ++i) {
      const float mel = MelScale(i * fft_bin_width);
      float weight = 0.0f;
      // Strict on both sides, so stored weights are above zero and neither division can have a
      // zero divisor: a point between left and centre proves that they differ, and likewise on the
      // right.
      if (mel > left_mel && mel < right_mel) {
        weight = mel <= center_mel ? (mel - left_mel) / (center_mel - left_mel)
                                   : (right_mel - mel) / (right_mel - center_mel);
        if (first == -1) first = i;
        last = i;
      }
      weights[i] = weight;
    }
    // MelScale grows with frequency, so the bins inside a triangle are contiguous, and an offset
    // plus a dense vector describes the filter fully.
    bins_[bin].first = first;
    if (first != -1) {
      bins_[bin].second.Resize(last - first + 1);
      bins_[bin].second.CopyFromPtr(weights.data() + first, last - first + 1);
    }
  }

  if (debug_) {
    for (int32_t bin = 0; bin < num_bins; ++bin) {
      std::ostringstream text;
      bins_[bin].second.Write(text, false);
      // The text form ends in a newline; the log line brings its own.
      std::string weights = text.str();
      if (!weights.empty() && weights.back() == '\n') weights.pop_back();
      KALDI_LOG << "bin " << bin << ", offset = " << bins_[bin].first
                << ", vec = " << weights;
    }
  }
}

namespace {

// At most this many option sets share filters for the life of the process;
// later ones (a batch tool trying many warp factors) build their own.
constexpr size_t kMaxSharedMelBanks = 64;

// Copying the bytes is the defined way to read a float's representation. Integer keys also keep a
// strict order, which std::map needs and NaN floats would break.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Every value MelBanks reads, floats by their bit patterns (so NaN matches
// itself and -0 stays apart from 0).
using MelBanksKey =
    std::tuple<int32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool,
               uint32_t, uint32_t, bool, bool, uint32_t>;

// The order must match MelBanksKey. An option that MelBanks starts to read must be added to both,
// or differing configurations would share one filterbank.
MelBanksKey MakeMelBanksKey(const MelBanksOptions& opts,
                            const zelvar::WindowOptions& window_opts,
                            float vtln_warp_factor) {
  return MelBanksKey(opts.num_bins, FloatBits(opts.low_freq),
                     FloatBits(opts.high_freq), FloatBits(opts.vtln_low),
                     FloatBits(opts.vtln_high), opts.debug_mel,
                     FloatBits(window_opts.frame_opts.samp_freq),
                     FloatBits(window_opts.frame_opts.frame_length_ms),
                     window_opts.round_to_power_of_two, window_opts.mix_band,
                     FloatBits(vtln_warp_factor));
}

// `mutex` guards `banks`. Entries are only added, so a cached filterbank lives until the process
// ends.
struct SharedMelBanksCache {
  zelvar::Mutex mutex;
  std::map<MelBanksKey, std::shared_ptr<const MelBanks>> banks;
};

}  // namespace

std::shared_ptr<const MelBanks> GetSharedMelBanks(
    const MelBanksOptions& opts, const zelvar::WindowOptions& window_opts,
    float vtln_warp_factor) {
  // A debugging filterbank prints its filters when constructed; taken from the cache, it would
  // print for the first caller only.
  if (opts.debug_mel) {
    return std::make_shared<const MelBanks>(opts, window_opts,
                                            vtln_warp_factor);
  }
  // Never destroyed: streams may still hold their filters at exit.
  static SharedMelBanksCache* const cache = new SharedMelBanksCache();
  const MelBanksKey key = MakeMelBanksKey(opts, window_opts, vtln_warp_factor);
  zelvar::MutexLock lock(&cache->mutex);
  auto it = cache->banks.find(key);
  if (it != cache->banks.end()) return it->second;
  // Built under the lock, so that concurrent first frames build once; an
  // error leaves the cache as it was.
  auto banks =
      std::make_shared<const MelBanks>(opts, window_opts, vtln_warp_factor);
  // Once the cache is full, a new option set still gets a correct filterbank, but it is rebuilt on
  // every call.
  if (cache->banks.size() < kMaxSharedMelBanks) cache->banks.emplace(key, banks);
  return banks;
}

// Piecewise linear map that keeps low_freq and high_freq fixed and divides by the warp factor in
// between. With range 20-8000, cutoffs 100 and 7500 and factor 1.25, the middle runs from 125 to
// 7500 and 1000 becomes 800.
float MelBanks::VtlnWarpFreq(float vtln_low_cutoff, float vtln_high_cutoff,
                             float low_freq, float high_freq,
                             float vtln_warp_factor, float freq) {
  if (freq < low_freq || freq > high_freq) return freq;
  // Chosen so that the smaller of l and its image is vtln_low_cutoff, and the larger of h and its
  // image is vtln_high_cutoff. Both breakpoints and their images thus stay inside the range, and
  // the outer slopes are positive.
  const float l = vtln_low_cutoff * std::max(1.0f, vtln_warp_factor);
  const float h = vtln_high_cutoff * std::min(1.0f, vtln_warp_factor);
  const float scale = 1.0f / vtln_warp_factor;
  if (freq < l) {
    // The slope that joins the fixed end to the middle segment: in the example above 80 / 105,
    // which takes 125 to 100, the same as 0.8 * 125.
    const float scale_left = (scale * l - low_freq) / (l - low_freq);
    return low_freq + (freq - low_freq) * scale_left;
  }
  if (freq < h) return scale * freq;
  const float scale_right = (high_freq - scale * h) / (high_freq - h);
  return high_freq + (freq - high_freq) * scale_right;
}

// The warp is defined in Hz, so the mel value makes a round trip through Hz.
float MelBanks::VtlnWarpMelFreq(float vtln_low_cutoff, float vtln_high_cutoff,
                                float low_freq, float high_freq,
                                float vtln_warp_factor, float mel_freq) {
  return MelScale(VtlnWarpFreq(vtln_low_cutoff, vtln_high_cutoff, low_freq,
                               high_freq, vtln_warp_factor,
                               InverseMelScale(mel_freq)));
}

void MelBanks::Compute(const VectorBase<float>& power_spectrum,
                       Vector<float>* mel_energies) const {
  const int32_t num_bins = NumBins();
  // Resized only when the size differs, so a caller that reuses its vector avoids an allocation
  // per frame.
  if (mel_energies->Dim() != num_bins) mel_energies->Resize(num_bins);
  const float* power = power_spectrum.Data();
  for (int32_t bin = 0; bin < num_bins; ++bin) {
    const int32_t offset = bins_[bin].first;
    const Vector<float>& weights = bins_[bin].second;
    // An empty filter yields 1, whose logarithm is 0, instead of a zero energy whose logarithm
    // would be minus infinity.
    if (offset < 0) {
      (*mel_energies)(bin) = 1.0f;
      continue;
    }
    // The spectrum must reach the filter's last bin; half the padded window size is enough for
    // every filter.
    KALDI_ASSERT(offset + weights.Dim() <= power_spectrum.Dim());
    (*mel_energies)(bin) = zelvar::FastMatrix::DotProduct(
        weights.Data(), power + offset, weights.Dim(), true);
  }
  if (debug_) {
    std::fprintf(stderr, "MEL BANKS:\n");
    for (int32_t bin = 0; bin < num_bins; ++bin) {
      std::fprintf(stderr, " %f", (*mel_energies)(bin));
    }
    std::fprintf(stderr, "\n");
  }
}

// For Q = 22 the factor is 1 at index 0 and rises to 12 at index 11. Q is a divisor, so it must
// not be zero.
void ComputeLifterCoeffs(float Q, VectorBase<float>* coeffs) {
  const double q = Q;
  for (int32_t i = 0; i < coeffs->Dim(); ++i) {
    (*coeffs)(i) = static_cast<float>(1.0 + 0.5 * q * std::sin(kPi * i / q));
  }
}

// Levinson-Durbin recursion: pass i extends a predictor of order i by one coefficient. Reads n + 1
// autocorrelations, while `lpc` and `tmp` need n elements each. Autocorrelations 1 and 0.5 give
// lpc[0] = -0.5 and a residual error of 0.75.
float Durbin(int n, const float* autocorr, float* lpc, float* tmp) {
  float error = autocorr[0];
  for (int i = 0; i < n; ++i) {
    float k = autocorr[i + 1];
    for (int j = 0; j < i; ++j) k += lpc[j] * autocorr[i - j];
    k = k / error;
    const float remaining = 1.0f - k * k;
    // The error shrinks by at most a factor of 1e-5 per step, so a positive error stays positive
    // even when rounding brings |k| to 1 or beyond.
    if (static_cast<double>(remaining) < 1.0e-5) {
      error *= 1.0e-5f;
    } else {
      error *= remaining;
    }
    tmp[i] = -k;
    // Each new coefficient combines two old ones, at j and i - j - 1, so the results go to `tmp`
    // first; updating in place would read values already changed.
    for (int j = 0; j < i; ++j) tmp[j] = lpc[j] - k * lpc[i - j - 1];
    for (int j = 0; j <= i; ++j) lpc[j] = tmp[j];
  }
  return error;
}

float ComputeLpc(const VectorBase<float>& autocorr, Vector<float>* lpc) {
  const int order = autocorr.Dim() - 1;
  KALDI_ASSERT(order >= 0 && lpc->Dim() >= order);
  Vector<float> tmp(order);
  const float error = Durbin(order, autocorr.Data(), lpc->Data(), tmp.Data());
  if (error <= 0.0f) KALDI_WARN << "Zero energy in LPC computation";
  // Equals the logarithm of the residual error: 0.75 gives about -0.288.
  return static_cast<float>(-std::log(1.0 / error));
}

// Each value builds on the earlier ones, so the order is ascending, and `cepst` must not overlap
// `lpc`, which is read again later. Coefficients -0.5 and 0 give 0.5 and 0.125.
void Lpc2Cepstrum(int n, const float* lpc, float* cepst) {
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < i; ++j) {
      sum += static_cast<double>(i - j) * lpc[j] * cepst[i - j - 1];
    }
    cepst[i] = static_cast<float>(-lpc[i] - sum / (i + 1));
  }
}

// The weight rises with the centre frequency towards 1; at 1000 Hz it is about 0.17.
void GetEqualLoudnessVector(const MelBanks& banks, Vector<float>* ans) {
  const int32_t num_bins = banks.NumBins();
  ans->Resize(num_bins);
  const Vector<float>& centers = banks.GetCenterFreqs();
  for (int32_t bin = 0; bin < num_bins; ++bin) {
    const float f2 = centers(bin) * centers(bin);
    const float ratio = f2 / (f2 + 1.6e5f);
    (*ans)(bin) = ratio * ratio * ((f2 + 1.44e6f) / (f2 + 9.61e6f));
  }
}

}  // namespace kaldi

namespace zelvar {

// Expects the packed output of a real FFT: the two purely real bins first, then real and imaginary
// pairs. Only elements 0 to dim / 2 hold the result (257 for a size of 512); those above are
// leftovers.
void ComputePowerSpectrum(kaldi::VectorBase<float>* waveform) {
  const int32_t dim = waveform->Dim();
  KALDI_ASSERT(dim >= 2);
  float* v = waveform->Data();
  const int32_t half_dim = dim / 2;
  // X[D/2] sits at v[1], which the loop overwrites first.
  const float nyquist = v[1];
  v[0] = v[0] * v[0];
  // Ascending order makes this work in place: step k writes v[k] and reads from 2k on, so no pair
  // is overwritten before it is read.
  for (int32_t k = 1; k < half_dim; ++k) {
    const float re = v[2 * k], im = v[2 * k + 1];
    v[k] = re * re + im * im;
  }
  v[half_dim] = nyquist * nyquist;
}

// Row i holds the cosine weights that turn a power spectrum of `dimension` points, from zero to
// Nyquist, into autocorrelation i. Inner points count twice, standing for their mirror images too:
// for dimension 3, row 0 is 0.25, 0.5, 0.25.
void InitIdftBases(size_t n_bases, size_t dimension,
                   kaldi::Matrix<float>* mat_out) {
  // Checked first because dimension - 1 is a divisor below, and being unsigned it would wrap
  // around for 0.
  if (dimension < 2) {
    KALDI_ERR << "Inverse DFT bases need a dimension of at least 2, got "
              << dimension;
  }
  mat_out->Resize(static_cast<int32_t>(n_bases),
                  static_cast<int32_t>(dimension));
  const double scale = 1.0 / (2.0 * (dimension - 1));
  const double angle = kaldi::kPi / (dimension - 1);
  for (size_t i = 0; i < n_bases; ++i) {
    float* row = mat_out->RowData(static_cast<int32_t>(i));
    row[0] = static_cast<float>(scale);
    for (size_t j = 1; j + 1 < dimension; ++j) {
      row[j] = static_cast<float>(2.0 * scale * std::cos(angle * i * j));
    }
    // The Nyquist point has no mirror image, so like the first column it is not doubled.
    row[dimension - 1] =
        static_cast<float>(scale * std::cos(angle * i * (dimension - 1)));
  }
}

}  // namespace zelvar

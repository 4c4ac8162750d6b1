// Triangular mel filterbanks (with optional VTLN warping) and the small
// spectral helpers of the feature streams: power spectrum of a packed real
// FFT, cepstral lifter weights, and LPC / cepstrum / equal-loudness helpers.
//
//   kaldi::MelBanks banks(mel_opts, window_opts, 1.0f);   // once per warp
//   zelvar::ComputePowerSpectrum(&fft_frame);            // N/2 + 1 values
//   banks.Compute(fft_frame, &mel_energies);             // one per bin
#ifndef ENGINE_FRONTEND_MEL_COMPUTATIONS_H_
#define ENGINE_FRONTEND_MEL_COMPUTATIONS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/frontend/feature_window.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class OptionsItf;

// Placement of the triangular filters. Every field is part of the key under
// which GetSharedMelBanks shares filters: a new field must join that key.
struct MelBanksOptions {
  int32_t num_bins = 23;   // number of triangular filters, at least 3
  float low_freq = 20.0f;  // Hz
  // Hz; a value <= 0 is an offset from the Nyquist frequency.
  float high_freq = 0.0f;
  float vtln_low = 100.0f;  // Hz, lower inflection point of the VTLN warp
  // Upper inflection point; a negative value is an offset from the mel
  // value of the top frequency (and the sum is then read as Hz).
  float vtln_high = -500.0f;
  bool debug_mel = false;  // log the filters and print every energy

  // Registers "num-mel-bins", "low-freq", "high-freq", "vtln-low",
  // "vtln-high" and "debug-mel".
  void Register(OptionsItf* opts);

  // Far more filters than any filterbank uses; keeps the dimensions of the
  // streams built on the filterbank well inside 32 bits.
  static constexpr int32_t kMaxNumBins = 4096;

  // Raises the toolkit error that MelBanks raises for these options with
  // the sample frequency of `window_opts`: fewer than 3 or more than
  // kMaxNumBins bins ("Must have at least 3 mel bins"), or frequencies out
  // of order ("Bad values in options: ..."); NaN fails too.
  void Check(const zelvar::WindowOptions& window_opts) const;
};

// One set of triangular filters on the mel scale over the power spectrum of
// an N-point real FFT (N the padded frame length of the window options).
// Each filter keeps only its run of FFT bins with non-zero weight.
class MelBanks {
 public:
  // Builds the filters for a VTLN warp factor (1.0: no warping). Bad options
  // raise the toolkit error ("Must have at least 3 mel bins", "Bad values
  // in options: ..."). Reads the sample frequency, frame length,
  // round-to-power-of-two and mix-band of `window_opts`.
  MelBanks(const MelBanksOptions& opts,
           const zelvar::WindowOptions& window_opts, float vtln_warp_factor);
  MelBanks(const MelBanks&) = delete;
  MelBanks& operator=(const MelBanks&) = delete;

  // mel(f) = 1127 ln(1 + f / 700) and its inverse, in single precision.
  static float MelScale(float freq);
  static float InverseMelScale(float mel_freq);

  // Piecewise-linear VTLN warp of `freq` (Hz) between `low_freq` and
  // `high_freq`, with inflection points at vtln_low_cutoff * max(1, w) and
  // vtln_high_cutoff * min(1, w); frequencies outside [low, high] are
  // returned unchanged.
  static float VtlnWarpFreq(float vtln_low_cutoff, float vtln_high_cutoff,
                            float low_freq, float high_freq,
                            float vtln_warp_factor, float freq);
  // The same warp applied to a mel value (through Hz and back).
  static float VtlnWarpMelFreq(float vtln_low_cutoff, float vtln_high_cutoff,
                               float low_freq, float high_freq,
                               float vtln_warp_factor, float mel_freq);

  // One energy per filter: the weighted sum of the filter's run of
  // `power_spectrum`, which must hold at least N/2 entries (the streams
  // pass N/2 + 1); 1.0 for a filter that covers no FFT bin.
  // `mel_energies` is resized only when its dimension differs.
  void Compute(const VectorBase<float>& power_spectrum,
               Vector<float>* mel_energies) const;

  int32_t NumBins() const { return static_cast<int32_t>(bins_.size()); }
  // Centre frequency of each filter in Hz, after warping.
  const Vector<float>& GetCenterFreqs() const { return center_freqs_; }
  // Per filter: (first FFT bin with non-zero weight, weights of the run), or
  // (-1, empty) when the filter covers no FFT bin.
  const std::vector<std::pair<int32_t, Vector<float>>>& GetBins() const {
    return bins_;
  }

 private:
  Vector<float> center_freqs_;
  std::vector<std::pair<int32_t, Vector<float>>> bins_;
  bool debug_ = false;
};

// The filters of MelBanks(opts, window_opts, vtln_warp_factor), shared by
// every caller that asks with the same values of every option they read
// (all of `opts`, the sample frequency, frame length, round-to-power-of-two
// and mix-band, and the warp factor, compared bit for bit). Built on the
// first request: bad options raise the toolkit error there and nothing is
// kept. Safe to call from any thread; the filters are never changed after
// they are built. With "debug-mel" every call builds filters of its own (so
// each logs them), as it does past a bound on the number of shared sets.
std::shared_ptr<const MelBanks> GetSharedMelBanks(
    const MelBanksOptions& opts, const zelvar::WindowOptions& window_opts,
    float vtln_warp_factor);

// c[i] = 1 + 0.5 Q sin(pi i / Q) for every entry of `coeffs`.
void ComputeLifterCoeffs(float Q, VectorBase<float>* coeffs);

// Levinson-Durbin recursion over autocorr[0 .. n]: writes n LPC
// coefficients into `lpc` (n entries), using `tmp` (n entries) as scratch,
// and returns the final prediction error.
float Durbin(int n, const float* autocorr, float* lpc, float* tmp);

// LPC coefficients of order autocorr.Dim() - 1 into `lpc`, which the caller
// sizes to at least that many entries. Returns the log prediction error
// (warns "Zero energy in LPC computation" when the error is not positive).
float ComputeLpc(const VectorBase<float>& autocorr, Vector<float>* lpc);

// n cepstral coefficients from n LPC coefficients.
void Lpc2Cepstrum(int n, const float* lpc, float* cepst);

// One equal-loudness weight per filter of `banks`, from its centre
// frequency.
void GetEqualLoudnessVector(const MelBanks& banks, Vector<float>* ans);

}  // namespace kaldi

namespace zelvar {

// Turns the packed output of a forward real FFT of even length D (v[0] = X[0],
// v[1] = X[D/2], then re/im of X[k]) into the power spectrum, in place:
// v[k] = |X[k]|^2 for 0 <= k <= D/2. Entries beyond D/2 are left as they
// were.
void ComputePowerSpectrum(kaldi::VectorBase<float>* waveform);

// Resizes `mat_out` to n_bases x dimension and fills it with the cosine
// bases of an inverse DFT of a real, even sequence of `dimension` (>= 2)
// points, scaled by 1 / (2 (dimension - 1)).
void InitIdftBases(size_t n_bases, size_t dimension,
                   kaldi::Matrix<float>* mat_out);

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_MEL_COMPUTATIONS_H_

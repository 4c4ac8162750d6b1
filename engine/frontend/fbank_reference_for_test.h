// Test-only helpers of the filterbank and MFCC tests: a source stream that
// hands out frames cut from a fixed signal, a synthetic test signal, and
// double-precision reference rows computed straight from the textbook
// formulas (direct DFT, triangular mel filters, DCT-II, sine lifter), with
// none of the code under test; and a bit-for-bit comparison of two filter
// sets.
#ifndef ENGINE_FRONTEND_FBANK_REFERENCE_FOR_TEST_H_
#define ENGINE_FRONTEND_FBANK_REFERENCE_FOR_TEST_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/frontend/feature_interface.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/mel_computations.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace test_support {

constexpr double kPi = 3.14159265358979323846;

// Frames of W samples every S samples from a fixed signal, without threads:
// GetFrame answers false past the last whole frame or for the frame told to
// fail. Records the host-side calls so that forwarding can be checked.
class SignalSource : public FeatureInterface {
 public:
  SignalSource(const std::vector<float>& signal, const FrameOptions& opts)
      : signal_(signal),
        window_(opts.WindowSize()),
        shift_(opts.WindowShift()),
        shift_seconds_(opts.frame_shift_ms * 0.001f) {}

  int Dim() const override { return window_; }
  bool Read(kaldi::VectorBase<float>* out) override {
    return GetFrame(cursor_, out);
  }
  void AcceptWaveform(const kaldi::Vector<float>& wave) override {
    ++waveform_calls;
    samples_accepted += wave.Dim();
  }
  void AcceptWaveformInShorts(const short*, int num_samples) override {
    ++short_calls;
    samples_accepted += num_samples;
  }
  int NumFramesReady() const override {
    const int n = static_cast<int>(signal_.size());
    return n < window_ ? 0 : 1 + (n - window_) / shift_;
  }
  bool IsLastFrame(int frame) override {
    return frame == NumFramesReady() - 1;
  }
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override {
    ++get_frame_calls;
    if (frame < 0 || frame >= NumFramesReady() || frame == failing_frame) {
      return false;
    }
    for (int i = 0; i < window_; ++i) {
      (*out)(i) = signal_[static_cast<size_t>(frame) * shift_ + i];
    }
    if (frame >= cursor_) cursor_ = frame + 1;
    return true;
  }
  float FrameShiftInSeconds() const override { return shift_seconds_; }
  float GetLatency(long frame) const override { return 2.5f * frame + 1.0f; }
  void InputFinished() override { ++input_finished_calls; }
  void Terminate() override { ++terminate_calls; }

  int failing_frame = -1;
  int waveform_calls = 0;
  int short_calls = 0;
  int samples_accepted = 0;
  int get_frame_calls = 0;
  int input_finished_calls = 0;
  int terminate_calls = 0;

 private:
  std::vector<float> signal_;
  int window_;
  int shift_;
  float shift_seconds_;
  int cursor_ = 0;
};

// Broadband test signal on the 16-bit scale: three tones over white noise
// from a fixed linear congruential generator, so every mel bin has energy.
inline std::vector<float> MakeTestSignal(int num_samples, double samp_freq) {
  std::vector<float> signal(num_samples);
  uint32_t state = 12345u;
  for (int i = 0; i < num_samples; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 16777216.0) - 0.5;
    const double t = i / samp_freq;
    const double value = 3000.0 * std::sin(2.0 * kPi * 440.0 * t) +
                         1500.0 * std::sin(2.0 * kPi * 1870.0 * t + 0.3) +
                         700.0 * std::sin(2.0 * kPi * 5200.0 * t + 1.1) +
                         2000.0 * noise + 40.0;
    signal[i] = static_cast<float>(std::round(value));
  }
  return signal;
}

inline std::vector<float> MakeTone(int num_samples, double samp_freq,
                                   double freq, double amplitude) {
  std::vector<float> signal(num_samples);
  for (int i = 0; i < num_samples; ++i) {
    signal[i] = static_cast<float>(
        amplitude * std::sin(2.0 * kPi * freq * i / samp_freq));
  }
  return signal;
}

inline double RefMel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

// The options the reference follows (dither is always 0).
struct ReferenceOptions {
  double samp_freq = 16000.0;
  int window = 400;  // W
  int shift = 160;   // S
  int padded = 512;  // N
  double preemph = 0.97;
  bool remove_dc = true;
  int num_bins = 23;
  double low_freq = 20.0;
  double high_freq = 8000.0;
};

// The windowed, padded frame `frame` of `signal` (povey window).
inline std::vector<double> RefWindowedFrame(const std::vector<float>& signal,
                                            int frame,
                                            const ReferenceOptions& o) {
  std::vector<double> x(o.padded, 0.0);
  for (int i = 0; i < o.window; ++i) x[i] = signal[frame * o.shift + i];
  if (o.remove_dc) {
    double mean = 0.0;
    for (int i = 0; i < o.window; ++i) mean += x[i];
    mean /= o.window;
    for (int i = 0; i < o.window; ++i) x[i] -= mean;
  }
  for (int i = o.window - 1; i > 0; --i) x[i] -= o.preemph * x[i - 1];
  x[0] -= o.preemph * x[0];
  for (int i = 0; i < o.window; ++i) {
    const double a = 2.0 * kPi * i / (o.window - 1);
    x[i] *= std::pow(0.5 - 0.5 * std::cos(a), 0.85);
  }
  return x;
}

// |X[k]|^2 for k = 0 .. N/2 by a direct DFT.
inline std::vector<double> RefPowerSpectrum(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> power(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (int t = 0; t < n; ++t) {
      const double angle = 2.0 * kPi * static_cast<double>(k) * t / n;
      re += x[t] * std::cos(angle);
      im -= x[t] * std::sin(angle);
    }
    power[k] = re * re + im * im;
  }
  return power;
}

// Log mel energies (floored at the float epsilon) of one frame.
inline std::vector<double> RefLogMel(const std::vector<float>& signal,
                                     int frame, const ReferenceOptions& o) {
  const std::vector<double> power =
      RefPowerSpectrum(RefWindowedFrame(signal, frame, o));
  const double mel_low = RefMel(o.low_freq), mel_high = RefMel(o.high_freq);
  const double delta = (mel_high - mel_low) / (o.num_bins + 1);
  std::vector<double> out(o.num_bins);
  for (int b = 0; b < o.num_bins; ++b) {
    const double left = mel_low + b * delta, center = left + delta,
                 right = left + 2 * delta;
    double energy = 0.0;
    bool any = false;
    for (int i = 0; i < o.padded / 2; ++i) {
      const double m = RefMel(i * o.samp_freq / o.padded);
      if (m <= left || m >= right) continue;
      any = true;
      const double w =
          m <= center ? (m - left) / (center - left) : (right - m) / (right - center);
      energy += w * power[i];
    }
    if (!any) energy = 1.0;
    out[b] = std::log(std::max(energy, 1.1920929e-07));
  }
  return out;
}

// Leading `num_ceps` rows of the orthonormal DCT-II of `log_mel`, times the
// lifter 1 + Q/2 sin(pi k / Q) when Q is not 0.
inline std::vector<double> RefCepstra(const std::vector<double>& log_mel,
                                      int num_ceps, double lifter) {
  const int n = static_cast<int>(log_mel.size());
  std::vector<double> out(num_ceps);
  for (int k = 0; k < num_ceps; ++k) {
    const double norm = std::sqrt((k == 0 ? 1.0 : 2.0) / n);
    double sum = 0.0;
    for (int j = 0; j < n; ++j) {
      sum += norm * std::cos(kPi / n * (j + 0.5) * k) * log_mel[j];
    }
    if (lifter != 0.0) sum *= 1.0 + 0.5 * lifter * std::sin(kPi * k / lifter);
    out[k] = sum;
  }
  return out;
}

// True when the n floats at a and b are equal bit for bit. An empty range
// (whose data pointer may be null) is equal to any other empty range:
// memcmp is never handed a null pointer, not even with a zero size.
inline bool SameFloatBits(const float* a, const float* b, size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0;
}

// True when both sets hold the same filters (centres, first bins, weights)
// bit for bit.
inline bool SameFiltersBitForBit(const kaldi::MelBanks& a,
                                 const kaldi::MelBanks& b) {
  if (a.NumBins() != b.NumBins()) return false;
  const int bins = a.NumBins();
  if (!SameFloatBits(a.GetCenterFreqs().Data(), b.GetCenterFreqs().Data(),
                     bins)) {
    return false;
  }
  for (int i = 0; i < bins; ++i) {
    const auto& x = a.GetBins()[i];
    const auto& y = b.GetBins()[i];
    if (x.first != y.first || x.second.Dim() != y.second.Dim() ||
        !SameFloatBits(x.second.Data(), y.second.Data(), x.second.Dim())) {
      return false;
    }
  }
  return true;
}

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_FRONTEND_FBANK_REFERENCE_FOR_TEST_H_

// Framing and windowing of audio: the frame and window option groups, the
// per-frame window processor (dither, DC removal, pre-emphasis, window
// function, zero padding) and the frame arithmetic shared by every stage
// that cuts audio into frames.
//
//   zelvar::WindowOptions opts;            // 25 ms frames every 10 ms
//   zelvar::Window window(opts);
//   kaldi::Vector<float> frame;
//   window.Compute(samples, 0, &frame);    // frame 0, padded to 512
#ifndef ENGINE_FRONTEND_FEATURE_WINDOW_H_
#define ENGINE_FRONTEND_FEATURE_WINDOW_H_

#include <cstdint>
#include <string>

#include "matrix/kaldi-vector.h"

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

// How audio is cut into frames.
struct FrameOptions {
  float samp_freq = 16000.0f;     // Hz
  float frame_shift_ms = 10.0f;   // between frame starts
  float frame_length_ms = 25.0f;  // per frame
  // Frames lie wholly inside the audio; otherwise frame f is centred on
  // sample f * shift + shift / 2. Not an option: the system keeps it true.
  bool snip_edges = true;

  // Registers "sample-frequency", "frame-length" and "frame-shift".
  void Register(kaldi::OptionsItf* opts);

  // Samples per frame (W) and between frame starts (S), computed in double
  // and truncated: 400 and 160 with the defaults.
  int32_t WindowSize() const;
  int32_t WindowShift() const;

  // The sample frequencies the frontend is built for, and the longest frame.
  static constexpr float kMinSampFreq = 1000.0f;    // Hz
  static constexpr float kMaxSampFreq = 192000.0f;  // Hz
  static constexpr float kMaxFrameLengthMs = 1000.0f;

  // Raises the toolkit error, naming the option and its value, unless the
  // sample frequency lies in [kMinSampFreq, kMaxSampFreq], the frame length
  // and shift are finite and positive, the frame is at most
  // kMaxFrameLengthMs long and holds at least 2 samples (W >= 2), and the
  // shift is at least one sample and not longer than the frame (1 <= S <= W).
  void Check() const;
};

// How each frame is prepared for spectral analysis.
struct WindowOptions {
  FrameOptions frame_opts;
  float dither = 1.0f;  // scale of the Gaussian noise; 0 turns it off
  // Largest dither: the full scale of the 16-bit samples the frontend works
  // on. Noise far beyond it swamps any signal, and far larger values make
  // the frame energies and power spectra overflow to infinity.
  static constexpr float kMaxDither = 32768.0f;
  float preemph_coeff = 0.97f;  // 0 turns pre-emphasis off
  bool remove_dc_offset = true;
  std::string window_type = "povey";  // "hanning", "hamming", "povey",
                                      // "rectangular"
  bool round_to_power_of_two = true;
  // Pad as for 16 kHz audio whatever the sample rate (for the mixed
  // 8 kHz/16 kHz mel bank).
  bool mix_band = false;

  // Registers the frame options, then "preemphasis-coefficient",
  // "remove-dc-offset", "dither", "window-type", "round-to-power-of-two" and
  // "mix-band".
  void Register(kaldi::OptionsItf* opts);

  // Length of a prepared frame (P): with mix_band the power of two at or
  // above frame_length_ms * 16; otherwise W, rounded up to a power of two
  // when round_to_power_of_two is set.
  int32_t PaddedWindowSize() const;

  // Raises the toolkit error, naming the option and its value, for what a
  // Window cannot be built from: frame options that fail their Check, a
  // dither outside 0 to kMaxDither, a pre-emphasis coefficient
  // outside [0, 1], an unknown window type, or a padded frame (mix-band)
  // shorter than the frame.
  void Check() const;
};

// Prepares single frames: dither, DC removal, pre-emphasis and the window
// function on the W samples of a frame, then zero padding to P. Built once
// per stream and used on one thread. Dither noise comes from a table of
// 16001 Gaussian values drawn once (from kaldi::Rand) at construction and
// replayed frame after frame.
class Window {
 public:
  static constexpr int kNoiseTableSize = 16001;

  // An unknown window type is fatal ("Invalid window type ..."); so are a
  // window of 0 samples and a padded size below the window size.
  explicit Window(const WindowOptions& opts);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Writes frame `frame` of `wave` (its W samples from frame * S on),
  // prepared and padded, into `out`, resized to P when its dimension
  // differs. `wave` must hold the whole frame.
  void Compute(const kaldi::VectorBase<float>& wave, int frame,
               kaldi::Vector<float>* out);

  // The steps of Compute, each on W samples.
  void SetupWindowFunction();
  void SetupRandGaussNoise();
  // Adds dither times the next W noise values (nothing when dither is 0).
  void Dither(kaldi::VectorBase<float>* frame);
  // Subtracts the frame mean (when remove_dc_offset is set).
  void RemoveDC(kaldi::VectorBase<float>* frame) const;
  // x[i] -= c * x[i-1], x[0] *= 1 - c (nothing when c is 0).
  void Preemphasize(kaldi::VectorBase<float>* frame);

  const WindowOptions& options() const { return opts_; }
  // The window function, W values.
  const kaldi::Vector<float>& window() const { return window_; }

 private:
  WindowOptions opts_;
  kaldi::Vector<float> work_;    // noise, then the delayed signal
  kaldi::Vector<float> window_;  // window function
  kaldi::Vector<float> noise_;   // dither table; empty without dither
  int noise_index_ = 0;          // next value of noise_
};

// Index of the first sample of frame `frame`.
int64_t FirstSampleOfFrame(int frame, const FrameOptions& opts);

// Number of frames in `num_samples` samples. Without snip_edges, `flush`
// counts the frames whose centre lies in the audio even when they run past
// its end.
int NumFrames(int64_t num_samples, const FrameOptions& opts, bool flush);

// The samples of `wave` after the frames that NumFrames (flushing) counts,
// that is from NumFrames * S on; empty when there are none.
void ExtractWaveformRemainder(const kaldi::VectorBase<float>& wave,
                              const FrameOptions& opts,
                              kaldi::Vector<float>* remainder);

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_FEATURE_WINDOW_H_

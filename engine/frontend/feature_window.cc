/*
 * Cuts audio into windowed, zero-padded frames and works out which samples belong to which frame.
 * A Window builds its window table, scratch buffer and noise table once; Compute then copies one
 * frame out of the audio and applies dither, mean removal, pre-emphasis and the window in that
 * order. The scratch buffer and the noise position change on the way, so one Window must not run
 * Compute on two threads at once. Bad options raise the toolkit error in Check, while the
 * constructor stops through CHECK.
 */
#include "engine/frontend/feature_window.h"

#include <cmath>
#include <cstring>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"
#include "util/kaldi-math.h"
#include "util/parse-options.h"

namespace zelvar {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Value of a window function at phase a = 2 pi i / (W - 1).
struct WindowShape {
  const char* name;
  double (*value)(double a);
};

// Lambdas without captures convert to the plain function pointer in WindowShape. Both option
// checking and window setup search this table, so a new shape needs only an entry here.
const WindowShape kWindowShapes[] = {
    {"hanning", [](double a) { return 0.5 - 0.5 * std::cos(a); }},
    {"hamming", [](double a) { return 0.54 - 0.46 * std::cos(a); }},
    {"povey", [](double a) { return std::pow(0.5 - 0.5 * std::cos(a), 0.85); }},
    {"rectangular", [](double) { return 1.0; }},
};

// The match is exact and case-sensitive. The result points into the static table, so nobody frees
// it; null means an unknown name.
const WindowShape* FindWindowShape(const std::string& type) {
  for (const WindowShape& shape : kWindowShapes) {
    if (type == shape.name) return &shape;
  }
  return nullptr;
}

}  // namespace

// ---- Options ----

void FrameOptions::Register(kaldi::OptionsItf* opts) {
  opts->Register("sample-frequency", &samp_freq,
                 "Waveform data sample frequency (must match the waveform "
                 "file, if specified there)");
  opts->Register("frame-length", &frame_length_ms,
                 "Frame length in milliseconds");
  opts->Register("frame-shift", &frame_shift_ms, "Frame shift in milliseconds");
}

// Works in double and drops the fraction: 16000 Hz and 25 ms give 400 samples, 11025 Hz gives
// 275.625 and so 275.
int32_t FrameOptions::WindowSize() const {
  return static_cast<int32_t>(static_cast<double>(samp_freq) * 0.001 *
                              static_cast<double>(frame_length_ms));
}

int32_t FrameOptions::WindowShift() const {
  return static_cast<int32_t>(static_cast<double>(samp_freq) * 0.001 *
                              static_cast<double>(frame_shift_ms));
}

// The conditions are written so that NaN fails them; the sample counts are
// only computed once the values bound them to 32 bits.
void FrameOptions::Check() const {
  if (!(samp_freq >= kMinSampFreq && samp_freq <= kMaxSampFreq)) {
    KALDI_ERR << "\"sample-frequency\" " << samp_freq
              << " Hz is outside the frontend's " << kMinSampFreq << " to "
              << kMaxSampFreq << " Hz";
  }
  if (!(frame_length_ms > 0.0f && frame_length_ms <= kMaxFrameLengthMs)) {
    KALDI_ERR << "\"frame-length\" " << frame_length_ms
              << " ms is not a length above 0 and at most "
              << kMaxFrameLengthMs << " ms";
  }
  // A shift no longer than the frame means that consecutive frames leave no samples out between
  // them.
  if (!(frame_shift_ms > 0.0f && frame_shift_ms <= frame_length_ms)) {
    KALDI_ERR << "\"frame-shift\" " << frame_shift_ms
              << " ms is not a shift above 0 and at most the frame length of "
              << frame_length_ms << " ms";
  }
  // Positive times can still truncate to too few samples: 0.1 ms at 16000 Hz is 1.6, so 1 sample.
  if (WindowSize() < 2 || WindowShift() < 1) {
    KALDI_ERR << "\"frame-length\" " << frame_length_ms
              << " ms and \"frame-shift\" " << frame_shift_ms << " ms at "
              << samp_freq << " Hz give frames of " << WindowSize()
              << " samples every " << WindowShift()
              << " samples; a frame needs at least 2 samples and a shift "
                 "at least 1";
  }
}

void WindowOptions::Register(kaldi::OptionsItf* opts) {
  frame_opts.Register(opts);
  opts->Register("preemphasis-coefficient", &preemph_coeff,
                 "Coefficient for use in signal preemphasis");
  opts->Register("remove-dc-offset", &remove_dc_offset,
                 "Subtract mean from waveform on each frame");
  opts->Register("dither", &dither, "Dithering constant(0.0 means no dither)");
  opts->Register("window-type", &window_type,
                 "Type of window (\"hamming\"|\"hanning\"|\"povey\"|"
                 "\"rectangular\")");
  opts->Register("round-to-power-of-two", &round_to_power_of_two,
                 "If true, round window size to power of two.");
  opts->Register("mix-band", &mix_band, "whether use 8k/16k mix band mel bank");
}

void WindowOptions::Check() const {
  frame_opts.Check();
  if (!(dither >= 0.0f && dither <= kMaxDither)) {
    KALDI_ERR << "\"dither\" " << dither << " is outside 0 to " << kMaxDither
              << " (the full scale of 16-bit samples)";
  }
  if (!(preemph_coeff >= 0.0f && preemph_coeff <= 1.0f)) {
    KALDI_ERR << "\"preemphasis-coefficient\" " << preemph_coeff
              << " is outside 0 to 1";
  }
  if (FindWindowShape(window_type) == nullptr) {
    KALDI_ERR << "Invalid window type " << window_type;
  }
  // Reached when mix-band meets a high rate: 25 ms pads to 512 samples, but at 48000 Hz the window
  // alone has 1200.
  if (PaddedWindowSize() < frame_opts.WindowSize()) {
    KALDI_ERR << "padded frame of " << PaddedWindowSize()
              << " samples is shorter than the " << frame_opts.WindowSize()
              << "-sample window (mix-band at " << frame_opts.samp_freq
              << " Hz is not supported)";
  }
}

// With mix_band the size assumes 16 samples per millisecond whatever the real rate, so 8 kHz and
// 16 kHz audio get frames of equal length: 25 ms gives 400, rounded up to 512. The rounding flag
// has no effect in that case.
int32_t WindowOptions::PaddedWindowSize() const {
  if (mix_band) {
    return kaldi::RoundUpToNearestPowerOfTwo(
        static_cast<int32_t>(frame_opts.frame_length_ms * 16.0));
  }
  const int32_t size = frame_opts.WindowSize();
  return round_to_power_of_two ? kaldi::RoundUpToNearestPowerOfTwo(size)
                               : size;
}

// ---- Window ----

Window::Window(const WindowOptions& opts) : opts_(opts) {
  // Has to come before the padding check below, which reads the size of window_.
  SetupWindowFunction();
  SetupRandGaussNoise();
  // A padded size below the frame (mix-band above 16 kHz) would not hold the
  // samples.
  const int32_t padded = opts_.PaddedWindowSize();
  CHECK(padded >= window_.Dim())
      << " padded frame of " << padded << " samples is shorter than the "
      << window_.Dim() << "-sample window (mix-band at "
      << opts_.frame_opts.samp_freq << " Hz is not supported)";
}

void Window::SetupWindowFunction() {
  const int32_t size = opts_.frame_opts.WindowSize();
  CHECK(size > 0) << " window of " << size << " samples (sample frequency "
                  << opts_.frame_opts.samp_freq << ", frame length "
                  << opts_.frame_opts.frame_length_ms << " ms)";
  // The window functions divide by size - 1: a one-sample window would be
  // NaN, so a frame needs at least two samples.
  CHECK(size >= 2) << " window of " << size
                   << " sample is too short, a frame needs at least 2 samples "
                      "(sample frequency "
                   << opts_.frame_opts.samp_freq << ", frame length "
                   << opts_.frame_opts.frame_length_ms << " ms)";
  const WindowShape* shape = FindWindowShape(opts_.window_type);
  if (shape == nullptr) LOG("FATAL") << "Invalid window type " << opts_.window_type;
  // Scratch for one frame. Its length is the limit that Dither and Preemphasize check their input
  // against.
  work_.Resize(size);
  window_.Resize(size);
  for (int32_t i = 0; i < size; ++i) {
    // Dividing by size - 1 makes the last sample land on 2 pi, so the window is symmetric:
    // "hanning" is 0 at both ends, "hamming" 0.08.
    const double a = kTwoPi * i / (size - 1);
    window_(i) = static_cast<float>(shape->value(a));
  }
}

void Window::SetupRandGaussNoise() {
  // Dither returns on the same condition, so the table left empty here is never indexed. Keep the
  // two tests alike.
  if (opts_.dither == 0.0f) return;
  noise_.Resize(kNoiseTableSize, kaldi::kUndefined);
  for (int i = 0; i < kNoiseTableSize; ++i) {
    // Box-Muller: two uniform values make one normal value. Adding 1 keeps u1 above 0 when Rand()
    // returns 0, where the logarithm would be infinite.
    const double u1 = (kaldi::Rand() + 1.0) / 2147483649.0;
    const double u2 = (kaldi::Rand() + 1.0) / 2147483649.0;
    noise_(i) = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) *
                                   std::cos(kTwoPi * u2));
  }
}

void Window::Dither(kaldi::VectorBase<float>* frame) {
  if (opts_.dither == 0.0f) return;
  const int n = frame->Dim();
  CHECK(n <= work_.Dim()) << " dither of " << n << " samples, window is "
                          << work_.Dim();
  float* work = work_.Data();
  for (int i = 0; i < n; ++i) {
    work[i] = noise_(noise_index_);
    // The position carries over from frame to frame and wraps at the table end. Computing the same
    // frame twice therefore takes different stretches of noise.
    noise_index_ = (noise_index_ + 1) % kNoiseTableSize;
  }
  // frame[i] = work[i] * dither + frame[i]
  FastMatrix::ApplyAddShift(opts_.dither, kaldi::SubVector<float>(work, n),
                            true, frame->Data());
}

void Window::RemoveDC(kaldi::VectorBase<float>* frame) const {
  if (!opts_.remove_dc_offset) return;
  const int n = frame->Dim();
  // The mean covers this frame alone, with any dither already added.
  const float mean = FastMatrix::Sum(*frame) / n;
  FastMatrix::ApplyAddShift(-mean, n, frame->Data());
}

void Window::Preemphasize(kaldi::VectorBase<float>* frame) {
  const float c = opts_.preemph_coeff;
  if (c == 0.0f) return;
  const int n = frame->Dim();
  if (n == 0) return;
  CHECK(n <= work_.Dim()) << " pre-emphasis of " << n
                          << " samples, window is " << work_.Dim();
  float* x = frame->Data();
  // work_[i] holds x[i - 1] taken before the step.
  float* delayed = work_.Data();
  // The update below works in place, so the previous samples have to be saved first. Writing from
  // index 1 on leaves delayed[0] unused.
  std::memcpy(delayed + 1, x, sizeof(float) * (n - 1));
  // The first sample has no predecessor and stands in for it. This must follow the copy, or x[1]
  // would see the scaled value: with c = 0.5, {10, 20} becomes {5, 20 - 0.5 * 10 = 15}.
  x[0] = (1.0f - c) * x[0];
  FastMatrix::ApplyAddShift(-c, kaldi::SubVector<float>(delayed + 1, n - 1),
                            true, x + 1);
}

void Window::Compute(const kaldi::VectorBase<float>& wave, int frame,
                     kaldi::Vector<float>* out) {
  CHECK(out != nullptr);
  const int32_t size = window_.Dim();
  const int32_t padded = opts_.PaddedWindowSize();
  // Widened before multiplying, so a large frame index cannot overflow 32 bits.
  const int64_t start =
      static_cast<int64_t>(frame) * opts_.frame_opts.WindowShift();
  // Frames start at whole shifts from the first sample given; snip_edges plays no part here, and a
  // frame must fit entirely.
  CHECK(frame >= 0 && start + size <= wave.Dim())
      << " frame " << frame << " (samples " << start << " to "
      << start + size << ") lies outside the " << wave.Dim()
      << " samples given";
  // A vector of the right size is reused with its old contents; the copy and the zero fill below
  // overwrite all of it.
  if (out->Dim() != padded) out->Resize(padded);
  kaldi::SubVector<float> samples(*out, 0, size);
  std::memcpy(samples.Data(), wave.Data() + start, sizeof(float) * size);
  // Dither comes first so that the noise's own mean is removed with the offset. The window comes
  // last, since the earlier steps would undo its taper at the edges.
  Dither(&samples);
  RemoveDC(&samples);
  Preemphasize(&samples);
  FastMatrix::ApplyRescale(window_.Data(), size, samples.Data());
  // Clears what an earlier frame may have left in the tail: 512 - 400 = 112 samples.
  if (padded > size) {
    std::memset(out->Data() + size, 0, sizeof(float) * (padded - size));
  }
}

// ---- Frame arithmetic ----

int64_t FirstSampleOfFrame(int frame, const FrameOptions& opts) {
  const int64_t shift = opts.WindowShift();
  if (opts.snip_edges) return frame * shift;
  const int64_t size = opts.WindowSize();
  // Centres the frame on the middle of its shift. With shift 160 and size 400, frame 0 starts at
  // 80 - 200 = -120, so callers must expect positions before the audio.
  return frame * shift + shift / 2 - size / 2;
}

int NumFrames(int64_t num_samples, const FrameOptions& opts, bool flush) {
  const int64_t shift = opts.WindowShift();
  const int64_t size = opts.WindowSize();
  if (opts.snip_edges) {
    // Needed because integer division truncates towards zero: 399 samples would give 1 + (-1) /
    // 160 = 1 frame instead of none.
    if (num_samples < size) return 0;
    return static_cast<int>(1 + (num_samples - size) / shift);
  }
  // Rounds to the nearest number of shifts: 1000 samples at shift 160 give 1080 / 160 = 6.
  int64_t m = (num_samples + shift / 2) / shift;
  if (flush) return static_cast<int>(m);
  // Before the flush, frames reaching past the audio have to wait. With 1000 samples and size 400,
  // frame 5 covers 680 to 1080 and is dropped; frame 4 ends at 920, so 5 frames remain.
  while (m > 0 &&
         FirstSampleOfFrame(static_cast<int>(m - 1), opts) + size > num_samples) {
    --m;
  }
  return static_cast<int>(m);
}

void ExtractWaveformRemainder(const kaldi::VectorBase<float>& wave,
                              const FrameOptions& opts,
                              kaldi::Vector<float>* remainder) {
  CHECK(remainder != nullptr);
  const int64_t shift = opts.WindowShift();
  const int64_t frames = NumFrames(wave.Dim(), opts, true);
  // One shift per frame is consumed, not one window, so the overlap needed by the next frame
  // stays: 3000 samples with 17 snipped frames keep 3000 - 2720 = 280. Without snip_edges, 900
  // samples round to 6 frames, and the offset of 960 passes the end.
  const int64_t offset = frames * shift;
  // Without snip_edges the last flushed frame may start past the end of the
  // audio: nothing remains then.
  const int64_t rest = wave.Dim() > offset ? wave.Dim() - offset : 0;
  remainder->Resize(static_cast<int32_t>(rest));
  if (rest > 0) {
    std::memcpy(remainder->Data(), wave.Data() + offset, sizeof(float) * rest);
  }
}

}  // namespace zelvar

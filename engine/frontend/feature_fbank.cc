/*
 * Computes log mel filterbank rows in two ways: one frame at a time pulled from a source stream,
 * and in batch over a waveform the caller holds. Both ways end in ComputeRow, so they apply the
 * same steps to the same samples. Audio input and end-of-input calls pass straight to the source.
 * The FFT frame and mel scratch are shared by both ways without a lock, so calls that compute rows
 * on one object must not overlap.
 */
#include "engine/frontend/feature_fbank.h"

#include <cmath>
#include <utility>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace kaldi {

// The parser keeps pointers to these fields and writes them when it reads the arguments, so this
// object must stay alive and in place until then.
void FbankOptions::Register(OptionsItf* opts) {
  window_opts.Register(opts);
  mel_opts.Register(opts);
  opts->Register("use-energy", &use_energy,
                 "Use energy (not C0) in FBANK computation");
  opts->Register("energy-floor", &energy_floor,
                 "Floor on energy (absolute, not relative) in FBANK "
                 "computation");
  opts->Register("raw-energy", &raw_energy,
                 "If true, compute energy (if using energy) before Hamming "
                 "window and preemphasis");
  opts->Register("htk-compat", &htk_compat,
                 "If true, put energy or C0 last and put factor of sqrt(2) on "
                 "C0. Warning: not sufficient to get HTK compatible features "
                 "(need to change other parameters).");
}

void FbankOptions::Check() const {
  window_opts.Check();
  mel_opts.Check(window_opts);
  const int32_t padded_window = window_opts.PaddedWindowSize();
  // A power of two has a single bit set, which the mask clears: 512 & 511 is 0, but 400 & 399 is
  // 384.
  if ((padded_window & (padded_window - 1)) != 0) {
    KALDI_ERR << "padded frame length " << padded_window
              << " is not a power of two (set round-to-power-of-two)";
  }
  // Since raw_energy defaults to true, turning on use_energy alone fails here; a caller has to set
  // both.
  if (use_energy && raw_energy) {
    KALDI_ERR << "\"use-energy\" needs \"raw-energy\" set to false";
  }
  // A NaN floor would fail both comparisons in ComputeRow and silently switch flooring off, while
  // an infinite one would replace every finite energy.
  if (!std::isfinite(energy_floor)) {
    KALDI_ERR << "\"energy-floor\" " << energy_floor << " is not finite";
  }
}

// The window is built from the parameter, not from opts_, because opts_ is declared after window_
// and is not yet initialised at that point.
Fbank::Fbank(const FbankOptions& opts,
             const std::shared_ptr<zelvar::FeatureInterface>& source)
    : source_(source),
      window_(new zelvar::Window(opts.window_opts)),
      opts_(opts) {
  // The forwarding methods dereference the source without a test of their own, so null has to be
  // stopped here.
  CHECK(source_ != nullptr) << " filterbank stream without a source";
  const int32_t padded_window = opts_.window_opts.PaddedWindowSize();
  // Repeated from FbankOptions::Check, which this constructor does not call, and placed ahead of
  // the FFT set-up that relies on the length.
  CHECK((padded_window & (padded_window - 1)) == 0)
      << " padded frame length " << padded_window
      << " is not a power of two (set round-to-power-of-two)";
  srfft_.reset(new SplitRadixRealFft<float>(padded_window));
  fft_frame_.Resize(padded_window);
}

Fbank::~Fbank() = default;

// Must agree with the column layout ComputeRow writes: 23 bins give 23 columns, or 24 with the
// energy in front.
int Fbank::Dim() const {
  return opts_.mel_opts.num_bins + (opts_.use_energy ? 1 : 0);
}

// Leaves moving the cursor to GetFrame, which does so on success, so a failed read can be repeated
// for the same frame.
bool Fbank::Read(VectorBase<float>* frame) {
  return GetFrame(next_frame_, frame);
}

void Fbank::AcceptWaveform(const Vector<float>& wave) {
  source_->AcceptWaveform(wave);
}

void Fbank::AcceptWaveformInShorts(const short* data, int num_samples) {
  source_->AcceptWaveformInShorts(data, num_samples);
}

// Rows and source frames correspond one to one, so the source's counts and indices hold for rows
// unchanged.
int Fbank::NumFramesReady() const { return source_->NumFramesReady(); }

bool Fbank::IsLastFrame(int frame) { return source_->IsLastFrame(frame); }

float Fbank::FrameShiftInSeconds() const {
  return source_->FrameShiftInSeconds();
}

float Fbank::GetLatency(long frame) const { return source_->GetLatency(frame); }

void Fbank::InputFinished() { source_->InputFinished(); }

void Fbank::Terminate() { source_->Terminate(); }

bool Fbank::GetFrame(int frame, VectorBase<float>* feat) {
  // The message tests for null again because it is built from the very pointer that may have
  // failed the check.
  CHECK(feat != nullptr && feat->Dim() == Dim())
      << " output of dimension " << (feat == nullptr ? -1 : feat->Dim())
      << ", stream dimension " << Dim();
  const int source_dim = source_->Dim();
  if (samples_.Dim() != source_dim) samples_.Resize(source_dim);
  // Clears the previous frame, so that samples a source leaves unwritten are zero and not stale.
  samples_.SetZero();
  if (!source_->GetFrame(frame, &samples_)) return false;
  // The source must give exactly one frame's worth of samples per index.
  const int rows =
      zelvar::NumFrames(samples_.Dim(), opts_.window_opts.frame_opts, true);
  // ComputeRow is asked for frame 0 alone, so extra samples would be lost unnoticed: with a
  // 400-sample window and a shift of 160, 560 samples hold two frames.
  CHECK(rows == 1) << " source frame " << frame << " of " << samples_.Dim()
                   << " samples gives " << rows << " frames, not one";
  ComputeRow(samples_, 0, kDefaultVtlnWarp, feat);
  // The step is one even after a jump: frame 5 requested with the cursor at 0 leaves it at 1.
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

void Fbank::Compute(const VectorBase<float>& wave, float vtln_warp,
                    Matrix<float>* output, Vector<float>* wave_remainder) {
  CHECK(output != nullptr);
  const zelvar::FrameOptions& frame_opts = opts_.window_opts.frame_opts;
  const int rows = zelvar::NumFrames(wave.Dim(), frame_opts, true);
  // Done before the early return, so that a caller with too little audio for a frame still gets
  // its samples back.
  if (wave_remainder != nullptr) {
    zelvar::ExtractWaveformRemainder(wave, frame_opts, wave_remainder);
  }
  if (rows == 0) {
    LOG("WARNING") << "Fbank::Compute, no frames fit in file (#samples is "
                   << wave.Dim() << ")";
    output->Resize(0, 0);
    return;
  }
  output->Resize(rows, Dim());
  // Batch rows leave next_frame_ alone, so they do not disturb a stream that is being read.
  for (int r = 0; r < rows; ++r) ComputeFrame(wave, r, vtln_warp, output);
}

void Fbank::ComputeFrame(const VectorBase<float>& wave, int frame,
                         float vtln_warp, Matrix<float>* output) {
  CHECK(output != nullptr && frame >= 0 && frame < output->NumRows() &&
        output->NumCols() == Dim())
      << " row " << frame << " of a " << output->NumRows() << " x "
      << output->NumCols() << " output, stream dimension " << Dim();
  // The row is a view into the matrix, so ComputeRow writes straight into the output.
  SubVector<float> row = output->Row(frame);
  ComputeRow(wave, frame, vtln_warp, &row);
}

void Fbank::ComputeRow(const VectorBase<float>& wave, int frame,
                       float vtln_warp, VectorBase<float>* row) {
  // Tested per row and not in the constructor, so a stream with both flags set can be built but
  // stops at its first row.
  CHECK(!(opts_.use_energy && opts_.raw_energy))
      << " \"use-energy\" needs \"raw-energy\" set to false";
  window_->Compute(wave, frame, &fft_frame_);
  const int32_t padded_window = fft_frame_.Dim();
  float energy = 0.0f;
  // The energy has to be taken now, since the FFT below overwrites the windowed samples in place.
  if (opts_.use_energy) {
    energy = zelvar::FastMatrix::DotProduct(fft_frame_.Data(),
                                            fft_frame_.Data(), padded_window,
                                            true);
  }

  srfft_->Compute(fft_frame_.Data(), true);
  zelvar::ComputePowerSpectrum(&fft_frame_);
  // The power spectrum occupies the first N/2 + 1 entries of the buffer: 257 values for N = 512.
  SubVector<float> power_spectrum(fft_frame_, 0, padded_window / 2 + 1);
  GetMelBanks(vtln_warp)->Compute(power_spectrum, &mel_energies_);
  const int32_t num_bins = mel_energies_.Dim();
  // Without the floor a silent frame would reach the logarithm as zero and give minus infinity;
  // with it such a bin comes out near -15.94.
  zelvar::FastMatrix::ApplyFloor(kMelEnergyEspilon, num_bins,
                                 mel_energies_.Data());
  zelvar::FastMatrix::ApplyLog(mel_energies_.Data(), num_bins);

  const int32_t mel_offset = opts_.use_energy ? 1 : 0;
  SubVector<float>(*row, mel_offset, num_bins).CopyFromVec(mel_energies_);
  if (opts_.use_energy) {
    // Compares plain energies, not logarithms, and leaves the mel columns alone; a zero or
    // negative floor means no floor.
    if (opts_.energy_floor > 0.0f && energy < opts_.energy_floor) {
      energy = opts_.energy_floor;
    }
    (*row)(0) = energy;
  }
}

// Returns a pointer owned by the stream. It stays valid as long as the stream does, because stored
// filters are not replaced or erased.
const MelBanks* Fbank::GetMelBanks(float vtln_warp) {
  const WarpLess less;
  // Neither factor ordering before the other means equal under WarpLess. Unlike ==, this lets a
  // NaN factor find the filters stored for NaN.
  if (first_mel_banks_ != nullptr && !less(vtln_warp, first_warp_) &&
      !less(first_warp_, vtln_warp)) {
    return first_mel_banks_.get();
  }
  auto it = mel_banks_.find(vtln_warp);
  if (it != mel_banks_.end()) return it->second.get();
  std::shared_ptr<const MelBanks> banks =
      GetSharedMelBanks(opts_.mel_opts, opts_.window_opts, vtln_warp);
  // Taken before the shared pointer is moved into one of the two stores, which leaves `banks`
  // empty.
  const MelBanks* result = banks.get();
  if (first_mel_banks_ == nullptr) {
    first_warp_ = vtln_warp;
    first_mel_banks_ = std::move(banks);
  } else {
    mel_banks_.emplace(vtln_warp, std::move(banks));
  }
  return result;
}

}  // namespace kaldi

/*
 * Turns audio chunks of any length into one voicing value and one pitch value per frame, keeping
 * just enough state to continue at the next chunk. AcceptWaveform carries the main path:
 * downsample, count the frames now complete, correlate them all in a first pass, then extend the
 * forward search frame by frame in a second pass and trace back the best lags. Leftover samples,
 * running energy sums, the forward costs and the chain of per-frame columns survive between calls.
 * RecomputeBacktraces rescores the early frames once more signal is known, either inside that
 * second pass or from InputFinished. InputFinished must come after the last audio, since it
 * flushes the resampler and releases the frames held back. OnlinePitchFeature only forwards to the
 * implementation class.
 */
#include "engine/frontend/online_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"

namespace kaldi {

namespace {

// Equal when identical, or within a relative tolerance; an infinite or NaN
// difference is never equal.
bool ApproxEqualEnergy(float a, float b, float relative_tolerance) {
  // Needed for equal infinities: their difference is NaN, which the next test would turn down.
  if (a == b) return true;
  const float diff = std::fabs(a - b);
  if (std::isinf(diff) || std::isnan(diff)) return false;
  // The tolerance applies to the sum of both magnitudes, so 0.01 allows about 2 percent: 100 and
  // 102 match (2 <= 2.02), 100 and 103 do not (3 > 2.03).
  return diff <= relative_tolerance * (std::fabs(a) + std::fabs(b));
}

// Subtracts the minimum of cost from every element and returns it.
float NormalizeForwardCost(Vector<float>* cost) {
  // Costs 5, 3, 9 become 2, 0, 6 and 3 is returned. Taking the minimum out per frame keeps the
  // float costs small on long streams, and the choice of lag depends only on their differences.
  const float min_cost = zelvar::FastMatrix::Min(*cost);
  zelvar::FastMatrix::ApplyAddShift(-min_cost, cost->Dim(), cost->Data());
  return min_cost;
}

}  // namespace

void ComputeCorrelation(const VectorBase<float>& wave, int32_t first_lag,
                        int32_t last_lag, int32_t nccf_window_size,
                        VectorBase<float>* inner_prod,
                        VectorBase<float>* norm_prod) {
  Vector<float> zero_mean_wave(wave);
  // The mean comes from the first nccf_window_size samples alone but is removed from the whole
  // wave, lagged part included.
  const float mean =
      zelvar::FastMatrix::Sum(SubVector<float>(wave, 0, nccf_window_size)) /
      nccf_window_size;
  zelvar::FastMatrix::ApplyAddShift(-mean, zero_mean_wave.Dim(),
                                    zero_mean_wave.Data());
  const float* x = zero_mean_wave.Data();
  const float e1 =
      zelvar::FastMatrix::DotProduct(x, x, nccf_window_size, false);
  // The energy of the lagged stretch slides by one sample per lag instead
  // of being summed again.
  float e2 = zelvar::FastMatrix::DotProduct(x + first_lag, x + first_lag,
                                            nccf_window_size, false);
  for (int32_t lag = first_lag; lag <= last_lag; ++lag) {
    if (lag > first_lag) {
      // Moving from lag 10 to lag 11 with a window of 100, sample x[110] enters and x[10] leaves.
      const float entering = x[lag - 1 + nccf_window_size];
      const float leaving = x[lag - 1];
      e2 += entering * entering - leaving * leaving;
    }
    (*inner_prod)(lag - first_lag) =
        zelvar::FastMatrix::DotProduct(x, x + lag, nccf_window_size, false);
    (*norm_prod)(lag - first_lag) = e1 * e2;
  }
}

void ComputeNccf(const VectorBase<float>& inner_prod,
                 const VectorBase<float>& norm_prod, float nccf_ballast,
                 VectorBase<float>* nccf_vec) {
  // A ballast lowers the result most where the energies are small: inner product 6 and norm 36
  // give 1.0 without ballast, but 6 / sqrt(36 + 64) = 0.6 with a ballast of 64.
  const int32_t num_lags = inner_prod.Dim();
  for (int32_t lag = 0; lag < num_lags; ++lag) {
    // The sliding energy update can leave a tiny negative sum.
    const float sum = norm_prod(lag) + nccf_ballast;
    float nccf = 0.0f;
    // A NaN sum fails this test as well and yields 0. The zero check below covers digital silence
    // without ballast, where 0 / 0 would otherwise put a NaN into the search.
    if (sum >= 0.0f) {
      const float denominator =
          static_cast<float>(std::pow(static_cast<double>(sum), 0.5));
      if (denominator != 0.0f) nccf = inner_prod(lag) / denominator;
    }
    (*nccf_vec)(lag) = nccf;
  }
}

// ---- OnlinePitchFeatureImpl ----

OnlinePitchFeatureImpl::OnlinePitchFeatureImpl(
    const PitchExtractionOptions& opts)
    : opts_(opts),
      nccf_first_lag_(0),
      nccf_last_lag_(0),
      frames_latency_(0),
      forward_cost_remainder_(0.0),
      input_finished_(false),
      terminated_(false),
      signal_sumsq_(0.0),
      signal_sum_(0.0),
      downsampled_samples_processed_(0),
      frame_info_first_(1),
      sq_log_step_(0.0f) {
  // The tracker turns the rates into integers and divides by them and by
  // the NCCF frame shift: options that break the rates it is built for are
  // refused with the toolkit error naming them (written so that NaN fails
  // too), so that a model's option file cannot end the process at load.
  if (!(opts_.samp_freq >= 1.0f && opts_.samp_freq < 2147483648.0f &&
        opts_.resample_freq >= 1.0f &&
        opts_.resample_freq <= opts_.samp_freq)) {
    // The bound below 2^31 also keeps the casts to int32_t further down defined.
    KALDI_ERR << "pitch: \"sample-frequency\" " << opts_.samp_freq
              << " and \"resample-frequency\" " << opts_.resample_freq
              << " must satisfy 1 <= resample-frequency <= sample-frequency";
  }
  // Half the downsampled rate is the highest frequency it can represent: at 4000 Hz the cutoff may
  // be at most 2000 Hz, since anything above would fold back into the band where the pitch is
  // measured.
  if (!(opts_.lowpass_cutoff > 0.0f &&
        2.0f * opts_.lowpass_cutoff <= opts_.resample_freq)) {
    KALDI_ERR << "pitch: \"lowpass-cutoff\" " << opts_.lowpass_cutoff
              << " must be positive and at most half of \"resample-frequency\" "
              << opts_.resample_freq;
  }
  if (!(opts_.NccfWindowShift() >= 1)) {
    KALDI_ERR << "pitch: \"frame-shift\" " << opts_.frame_shift_ms
              << " ms is less than one sample at \"resample-frequency\" "
              << opts_.resample_freq;
  }
  // The resampler counts time in ticks of 1 / lcm(rates) and input samples
  // of its filter in 32 bits: rates or a filter beyond those counts are
  // refused here, with the options' names.
  const int32_t samp_rate = static_cast<int32_t>(opts_.samp_freq);
  const int32_t resample_rate = static_cast<int32_t>(opts_.resample_freq);
  if (!(LinearResample::TickCountFits(samp_rate, resample_rate))) {
    KALDI_ERR << "pitch: \"sample-frequency\" " << opts_.samp_freq
              << " and \"resample-frequency\" " << opts_.resample_freq
              << " need "
              << LinearResample::TicksPerSecond(samp_rate, resample_rate)
              << " resampler ticks per second, more than a 32-bit count holds";
  }
  if (!(LinearResample::FilterWidthFits(samp_rate, opts_.lowpass_cutoff,
                                        opts_.lowpass_filter_width))) {
    KALDI_ERR << "pitch: \"lowpass-cutoff\" " << opts_.lowpass_cutoff
              << " and \"lowpass-filter-width\" " << opts_.lowpass_filter_width
              << " give a low-pass filter "
              << LinearResample::FilterWidthInSamples(
                     samp_rate, opts_.lowpass_cutoff,
                     opts_.lowpass_filter_width)
              << " samples wide at \"sample-frequency\" " << opts_.samp_freq
              << "; it must be positive and fit a 32-bit count";
  }
  signal_resampler_ = std::make_unique<LinearResample>(
      samp_rate, resample_rate, opts_.lowpass_cutoff,
      opts_.lowpass_filter_width);

  // First, so that f0 options without a usable lag grid are refused before
  // the measured lags below are computed from them.
  SelectLags(opts_, &lags_);
  // One search state per grid lag. The forward costs, each frame's column and the rows of the
  // resampled NCCF all have this width.
  const int32_t num_states = lags_.Dim();

  // The measured lags reach half the interpolation filter beyond the grid
  // on both sides.
  const double outer_min_lag =
      1.0 / opts_.max_f0 -
      (opts_.upsample_filter_width / (2.0 * opts_.resample_freq));
  const double outer_max_lag =
      1.0 / opts_.min_f0 +
      (opts_.upsample_filter_width / (2.0 * opts_.resample_freq));
  // Rounding goes inwards, so the measured lags stay within the outer range. For example, 50 to
  // 400 Hz with a filter width of 5 at 4000 Hz gives 7.5 to 82.5 samples, hence lags 8 to 82, 75
  // in all.
  const double first_lag = std::ceil(opts_.resample_freq * outer_min_lag);
  const double last_lag = std::floor(opts_.resample_freq * outer_max_lag);
  // A frame holds the correlation window plus the longest lag, and the NCCF
  // is measured at every lag from the first to the last: both are 32-bit
  // counts. (The lag grid can be small while these are not: a tiny "min-f0"
  // with a coarse "delta-pitch".)
  if (!(last_lag + opts_.NccfWindowSize() <= double{INT32_MAX} &&
        last_lag - first_lag + 1.0 <= double{INT32_MAX})) {
    KALDI_ERR << "pitch: \"min-f0\" " << opts_.min_f0 << ", \"max-f0\" "
              << opts_.max_f0 << " and \"upsample-filter-width\" "
              << opts_.upsample_filter_width << " give lags " << first_lag
              << " to " << last_lag << " samples at \"resample-frequency\" "
              << opts_.resample_freq << ", more than a 32-bit count holds";
  }
  nccf_first_lag_ = static_cast<int32_t>(first_lag);
  nccf_last_lag_ = static_cast<int32_t>(last_lag);

  // Input sample k of the NCCF interpolator stands for lag first + k.
  Vector<float> lags_offset(lags_);
  // The grid is in seconds, so the first lag is subtracted as seconds. With first lag 8 at 4000 Hz
  // the shift is 0.002 s: the grid lag 0.0025 s (400 Hz) moves to 0.0005 s, which is input sample
  // 2, or lag 10.
  zelvar::FastMatrix::ApplyAddShift(-nccf_first_lag_ / opts_.resample_freq,
                                    lags_offset.Dim(), lags_offset.Data());
  const int32_t num_measured_lags = nccf_last_lag_ + 1 - nccf_first_lag_;
  nccf_resampler_ = std::make_unique<ArbitraryResample>(
      num_measured_lags, opts_.resample_freq, opts_.resample_freq / 2.0f,
      lags_offset, opts_.upsample_filter_width);

  // This imaginary column gives frame 0 a predecessor. Because of it, the number of frames
  // processed is frame_info_.size() - 1 throughout the class.
  frame_info_.push_back(std::make_unique<PitchFrameInfo>(num_states));
  // Resize fills with zeros, so every lag starts out equally likely.
  forward_cost_.Resize(num_states);

  // Computed once, as every ComputeBacktraces call takes it. A delta-pitch of 0.005 gives about
  // 0.0000249.
  const double log_step = std::log(1.0 + opts_.delta_pitch);
  sq_log_step_ = static_cast<float>(log_step * log_step);
}

OnlinePitchFeatureImpl::~OnlinePitchFeatureImpl() = default;

// The traceback covers every processed frame, but the newest ones are held back: 120 traced frames
// with a latency of 30 leave 90 ready. InputFinished sets the latency to 0.
int32_t OnlinePitchFeatureImpl::NumFramesReady() const {
  return static_cast<int32_t>(lag_nccf_.size()) - frames_latency_;
}

// False for every frame until InputFinished, because more audio could still add frames.
bool OnlinePitchFeatureImpl::IsLastFrame(int32_t frame) const {
  return input_finished_ && frame + 1 == NumFramesReady();
}

float OnlinePitchFeatureImpl::FrameShiftInSeconds() const {
  return opts_.frame_shift_ms / 1000.0f;
}

// The frame index is not checked here, so callers must stay below NumFramesReady(). The stored
// state is an index into the lag grid, whose entry in seconds is inverted to Hz: a lag of 0.005 s
// gives 200 Hz.
bool OnlinePitchFeatureImpl::GetFrame(int32_t frame, VectorBase<float>* feat) {
  if (terminated_) return false;
  (*feat)(0) = lag_nccf_[frame].second;
  (*feat)(1) = 1.0f / lags_(lag_nccf_[frame].first);
  return true;
}

int32_t OnlinePitchFeatureImpl::NumFramesAvailable(
    int64_t num_downsampled_samples, bool snip_edges) const {
  const int32_t frame_shift = opts_.NccfWindowShift();
  int32_t frame_length = opts_.NccfWindowSize();
  // Until the input ends a frame waits for the samples of its longest lag.
  if (!input_finished_) frame_length += nccf_last_lag_;
  // Also keeps the numerators below from going negative.
  if (num_downsampled_samples < frame_length) return 0;
  if (snip_edges) {
    // With 1000 samples, frame length 180 and shift 40 this is 820 / 40 = 20, plus 1 = 21 frames;
    // the last starts at 800 and ends at 980.
    return static_cast<int32_t>((num_downsampled_samples - frame_length) /
                                    frame_shift + 1);
  }
  if (input_finished_) {
    // At the end the count is the signal length over the shift, rounded to nearest: 1000 samples
    // at shift 40 give 25 frames. Windows that then run past the signal are zero-padded by
    // ExtractFrame.
    return static_cast<int32_t>(num_downsampled_samples * 1.0f / frame_shift +
                                0.5f);
  }
  // Centred frames: 1000 samples, length 180 and shift 40 give (1000 - 90) / 40 + 0.5 = 23.25, so
  // 23 frames. Frame 22 spans samples 810 to 990, while frame 23 would need samples up to 1030.
  return static_cast<int32_t>(
      (num_downsampled_samples - frame_length / 2) * 1.0f / frame_shift +
      0.5f);
}

// Both padding cases call the method again on the part of the window inside the signal and return
// at once. Pre-emphasis therefore runs exactly once, on real samples only, and the padding stays
// zero.
void OnlinePitchFeatureImpl::ExtractFrame(
    const VectorBase<float>& downsampled_wave_part, int64_t sample_index,
    VectorBase<float>* window) {
  const int32_t full_frame_length = window->Dim();
  const int32_t chunk_dim = downsampled_wave_part.Dim();
  if (sample_index < 0) {
    // Before the start of the signal (no snip edges): zeros, then the frame
    // that starts at sample 0.
    const int32_t sub_frame_length =
        static_cast<int32_t>(sample_index + full_frame_length);
    // A frame of 180 samples starting at -70 has 70 leading zeros, then 110 samples from the start
    // of the signal.
    const int32_t sub_frame_index = full_frame_length - sub_frame_length;
    window->SetZero();
    SubVector<float> sub_window(*window, sub_frame_index, sub_frame_length);
    ExtractFrame(downsampled_wave_part, 0, &sub_window);
    return;
  }
  // Position relative to the current chunk; negative when the frame begins in audio from earlier
  // calls.
  const int32_t offset =
      static_cast<int32_t>(sample_index - downsampled_samples_processed_);
  if (offset + full_frame_length > chunk_dim) {
    // Past the end of the signal (only while flushing): zero-padded.
    const int32_t sub_frame_length = chunk_dim - offset;
    // The shortened window ends exactly at the end of the chunk, so the nested call does not come
    // back to this branch.
    window->SetZero();
    SubVector<float> sub_window(*window, 0, sub_frame_length);
    ExtractFrame(downsampled_wave_part, sample_index, &sub_window);
    return;
  }
  if (offset >= 0) {
    window->CopyFromVec(downsampled_wave_part.Range(offset, full_frame_length));
  } else {
    // The frame starts in earlier chunks, kept in the remainder.
    const int32_t remainder_offset =
        downsampled_signal_remainder_.Dim() + offset;
    // With an offset of -30 and 50 kept samples, the last 30 of them (from index 20) fill the
    // front of the window and the chunk supplies the rest.
    window->Range(0, -offset)
        .CopyFromVec(downsampled_signal_remainder_.Range(remainder_offset,
                                                         -offset));
    window->Range(-offset, full_frame_length + offset)
        .CopyFromVec(
            downsampled_wave_part.Range(0, full_frame_length + offset));
  }
  if (opts_.preemph_coeff != 0.0f) {
    const float preemph_coeff = opts_.preemph_coeff;
    float* w = window->Data();
    // Runs backwards because each step needs the previous sample before its own filtering.
    for (int32_t i = full_frame_length - 1; i > 0; --i) {
      w[i] -= preemph_coeff * w[i - 1];
    }
    // The first sample has no predecessor in the window, so it is treated as if preceded by
    // itself.
    w[0] *= 1.0f - preemph_coeff;
  }
}

// Relies on the frame count and the processed-sample count as they stand at the call.
// AcceptWaveform calls it before appending the new columns, so the kept samples reach back to the
// first frame of the current chunk.
void OnlinePitchFeatureImpl::UpdateRemainder(
    const VectorBase<float>& downsampled_wave_part) {
  const int32_t chunk_dim = downsampled_wave_part.Dim();
  signal_sumsq_ += zelvar::FastMatrix::DotProduct(
      downsampled_wave_part.Data(), downsampled_wave_part.Data(), chunk_dim,
      true);
  signal_sum_ += zelvar::FastMatrix::Sum(downsampled_wave_part);

  const int32_t next_frame = static_cast<int32_t>(frame_info_.size()) - 1;
  const int32_t frame_shift = opts_.NccfWindowShift();
  const int32_t full_frame_length = opts_.NccfWindowSize() + nccf_last_lag_;
  int64_t next_frame_sample = static_cast<int64_t>(frame_shift) * next_frame;
  if (!opts_.snip_edges) {
    // Centred frames start earlier than frame * shift.
    const int64_t first_sample =
        static_cast<int64_t>((next_frame + 0.5) * frame_shift) -
        full_frame_length / 2;
    // With shift 40 and full length 180, frame 10 starts at 420 - 90 = 330 rather than 400, so
    // samples from 330 on are kept. For frame 0 the start would be -70, which is clamped to 0.
    if (first_sample < next_frame_sample) {
      next_frame_sample = std::max<int64_t>(first_sample, 0);
    }
  }
  const int64_t next_samples_processed =
      downsampled_samples_processed_ + chunk_dim;

  if (next_frame_sample > next_samples_processed) {
    // Only possible when frames are shorter than their shift, so that some
    // samples belong to no frame.
    CHECK(full_frame_length < frame_shift) << "Code error";
    downsampled_signal_remainder_.Resize(0);
  } else {
    Vector<float> new_remainder(
        static_cast<int32_t>(next_samples_processed - next_frame_sample),
        kUndefined);
    const int32_t old_dim = downsampled_signal_remainder_.Dim();
    for (int64_t i = next_frame_sample; i < next_samples_processed; ++i) {
      float value;
      if (i >= downsampled_samples_processed_) {
        value = downsampled_wave_part(
            static_cast<int32_t>(i - downsampled_samples_processed_));
      } else {
        // The remainder ends where the chunk begins: with 1000 samples processed and 60 kept,
        // sample 950 is at index 10.
        value = downsampled_signal_remainder_(
            static_cast<int32_t>(i - downsampled_samples_processed_ + old_dim));
      }
      new_remainder(static_cast<int32_t>(i - next_frame_sample)) = value;
    }
    downsampled_signal_remainder_.Swap(&new_remainder);
  }
  // Advanced last, because the copy above still measures positions from the old count.
  downsampled_samples_processed_ = next_samples_processed;
}

// Runs the whole pipeline for one chunk. The correlation pass needs the old remainder and sample
// count, so UpdateRemainder comes after it; the search pass may trigger RecomputeBacktraces, which
// needs the updated sums, so UpdateRemainder comes before that.
void OnlinePitchFeatureImpl::AcceptWaveform(const VectorBase<float>& wave) {
  Vector<float> downsampled_wave;
  signal_resampler_->Resample(wave, input_finished_, &downsampled_wave);
  // An empty chunk changes nothing, except at the end of the input: there
  // the shorter final frame length may release frames even without new
  // samples (with equal rates the flush brings none).
  if (downsampled_wave.Dim() == 0 && !input_finished_) return;
  const int32_t chunk_dim = downsampled_wave.Dim();

  // Energy statistics for the ballast: the stored ones plus, unless the
  // ballast follows the frames, this whole chunk.
  double cur_sumsq = signal_sumsq_;
  double cur_sum = signal_sum_;
  int64_t cur_num_samp = downsampled_samples_processed_;
  int64_t prev_frame_end_sample = 0;
  // In this mode all new frames of a chunk share one ballast, which thus depends on how the audio
  // was cut into chunks. The later recomputation evens that out for the early frames.
  if (!opts_.nccf_ballast_online) {
    cur_sumsq += zelvar::FastMatrix::DotProduct(
        downsampled_wave.Data(), downsampled_wave.Data(), chunk_dim, true);
    cur_sum += zelvar::FastMatrix::Sum(downsampled_wave);
    cur_num_samp += chunk_dim;
  }

  const int32_t end_frame = NumFramesAvailable(
      downsampled_samples_processed_ + chunk_dim, opts_.snip_edges);
  const int32_t start_frame = static_cast<int32_t>(frame_info_.size()) - 1;
  const int32_t num_new_frames = end_frame - start_frame;
  if (num_new_frames <= 0) {
    // The samples must be kept even when they complete no frame, or the next call could not build
    // the frame they belong to.
    UpdateRemainder(downsampled_wave);
    return;
  }

  const int32_t num_measured_lags = nccf_last_lag_ + 1 - nccf_first_lag_;
  const int32_t num_resampled_lags = lags_.Dim();
  const int32_t frame_shift = opts_.NccfWindowShift();
  const int32_t basic_frame_length = opts_.NccfWindowSize();
  const int32_t full_frame_length = basic_frame_length + nccf_last_lag_;

  Vector<float> window(full_frame_length);
  Vector<float> inner_prod(num_measured_lags);
  Vector<float> norm_prod(num_measured_lags);
  Matrix<float> nccf_pitch(num_new_frames, num_measured_lags);
  Matrix<float> nccf_pov(num_new_frames, num_measured_lags);

  for (int32_t frame = start_frame; frame < end_frame; ++frame) {
    const int32_t frame_index = frame - start_frame;
    // Must agree with the start position in UpdateRemainder, which decides how far back samples
    // are kept.
    const int64_t start_sample =
        opts_.snip_edges
            ? static_cast<int64_t>(frame) * frame_shift
            : static_cast<int64_t>((frame + 0.5) * frame_shift) -
                  full_frame_length / 2;
    ExtractFrame(downsampled_wave, start_sample, &window);

    if (opts_.nccf_ballast_online) {
      // The ballast uses only the signal up to the end of this frame.
      const int64_t end_sample =
          std::min<int64_t>(chunk_dim, start_sample + full_frame_length -
                                           downsampled_samples_processed_);
      // Frames overlap, so only samples not yet counted are added: frames ending at chunk
      // positions 100 and 140 add samples 0 to 99, then 100 to 139.
      if (end_sample > prev_frame_end_sample) {
        const int32_t begin = static_cast<int32_t>(prev_frame_end_sample);
        const int32_t length = static_cast<int32_t>(end_sample) - begin;
        const float* part = downsampled_wave.Data() + begin;
        cur_sumsq += zelvar::FastMatrix::DotProduct(part, part, length, false);
        cur_sum += zelvar::FastMatrix::Sum(
            SubVector<float>(downsampled_wave, begin, length));
        cur_num_samp += length;
        prev_frame_end_sample = end_sample;
      }
    }

    const double mean = cur_sum / cur_num_samp;
    // Variance, not raw power, so a constant offset in the signal does not raise the ballast.
    const double mean_square = cur_sumsq / cur_num_samp - mean * mean;

    ComputeCorrelation(window, nccf_first_lag_, nccf_last_lag_,
                       basic_frame_length, &inner_prod, &norm_prod);
    // The norm is a product of two window energies, so the ballast is the square of one typical
    // window energy: a variance of 4 over 100 samples gives 400, squared 160000, times the option.
    const double scaled_energy = mean_square * basic_frame_length;
    const float nccf_ballast_pitch =
        static_cast<float>(scaled_energy * scaled_energy * opts_.nccf_ballast);
    SubVector<float> pitch_row = nccf_pitch.Row(frame_index);
    ComputeNccf(inner_prod, norm_prod, nccf_ballast_pitch, &pitch_row);
    SubVector<float> pov_row = nccf_pov.Row(frame_index);
    // The voicing NCCF has no ballast, so it does not depend on the signal level and
    // RecomputeBacktraces never has to touch it.
    ComputeNccf(inner_prod, norm_prod, 0.0f, &pov_row);

    if (frame < opts_.recompute_frame) {
      const float avg_norm_prod =
          zelvar::FastMatrix::Sum(norm_prod) / num_measured_lags;
      // Entries are appended from frame 0 without gaps, so nccf_info_[frame] belongs to that
      // frame.
      nccf_info_.push_back(std::make_unique<NccfInfo>(
          avg_norm_prod, static_cast<float>(mean_square)));
    }
  }

  // Both NCCFs onto the lag grid, all new frames in one block.
  Matrix<float> nccf_pitch_resampled(num_new_frames, num_resampled_lags);
  nccf_resampler_->Resample(nccf_pitch, &nccf_pitch_resampled);
  // The integer-lag matrices are freed as soon as they are resampled, which lowers peak memory on
  // long chunks.
  nccf_pitch.Resize(0, 0);
  Matrix<float> nccf_pov_resampled(num_new_frames, num_resampled_lags);
  nccf_resampler_->Resample(nccf_pov, &nccf_pov_resampled);
  nccf_pov.Resize(0, 0);

  // Before the search, so that a recomputation sees this chunk's energy.
  UpdateRemainder(downsampled_wave);

  std::vector<std::pair<int32_t, int32_t>> index_info;
  Vector<float> cur_forward_cost(num_resampled_lags);
  for (int32_t frame = start_frame; frame < end_frame; ++frame) {
    const int32_t frame_index = frame - start_frame;
    PitchFrameInfo* prev_info = frame_info_.back().get();
    auto cur_info = std::make_unique<PitchFrameInfo>(prev_info);
    cur_info->SetNccfPov(nccf_pov_resampled.Row(frame_index));
    const SubVector<float> pitch_row = nccf_pitch_resampled.Row(frame_index);
    // Reads the costs of the previous frame and writes those of this one. The swap then makes the
    // new costs current and leaves the old buffer to be overwritten in the next round.
    cur_info->ComputeBacktraces(opts_, sq_log_step_, pitch_row, lags_,
                                forward_cost_, &index_info,
                                &cur_forward_cost);
    forward_cost_.Swap(&cur_forward_cost);
    forward_cost_remainder_ += NormalizeForwardCost(&forward_cost_);
    frame_info_.push_back(std::move(cur_info));
    if (frame < opts_.recompute_frame) {
      nccf_info_[frame]->nccf_pitch_resampled = pitch_row;
    }
    // This can fire in the middle of a chunk. The column and its resampled NCCF must already be
    // stored, and the remaining frames continue from the rescored costs. With the online ballast
    // each frame depends only on signal up to its own end, so there is nothing to rescore.
    if (frame == opts_.recompute_frame - 1 && !opts_.nccf_ballast_online) {
      RecomputeBacktraces();
    }
  }

  // Repeated after every chunk that brings frames, since new audio can change the best path
  // through earlier ones.
  Traceback(static_cast<int32_t>(frame_info_.size()) - 1);
  frames_latency_ = frame_info_.back()->ComputeLatency(opts_.max_frames_latency);
  KALDI_VLOG(4) << "Latency is " << frames_latency_;

  FreeOldFrameInfos(end_frame);
}

// Needs at least one frame, because the walk starts at the last element of lag_nccf_.
// AcceptWaveform gets here only with new frames, and RecomputeBacktraces returns early when there
// are none.
void OnlinePitchFeatureImpl::Traceback(int32_t num_frames) {
  size_t best_final_state = 0;
  zelvar::FastMatrix::Min(forward_cost_, &best_final_state);
  lag_nccf_.resize(num_frames);
  frame_info_.back()->SetBestState(static_cast<int32_t>(best_final_state),
                                   lag_nccf_.end() - 1);
}

void OnlinePitchFeatureImpl::FreeOldFrameInfos(int32_t end_frame) {
  // RecomputeBacktraces walks every column from the first frame, so none may be freed until that
  // point has passed.
  if (end_frame < opts_.recompute_frame) return;
  // At least the newest column stays; a smaller buffer would leave nothing
  // to cut the link of.
  const int32_t buffer = std::max(opts_.frame_info_buffer, 1);
  // With 1500 frames and a buffer of 1000, entries up to 500 are freed and 501 to 1500 stay,
  // exactly 1000 columns.
  const int32_t last_freed = end_frame - buffer;
  if (last_freed + 1 <= frame_info_first_) return;
  for (int32_t i = frame_info_first_; i <= last_freed; ++i) {
    // Only the object goes; the empty slot keeps the rule that frame f is at index f + 1.
    frame_info_[i].reset();
  }
  // The oldest kept column still refers to the one just freed. Cutting the link keeps later
  // tracebacks out of freed memory.
  frame_info_[last_freed + 1]->ResetPrevInfo();
  frame_info_first_ = last_freed + 1;
}

// Replays the forward search over all frames so far, using the energy of the whole signal seen
// instead of what was known when each frame arrived. It has to run while nccf_info_ holds an entry
// for every frame, and it empties that list on both ways out.
void OnlinePitchFeatureImpl::RecomputeBacktraces() {
  const int32_t num_frames = static_cast<int32_t>(frame_info_.size()) - 1;
  if (num_frames == 0) return;

  const double num_samp = downsampled_samples_processed_;
  const double mean = signal_sum_ / num_samp;
  const float mean_square =
      static_cast<float>(signal_sumsq_ / num_samp - mean * mean);

  bool must_recompute = false;
  const float threshold = 0.01f;
  for (int32_t frame = 0; frame < num_frames; ++frame) {
    // One frame whose ballast energy is too far off is enough to rescore all of them, as each
    // frame's costs build on the previous ones.
    if (!ApproxEqualEnergy(nccf_info_[frame]->mean_square_energy, mean_square,
                           threshold)) {
      must_recompute = true;
      break;
    }
  }
  if (!must_recompute) {
    // The existing costs and traceback stay valid, so only the saved NCCFs are dropped.
    nccf_info_.clear();
    return;
  }

  const int32_t num_states = forward_cost_.Dim();
  const int32_t basic_frame_length = opts_.NccfWindowSize();
  const double new_energy = static_cast<double>(mean_square) * basic_frame_length;
  const float new_nccf_ballast =
      static_cast<float>(new_energy * new_energy * opts_.nccf_ballast);

  double forward_cost_remainder = 0.0;
  // Starts from zero costs, as the constructor does before frame 0.
  Vector<float> forward_cost(num_states);
  Vector<float> next_forward_cost(num_states);
  std::vector<std::pair<int32_t, int32_t>> index_info;
  for (int32_t frame = 0; frame < num_frames; ++frame) {
    NccfInfo& nccf_info = *nccf_info_[frame];
    const double old_energy =
        static_cast<double>(nccf_info.mean_square_energy) * basic_frame_length;
    const float old_nccf_ballast =
        static_cast<float>(old_energy * old_energy * opts_.nccf_ballast);
    const float avg_norm_prod = nccf_info.avg_norm_prod;
    // The NCCF's denominator changes from sqrt(norm + old ballast) to
    // sqrt(norm + new ballast), approximated with the average norm.
    const float nccf_scale = static_cast<float>(
        std::sqrt((static_cast<double>(old_nccf_ballast) + avg_norm_prod) /
                  (static_cast<double>(new_nccf_ballast) + avg_norm_prod)));
    // With an average norm of 100, an old ballast of 300 and a new one of 1500, the scale is
    // sqrt(400 / 1600) = 0.5: when the signal turns out louder than first thought, early NCCFs
    // shrink.
    zelvar::FastMatrix::ApplyRescale(nccf_scale,
                                     nccf_info.nccf_pitch_resampled.Dim(),
                                     nccf_info.nccf_pitch_resampled.Data());
    // Overwrites the backtraces in the existing columns, so their links and voicing values remain
    // in place.
    frame_info_[frame + 1]->ComputeBacktraces(
        opts_, sq_log_step_, nccf_info.nccf_pitch_resampled, lags_,
        forward_cost, &index_info, &next_forward_cost);
    forward_cost.Swap(&next_forward_cost);
    forward_cost_remainder += NormalizeForwardCost(&forward_cost);
  }

  KALDI_VLOG(3) << "Forward-cost per frame changed from "
                << (forward_cost_remainder_ / num_frames) << " to "
                << (forward_cost_remainder / num_frames);

  forward_cost_remainder_ = forward_cost_remainder;
  // The costs now belong to the newest column, so the search in AcceptWaveform can go on from
  // here.
  forward_cost_.Swap(&forward_cost);
  Traceback(num_frames);
  nccf_info_.clear();
}

void OnlinePitchFeatureImpl::InputFinished() {
  // Must be set before the call below: it makes the resampler flush its tail and lets
  // NumFramesAvailable count frames by the correlation window alone.
  input_finished_ = true;
  AcceptWaveform(Vector<float>());
  const int32_t num_frames = static_cast<int32_t>(frame_info_.size()) - 1;
  // A stream with fewer frames than this never reached the trigger in AcceptWaveform, so its one
  // rescoring happens here.
  if (num_frames < opts_.recompute_frame && !opts_.nccf_ballast_online) {
    RecomputeBacktraces();
  }
  // Has to follow AcceptWaveform, which may set a new latency. From here on every traced frame is
  // ready and final.
  frames_latency_ = 0;
  KALDI_VLOG(3) << "Pitch-tracking Viterbi cost is "
                << (forward_cost_remainder_ / num_frames) << " per frame, over "
                << num_frames << " frames.";
}

// ---- OnlinePitchFeature ----

OnlinePitchFeature::OnlinePitchFeature(const PitchExtractionOptions& opts)
    : impl_(std::make_unique<OnlinePitchFeatureImpl>(opts)) {}

OnlinePitchFeature::~OnlinePitchFeature() = default;

int32_t OnlinePitchFeature::Dim() const { return impl_->Dim(); }

int32_t OnlinePitchFeature::NumFramesReady() const {
  return impl_->NumFramesReady();
}

bool OnlinePitchFeature::IsLastFrame(int32_t frame) const {
  return impl_->IsLastFrame(frame);
}

bool OnlinePitchFeature::GetFrame(int32_t frame, VectorBase<float>* feat) {
  return impl_->GetFrame(frame, feat);
}

float OnlinePitchFeature::FrameShiftInSeconds() const {
  return impl_->FrameShiftInSeconds();
}

void OnlinePitchFeature::AcceptWaveform(const VectorBase<float>& waveform) {
  impl_->AcceptWaveform(waveform);
}

void OnlinePitchFeature::InputFinished() { impl_->InputFinished(); }

// Sets a flag that only GetFrame reads; NumFramesReady and the tracking itself are unaffected.
void OnlinePitchFeature::Terminate() { impl_->Terminate(); }

}  // namespace kaldi

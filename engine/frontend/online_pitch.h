// The online pitch tracker. Audio arrives in chunks of any size; every 10 ms
// frame yields two raw values: the normalised cross-correlation (NCCF) at the
// chosen lag, which tells how voiced the frame is, and the pitch in Hz.
//
// The signal is low-passed and downsampled (4 kHz by default); per frame the
// NCCF is measured over a range of integer lags, with an energy-dependent
// ballast that keeps quiet frames from looking voiced, interpolated onto a
// logarithmic lag grid, and a Viterbi search over the frames picks one lag
// per frame, penalising pitch jumps. A released frame's values can still be
// revised by later audio until InputFinished.
//
//   kaldi::OnlinePitchFeature pitch(opts);
//   pitch.AcceptWaveform(chunk);            // any number of times
//   pitch.InputFinished();
//   for (int32_t t = 0; t < pitch.NumFramesReady(); ++t)
//     pitch.GetFrame(t, &row);              // row = [nccf, pitch_hz]
#ifndef ENGINE_FRONTEND_ONLINE_PITCH_H_
#define ENGINE_FRONTEND_ONLINE_PITCH_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/frontend/online_feature_itf.h"
#include "engine/frontend/pitch_options.h"
#include "engine/frontend/pitch_trellis.h"
#include "engine/frontend/resample.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// For each lag l in [first_lag, last_lag]: inner_prod[l - first_lag] is the
// correlation of the first nccf_window_size samples of wave (mean removed)
// with the samples from l on, and norm_prod the product of the two
// stretches' energies. wave holds nccf_window_size + last_lag samples.
void ComputeCorrelation(const VectorBase<float>& wave, int32_t first_lag,
                        int32_t last_lag, int32_t nccf_window_size,
                        VectorBase<float>* inner_prod,
                        VectorBase<float>* norm_prod);

// nccf[i] = inner_prod[i] / sqrt(norm_prod[i] + nccf_ballast); 0 when the
// sum under the root is negative or the root is 0.
void ComputeNccf(const VectorBase<float>& inner_prod,
                 const VectorBase<float>& norm_prod, float nccf_ballast,
                 VectorBase<float>* nccf_vec);

// What the energy re-estimation needs of an early frame.
struct NccfInfo {
  Vector<float> nccf_pitch_resampled;  // pitch NCCF on the lag grid
  float avg_norm_prod;       // mean energy product over the measured lags
  float mean_square_energy;  // signal variance behind this frame's ballast

  NccfInfo(float avg_norm_prod, float mean_square_energy)
      : avg_norm_prod(avg_norm_prod), mean_square_energy(mean_square_energy) {}
};

class OnlinePitchFeatureImpl {
 public:
  explicit OnlinePitchFeatureImpl(const PitchExtractionOptions& opts);
  ~OnlinePitchFeatureImpl();

  OnlinePitchFeatureImpl(const OnlinePitchFeatureImpl&) = delete;
  OnlinePitchFeatureImpl& operator=(const OnlinePitchFeatureImpl&) = delete;

  int32_t Dim() const { return 2; }
  int32_t NumFramesReady() const;
  bool IsLastFrame(int32_t frame) const;
  bool GetFrame(int32_t frame, VectorBase<float>* feat);
  float FrameShiftInSeconds() const;

  void AcceptWaveform(const VectorBase<float>& waveform);
  void InputFinished();
  void Terminate() { terminated_ = true; }

 private:
  friend class OnlinePitchFeatureImplPeer;  // tests: memory bounds

  // Frames whose full window lies within num_downsampled_samples samples
  // (once input is finished, the correlation window alone suffices).
  int32_t NumFramesAvailable(int64_t num_downsampled_samples,
                             bool snip_edges) const;
  // The downsampled samples of the frame starting at sample_index (may be
  // negative without snip edges), taken from the kept remainder and the
  // current chunk, zero outside the signal.
  void ExtractFrame(const VectorBase<float>& downsampled_wave_part,
                    int64_t sample_index, VectorBase<float>* window);
  // Adds the chunk to the energy statistics and keeps the samples that
  // later frames still need.
  void UpdateRemainder(const VectorBase<float>& downsampled_wave_part);
  // Rescores the early frames once with the energy of everything seen.
  void RecomputeBacktraces();
  // Traceback from the best final state into lag_nccf_.
  void Traceback(int32_t num_frames);
  // Frees the columns older than "frame-info-buffer" frames.
  void FreeOldFrameInfos(int32_t end_frame);

  PitchExtractionOptions opts_;
  int32_t nccf_first_lag_;  // in downsampled samples
  int32_t nccf_last_lag_;
  Vector<float> lags_;  // the lag grid, in seconds
  std::unique_ptr<ArbitraryResample> nccf_resampler_;
  std::unique_ptr<LinearResample> signal_resampler_;
  // Entry 0: the imaginary frame before frame 0; entry f + 1: frame f.
  // Freed entries stay as null pointers.
  std::vector<std::unique_ptr<PitchFrameInfo>> frame_info_;
  // One per processed frame below "recompute-frame", until recomputation.
  std::vector<std::unique_ptr<NccfInfo>> nccf_info_;
  int32_t frames_latency_;
  Vector<float> forward_cost_;      // kept with its minimum at 0
  double forward_cost_remainder_;   // the minima taken out so far
  PitchFrameInfo::LagNccfVector lag_nccf_;  // (state, voicing NCCF) per frame
  bool input_finished_;
  std::atomic<bool> terminated_;
  double signal_sumsq_;  // over every downsampled sample processed
  double signal_sum_;
  int64_t downsampled_samples_processed_;
  Vector<float> downsampled_signal_remainder_;
  int32_t frame_info_first_;  // oldest frame-info index not yet freed
  float sq_log_step_;         // (ln(1 + delta-pitch))^2
};

// The tracker behind the online-feature interface. Frames have two values:
// the voicing NCCF and the pitch in Hz.
class OnlinePitchFeature : public zelvar::OnlineBaseFeature {
 public:
  explicit OnlinePitchFeature(const PitchExtractionOptions& opts);
  ~OnlinePitchFeature() override;

  int32_t Dim() const override;
  int32_t NumFramesReady() const override;
  bool IsLastFrame(int32_t frame) const override;
  bool GetFrame(int32_t frame, VectorBase<float>* feat) override;
  float FrameShiftInSeconds() const override;

  void AcceptWaveform(const VectorBase<float>& waveform) override;
  void InputFinished() override;
  void Terminate() override;

 private:
  std::unique_ptr<OnlinePitchFeatureImpl> impl_;
};

}  // namespace kaldi

#endif  // ENGINE_FRONTEND_ONLINE_PITCH_H_

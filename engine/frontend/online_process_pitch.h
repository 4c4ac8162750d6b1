// Pitch post-processing: turns the tracker's two raw values per frame
// (voicing NCCF, pitch in Hz) into the features appended to the base feature
// rows: a warped voicing feature, the log pitch with a moving voicing-weighted
// mean removed, the time derivative of the log pitch and, optionally, the raw
// log pitch.
//
//   kaldi::OnlinePitchFeature tracker(pitch_opts);
//   kaldi::OnlineProcessPitch pitch(process_opts, &tracker);
//   pitch.AcceptWaveform(chunk);           // goes on to the tracker
//   if (pitch.NumFramesReady() > t) pitch.GetFrame(t, &row);   // 3 values
//
// A frame is released only once "normalization-right-context" later tracker
// frames exist, or the tracker's input has ended. The unit also holds the two
// voicing warps and whole-signal helpers that run the tracker over a
// complete waveform.
#ifndef ENGINE_FRONTEND_ONLINE_PROCESS_PITCH_H_
#define ENGINE_FRONTEND_ONLINE_PROCESS_PITCH_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/frontend/online_feature_itf.h"
#include "engine/frontend/pitch_options.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/parse-options.h"

namespace zelvar {
class Delta;
}  // namespace zelvar

namespace kaldi {

struct ProcessPitchOptions {
  float pitch_scale = 2.0f;
  float pov_scale = 2.0f;
  float pov_offset = 0.0f;
  float delta_pitch_scale = 10.0f;
  // Accepted for option-file compatibility; no noise is added.
  float delta_pitch_noise_stddev = 0.005f;
  int32_t normalization_left_context = 75;   // frames
  int32_t normalization_right_context = 75;  // frames
  int32_t norm_stats_buffer_size = 500;      // frames
  int32_t delta_window = 2;                  // frames on each side
  int32_t delay = 0;                         // frames
  bool add_pov_feature = true;
  bool add_normalized_log_pitch = true;
  bool add_delta_pitch = true;
  bool add_raw_log_pitch = false;

  void Register(OptionsItf* opts);
};

// Warped NCCF used as the voicing feature: (1.0001 - n)^0.15 - 1 with n
// clamped to [-1, 1].
float NccfToPovFeature(float n);

// Estimated probability of voicing of a frame with NCCF n (its magnitude,
// capped at 1, is what counts).
float NccfToPov(float n);

// The post-processor over a source whose frames are [voicing NCCF, pitch in
// Hz]. The source is borrowed and must outlive this object. Frames are read
// on one thread; Terminate may come from another.
class OnlineProcessPitch : public zelvar::OnlineBaseFeature {
 public:
  // Values per source frame.
  static constexpr int32_t kRawFeatureDim = 2;

  OnlineProcessPitch(const ProcessPitchOptions& opts,
                     zelvar::OnlineBaseFeature* src);
  ~OnlineProcessPitch() override;

  OnlineProcessPitch(const OnlineProcessPitch&) = delete;
  OnlineProcessPitch& operator=(const OnlineProcessPitch&) = delete;

  // How many of the four add-options are set (3 at the defaults).
  int32_t Dim() const override { return dim_; }
  // The source's count less the right context (plus "delay"); the whole
  // count once the source's last frame is known.
  int32_t NumFramesReady() const override;
  bool IsLastFrame(int32_t frame) const override;
  // Writes the Dim() features of `frame`; false once terminated (feat is
  // then untouched) and for a frame the source cannot back.
  bool GetFrame(int32_t frame, VectorBase<float>* feat) override;
  float FrameShiftInSeconds() const override;

  void AcceptWaveform(const VectorBase<float>& waveform) override;
  void InputFinished() override;
  // Terminates the source, then this stream.
  void Terminate() override;

 private:
  // Voicing-weighted sums over one frame's normalisation window, with the
  // source state they were computed for.
  struct NormalizationStats {
    int32_t frame = -1;           // the frame whose window the sums cover
    int32_t cur_num_frames = -1;  // source frames then; -1: never computed
    bool input_finished = false;  // the source's last frame was known then
    double sum_pov = 0.0;
    double sum_log_pitch_pov = 0.0;
  };

  // Source frame t: its voicing NCCF and the log of its pitch.
  float GetRawNccf(int32_t t);
  float GetRawLogPitch(int32_t t);
  // The three features of source frame t.
  float GetPovFeature(int32_t t);
  float GetNormalizedLogPitchFeature(int32_t t);
  float GetDeltaPitchFeature(int32_t t);
  // Adds (sign +1) or removes (sign -1) source frame t from the sums.
  void AccumulateFrame(int32_t t, int sign, NormalizationStats* stats);
  // Brings the sums of source frame t up to date with the source; returns
  // its slot.
  const NormalizationStats& UpdateNormalizationStats(int32_t t);
  // The first frame of t's window, and one past its last.
  int32_t WindowBegin(int32_t t) const;
  int32_t WindowEnd(int32_t t, int32_t num_frames) const;

  ProcessPitchOptions opts_;
  zelvar::OnlineBaseFeature* src_;
  std::atomic<bool> terminated_{false};
  int32_t dim_;
  // Ring of at most "norm-stats-buffer-size" slots; frame t uses slot
  // t mod that size.
  std::vector<NormalizationStats> normalization_stats_;
  Vector<float> raw_frame_;  // scratch for one source frame
  // First-order regression over "delta-window" frames on each side (only
  // with "add-delta-pitch"), with its scratch input and output.
  std::unique_ptr<zelvar::Delta> delta_;
  Matrix<float> delta_input_;
  Vector<float> delta_output_;
};

// The raw [NCCF, pitch in Hz] of every frame of a whole waveform, fed to the
// tracker at once or in chunks of "frames-per-chunk" frames; with
// "simulate-first-pass-online" the values an online reader saw first.
void ComputeKaldiPitch(const PitchExtractionOptions& opts,
                       const VectorBase<float>& wave,
                       Matrix<float>* output);

// The values as an online reader first sees them: after every chunk of
// "frames-per-chunk" frames (which must be positive), the frames that have
// just become ready.
void ComputeKaldiPitchFirstPass(const PitchExtractionOptions& opts,
                                const VectorBase<float>& wave,
                                Matrix<float>* output);

// Tracker and post-processor over a whole waveform: the final processed
// features of every frame, or with "simulate-first-pass-online" the values
// first read after each chunk.
void ComputeAndProcessKaldiPitch(const PitchExtractionOptions& pitch_opts,
                                 const ProcessPitchOptions& process_opts,
                                 const VectorBase<float>& wave,
                                 Matrix<float>* output);

}  // namespace kaldi

#endif  // ENGINE_FRONTEND_ONLINE_PROCESS_PITCH_H_

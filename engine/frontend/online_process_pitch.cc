/*
 * Turns raw pitch frames (NCCF and pitch in Hz) into output features, and offers batch functions
 * that run the tracker over a whole wave. Audio passes through OnlineProcessPitch to its source;
 * GetFrame pulls raw rows back and computes the enabled features on demand. Sums for the
 * sliding-window mean sit in a ring of slots tagged with the source's state, so reading frames in
 * order is cheap and new audio makes old sums stale. The batch functions feed chunks and either
 * keep each frame as first read or read the track again once input has finished.
 */
#include "engine/frontend/online_process_pitch.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/log_lite.h"
#include "engine/frontend/delta.h"
#include "engine/frontend/online_pitch.h"
#include "util/kaldi-error.h"

namespace kaldi {

void ProcessPitchOptions::Register(OptionsItf* opts) {
  opts->Register("pitch-scale", &pitch_scale,
                 "Scaling factor for the final normalized log-pitch value");
  opts->Register("pov-scale", &pov_scale,
                 "Scaling factor for final POV (probability of voicing) "
                 "feature");
  opts->Register("pov-offset", &pov_offset,
                 "This can be used to add an offset to the POV feature. "
                 "Intended for use in online decoding as a substitute for "
                 " CMN.");
  opts->Register("delta-pitch-scale", &delta_pitch_scale,
                 "Term to scale the final delta log-pitch feature");
  opts->Register("delta-pitch-noise-stddev", &delta_pitch_noise_stddev,
                 "Standard deviation for noise we add to the delta log-pitch "
                 "(before scaling); should be about the same as delta-pitch "
                 "option to pitch creation.  The purpose is to get rid of "
                 "peaks in the delta-pitch caused by discretization of pitch "
                 "values.");
  opts->Register("normalization-left-context", &normalization_left_context,
                 "Left-context (in frames) for moving window normalization");
  opts->Register("normalization-right-context", &normalization_right_context,
                 "Right-context (in frames) for moving window normalization");
  opts->Register("norm-stats-buffer-size", &norm_stats_buffer_size,
                 "Number of frames of normalization stats to reserve");
  opts->Register("delta-window", &delta_window,
                 "Number of frames on each side of central frame, to use for "
                 "delta window.");
  opts->Register("delay", &delay,
                 "Number of frames by which the pitch information is "
                 "delayed.");
  opts->Register("add-pov-feature", &add_pov_feature,
                 "If true, the warped NCCF is added to output features");
  opts->Register("add-normalized-log-pitch", &add_normalized_log_pitch,
                 "If true, the log-pitch with POV-weighted mean subtraction "
                 "over 1.5 second window is added to output features");
  opts->Register("add-delta-pitch", &add_delta_pitch,
                 "If true, time derivative of log-pitch is added to output "
                 "features");
  opts->Register("add-raw-log-pitch", &add_raw_log_pitch,
                 "If true, log(pitch) is added to output features");
}

// Falls as n rises: n = -1 gives about 0.11, 0 gives about 0 and 1 gives about -0.75. The clamp
// together with 1.0001 keeps the base of the power at 0.0001 or more, since a negative base would
// yield NaN.
float NccfToPovFeature(float n) {
  if (n > 1.0f) {
    n = 1.0f;
  } else if (n < -1.0f) {
    n = -1.0f;
  }
  return static_cast<float>(std::pow(1.0001 - n, 0.15) - 1.0);
}

// A logistic curve over |n|, so the sign of the NCCF is ignored: 0 gives about 0.0007 and 1 about
// 0.9999. The result stays above zero, which the division by sum_pov in
// GetNormalizedLogPitchFeature relies on.
float NccfToPov(float n) {
  const float a = std::min(std::fabs(n), 1.0f);
  const float r = static_cast<float>(
      -5.2 + 5.4 * std::exp(7.5 * (a - 1.0)) + 4.8 * a -
      2.0 * std::exp(-10.0 * a) + 4.2 * std::exp(20.0 * (a - 1.0)));
  return static_cast<float>(1.0 / (1.0 + std::exp(-1.0 * r)));
}

// The source is borrowed, as callers may pass a stack object, and must outlive this one. dim_
// counts the enabled features and must agree with the values GetFrame writes.
OnlineProcessPitch::OnlineProcessPitch(const ProcessPitchOptions& opts,
                                       zelvar::OnlineBaseFeature* src)
    : opts_(opts),
      src_(CHECK_NOTNULL(src)),
      dim_((opts.add_pov_feature ? 1 : 0) +
           (opts.add_normalized_log_pitch ? 1 : 0) +
           (opts.add_delta_pitch ? 1 : 0) + (opts.add_raw_log_pitch ? 1 : 0)),
      raw_frame_(kRawFeatureDim) {
  // Values that would index outside the statistics ring or the delta window.
  if (!(opts.norm_stats_buffer_size > 0)) {
    // Slots are chosen by frame modulo this size, so zero would divide by zero.
    KALDI_ERR << "pitch post-processing: \"norm-stats-buffer-size\" is "
              << opts.norm_stats_buffer_size << ", it must be positive";
  }
  // With both contexts at zero or more, the window of frame t contains t itself. A left context of
  // 0 with a right context of -1 would give the empty window [t, t) and a zero weight sum.
  if (!(opts.normalization_left_context >= 0 &&
        opts.normalization_right_context >= 0)) {
    KALDI_ERR << "pitch post-processing: \"normalization-left-context\" "
              << opts.normalization_left_context
              << " and \"normalization-right-context\" "
              << opts.normalization_right_context << " must not be negative";
  }
  // A delay of -2 would map output frame 0 to source frame 2 and lose the first two frames.
  if (!(opts.delay >= 0)) {
    KALDI_ERR << "pitch post-processing: \"delay\" is " << opts.delay
              << ", it must not be negative";
  }
  if (opts.add_delta_pitch) {
    if (!(opts.delta_window >= 1)) {
      KALDI_ERR << "pitch post-processing: \"delta-window\" is "
                << opts.delta_window
                << ", it must be at least 1 with \"add-delta-pitch\"";
    }
    zelvar::DeltaOptions delta_opts;
    delta_opts.order = 1;
    delta_opts.window = opts.delta_window;
    delta_ = std::make_unique<zelvar::Delta>(delta_opts);
    // Order 1 on one input column yields two values, the static one and then its delta;
    // GetDeltaPitchFeature reads the second.
    delta_output_.Resize(2);
  }
}

OnlineProcessPitch::~OnlineProcessPitch() = default;

float OnlineProcessPitch::FrameShiftInSeconds() const {
  return src_->FrameShiftInSeconds();
}

// While input is still coming, frames are held back until their right context exists. With a right
// context of 75 and a delay of 2, 100 source frames give 27 output frames, and 102 once the source
// has its last frame.
int32_t OnlineProcessPitch::NumFramesReady() const {
  const int32_t num_src_frames = src_->NumFramesReady();
  // Without this return, a finished source with no frames would report "delay" frames that have no
  // source frame 0 to repeat.
  if (num_src_frames == 0) return 0;
  if (src_->IsLastFrame(num_src_frames - 1)) {
    return num_src_frames + opts_.delay;
  }
  return std::max(
      0, num_src_frames - opts_.normalization_right_context + opts_.delay);
}

bool OnlineProcessPitch::IsLastFrame(int32_t frame) const {
  if (frame <= -1) return src_->IsLastFrame(-1);
  // The first "delay" frames repeat source frame 0, so none of them is the
  // last: the last output frame is the source's last plus "delay".
  if (frame < opts_.delay) return false;
  return src_->IsLastFrame(frame - opts_.delay);
}

// A frame may be read before NumFramesReady counts it, provided its source frame exists. Its
// windows are then cut at the newest source frame, so a later read can give another value. When
// false is returned, feat is left untouched.
bool OnlineProcessPitch::GetFrame(int32_t frame, VectorBase<float>* feat) {
  if (terminated_) return false;
  CHECK(feat != nullptr && feat->Dim() == dim_)
      << " pitch post-processing: output of dimension "
      << (feat == nullptr ? -1 : feat->Dim()) << ", frames have " << dim_;
  if (frame < 0) return false;
  // With a delay of 2, output frames 0, 1 and 2 all read source frame 0, and frame 3 reads source
  // frame 1.
  const int32_t t = frame < opts_.delay ? 0 : frame - opts_.delay;
  // A frame the source has not produced has no pitch to read.
  if (t >= src_->NumFramesReady()) return false;
  // The order of these lines fixes the column order of the output; disabled features leave no gap.
  int32_t index = 0;
  if (opts_.add_pov_feature) (*feat)(index++) = GetPovFeature(t);
  if (opts_.add_normalized_log_pitch) {
    (*feat)(index++) = GetNormalizedLogPitchFeature(t);
  }
  if (opts_.add_delta_pitch) (*feat)(index++) = GetDeltaPitchFeature(t);
  if (opts_.add_raw_log_pitch) (*feat)(index++) = GetRawLogPitch(t);
  return true;
}

void OnlineProcessPitch::AcceptWaveform(const VectorBase<float>& waveform) {
  src_->AcceptWaveform(waveform);
}

void OnlineProcessPitch::InputFinished() { src_->InputFinished(); }

void OnlineProcessPitch::Terminate() {
  src_->Terminate();
  terminated_ = true;
}

// Column 0 of a source row is the NCCF and column 1 the pitch. raw_frame_ is scratch space shared
// with GetRawLogPitch and AccumulateFrame, so a value must be taken out before the next read.
float OnlineProcessPitch::GetRawNccf(int32_t t) {
  src_->GetFrame(t, &raw_frame_);
  return raw_frame_(0);
}

float OnlineProcessPitch::GetRawLogPitch(int32_t t) {
  src_->GetFrame(t, &raw_frame_);
  return static_cast<float>(std::log(static_cast<double>(raw_frame_(1))));
}

float OnlineProcessPitch::GetPovFeature(int32_t t) {
  return opts_.pov_scale * NccfToPovFeature(GetRawNccf(t)) + opts_.pov_offset;
}

// Subtracts a mean weighted by voicing, so unvoiced frames hardly move it: weights 0.9 and 0.1 on
// log-pitches 5.0 and 6.0 give 5.1. The stats reference stays valid across GetRawLogPitch, which
// does not touch the ring.
float OnlineProcessPitch::GetNormalizedLogPitchFeature(int32_t t) {
  const NormalizationStats& stats = UpdateNormalizationStats(t);
  const float log_pitch = GetRawLogPitch(t);
  const float mean = static_cast<float>(stats.sum_log_pitch_pov / stats.sum_pov);
  return (log_pitch - mean) * opts_.pitch_scale;
}

// Copies just the log-pitches around t, cut at the ends of the track. With a delta window of 2, t
// = 1 and 10 source frames, rows 0 to 3 are filled and t is row 1, hence the t - begin passed to
// Compute.
float OnlineProcessPitch::GetDeltaPitchFeature(int32_t t) {
  const int32_t begin = std::max(0, t - opts_.delta_window);
  const int32_t end =
      std::min(src_->NumFramesReady(), t + opts_.delta_window + 1);
  delta_input_.Resize(end - begin, 1, kUndefined);
  for (int32_t f = begin; f < end; ++f) {
    delta_input_(f - begin, 0) = GetRawLogPitch(f);
  }
  delta_->Compute(delta_input_, t - begin, &delta_output_);
  return delta_output_(1) * opts_.delta_pitch_scale;
}

int32_t OnlineProcessPitch::WindowBegin(int32_t t) const {
  return std::max(0, t - opts_.normalization_left_context);
}

// One past the last frame of the window, cut at the frames available: t = 10 with a right context
// of 75 and 50 frames gives 50.
int32_t OnlineProcessPitch::WindowEnd(int32_t t, int32_t num_frames) const {
  return std::min(num_frames, t + opts_.normalization_right_context + 1);
}

// Adds frame t to the sums with sign 1 and takes it out with -1. Both directions round to float
// before widening, so a frame is removed with the same value it was added with, as long as the
// source has not changed in between.
void OnlineProcessPitch::AccumulateFrame(int32_t t, int sign,
                                         NormalizationStats* stats) {
  src_->GetFrame(t, &raw_frame_);
  const float pov = NccfToPov(raw_frame_(0));
  const float log_pitch =
      static_cast<float>(std::log(static_cast<double>(raw_frame_(1))));
  const float weighted = pov * log_pitch;
  stats->sum_pov += sign * static_cast<double>(pov);
  stats->sum_log_pitch_pov += sign * static_cast<double>(weighted);
}

// Returns the sums for frame t by the cheapest route: the slot itself if current, else the sums of
// frame t - 1 moved by one frame, else a full pass over the window. The reference points into the
// ring, and a later call may overwrite or reallocate it.
const OnlineProcessPitch::NormalizationStats&
OnlineProcessPitch::UpdateNormalizationStats(int32_t t) {
  const int32_t ring_size = opts_.norm_stats_buffer_size;
  const size_t slot = static_cast<size_t>(t % ring_size);
  // The ring grows as slots are needed, up to ring_size. This must come before the reference to
  // the slot is taken below, because resizing can move the storage.
  if (normalization_stats_.size() <= slot) {
    normalization_stats_.resize(slot + 1);
  }
  const int32_t num_frames = src_->NumFramesReady();
  // Finishing the input may alter the source without changing its frame count, so this flag is
  // compared along with the count.
  const bool finished = src_->IsLastFrame(num_frames - 1);
  // A slot is current for frame f when it holds f's sums and the source has
  // not changed since they were computed. The frame is recorded because a
  // slot is shared by every frame ring_size apart.
  auto is_current = [&](const NormalizationStats& s, int32_t f) {
    return s.frame == f && s.cur_num_frames == num_frames &&
           s.input_finished == finished;
  };
  NormalizationStats& stats = normalization_stats_[slot];
  if (is_current(stats, t)) return stats;

  if (t > 0) {
    // The previous slot may not exist yet: with a ring of 1000, a first read at t = 1000 makes
    // slot 0 alone, while frame 999 belongs in slot 999.
    const size_t prev_slot = static_cast<size_t>((t - 1) % ring_size);
    if (prev_slot < normalization_stats_.size() &&
        is_current(normalization_stats_[prev_slot], t - 1)) {
      // The window moves by at most one frame at each end.
      NormalizationStats derived = normalization_stats_[prev_slot];
      derived.frame = t;
      const int32_t old_begin = WindowBegin(t - 1);
      // With a left context of 75, frame 0 leaves when t goes from 75 to 76; before that, both
      // windows begin at 0.
      if (WindowBegin(t) > old_begin) AccumulateFrame(old_begin, -1, &derived);
      const int32_t old_end = WindowEnd(t - 1, num_frames);
      // With a right context of 75 and 100 frames, t = 24 brings in frame 99, while t = 25 adds
      // nothing as the end is already at 100.
      if (WindowEnd(t, num_frames) > old_end) {
        AccumulateFrame(old_end, 1, &derived);
      }
      stats = derived;
      return stats;
    }
  }

  NormalizationStats fresh;
  fresh.frame = t;
  fresh.cur_num_frames = num_frames;
  fresh.input_finished = finished;
  const int32_t end = WindowEnd(t, num_frames);
  for (int32_t f = WindowBegin(t); f < end; ++f) {
    AccumulateFrame(f, 1, &fresh);
  }
  stats = fresh;
  return stats;
}

namespace {

// Samples per chunk for "frames-per-chunk" frames.
int32_t ChunkSamples(const PitchExtractionOptions& opts) {
  // 10 frames at 16000 Hz with a 10 ms shift give 1600 samples. The fraction is dropped, so a
  // positive frame count can still yield 0, which callers have to handle.
  return static_cast<int32_t>(opts.frames_per_chunk * opts.samp_freq *
                              opts.frame_shift_ms / 1000.0f);
}

// Rows filled so far in a working matrix that doubles when full.
class GrowingRows {
 public:
  explicit GrowingRows(int32_t cols) : rows_(100, cols) {}

  // The returned view points into rows_, so it must be filled before the next call, which may
  // reallocate. Capacity goes 100, 200, 400, and kCopyData carries the filled rows over. used()
  // already counts the new row, which is why callers fill it with frame used() - 1.
  SubVector<float> Next() {
    if (used_ == rows_.NumRows()) {
      rows_.Resize(2 * rows_.NumRows(), rows_.NumCols(), kCopyData);
    }
    return rows_.Row(used_++);
  }
  int32_t used() const { return used_; }
  // The filled rows, or (with a warning) an empty matrix when there are
  // none.
  void Output(Matrix<float>* output) const {
    if (used_ == 0) {
      KALDI_WARN << "No features output since wave file too short";
      output->Resize(0, 0);
    } else {
      *output = rows_.RowRange(0, used_);
    }
  }

 private:
  Matrix<float> rows_;
  int32_t used_ = 0;
};

// Feeds `wave` to `stream` in chunks of chunk_samples samples (the whole
// wave at once when chunk_samples <= 0), finishing the input with the last
// chunk; after every chunk, `on_chunk` reads what became ready.
template <typename Stream, typename OnChunk>
void FeedInChunks(const VectorBase<float>& wave, int32_t chunk_samples,
                  Stream* stream, OnChunk on_chunk) {
  // 3500 samples in chunks of 1600 go in as 1600, 1600 and 300. An empty wave skips the loop, so
  // neither the stream nor on_chunk is called.
  int32_t offset = 0;
  while (offset < wave.Dim()) {
    const int32_t n = chunk_samples > 0
                          ? std::min(chunk_samples, wave.Dim() - offset)
                          : wave.Dim();
    stream->AcceptWaveform(wave.Range(offset, n));
    offset += n;
    // The input is finished before on_chunk runs, so the last read also picks up the frames
    // released by finishing.
    if (offset == wave.Dim()) stream->InputFinished();
    on_chunk();
  }
}

}  // namespace

void ComputeKaldiPitchFirstPass(const PitchExtractionOptions& opts,
                                const VectorBase<float>& wave,
                                Matrix<float>* output) {
  const int32_t chunk_samples = ChunkSamples(opts);
  // FeedInChunks would take a size of zero or less as "whole wave at once", which would not
  // imitate online reading.
  CHECK(opts.frames_per_chunk > 0 && chunk_samples > 0)
      << " first-pass pitch needs a positive \"frames-per-chunk\" (got "
      << opts.frames_per_chunk << ", " << chunk_samples
      << " samples per chunk)";
  OnlinePitchFeature pitch(opts);
  GrowingRows feats(pitch.Dim());
  FeedInChunks(wave, chunk_samples, &pitch, [&]() {
    // Each frame is stored the first time it is ready and not read again, so later revisions by
    // the tracker do not reach the output.
    while (feats.used() < pitch.NumFramesReady()) {
      SubVector<float> row = feats.Next();
      pitch.GetFrame(feats.used() - 1, &row);
    }
  });
  feats.Output(output);
}

void ComputeKaldiPitch(const PitchExtractionOptions& opts,
                       const VectorBase<float>& wave, Matrix<float>* output) {
  if (opts.simulate_first_pass_online) {
    ComputeKaldiPitchFirstPass(opts, wave, output);
    return;
  }
  OnlinePitchFeature pitch(opts);
  if (opts.frames_per_chunk == 0) {
    pitch.AcceptWaveform(wave);
  } else {
    const int32_t chunk_samples = ChunkSamples(opts);
    // The loop below advances by this amount, so zero would never end.
    CHECK(chunk_samples > 0)
        << " pitch: \"frames-per-chunk\" " << opts.frames_per_chunk << " gives "
        << chunk_samples << " samples per chunk";
    for (int32_t offset = 0; offset < wave.Dim(); offset += chunk_samples) {
      const int32_t n = std::min(chunk_samples, wave.Dim() - offset);
      pitch.AcceptWaveform(wave.Range(offset, n));
    }
  }
  // Frames are read after this point, so the output holds the tracker's final values whatever the
  // chunk size.
  pitch.InputFinished();
  const int32_t num_frames = pitch.NumFramesReady();
  if (num_frames == 0) {
    KALDI_WARN << "No frames output in pitch extraction";
    output->Resize(0, 0);
    return;
  }
  output->Resize(num_frames, pitch.Dim());
  for (int32_t t = 0; t < num_frames; ++t) {
    SubVector<float> row = output->Row(t);
    pitch.GetFrame(t, &row);
  }
}

void ComputeAndProcessKaldiPitch(const PitchExtractionOptions& pitch_opts,
                                 const ProcessPitchOptions& process_opts,
                                 const VectorBase<float>& wave,
                                 Matrix<float>* output) {
  const int32_t chunk_samples = ChunkSamples(pitch_opts);
  if (pitch_opts.simulate_first_pass_online) {
    // Outside the simulation a chunk size of 0 is allowed and feeds the whole wave in one call.
    CHECK(pitch_opts.frames_per_chunk > 0 && chunk_samples > 0)
        << " first-pass pitch needs a positive \"frames-per-chunk\" (got "
        << pitch_opts.frames_per_chunk << ", " << chunk_samples
        << " samples per chunk)";
  }
  OnlinePitchFeature pitch(pitch_opts);
  // Declared after pitch, which it points to, so that it is destroyed first. Audio is fed to this
  // object, which passes it on to pitch.
  OnlineProcessPitch processed(process_opts, &pitch);
  GrowingRows feats(processed.Dim());
  // Frames are read as soon as they are ready in both modes, as an online
  // reader would read them.
  FeedInChunks(wave, chunk_samples, &processed, [&]() {
    while (feats.used() < processed.NumFramesReady()) {
      SubVector<float> row = feats.Next();
      processed.GetFrame(feats.used() - 1, &row);
    }
  });
  if (pitch_opts.simulate_first_pass_online) {
    feats.Output(output);
    return;
  }
  // The rows gathered while feeding are dropped here and each frame is read again, now with the
  // complete track behind its pitch, mean and delta.
  const int32_t num_frames = processed.NumFramesReady();
  output->Resize(num_frames, processed.Dim());
  for (int32_t t = 0; t < num_frames; ++t) {
    SubVector<float> row = output->Row(t);
    processed.GetFrame(t, &row);
  }
}

}  // namespace kaldi

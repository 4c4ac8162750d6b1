// Options of the online pitch tracker (framing, search range, filters, the
// energy ballast and the trellis memory bounds), read from option files in
// --name=value form.
//
//   kaldi::PitchExtractionOptions opts;
//   opts.Register(&po);   // "min-f0", "max-f0", "frame-info-buffer", ...
#ifndef ENGINE_FRONTEND_PITCH_OPTIONS_H_
#define ENGINE_FRONTEND_PITCH_OPTIONS_H_

#include <cstdint>

#include "util/parse-options.h"

namespace kaldi {

struct PitchExtractionOptions {
  float samp_freq = 16000.0f;        // Hz
  float frame_shift_ms = 10.0f;      // ms
  float frame_length_ms = 25.0f;     // ms
  float preemph_coeff = 0.0f;
  float min_f0 = 50.0f;              // Hz
  float max_f0 = 400.0f;             // Hz
  float soft_min_f0 = 10.0f;         // Hz
  float penalty_factor = 0.1f;
  float lowpass_cutoff = 1000.0f;    // Hz
  float resample_freq = 4000.0f;     // Hz
  float delta_pitch = 0.005f;
  float nccf_ballast = 7000.0f;
  int32_t lowpass_filter_width = 1;
  int32_t upsample_filter_width = 5;
  int32_t max_frames_latency = 0;
  int32_t frames_per_chunk = 0;
  bool simulate_first_pass_online = false;
  // The early frames are rescored once, at this frame (or at the end of
  // shorter input), with the energy of everything seen by then.
  int32_t recompute_frame = 500;
  // Trellis columns kept after recompute_frame; a value below 1 keeps one.
  int32_t frame_info_buffer = 500;
  bool nccf_ballast_online = false;
  bool snip_edges = true;
  int32_t pitch_chunk_size = 1600;   // samples

  void Register(OptionsItf* opts);

  // Correlation window and frame shift in samples of the downsampled signal
  // (100 and 40 at the defaults).
  int32_t NccfWindowSize() const {
    return static_cast<int32_t>(resample_freq * frame_length_ms / 1000.0f);
  }
  int32_t NccfWindowShift() const {
    return static_cast<int32_t>(resample_freq * frame_shift_ms / 1000.0f);
  }
};

}  // namespace kaldi

#endif  // ENGINE_FRONTEND_PITCH_OPTIONS_H_

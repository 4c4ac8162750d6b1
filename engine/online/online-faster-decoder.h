// The option group of the HCLG session decoder: the lattice-faster search
// options followed by the session decoder's own (beam adaptation to the
// real-time factor, frames decoded per call, and options carried for the
// model's option file).
#ifndef ENGINE_ONLINE_ONLINE_FASTER_DECODER_H_
#define ENGINE_ONLINE_ONLINE_FASTER_DECODER_H_

#include <cstdint>

#include "engine/decoder/lattice-faster-decoder.h"
#include "util/parse-options.h"

namespace zelvar {

struct OnlineFasterDecoderOpts : public kaldi::LatticeFasterDecoderConfig {
  float rt_min = 0.7f;   // below it the beam grows
  float rt_max = 0.75f;  // above it the beam shrinks
  int32_t silence_detection_interval = 10;  // frames per Decode call
  int32_t inter_utt_sil = 50;               // carried
  int32_t max_utt_length = 1500;            // carried
  int32_t update_interval = 3;              // carried
  float beam_update = 0.01f;
  float max_beam_update = 0.05f;
  bool require_final = true;       // carried
  bool output_partial = false;     // read by the session's decoding loop
  bool output_time_stamp = false;
  int32_t nbest = 1;               // carried

  // The search options first, then the session decoder's own.
  void Register(kaldi::OptionsItf* opts);
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_ONLINE_FASTER_DECODER_H_

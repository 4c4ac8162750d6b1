#include "engine/online/online-faster-decoder.h"

namespace zelvar {

void OnlineFasterDecoderOpts::Register(kaldi::OptionsItf* opts) {
  kaldi::LatticeFasterDecoderConfig::Register(opts);
  opts->Register("rt-min", &rt_min,
                 "Approximate minimum decoding run time factor");
  opts->Register("rt-max", &rt_max,
                 "Approximate maximum decoding run time factor");
  opts->Register("update-interval", &update_interval,
                 "Beam update interval in frames");
  opts->Register("beam-update", &beam_update, "Beam update rate");
  opts->Register("max-beam-update", &max_beam_update, "Max beam update rate");
  opts->Register("inter-utt-sil", &inter_utt_sil,
                 "Maximum # of silence frames to trigger new utterance");
  opts->Register("max-utt-length", &max_utt_length,
                 "If the utterance becomes longer than this number of frames, "
                 "shorter silence is acceptable as an utterance separator");
  opts->Register("silence-detection-interval", &silence_detection_interval,
                 "Detect silence after each #frames");
  opts->Register("require-final", &require_final,
                 "trace back from final states when detecting end of "
                 "utterance");
  opts->Register("output-partial", &output_partial,
                 "output partial result during decoding");
  opts->Register("nbest", &nbest, "return #nbest results when needed");
  opts->Register("output-time-stamp", &output_time_stamp,
                 "output time stamp  during decoding");
}

}  // namespace zelvar

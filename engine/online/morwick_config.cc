/*
 * Binds five option names to fields of the record, so that reading the option file writes straight
 * into them.
 */
#include "engine/online/morwick_config.h"

#include "util/parse-options.h"

namespace zelvar {

MorwickConfig::~MorwickConfig() = default;

void MorwickConfig::Register(kaldi::OptionsItf* opts) {
  opts->Register("silence-phone-penalty", &silence_phone_penalty,
                 "penalty set to the silence phone 5");
  opts->Register("ios-silence-phone-penalty", &ios_silence_phone_penalty,
                 "penalty set to the silence phone 5 for ios");
  // The VAD configuration is built from this string before the option file is read, so it gets the
  // default.
  opts->Register("silence-phone-str", &silence_phone_str,
                 "silence phone str eg. 1:2:3:4:5");
  opts->Register("enable-segmenter", &enable_segmenter,
                 "enable segmenter or not.");
  opts->Register("dump-debug-audio", &dump_debug_audio,
                 "dump the audio that can't finish decoding in 1s.");
}

}  // namespace zelvar

#include "engine/nimra/nimra_decodable.h"

#include "util/parse-options.h"

namespace zelvar {

void NimraDecodableConfig::Register(kaldi::OptionsItf* opts) {
  opts->Register("nimra-acoustic-scale", &acoustic_scale,
                 "Scaling factor for acoustic likelihoods");
}

}  // namespace zelvar

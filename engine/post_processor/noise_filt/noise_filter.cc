#include "engine/post_processor/noise_filt/noise_filter.h"

#include "base/registry.h"
#include "util/kaldi-error.h"

namespace zelvar {

void NoiseFilter::Init(const PostProcessorConfig& /*config*/) {
  KALDI_ERR << "The post-processor NoiseFilter is not built yet";
}

bool NoiseFilter::Process(DecoderResult* /*result*/) { return true; }

ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, NoiseFilter);

}  // namespace zelvar

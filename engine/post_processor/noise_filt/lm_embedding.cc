#include "engine/post_processor/noise_filt/lm_embedding.h"

#include "base/registry.h"
#include "util/kaldi-error.h"

namespace zelvar {

void LMEmbedding::Init(const PostProcessorConfig& /*config*/) {
  KALDI_ERR << "The post-processor LMEmbedding is not built yet";
}

bool LMEmbedding::Process(DecoderResult* /*result*/) { return true; }

ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, LMEmbedding);

}  // namespace zelvar

// The post-processor registered as "LMEmbedding". Its network is not built yet:
// Init refuses, so a model that names it fails to load instead of running
// without it.
#ifndef ENGINE_POST_PROCESSOR_NOISE_FILT_LM_EMBEDDING_H_
#define ENGINE_POST_PROCESSOR_NOISE_FILT_LM_EMBEDDING_H_

#include "engine/interface/post_processor.h"

namespace zelvar {

class LMEmbedding : public PostProcessor {
 public:
  // Raises the toolkit error: the processor is not built yet.
  void Init(const PostProcessorConfig& config) override;
  // Lets the chain go on.
  bool Process(DecoderResult* result) override;
  using PostProcessor::Process;
};

}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_NOISE_FILT_LM_EMBEDDING_H_

// The post-processor registered as "NoiseFilter". Its network is not built yet:
// Init refuses, so a model that names it fails to load instead of running
// without it.
#ifndef ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILTER_H_
#define ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILTER_H_

#include "engine/interface/post_processor.h"

namespace zelvar {

class NoiseFilter : public PostProcessor {
 public:
  // Raises the toolkit error: the processor is not built yet.
  void Init(const PostProcessorConfig& config) override;
  // Lets the chain go on.
  bool Process(DecoderResult* result) override;
  using PostProcessor::Process;
};

}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILTER_H_

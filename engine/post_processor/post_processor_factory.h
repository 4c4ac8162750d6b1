// Builds the post-processor chain of a model from its configuration: one
// processor per registered name of `model_type`, in that order.
#ifndef ENGINE_POST_PROCESSOR_POST_PROCESSOR_FACTORY_H_
#define ENGINE_POST_PROCESSOR_POST_PROCESSOR_FACTORY_H_

#include <memory>

#include "engine/interface/post_processor.h"
#include "engine/post_processor/post_processor.pb.h"

namespace zelvar {

class PostProcessorFactory {
 public:
  // The head of the chain, or null when no name is registered. A name the
  // registry does not hold is left out with an ERROR naming it. Init runs
  // on the first processor, then on the others from the last to the second;
  // each gets the whole configuration.
  static std::unique_ptr<PostProcessor> Create(PostProcessorConfig config);
};

}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_POST_PROCESSOR_FACTORY_H_

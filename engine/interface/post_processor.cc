#include "engine/interface/post_processor.h"

namespace zelvar {

void PostProcessor::Init(const PostProcessorConfig& /*config*/) {}

bool PostProcessor::Process(std::string* /*text*/) { return true; }

}  // namespace zelvar

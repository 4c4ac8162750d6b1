/*
 * Holds the decoder's optional FST and rescorer, and makes copies that share the first and
 * duplicate the second.
 */
#include "engine/online/graph_manager/rnnt_manager.h"

#include <utility>

#include "engine/online/graph_manager/cascade.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/rescorer/lm_rescorer.h"

namespace zelvar {

ZUDU_REGISTER_CLASS(graph_manager_registry, GraphResourceManager,
                    RnntDecoderResource);

RnntDecoderResource::RnntDecoderResource() {}

RnntDecoderResource::RnntDecoderResource(const RnntDecoderResource& other)
    : GraphResourceManager(other), graph_(other.graph_) {
  // A rescorer is owned by one resource, so the copy gets its own instead of a second owner of the
  // same object.
  if (other.rescorer_ != nullptr) rescorer_ = other.rescorer_->Copy();
}

RnntDecoderResource::~RnntDecoderResource() {}

void RnntDecoderResource::SetRescorer(std::unique_ptr<LMRescorer> rescorer) {
  rescorer_ = std::move(rescorer);
}

LMRescorer* RnntDecoderResource::GetRescorer() const { return rescorer_.get(); }

void RnntDecoderResource::Load(const GraphResourceConfig& config) {
  if (config.graph().empty()) return;
  // Copies made earlier keep the previous FST alive through their own shared pointers.
  graph_.reset(dcd::Cascade::ReadFst(config.graph()).release());
}

void RnntDecoderResource::ReloadGraph(const std::string&) {}

}  // namespace zelvar

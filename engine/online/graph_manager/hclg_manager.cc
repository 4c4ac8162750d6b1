#include "engine/online/graph_manager/hclg_manager.h"

#include <limits>
#include <utility>

#include "base/log_lite.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/rescorer/lm_rescorer.h"

namespace zelvar {

ZUDU_REGISTER_CLASS(graph_manager_registry, GraphResourceManager,
                    HclgDecoderResource);

HclgDecoderResource::HclgDecoderResource() {}

HclgDecoderResource::HclgDecoderResource(std::shared_ptr<const Graph> graph)
    : graph_(std::move(graph)) {
  name_ = "HclgDecoderResource";
}

HclgDecoderResource::HclgDecoderResource(const std::string& paths) {
  LoadbyGraphPath(paths);
}

HclgDecoderResource::~HclgDecoderResource() {}

void HclgDecoderResource::LoadbyGraphPath(const std::string& paths) {
  // Cascade::Read also sets the cache limit; set here first as the load's
  // own step, so it holds whatever the cascade does.
  FLAGS_fst_default_cache_gc_limit = 2097152;
  cascade_ = dcd::Cascade::Read(paths);
  graph_.reset(cascade_->Rebuild().release());
}

void HclgDecoderResource::Load(const GraphResourceConfig& config) {
  LoadbyGraphPath(config.graph());
}

void HclgDecoderResource::ReloadGraph(const std::string&) {
  LOG("FATAL") << "Can not reload graph on HCLG model";
}

std::shared_ptr<const HclgDecoderResource::Graph>
HclgDecoderResource::GetGraph() const {
  if (graph_ == nullptr || cascade_ == nullptr || cascade_->fsts_.size() < 2) {
    return graph_;
  }
  return std::shared_ptr<const Graph>(graph_->Copy(true));
}

std::string HclgDecoderResource::ArcBeyond(int64_t max_ilabel,
                                           int64_t max_olabel) const {
  if (cascade_ == nullptr) {
    return graph_ == nullptr
               ? ""
               : dcd::Cascade::FirstArcBeyond(*graph_, max_ilabel, max_olabel);
  }
  if (cascade_->fsts_.empty()) return "";
  // A composed graph's words come from the later FSTs, whose output labels
  // include the slots the replacement removes.
  if (cascade_->fsts_.size() > 1) {
    max_olabel = std::numeric_limits<int64_t>::max();
  }
  const dcd::GraphLabelRange& range = cascade_->label_ranges_[0];
  if (range.max_ilabel <= max_ilabel && range.max_olabel <= max_olabel) {
    return "";
  }
  return dcd::Cascade::FirstArcBeyond(*cascade_->fsts_[0], max_ilabel,
                                      max_olabel);
}

}  // namespace zelvar

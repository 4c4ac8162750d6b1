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
  // Before the first Rebuild, which would expand a recursive replacement.
  cascade_->CheckReplacement();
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
                                           int64_t max_olabel,
                                           std::string* file) const {
  if (file != nullptr) file->clear();
  if (cascade_ == nullptr) {
    return graph_ == nullptr
               ? ""
               : dcd::Cascade::FirstArcBeyond(*graph_, max_ilabel, max_olabel);
  }
  const size_t n = cascade_->fsts_.size();
  const int64_t no_limit = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < n; ++i) {
    // Input labels count in the first FST only (the later ones read the
    // first one's output); output labels in the FSTs that give the words.
    const int64_t max_in = i == 0 ? max_ilabel : no_limit;
    const int64_t max_out = i > 0 || n == 1 ? max_olabel : no_limit;
    const dcd::GraphLabelRange& range = cascade_->label_ranges_[i];
    if (range.max_ilabel <= max_in && range.max_olabel <= max_out) continue;
    if (file != nullptr && i < cascade_->paths_.size()) {
      *file = cascade_->paths_[i];
    }
    return dcd::Cascade::FirstArcBeyond(*cascade_->fsts_[i], max_in, max_out);
  }
  return "";
}

}  // namespace zelvar

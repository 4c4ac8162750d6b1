#include "engine/online/graph_manager/clg_manager.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log_lite.h"
#include "util/kaldi-error.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/rescorer/lm_rescorer.h"

namespace zelvar {

ZUDU_REGISTER_CLASS(graph_manager_registry, GraphResourceManager,
                    ClgDecoderResource);

namespace {

// The CLG decoder tells silence from speech by the arc-type file's silence
// labels. A file whose labels lie on no emitting HMM (an empty list, or the
// labels of a phone the graph does not use) still decodes, but no pause can
// end an utterance or a segment: say so once, at load.
void WarnWithoutSilence(const dcd::HMMTransitionModel& model,
                        const std::string& path) {
  const std::vector<bool>& speech = model.SpeechLabels();
  for (size_t label = 1; label < speech.size(); ++label) {
    if (!speech[label] && !model.IsNonEmitting(static_cast<int>(label))) return;
  }
  LOG("WARNING") << "The HMM arc-type file " << path << " has no HMM of the "
                 << "silence phone (none carries one of its "
                 << model.silence_labels().size() << " silence labels): the "
                 << "CLG decoder sees no silence, so no pause ends an "
                 << "utterance or a segment; compile the graph again with a "
                 << "phone table that names the silence phone \"SIL\"";
}

}  // namespace

ClgDecoderResource::ClgDecoderResource() {}

ClgDecoderResource::ClgDecoderResource(const ClgDecoderResource& other)
    : GraphResourceManager(other),
      hmm_model_(other.hmm_model_),
      rescorer_(other.rescorer_ != nullptr ? other.rescorer_->Copy()
                                           : nullptr),
      graph_(other.graph_),
      cascade_(other.cascade_ != nullptr
                   ? std::make_shared<dcd::Cascade>(*other.cascade_)
                   : nullptr),
      graph_mode_(other.graph_mode_),
      has_hotword_(other.has_hotword_),
      transition_model_path_(other.transition_model_path_) {
  if (cascade_ != nullptr &&
      (cascade_->fsts_.size() > 2 || cascade_->hotword_fst_ != nullptr ||
       cascade_->contact_fst_ != nullptr)) {
    Refresh();
  }
}

ClgDecoderResource::~ClgDecoderResource() {}

void ClgDecoderResource::Load(const GraphResourceConfig& config) {
  hmm_model_.reset(
      dcd::HMMTransitionModel::ReadFsts(config.transition_model(), 1.0f));
  if (hmm_model_ != nullptr && FLAGS_v > 0) hmm_model_->DumpInfo();
  // A file that cannot be read or holds an HMM the search cannot expand
  // fails the model's load (the HMM model has said why) instead of ending
  // the process.
  if (hmm_model_ == nullptr) {
    KALDI_ERR << "Failed to read transition model " << config.transition_model();
  }
  transition_model_path_ = config.transition_model();
  WarnWithoutSilence(*hmm_model_, config.transition_model());
  // The hotword first: a single graph FST is owned by nothing but the graph
  // Rebuild makes of it, so no read may fail after it.
  std::shared_ptr<const Graph> hotword;
  if (!config.hotword().empty()) {
    hotword = dcd::Cascade::ReadFst(config.hotword());
  }
  std::shared_ptr<dcd::Cascade> cascade = dcd::Cascade::Read(config.graph());
  if (hotword != nullptr) {
    cascade->hotword_fst_ = std::move(hotword);
    cascade->has_hotword_ = true;
  }
  // Before the first Rebuild, which would expand a recursive replacement.
  cascade->CheckReplacement();
  cascade_ = cascade;
  if (cascade_->fsts_.size() > 1) graph_mode_ = 2;
  graph_ = cascade_->Rebuild();
  if (graph_ == nullptr) {
    KALDI_ERR << "Failed to load fst from file : " << config.graph();
  }
  has_hotword_ = !config.hotword().empty();
  // The read's pass found the largest input label: a graph that fits needs
  // no other.
  if (cascade_->label_ranges_[0].max_ilabel >= hmm_model_->NumLabels()) {
    CheckGraphLabels(*cascade_->fsts_[0],
                     dcd::SplitGraphPathList(config.graph())[0]);
  }
}

void ClgDecoderResource::CheckGraphLabels(
    const Graph& first, const std::string& graph_path) const {
  // The search's input labels are those of the first FST (the graph itself,
  // or the left operand of the composition): one pass over its arcs.
  const std::string wrong = hmm_model_->CheckGraphLabels(first);
  if (!wrong.empty()) {
    KALDI_ERR << "The CLG graph " << graph_path
              << " does not fit the HMM arc-type file "
              << transition_model_path_ << " (" << hmm_model_->NumLabels()
              << " HMMs): its " << wrong
              << "; the graph and the arc-type file must come from one build";
  }
}

void ClgDecoderResource::Update(std::shared_ptr<const Graph> fst,
                                const std::string& type) {
  cascade_->Update(std::move(fst), type);
}

void ClgDecoderResource::Refresh() {
  if (graph_mode_ == 1) return;
  graph_ = cascade_->Rebuild();
}

void ClgDecoderResource::ReloadGraph(const std::string& paths) {
  // The new list is checked against the HMMs before the old one goes.
  cascade_->Update(paths, [&](const std::vector<const Graph*>& fsts) {
    if (!fsts.empty() && hmm_model_ != nullptr) {
      CheckGraphLabels(*fsts[0], dcd::SplitGraphPathList(paths)[0]);
    }
  });
  graph_mode_ = cascade_->fsts_.size() > 1 ? 2 : 1;
  graph_ = cascade_->Rebuild();
}

void ClgDecoderResource::SetRescorer(std::unique_ptr<LMRescorer> rescorer) {
  rescorer_ = std::move(rescorer);
}

LMRescorer* ClgDecoderResource::GetRescorer() const { return rescorer_.get(); }

void ClgDecoderResource::ResetRescorer(const std::string& path) {
  if (rescorer_ != nullptr) rescorer_->EnableModelByPath(path);
}

}  // namespace zelvar

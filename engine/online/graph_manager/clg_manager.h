// The graph resource of the CLG dynamic decoder: the HMM model that expands
// the graph's input labels, the cascade of FSTs (one static FST, or a lazy
// composition into whose root grammar hotword, Psm and contact grammars are
// spliced), the search graph built from it and the rescorer. Registered as
// "ClgDecoderResource". The model loads it once; every session holds a copy
// that shares the model's FSTs and HMM model:
//
//   ClgDecoderResource session(model_resource);   // shares FSTs, HMM model
//   session.Update(contact_grammar, "Contact");
//   session.Refresh();                             // a graph of its own
//
// The CLG decoder reads the members directly. With graph_mode_ 1 it shares
// graph_; with 2 it searches its own Copy(true) of graph_, whose lazy
// caches are then private to it.
#ifndef ENGINE_ONLINE_GRAPH_MANAGER_CLG_MANAGER_H_
#define ENGINE_ONLINE_GRAPH_MANAGER_CLG_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "engine/online/graph_manager/graph_resource_manager.h"

namespace fst {
template <class W> struct ArcTpl;
template <class T> class TropicalWeightTpl;
template <class A> class Fst;
}  // namespace fst

namespace zelvar {
namespace dcd {
template <class Arc> class CascadeTpl;
class HMMTransitionModel;
}  // namespace dcd

class ClgDecoderResource : public GraphResourceManager {
 public:
  typedef fst::ArcTpl<fst::TropicalWeightTpl<float>> Arc;
  typedef fst::Fst<Arc> Graph;

  ClgDecoderResource();
  // The per-session copy: the same name, HMM model and graph (shared), the
  // rescorer's Copy(), a non-owning copy of the cascade; when that cascade
  // holds more than two FSTs or a hotword or contact FST, a graph of its
  // own (Refresh).
  ClgDecoderResource(const ClgDecoderResource& other);
  ClgDecoderResource& operator=(const ClgDecoderResource&) = delete;
  ~ClgDecoderResource() override;

  // Reads the HMM model (the toolkit error "Failed to read transition
  // model" and the path when it cannot be read or searched), the `hotword`
  // FST and the cascade of the `graph` field, and builds the graph. The
  // toolkit error also when a file cannot be read (Cascade::ReadFst), when
  // there is no graph ("Failed to load fst from file : ") and when an input
  // label of the graph has no HMM in the arc-type file (naming both files
  // and the first such arc).
  void Load(const GraphResourceConfig& config) override;
  // Installs a run-time grammar in the cascade ("WakeupWord", "Psm",
  // "Contact"); Refresh builds the graph with it.
  void Update(std::shared_ptr<const Graph> fst, const std::string& type);
  // With a composed graph (graph_mode_ 2), rebuilds it from the cascade.
  void Refresh();
  // Re-reads the cascade from a path list and rebuilds the graph; the graph
  // mode follows the new FST count. A new graph with an input label beyond
  // the HMMs is refused as Load refuses it, before anything old goes: the
  // toolkit error leaves the resource as it was.
  void ReloadGraph(const std::string& paths) override;
  void SetRescorer(std::unique_ptr<LMRescorer> rescorer) override;
  LMRescorer* GetRescorer() const override;
  // Enables the rescorer's model at `path`, when there is a rescorer.
  void ResetRescorer(const std::string& path);

  std::shared_ptr<dcd::HMMTransitionModel> hmm_model_;
  std::unique_ptr<LMRescorer> rescorer_;
  std::shared_ptr<const Graph> graph_;
  std::shared_ptr<dcd::CascadeTpl<Arc>> cascade_;
  // 1: one static FST that decoders share; 2: a lazy composition.
  int32_t graph_mode_ = 1;
  // The configuration named a hotword FST.
  bool has_hotword_ = false;

 private:
  // Refuses a graph whose first FST (read from `graph_path`) has an input
  // label beyond the HMMs.
  void CheckGraphLabels(const Graph& first,
                        const std::string& graph_path) const;

  // The arc-type file the HMM model was read from, named by the label check.
  std::string transition_model_path_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_GRAPH_MANAGER_CLG_MANAGER_H_

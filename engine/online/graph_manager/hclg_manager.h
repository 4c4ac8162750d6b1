// The graph resource of the static-graph decoder: one HCLG graph, read from
// a path list (one FST, or a cascade composed lazily) or wrapped around an
// existing FST. Registered as "HclgDecoderResource".
//
//   zelvar::HclgDecoderResource resource("HCLG.fst");
//   std::shared_ptr<const fst::StdFst> graph = resource.GetGraph();
//   // keep `graph` for as long as the decoder that searches it lives
#ifndef ENGINE_ONLINE_GRAPH_MANAGER_HCLG_MANAGER_H_
#define ENGINE_ONLINE_GRAPH_MANAGER_HCLG_MANAGER_H_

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
}  // namespace dcd

class HclgDecoderResource : public GraphResourceManager {
 public:
  typedef fst::ArcTpl<fst::TropicalWeightTpl<float>> Arc;
  typedef fst::Fst<Arc> Graph;

  HclgDecoderResource();
  // Wraps an existing graph; the name is "HclgDecoderResource".
  explicit HclgDecoderResource(std::shared_ptr<const Graph> graph);
  // Reads the graph of a path list (LoadbyGraphPath); the name stays empty.
  explicit HclgDecoderResource(const std::string& paths);
  ~HclgDecoderResource() override;

  // Sets `fst_default_cache_gc_limit` to 2097152, reads the path list into a
  // new cascade (replacing the previous one and its FSTs) and makes its
  // graph the resource's graph. Reading failures end the process.
  void LoadbyGraphPath(const std::string& paths);
  // LoadbyGraphPath with the configuration's `graph` field.
  void Load(const GraphResourceConfig& config) override;
  // Not supported: ends the process.
  void ReloadGraph(const std::string& paths) override;

  // The graph for one decoder, to be kept as long as that decoder lives. A
  // graph of one FST is shared as is; a lazily composed graph fills caches
  // while it is searched, so each call gives a new copy with caches of its
  // own. Null before a graph was loaded. A copy refers to the FSTs of the
  // resource's cascade: the resource must outlive it.
  std::shared_ptr<const Graph> GetGraph() const;

  // The first arc whose input label lies above `max_ilabel` (in the first
  // FST, whose input labels the decoders score) or whose output label lies
  // above `max_olabel` (in the FSTs whose output labels are the words the
  // decoders give: a graph of one FST, or every FST of a cascade after the
  // first), described as by CascadeTpl::FirstArcBeyond; empty when there is
  // none. `file`, when given, receives the path of the FST that holds it
  // (empty for a wrapped graph). A graph that fits is answered from the
  // label ranges its read found, without another pass.
  std::string ArcBeyond(int64_t max_ilabel, int64_t max_olabel,
                        std::string* file = nullptr) const;

 private:
  // The graph the decoders search; for one FST, that FST.
  std::shared_ptr<const Graph> graph_;
  // The cascade the graph was built from; null for a wrapped graph. Declared
  // after graph_, so it is destroyed (with its FSTs) first.
  std::unique_ptr<dcd::CascadeTpl<Arc>> cascade_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_GRAPH_MANAGER_HCLG_MANAGER_H_

// The graph resource of the RNN-T decoder: an optional FST and the language-
// model rescorer. Registered as "RnntDecoderResource"; the session engine
// gives each session a copy that shares the FST.
#ifndef ENGINE_ONLINE_GRAPH_MANAGER_RNNT_MANAGER_H_
#define ENGINE_ONLINE_GRAPH_MANAGER_RNNT_MANAGER_H_

#include <memory>
#include <string>

#include "engine/online/graph_manager/graph_resource_manager.h"

namespace fst {
template <class W> struct ArcTpl;
template <class T> class TropicalWeightTpl;
template <class A> class Fst;
}  // namespace fst

namespace zelvar {

class RnntDecoderResource : public GraphResourceManager {
 public:
  typedef fst::Fst<fst::ArcTpl<fst::TropicalWeightTpl<float>>> Graph;

  RnntDecoderResource();
  // Same name and graph (shared); the rescorer's Copy() when it has one.
  RnntDecoderResource(const RnntDecoderResource& other);
  RnntDecoderResource& operator=(const RnntDecoderResource&) = delete;
  ~RnntDecoderResource() override;

  // Takes the rescorer, deleting the previous one.
  void SetRescorer(std::unique_ptr<LMRescorer> rescorer) override;
  LMRescorer* GetRescorer() const override;
  // Reads the FST the `graph` field names, replacing the previous one; an
  // empty field reads nothing. Reading failures end the process.
  void Load(const GraphResourceConfig& config) override;
  // Does nothing.
  void ReloadGraph(const std::string& paths) override;

  // The FST, shared read-only by the copies; null when none was named.
  const std::shared_ptr<const Graph>& graph() const { return graph_; }

 private:
  std::unique_ptr<LMRescorer> rescorer_;
  // Declared after rescorer_, so it is released first.
  std::shared_ptr<const Graph> graph_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_GRAPH_MANAGER_RNNT_MANAGER_H_

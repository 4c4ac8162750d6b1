// The decoding-graph resource of a model: the object that owns the graph the
// decoder walks and, for the decoders that rescore during search, the
// language-model rescorer. Implementations register themselves by class name
// in "graph_manager_registry"; the model loader creates one by the
// `model_type` of its GraphResourceConfig, sets `name_` and calls Load once:
//
//   std::unique_ptr<GraphResourceManager> resource =
//       GraphResourceManager::Create(config.model_type());
//   if (resource == nullptr) ...   // unknown name
//   resource->name_ = config.model_type();
//   resource->Load(config);
#ifndef ENGINE_ONLINE_GRAPH_MANAGER_GRAPH_RESOURCE_MANAGER_H_
#define ENGINE_ONLINE_GRAPH_MANAGER_GRAPH_RESOURCE_MANAGER_H_

#include <memory>
#include <string>

#include "base/registry.h"

namespace zelvar {

class GraphResourceConfig;
class LMRescorer;

class GraphResourceManager {
 public:
  GraphResourceManager() = default;
  virtual ~GraphResourceManager();

  // Takes the rescorer. The default keeps none: the rescorer is destroyed
  // when the call returns.
  virtual void SetRescorer(std::unique_ptr<LMRescorer> rescorer);
  // The resource's rescorer (owned by the resource), or null (the default).
  virtual LMRescorer* GetRescorer() const;
  // Reads the graph the configuration names.
  virtual void Load(const GraphResourceConfig& config) = 0;
  // Replaces the graph by the one a comma-separated path list names, where
  // the resource supports it.
  virtual void ReloadGraph(const std::string& paths) = 0;

  // A new resource of the class registered under `name` in
  // "graph_manager_registry", or null when no class has that name.
  static std::unique_ptr<GraphResourceManager> Create(const std::string& name);

  // The registry name the resource was created under; the session engine
  // chooses the decoder by it. Empty until the loader sets it.
  std::string name_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_GRAPH_MANAGER_GRAPH_RESOURCE_MANAGER_H_

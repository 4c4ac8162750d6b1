/*
 * Supplies the base class's defaults, which keep no rescorer, and creates resources by class name
 * through the registry.
 */
#include "engine/online/graph_manager/graph_resource_manager.h"

#include "engine/rescorer/lm_rescorer.h"

namespace zelvar {

GraphResourceManager::~GraphResourceManager() {}

// The unnamed argument is destroyed here, which needs the complete LMRescorer type from
// lm_rescorer.h.
void GraphResourceManager::SetRescorer(std::unique_ptr<LMRescorer>) {}

LMRescorer* GraphResourceManager::GetRescorer() const { return nullptr; }

std::unique_ptr<GraphResourceManager> GraphResourceManager::Create(
    const std::string& name) {
  return std::unique_ptr<GraphResourceManager>(
      static_cast<GraphResourceManager*>(
          zudu::ClassRegistryInstance<graph_manager_registryRegistryTag>()
              .DoGetObject(name)));
}

}  // namespace zelvar

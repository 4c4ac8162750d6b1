/*
 * Turns a list of names into a linked chain in which each processor owns the next through next_,
 * so the head owns them all. Create first filters the names against the registry, then builds the
 * head, then links the remainder from the back.
 */
#include "engine/post_processor/post_processor_factory.h"

#include <string>
#include <vector>

#include "base/log_lite.h"
#include "base/registry.h"

namespace zelvar {

namespace {

bool IsRegistered(const zudu::ClassRegistryBase& registry,
                  const std::string& name) {
  for (uint64_t i = 0; i < registry.ClassCount(); ++i) {
    if (registry.ClassName(i) == name) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<PostProcessor> PostProcessorFactory::Create(
    PostProcessorConfig config) {
  auto& registry =
      zudu::ClassRegistryInstance<postprocessor_registryRegistryTag>();
  // Unknown names are left out, so that the chain has no hole.
  std::vector<std::string> names;
  for (const std::string& name : config.model_type()) {
    if (!IsRegistered(registry, name)) {
      LOG("ERROR") << "Post-processor \"" << name
                   << "\" is not registered; left out of the chain";
      continue;
    }
    names.push_back(name);
  }
  // Needed before names[0], and before names.size() - 1, which would wrap around for an empty
  // list.
  if (names.empty()) return nullptr;
  auto make = [&](const std::string& name) {
    // The unique_ptr takes ownership of the new object at once, before Init runs.
    std::unique_ptr<PostProcessor> p(
        static_cast<PostProcessor*>(registry.DoGetObject(name)));
    p->Init(config);
    return p;
  };
  std::unique_ptr<PostProcessor> head = make(names[0]);
  std::unique_ptr<PostProcessor> rest;
  // For A, B, C this builds C, then B with C behind it, and A gets B after the loop. With one name
  // i starts at 0 and the body is skipped.
  for (size_t i = names.size() - 1; i >= 1; --i) {
    std::unique_ptr<PostProcessor> p = make(names[i]);
    p->next_ = std::move(rest);
    rest = std::move(p);
  }
  head->next_ = std::move(rest);
  return head;
}

}  // namespace zelvar

#include "base/registry.h"

#include <cstdio>
#include <cstdlib>

namespace zudu {

void ClassRegistryBase::DoAddClass(const std::string& name, Factory factory) {
  if (class_map_.count(name) != 0) {
    // Registrations run before main, possibly before the logger exists, and
    // a duplicate is a build mistake: say so plainly and stop.
    fprintf(stderr,
            "ClassRegister: class %s already registered. One possibility: "
            "Duplicated class definition (maybe the same source file) is "
            "being linked into more than one shared libraries or both shared "
            "library and executable\n",
            name.c_str());
    abort();
  }
  class_map_.emplace(name, factory);
  class_names_.push_back(name);
}

void* ClassRegistryBase::DoGetObject(const std::string& name) const {
  auto it = class_map_.find(name);
  return it == class_map_.end() ? nullptr : it->second();
}

}  // namespace zudu

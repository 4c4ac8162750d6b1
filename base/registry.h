// Named class registries: implementations of an interface register
// themselves at start-up under their class name with a factory, and code that
// needs an object asks the registry of the interface for a new one by name.
// A registry is identified at build time by a tag type.
//
//   // In the implementation's unit, inside namespace zelvar:
//   ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, NoiseFilter);
//   // Where an object is needed:
//   auto* p = static_cast<zelvar::PostProcessor*>(
//       zudu::ClassRegistryInstance<zelvar::postprocessor_registryRegistryTag>()
//           .DoGetObject("NoiseFilter"));   // null for an unknown name
//
// Units that register classes must be linked whole (see cmake/zelvar.cmake).
#ifndef BASE_REGISTRY_H_
#define BASE_REGISTRY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zudu {

// The name-to-factory map shared by every registry type.
class ClassRegistryBase {
 public:
  // Creates a new object; the caller owns it.
  typedef void* (*Factory)();

  // Adds a class. A name already present writes a message to standard error
  // and aborts the process.
  void DoAddClass(const std::string& name, Factory factory);
  // A new object of the class registered under exactly this name, or null.
  void* DoGetObject(const std::string& name) const;

  uint64_t ClassCount() const { return class_names_.size(); }
  // The i-th registered name, in registration order.
  const std::string& ClassName(uint64_t i) const { return class_names_[i]; }

 private:
  std::map<std::string, Factory> class_map_;
  std::vector<std::string> class_names_;
};

// The registry of the classes derived from T: DoGetObject's result points to
// a T.
template <typename T>
class ClassRegistry : public ClassRegistryBase {
 public:
  typedef T BaseType;
};

// The one registry of a tag, created on first use.
template <typename Tag>
typename Tag::Registry& ClassRegistryInstance() {
  static typename Tag::Registry registry;
  return registry;
}

// The factory stored for each class: a new Derived, as a pointer to Base.
template <typename Base, typename Derived>
void* ClassRegistry_NewObject() {
  return static_cast<Base*>(new Derived);
}

// Defined at file scope in the unit of a registered class: adds the class to
// the tag's registry at start-up.
template <typename Tag>
class ClassRegisterer {
 public:
  ClassRegisterer(const std::string& name, ClassRegistryBase::Factory factory) {
    ClassRegistryInstance<Tag>().DoAddClass(name, factory);
  }
};

}  // namespace zudu

// Declares the tag type <registry>RegistryTag of a registry whose objects
// are base_class.
#define ZUDU_DEFINE_REGISTRY(registry, base_class)        \
  struct registry##RegistryTag {                          \
    typedef ::zudu::ClassRegistry<base_class> Registry;   \
  }

// Registers derived_class under its own name (as written) in the registry
// whose tag <registry>RegistryTag is visible at the point of use.
#define ZUDU_REGISTER_CLASS(registry, base_class, derived_class)             \
  static ::zudu::ClassRegisterer<registry##RegistryTag>                      \
      zudu_registerer_##registry##_##derived_class(                         \
          #derived_class,                                                    \
          &::zudu::ClassRegistry_NewObject<base_class, derived_class>)

namespace zelvar {

class GraphResourceManager;
class LMRescorer;
class PostProcessor;

// The system's three registries: graph resources, LM rescorers and
// post-processors, asked by the model configuration's class names.
ZUDU_DEFINE_REGISTRY(graph_manager_registry, GraphResourceManager);
ZUDU_DEFINE_REGISTRY(lm_rescorer_registry, LMRescorer);
ZUDU_DEFINE_REGISTRY(postprocessor_registry, PostProcessor);

}  // namespace zelvar

#endif  // BASE_REGISTRY_H_

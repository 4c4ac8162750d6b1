// Classes registered by a unit of a static library that nothing refers to:
// the registry test finds them by name only when the library is linked whole,
// as the programs link theirs.
#ifndef BASE_REGISTRY_TEST_CLASSES_H_
#define BASE_REGISTRY_TEST_CLASSES_H_

#include <string>

#include "base/registry.h"

namespace zelvar {

class TestShape {
 public:
  virtual ~TestShape() = default;
  virtual std::string Describe() const = 0;
};

ZUDU_DEFINE_REGISTRY(test_shape_registry, TestShape);

}  // namespace zelvar

#endif  // BASE_REGISTRY_TEST_CLASSES_H_

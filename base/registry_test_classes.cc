#include "base/registry_test_classes.h"

namespace zelvar {
namespace {

// A second base in front, so the object and its TestShape part do not share
// an address.
struct Padding {
  virtual ~Padding() = default;
  int padding = 7;
};

class Circle : public Padding, public TestShape {
 public:
  std::string Describe() const override { return "round"; }
};

class Square : public TestShape {
 public:
  std::string Describe() const override { return "four sides"; }
};

}  // namespace

ZUDU_REGISTER_CLASS(test_shape_registry, TestShape, Circle);
ZUDU_REGISTER_CLASS(test_shape_registry, TestShape, Square);

}  // namespace zelvar

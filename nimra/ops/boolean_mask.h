// Selects positions of a float tensor with an int32 mask over the axes
// axis … axis + r − 1: the masked axes collapse into one axis of the kept
// (non-zero) positions, the axes around them stay whole. The kept count is
// read from the mask at Prepare, so the mask must hold its values then (a
// constant) and keep its count afterwards.
#ifndef NIMRA_OPS_BOOLEAN_MASK_H_
#define NIMRA_OPS_BOOLEAN_MASK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class BooleanMask : public Node {
 public:
  // A negative axis counts from the end of x's dims.
  BooleanMask(const std::string& name, Edge* x, Edge* mask, int axis);
  // Reads the int32 axis_.
  BooleanMask(cereal::BinaryInputArchive& archive, const std::string& name,
              const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kBooleanMask; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kBooleanMask];
  }
  // Checks the types and the mask's axes against x's, refuses a mask
  // without bound values, counts its non-zero values and declares y.
  void Prepare(Context* context) override;
  // Copies one run of the inner axes per kept position; a mask whose count
  // differs from the one Prepare saw ends the process.
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x", "mask" and "axis".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  EdgeRef mask_;
  Edge y_;
  int32_t axis_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_BOOLEAN_MASK_H_

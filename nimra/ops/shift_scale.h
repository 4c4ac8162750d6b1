// The common frame of the operators that normalise a float tensor x with two
// vectors along its last axis, one added (the shift) and one multiplied (the
// scale): LayerNorm, InstanceNorm, Norm and Denorm. It holds the inputs in
// the order x, shift, scale and the one output; each operator adds its own
// checks, kernel and cost.
#ifndef NIMRA_OPS_SHIFT_SCALE_H_
#define NIMRA_OPS_SHIFT_SCALE_H_

#include <string>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {

class Tensor;

namespace ops {

class ShiftScale : public Node {
 public:
  // Node text, then the three inputs under the operator's labels ("x", then
  // e.g. "beta" and "gamma").
  std::string ToString() const override;

 protected:
  // The tensors of one Prepare or Eval.
  struct Tensors {
    const Tensor* x;
    const Tensor* shift;
    const Tensor* scale;
  };

  // Binds the three inputs; makes no checks. The labels must outlive the
  // node (string literals).
  ShiftScale(const std::string& name, Edge* x, Edge* shift, Edge* scale,
             const char* shift_label, const char* scale_label);

  Tensors GetInputs(Context* context) const;
  // True when x, the shift and the scale are all kFloat32.
  static bool AreFloat32(const Tensors& in);
  // The output: x's type and dims in the shared arena, with the given
  // constant flag.
  void DeclareOutput(Context* context, const Tensor& x, bool is_const);
  Tensor* GetOutput(Context* context) const;

 private:
  EdgeRef x_;
  EdgeRef shift_;
  EdgeRef scale_;
  Edge y_;
  const char* shift_label_;
  const char* scale_label_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SHIFT_SCALE_H_

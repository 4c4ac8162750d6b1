/*
 * Holds the wiring shared by operators that take x, a shift and a scale: it binds the inputs,
 * fetches their tensors and declares an output shaped like x. A derived operator calls GetInputs
 * in both Prepare and Eval, and DeclareOutput has to run before GetOutput can give a tensor to
 * write to.
 */
#include "nimra/ops/shift_scale.h"

#include "nimra/core/context.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {

ShiftScale::ShiftScale(const std::string& name, Edge* x, Edge* shift,
                       Edge* scale, const char* shift_label,
                       const char* scale_label)
    : Node(name),
      x_(this),
      shift_(this),
      scale_(this),
      y_(this, 0),
      shift_label_(shift_label),
      scale_label_(scale_label) {
  x_.Reset(x);
  shift_.Reset(shift);
  scale_.Reset(scale);
  inputs_ = {&x_, &shift_, &scale_};
  outputs_.push_back(&y_);
}

std::string ShiftScale::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) + "\n" +
         utils::FormatField(shift_label_, &shift_) + "\n" +
         utils::FormatField(scale_label_, &scale_);
}

ShiftScale::Tensors ShiftScale::GetInputs(Context* context) const {
  return {context->GetTensor(x_.edge()), context->GetTensor(shift_.edge()),
          context->GetTensor(scale_.edge())};
}

// Reports the result without stopping, so the caller decides how to refuse other types.
bool ShiftScale::AreFloat32(const Tensors& in) {
  return in.x->dtype() == DataType::kFloat32 &&
         in.shift->dtype() == DataType::kFloat32 &&
         in.scale->dtype() == DataType::kFloat32;
}

// The caller passes is_const because the rule for a constant output is left to each operator.
void ShiftScale::DeclareOutput(Context* context, const Tensor& x,
                               bool is_const) {
  Tensor* y = context->AllocateTensor(&y_, is_const, x.dtype(), x.dims(),
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, x.dims());
}

Tensor* ShiftScale::GetOutput(Context* context) const {
  return context->GetTensor(&y_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Turns the dims of its input into int32 data. Prepare sizes the output from the number of dims
 * and Eval copies the values, so the input's elements play no part.
 */
#include "nimra/ops/get_shape.h"

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kGetShapeRegistered =
    RegisterOp(OpType::kGetShape, 1, &LoadOp<GetShape>);

}  // namespace

GetShape::GetShape(const std::string& name, Edge* x)
    : Node(name), x_(this), y_(this, 0) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

GetShape::GetShape(cereal::BinaryInputArchive&, const std::string& name,
                   const std::vector<Edge*>& inputs)
    : GetShape(name, inputs[0]) {}

void GetShape::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), DataType::kInt32,
                                      {x->ndims()}, MemoryType::kShared, false);
  SetEmptyAxes(y, {x->ndims()});
}

void GetShape::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  // Without dims the output has no elements, so there is nothing to copy.
  if (x->ndims() == 0) return;
  // The byte count uses the current number of dims while the buffer was sized in Prepare, so a
  // change in that number needs a new Prepare first.
  utils::MemCopy(context->GetTensor(&y_)->raw_data(), x->dims().data(),
                 sizeof(int) * x->ndims());
}

std::string GetShape::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

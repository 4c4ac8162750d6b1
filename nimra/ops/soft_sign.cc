/*
 * Runs the soft-sign activation through helpers shared with other activations. Prepare checks x
 * and declares y, and Eval fetches both tensors and hands them to one vector routine. Eval checks
 * nothing itself, so Prepare has to come first.
 */
#include "nimra/ops/soft_sign.h"

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/activation.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Nothing reads this constant; its initialiser is there for the call to RegisterOp.
[[maybe_unused]] const bool kSoftSignRegistered =
    RegisterOp(OpType::kSoftSign, 1, &LoadOp<SoftSign>);

}  // namespace

SoftSign::SoftSign(const std::string& name, Edge* x)
    : Node(name), x_(this), y_(this, 0) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

// Takes inputs[0] unchecked, so the list must hold at least one edge.
SoftSign::SoftSign(cereal::BinaryInputArchive&, const std::string& name,
                   const std::vector<Edge*>& inputs)
    : SoftSign(name, inputs[0]) {}

int SoftSign::type() const { return OpType::kSoftSign; }
const char* SoftSign::type_name() const {
  return kOpTypeNames[OpType::kSoftSign];
}

void SoftSign::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() > 0);
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  DeclareActivationOutput(context, *x, &y_);
}

void SoftSign::Eval(Context* context) const {
  const Tensor* x;
  Tensor* y;
  GetActivationTensors(context, x_, &y_, &x, &y);
  // The length is taken from y and fits x too, since Prepare gives both the same dims.
  VectorSoftSign(y->NumElements(), x->data<float>(), y->data<float>());
}

std::string SoftSign::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) + "\n";
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

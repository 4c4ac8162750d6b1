/*
 * Applies GELU to a float32 tensor with a single vector call. Prepare checks the input and
 * declares the output, and Eval fetches both tensors and computes, with the stored flag choosing
 * the form. Save and the archive constructor are a pair and must agree on what follows the common
 * record.
 */
#include "nimra/ops/gelu.h"

#include <cereal/archives/binary.hpp>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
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

[[maybe_unused]] const bool kGeluRegistered =
    RegisterOp(OpType::kGelu, 1, &LoadOp<Gelu>);

}  // namespace

Gelu::Gelu(const std::string& name, Edge* x, bool approximate)
    : Node(name), x_(this), y_(this, 0), approximate_(approximate) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

Gelu::Gelu(cereal::BinaryInputArchive& archive, const std::string& name,
           const std::vector<Edge*>& inputs)
    : Gelu(name, inputs[0], true) {
  // Replaces the true passed to the delegated constructor. Only the flag is read, as the name and
  // inputs arrive as arguments.
  approximate_ = record::ReadBool(archive);
}

int Gelu::type() const { return OpType::kGelu; }
const char* Gelu::type_name() const { return kOpTypeNames[OpType::kGelu]; }

void Gelu::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() > 0);
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  DeclareActivationOutput(context, *x, &y_);
}

void Gelu::Eval(Context* context) const {
  const Tensor* x;
  Tensor* y;
  GetActivationTensors(context, x_, &y_, &x, &y);
  // The count comes from y, so this relies on Prepare having given y as many elements as x.
  VectorGelu(y->NumElements(), x->data<float>(), y->data<float>(),
             approximate_);
}

void Gelu::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(approximate_);
}

std::string Gelu::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\napproximate: " + (approximate_ ? "true" : "false");
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

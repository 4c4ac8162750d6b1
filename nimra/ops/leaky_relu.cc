/*
 * Applies the leaky ReLU to a float tensor through the math library's vector kernel. Prepare
 * checks the input and declares an output of the same shape, which Eval then fills in one call
 * over all elements. The slope is the node's one setting: it comes from the caller or from a
 * record, and Save writes it back after the common part.
 */
#include "nimra/ops/leaky_relu.h"

#include <cereal/archives/binary.hpp>
#include <sstream>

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

[[maybe_unused]] const bool kLeakyReluRegistered =
    RegisterOp(OpType::kLeakyRelu, 1, &LoadOp<LeakyRelu>);

}  // namespace

LeakyRelu::LeakyRelu(const std::string& name, Edge* x, float negative_slope)
    : Node(name), x_(this), y_(this, 0), negative_slope_(negative_slope) {
  x_.Reset(x);
  NIMRA_CHECK(negative_slope > 0);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

LeakyRelu::LeakyRelu(cereal::BinaryInputArchive& archive,
                     const std::string& name, const std::vector<Edge*>& inputs)
    : LeakyRelu(name, inputs[0], 0.01f) {
  // The 0.01 passed on merely satisfies the check in the other constructor; the stored slope
  // replaces it here.
  archive(negative_slope_);
}

int LeakyRelu::type() const { return OpType::kLeakyRelu; }
const char* LeakyRelu::type_name() const {
  return kOpTypeNames[OpType::kLeakyRelu];
}

void LeakyRelu::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() > 0);
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  DeclareActivationOutput(context, *x, &y_);
}

void LeakyRelu::Eval(Context* context) const {
  const Tensor* x;
  Tensor* y;
  GetActivationTensors(context, x_, &y_, &x, &y);
  VectorLeakyRelu(y->NumElements(), x->data<float>(), y->data<float>(),
                  negative_slope_);
}

void LeakyRelu::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // Written after the common record, because the loading constructor reads the slope last.
  archive(negative_slope_);
}

std::string LeakyRelu::ToString() const {
  std::ostringstream out;
  out << Node::ToString() << "\n"
      << utils::FormatField("x", &x_)
      << "\nnegative_slope: " << static_cast<double>(negative_slope_);
  return out.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

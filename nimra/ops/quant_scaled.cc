/*
 * Quantises with a scale kept in the model, sharing output declaration and arithmetic with Quant.
 * The scale enters through the constructor or the archive, is handed to QuantizeTensor on each
 * Eval, and is written back after the common record. Only dense inputs use it, as the block-sparse
 * path derives its own scales.
 */
#include "nimra/ops/quant_scaled.h"

#include <cereal/archives/binary.hpp>
#include <cmath>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/quant.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kRegistered =
    RegisterOp(OpType::kQuantScaled, 1, &LoadOp<QuantScaled>);

}  // namespace

QuantScaled::QuantScaled(const std::string& name, Edge* x, float scale)
    : Node(name), x_(this), y_(this, 0), scale_(scale) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

QuantScaled::QuantScaled(cereal::BinaryInputArchive& archive,
                         const std::string& name,
                         const std::vector<Edge*>& inputs)
    : QuantScaled(name, inputs[0], 1.0f) {
  // Replaces the 1.0f passed to the delegated constructor, which also set name_ for the message
  // below.
  archive(scale_);
  // Codes are x / scale: a zero scale has none, a NaN one gives NaN, and an
  // infinite one gives codes 0 whose products dequantise to 0 x inf = NaN.
  NIMRA_CHECK(std::isfinite(scale_) && scale_ != 0.0f)
      << "QuantScaled " << name_ << ": the scale " << scale_
      << " is not a finite non-zero number.";
}

int QuantScaled::type() const { return OpType::kQuantScaled; }

const char* QuantScaled::type_name() const {
  return kOpTypeNames[OpType::kQuantScaled];
}

void QuantScaled::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  NIMRA_CHECK(x->ndims() > 1);
  DeclareQuantizedOutput(context, *x, &y_);
}

void QuantScaled::Eval(Context* context) const {
  QuantizeTensor(*context->GetTensor(x_.edge()), context->GetTensor(&y_),
                 &scale_);
}

void QuantScaled::Save(cereal::BinaryOutputArchive& archive) const {
  // The common record must come first: the loading constructor reads just the scale, from the
  // bytes after it.
  Node::Save(archive);
  archive(scale_);
}

std::string QuantScaled::ToString() const {
  std::ostringstream scale;
  // Default stream precision gives six significant digits, so 0.05f prints as 0.05 and not as its
  // longer exact value.
  scale << std::boolalpha << static_cast<double>(scale_);
  return Node::ToString() + "\nx: " + x_.ToString() + "\nscale: " + scale.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

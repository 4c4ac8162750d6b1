/*
 * Implements the parts shared by layers that take an input, weights and an optional bias: wiring,
 * record, text, bias checks and output allocation. A bias exists exactly when its edge is bound,
 * and the methods ask has_bias() before they look up its tensor. The protected methods serve
 * derived operators, which supply the output dims and the expected bias length.
 */
#include "nimra/ops/weighted_layer.h"

#include <cereal/archives/binary.hpp>

#include "nimra/core/context.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {

WeightedLayer::WeightedLayer(const std::string& name, Edge* x, Edge* w, Edge* b)
    : Node(name), x_(this), w_(this), b_(this), y_(this, 0) {
  x_.Reset(x);
  w_.Reset(w);
  b_.Reset(b);
  inputs_.push_back(&x_);
  inputs_.push_back(&w_);
  inputs_.push_back(&b_);
  outputs_.push_back(&y_);
}

const char* WeightedLayer::type_name() const { return kOpTypeNames[type()]; }

int WeightedLayer::Cost(Context* context) {
  return context->GetTensor(x_.edge())->NumRows() *
         context->GetTensor(w_.edge())->NumElements();
}

void WeightedLayer::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // Written straight after the common record, because LoadBias reads the flag as its first value.
  archive(has_bias());
}

std::string WeightedLayer::ToString() const {
  std::string text =
      Node::ToString() + (has_bias() ? "\nUseBias: true" : "\nUseBias: false") +
      "\n" + utils::FormatField("x", &x_) + "\n" + utils::FormatField("w", &w_);
  if (has_bias()) text += "\n" + utils::FormatField("b", &b_);
  return text;
}

bool WeightedLayer::LoadBias(cereal::BinaryInputArchive& archive,
                             const std::vector<Edge*>& inputs) {
  // True means that the record is consistent, not that a bias exists: with the flag unset, b_
  // stays as the constructor left it.
  if (!record::ReadBool(archive)) return true;
  if (inputs.size() < 3) return false;
  b_.Reset(inputs[2]);
  return true;
}

bool WeightedLayer::BiasFits(Context* context, int n) const {
  if (!has_bias()) return true;
  const Tensor* b = context->GetTensor(b_.edge());
  // The rank is tested first, so dim(0) is asked only of a bias that has exactly one axis.
  return b->ndims() == 1 && b->dim(0) == n && b->dtype() == DataType::kFloat32;
}

void WeightedLayer::DeclareOutput(Context* context,
                                  const std::vector<int>& dims) {
  // One operand that can change between runs is enough to make the output non-constant.
  bool is_const = context->GetTensor(x_.edge())->is_const() &&
                  context->GetTensor(w_.edge())->is_const();
  if (has_bias()) {
    is_const = is_const && context->GetTensor(b_.edge())->is_const();
  }
  Tensor* y = context->AllocateTensor(&y_, is_const, DataType::kFloat32, dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

const float* WeightedLayer::BiasData(Context* context) const {
  return has_bias() ? context->GetTensor(b_.edge())->const_data<float>()
                    : nullptr;
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Gives a tensor new dims without copying its elements. Prepare resolves the requested shape
 * against the input and checks that the element counts agree; Eval only points the output at the
 * input's data. The requested shape itself is left unresolved, so it is saved and printed as
 * given.
 */
#include "nimra/ops/reshape.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <limits>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kReshapeRegistered =
    RegisterOp(OpType::kReshape, 1, &LoadOp<Reshape>);

// Products above this are no element count; they stay at it, so that the
// 64-bit product of sizes from a file cannot overflow.
constexpr int64_t kProductCap =
    static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;

}  // namespace

Reshape::Reshape(const std::string& name, Edge* x,
                 const std::vector<int>& shape)
    : Node(name), x_(this), y_(this, 0), shape_(shape) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

Reshape::Reshape(cereal::BinaryInputArchive& archive, const std::string& name,
                 const std::vector<Edge*>& inputs)
    : Reshape(name, inputs[0], {}) {
  // The empty shape passed above is replaced by the stored list; its values are not checked until
  // Prepare, which knows the input's dims.
  record::ReadVector(archive, &shape_);
}

void Reshape::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  std::vector<int> dims(shape_.size());
  int64_t product = 1;
  int inferred = -1;
  int unknowns = 0;
  bool below_minus_one = false;
  for (size_t i = 0; i < shape_.size(); ++i) {
    int d = shape_[i];
    // A 0 copies the input's size at the same position, so that position must exist in the input.
    if (d == 0) {
      NIMRA_CHECK(static_cast<int>(i) < x->ndims());
      d = x->dim(i);
    } else if (d == -1) {
      ++unknowns;
      inferred = static_cast<int>(i);
      dims[i] = -1;
      continue;
    } else if (d < -1) {
      below_minus_one = true;
      continue;
    }
    // The capped product is at most 2^31 and d is below 2^31, so the multiplication stays under
    // 2^62.
    product = std::min(product * d, kProductCap);
    dims[i] = d;
  }
  const int64_t count = x->NumElements();
  // Testing product before the remainder avoids a division by zero; with a zero product the
  // unknown size could not be determined anyway.
  NIMRA_CHECK(!below_minus_one &&
              ((unknowns == 0 && product == count) ||
               (unknowns == 1 && product != 0 && count % product == 0)));
  // An input of {2, 3, 4} with shape {0, -1} has count 24 and product 2, so the result is {2, 12}.
  if (inferred >= 0) dims[inferred] = static_cast<int>(count / product);
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kExternal, false);
  SetEmptyAxes(y, dims);
}

void Reshape::Eval(Context* context) const {
  // Output and input share the same memory from here on, so a write through one shows in the
  // other.
  context->GetTensor(&y_)->set_data(context->GetTensor(x_.edge())->raw_data());
}

void Reshape::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(std::vector<int32_t>(shape_.begin(), shape_.end()));
}

std::string Reshape::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\nShape: " + utils::ToString(shape_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Picks between x and y by a condition and copies the chosen bytes to a separate output. The
 * condition either has the shape of x and chooses element by element, or is one-dimensional and
 * chooses per slice of the first axis or, with a single value, the whole tensor. Prepare refuses
 * other shapes, and Eval counts on that when it derives the slice size from the condition's shape.
 */
#include "nimra/ops/select.h"

#include <cstddef>
#include <cstdint>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kSelectRegistered =
    RegisterOp(OpType::kSelect, 3, &LoadOp<Select>);

}  // namespace

Select::Select(const std::string& name, Edge* condition, Edge* x, Edge* y)
    : Node(name), condition_(this), x_(this), y_(this), output_(this, 0) {
  condition_.Reset(condition);
  x_.Reset(x);
  y_.Reset(y);
  inputs_.push_back(&condition_);
  inputs_.push_back(&x_);
  inputs_.push_back(&y_);
  outputs_.push_back(&output_);
}

// The archive is left unread, as the operator has no values of its own to load.
Select::Select(cereal::BinaryInputArchive&, const std::string& name,
               const std::vector<Edge*>& inputs)
    : Select(name, inputs[0], inputs[1], inputs[2]) {}

int Select::type() const { return OpType::kSelect; }
const char* Select::type_name() const { return kOpTypeNames[OpType::kSelect]; }

void Select::Prepare(Context* context) {
  const Tensor* c = context->GetTensor(condition_.edge());
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* y = context->GetTensor(y_.edge());
  NIMRA_CHECK(c->dtype() == DataType::kInt32);
  NIMRA_CHECK(x->dtype() == y->dtype());
  NIMRA_CHECK(x->ndims() == y->ndims());
  NIMRA_CHECK(c->ndims() == x->ndims() || c->ndims() == 1);
  // Eval reads the condition's first dimension unless it has two or more.
  NIMRA_CHECK(c->ndims() > 0);
  for (int i = 0; i < x->ndims(); ++i) NIMRA_CHECK(x->dim(i) == y->dim(i));
  if (c->ndims() == x->ndims()) {
    for (int i = 0; i < x->ndims(); ++i) NIMRA_CHECK(c->dim(i) == x->dim(i));
  } else {
    // A condition of one value per slice needs x's first axis.
    NIMRA_CHECK(c->dim(0) == 1 || x->ndims() > 0);
    // The test for 1 comes first, so x's first axis is not read when x is a scalar.
    NIMRA_CHECK(c->dim(0) == 1 || c->dim(0) == x->dim(0));
  }
  // Constant only if all three inputs are, since a change in any of them can change the result.
  const bool is_const = c->is_const() && x->is_const() && y->is_const();
  Tensor* out = context->AllocateTensor(&output_, is_const, x->dtype(),
                                        x->dims(), MemoryType::kShared, false);
  SetEmptyAxes(out, x->dims());
}

void Select::Eval(Context* context) const {
  const Tensor* c = context->GetTensor(condition_.edge());
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* y = context->GetTensor(y_.edge());
  Tensor* out = context->GetTensor(&output_);
  // The bytes that one condition value governs. For a float x of {4, 3}, 48 bytes, a {4, 3}
  // condition gives 4, a {4} condition 48 / 4 = 12 and a {1} condition all 48.
  size_t slice;
  if (c->ndims() > 1) {
    slice = x->element_size();
  } else if (c->dim(0) == 1) {
    slice = x->NumBytes();
  } else if (c->dim(0) == 0) {
    return;  // no slices, and nothing to divide
  } else {
    slice = x->NumBytes() / c->dim(0);
  }
  const int n = c->NumElements();
  for (int i = 0; i < n; ++i) {
    // Any nonzero value picks x, negative ones too. Prepare made x and y equal in shape and type,
    // so the same offset fits both.
    const Tensor* from = *c->data_at<int>(i) != 0 ? x : y;
    utils::MemCopy(out->data<char>() + i * slice,
                   from->data<char>() + i * slice, slice);
  }
}

std::string Select::ToString() const {
  return Node::ToString() + "\n" +
         utils::FormatField("condition", &condition_) + "\n" +
         utils::FormatField("x", &x_) + "\n" + utils::FormatField("y", &y_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

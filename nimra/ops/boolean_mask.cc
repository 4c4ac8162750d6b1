/*
 * Copies the parts of a float tensor whose mask entry is non-zero, in two phases that must agree.
 * Prepare checks shapes, counts the non-zero entries and sizes the output with that count; Eval
 * counts again, insists on the same number and then copies whole inner blocks. Each phase resolves
 * a negative axis_ for itself, so a change to that rule belongs in both.
 */
#include "nimra/ops/boolean_mask.h"

#include <cereal/archives/binary.hpp>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/bound_values.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kBooleanMaskRegistered =
    RegisterOp(OpType::kBooleanMask, 2, &LoadOp<BooleanMask>);

int CountKept(const Tensor& mask) {
  const int32_t* m = mask.const_data<int32_t>();
  int count = 0;
  for (int i = 0; i < mask.NumElements(); ++i) count += m[i] != 0;
  return count;
}

}  // namespace

BooleanMask::BooleanMask(const std::string& name, Edge* x, Edge* mask, int axis)
    : Node(name), x_(this), mask_(this), y_(this, 0), axis_(axis) {
  x_.Reset(x);
  mask_.Reset(mask);
  inputs_.push_back(&x_);
  inputs_.push_back(&mask_);
  outputs_.push_back(&y_);
}

// Delegates with axis 0 as a stand-by, then overwrites it from the archive. The inputs must be x
// and mask, in that order.
BooleanMask::BooleanMask(cereal::BinaryInputArchive& archive,
                         const std::string& name,
                         const std::vector<Edge*>& inputs)
    : BooleanMask(name, inputs[0], inputs[1], 0) {
  archive(axis_);
}

void BooleanMask::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* mask = context->GetTensor(mask_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  NIMRA_CHECK(mask->dtype() == DataType::kInt32);
  int axis = axis_;
  if (axis < 0) {
    // With three dims, -1 becomes 2, while -4 becomes -1 and fails the check.
    axis += x->ndims();
    NIMRA_CHECK(axis >= 0);
  }
  NIMRA_CHECK(axis < x->ndims());
  // Must come before the loop, which reads x->dim(axis + i) for each mask axis.
  NIMRA_CHECK(axis + mask->ndims() <= x->ndims());
  for (int i = 0; i < mask->ndims(); ++i) {
    NIMRA_CHECK(mask->dim(i) == x->dim(axis + i));
  }
  NIMRA_CHECK(HasBoundValues(*mask))
      << "BooleanMask " << name_ << ": the mask " << mask_.edge()->name()
      << " has no values before the run; it must be a constant or bound "
         "data.";
  // For x {2, 3, 4, 5}, axis 1 and a {3, 4} mask keeping 7, this builds {2, 7, 5}.
  std::vector<int> dims(x->dims().begin(), x->dims().begin() + axis);
  dims.push_back(CountKept(*mask));
  dims.insert(dims.end(), x->dims().begin() + axis + mask->ndims(),
              x->dims().end());
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void BooleanMask::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* mask = context->GetTensor(mask_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int axis = axis_ < 0 ? axis_ + x->ndims() : axis_;
  // The output was sized by the count seen at Prepare; more kept positions
  // now would write past it.
  const int kept = CountKept(*mask);
  NIMRA_CHECK(kept == y->dim(axis))
      << "BooleanMask " << name_ << ": the mask keeps " << kept
      << " positions; it kept " << y->dim(axis) << " when prepared.";
  int outer = 1, span = 1;
  for (int i = 0; i < axis; ++i) outer *= x->dim(i);
  for (int i = axis; i < axis + mask->ndims(); ++i) span *= x->dim(i);
  // Also keeps the division below from dividing by zero.
  if (outer == 0 || span == 0) return;
  const int inner = x->NumElements() / (outer * span);
  const int32_t* m = mask->const_data<int32_t>();
  const float* src = x->const_data<float>();
  float* dst = y->data<float>();
  // The mask restarts for each outer block. src moves by the full block, dst only by what was
  // kept: with span 3, inner 2 and mask {1, 0, 1}, source offsets 0, 4, 6 and 10 fill output
  // offsets 0, 2, 4 and 6.
  for (int o = 0; o < outer; ++o, src += span * inner) {
    for (int j = 0; j < span; ++j) {
      if (m[j] == 0) continue;
      utils::MemCopy(dst, src + j * inner, inner * sizeof(float));
      dst += inner;
    }
  }
}

void BooleanMask::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(axis_);
}

std::string BooleanMask::ToString() const {
  std::ostringstream out;
  out << std::boolalpha << Node::ToString() << "\nx: " << x_.ToString()
      << "\nmask: " << mask_.ToString() << "\naxis: " << axis_;
  return out.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

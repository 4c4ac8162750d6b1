/*
 * Finds, for every position outside one chosen axis of a float tensor, the index of the largest or
 * smallest element along that axis. Prepare validates the input and allocates the int32 indices
 * and a small workspace, so it has to run before Eval. Eval only picks the comparison; Scan then
 * reads the input once, front to back, as outer blocks of n slices with inner floats each. The
 * workspace holds one slice and is reused by each block in turn.
 */
#include "nimra/ops/argminmax.h"

#include <cereal/archives/binary.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kArgminmaxRegistered =
    RegisterOp(OpType::kArgMinMax, 1, &LoadOp<ArgMinMax>);

int NormalizedArgAxis(int axis, int ndims) {
  return axis >= 0 ? axis : ndims + axis;
}

}  // namespace

ArgMinMax::ArgMinMax(const std::string& name, Edge* x, int axis,
                     bool is_arg_max)
    : Node(name),
      x_(this),
      y_(this, 0),
      values_(this, 1),
      axis_(axis),
      is_arg_max_(is_arg_max) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
  internal_edges_.push_back(&values_);
}

ArgMinMax::ArgMinMax(cereal::BinaryInputArchive& archive,
                     const std::string& name, const std::vector<Edge*>& inputs)
    : ArgMinMax(name, inputs[0], 0, true) {
  // The 0 and true given to the other constructor are overwritten here. The axis is read before
  // the flag because Save writes them in that order.
  int32_t axis;
  archive(axis);
  axis_ = axis;
  is_arg_max_ = record::ReadBool(archive);
}

int ArgMinMax::type() const { return OpType::kArgMinMax; }
const char* ArgMinMax::type_name() const {
  return kOpTypeNames[OpType::kArgMinMax];
}

void ArgMinMax::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  const int axis = NormalizedArgAxis(axis_, x->ndims());
  NIMRA_CHECK(axis < x->ndims());
  // Only a negative axis_ can normalize below zero: with two dimensions -1 becomes 1, but -3
  // becomes -1 and is refused before it can reach erase.
  if (axis_ < 0) NIMRA_CHECK(axis >= 0);
  std::vector<int> indices = x->dims();
  indices.erase(indices.begin() + axis);
  // For dims {2, 4, 3} and axis 1 the indices get {2, 3} and the workspace {3}.
  const std::vector<int> values(x->dims().begin() + axis + 1, x->dims().end());
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), DataType::kInt32,
                                      indices, MemoryType::kShared, false);
  SetEmptyAxes(y, indices);
  Tensor* v = context->AllocateTensor(&values_, x->is_const(), x->dtype(),
                                      values, MemoryType::kShared, false);
  SetEmptyAxes(v, values);
}

template <typename Compare>
void ArgMinMax::Scan(Context* context, Compare compare) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  Tensor* v = context->GetTensor(&values_);
  // Nothing to scan, and no inner count to work out.
  if (x->NumElements() == 0) return;
  const int axis = NormalizedArgAxis(axis_, x->ndims());
  int outer = 1;
  for (int i = 0; i < axis; ++i) outer *= x->dim(i);
  const int n = x->dim(axis);
  // With dims {2, 4, 3} and axis 1, outer is 2, n is 4 and inner is 24 / 8 = 3. The early return
  // above keeps the divisor from being zero.
  const int inner = x->NumElements() / (outer * n);
  const float* in = x->data<float>();
  int32_t* index = y->data<int32_t>();
  float* best = v->data<float>();
  for (int i = 0; i < outer; ++i, index += inner) {
    for (int k = 0; k < inner; ++k) index[k] = 0;
    // The first slice seeds the extremes, matching the zeroed indices. A NaN copied here stays,
    // since no ordered comparison with it is true.
    utils::MemCopy(best, in, sizeof(float) * inner);
    in += inner;
    for (int j = 1; j < n; ++j, in += inner) {
      for (int k = 0; k < inner; ++k) {
        // The comparison is strict, so an equal later value leaves the earlier index in place.
        if (compare(in[k], best[k])) {
          index[k] = j;
          best[k] = in[k];
        }
      }
    }
  }
}

void ArgMinMax::Eval(Context* context) const {
  if (is_arg_max_) {
    Scan(context, std::greater<float>());
  } else {
    Scan(context, std::less<float>());
  }
}

void ArgMinMax::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(static_cast<int32_t>(axis_), is_arg_max_);
}

std::string ArgMinMax::ToString() const {
  std::ostringstream out;
  out << std::boolalpha << Node::ToString() << "\n"
      << utils::FormatField("x", &x_) << "\naxis: " << axis_
      << "\nis_arg_max: " << is_arg_max_;
  return out.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

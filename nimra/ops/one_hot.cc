/*
 * Expands integer ids into on and off values along a new axis. Prepare validates the ids, depth
 * and axis and declares the output with the extra dim; Eval resolves the axis again in the same
 * way and fills the output front to back. Save and the loading constructor must agree on the order
 * and width of the fields.
 */
#include "nimra/ops/one_hot.h"

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <sstream>
#include <type_traits>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Selects the op type, output dtype and text format; a T other than float is treated as int32.
template <typename T>
constexpr bool kIsFloat = std::is_same<T, float>::value;

// The && skips the second registration if the first returns false.
[[maybe_unused]] const bool kOneHotRegistered =
    RegisterOp(OpType::kNimraHotF32, 1, &LoadOp<OneHot<float>>) &&
    RegisterOp(OpType::kNimraHotI32, 1, &LoadOp<OneHot<int>>);

// The new axis' position among the output's ndims + 1 axes.
int NormalizedOneHotAxis(int axis, int ndims) {
  // For ids of 2 dims, -1 gives 2 and -3 gives 0, while -4 gives -1, which Prepare refuses.
  return axis >= 0 ? axis : ndims + axis + 1;
}

}  // namespace

template <typename T>
OneHot<T>::OneHot(const std::string& name, Edge* x, int depth, T on_value,
                  T off_value, int axis)
    : Node(name),
      x_(this),
      y_(this, 0),
      depth_(depth),
      on_value_(on_value),
      off_value_(off_value),
      axis_(axis) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

template <typename T>
OneHot<T>::OneHot(cereal::BinaryInputArchive& archive, const std::string& name,
                  const std::vector<Edge*>& inputs)
    : OneHot(name, inputs[0], 0, 1, 0, -1) {
  // Replaces the stand-by values passed to the other constructor. The int32_t locals fix the width
  // read, whatever the size of int.
  int32_t depth, axis;
  archive(depth, on_value_, off_value_, axis);
  depth_ = depth;
  axis_ = axis;
}

template <typename T>
int OneHot<T>::type() const {
  return kIsFloat<T> ? OpType::kNimraHotF32 : OpType::kNimraHotI32;
}

template <typename T>
const char* OneHot<T>::type_name() const {
  return kOpTypeNames[type()];
}

template <typename T>
void OneHot<T>::Prepare(Context* context) {
  const Tensor* ids = context->GetTensor(x_.edge());
  NIMRA_CHECK(ids->dtype() == DataType::kInt32);
  NIMRA_CHECK(depth_ > 0);
  const int axis = NormalizedOneHotAxis(axis_, ids->ndims());
  // Equality is allowed because the output has one axis more than the ids.
  NIMRA_CHECK(axis <= ids->ndims());
  if (axis_ < 0) NIMRA_CHECK(axis >= 0);
  std::vector<int> dims = ids->dims();
  // Needs the range checks above, or the iterator could leave the vector. Ids {2, 3} with depth 4
  // and axis 1 give {2, 4, 3}.
  dims.insert(dims.begin() + axis, depth_);
  Tensor* y = context->AllocateTensor(
      &y_, ids->is_const(), kIsFloat<T> ? DataType::kFloat32 : DataType::kInt32,
      dims, MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

template <typename T>
void OneHot<T>::Eval(Context* context) const {
  const Tensor* ids = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int axis = NormalizedOneHotAxis(axis_, ids->ndims());
  int outer = 1;
  for (int i = 0; i < axis; ++i) outer *= ids->dim(i);
  // No ids: nothing to write, and no inner count to work out.
  if (outer == 0) return;
  // The ids per outer block: {2, 3} with axis 1 gives outer 2, inner 3. A zero dim at or after the
  // axis makes inner 0, so the loops write nothing.
  const int inner = ids->NumElements() / outer;
  const int32_t* x = ids->data<int32_t>();
  T* out = y->data<T>();
  for (int i = 0; i < outer; ++i) {
    // Widened before multiplying, so the offset is not computed in int.
    const int32_t* block = x + static_cast<size_t>(i) * inner;
    // This nesting is the output's row-major order, so out only moves forward. Ids {0, 2} with
    // depth 3, on 1, off 0 and axis 0 give 1 0, 0 0, 0 1.
    for (int j = 0; j < depth_; ++j) {
      for (int k = 0; k < inner; ++k) {
        *out++ = block[k] == j ? on_value_ : off_value_;
      }
    }
  }
}

template <typename T>
void OneHot<T>::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(static_cast<int32_t>(depth_), on_value_, off_value_,
          static_cast<int32_t>(axis_));
}

template <typename T>
std::string OneHot<T>::ToString() const {
  std::ostringstream out;
  out << Node::ToString() << "\n"
      << utils::FormatField("x", &x_) << "\ndepth: " << depth_;
  if (kIsFloat<T>) {
    out << "\non_value: " << static_cast<double>(on_value_)
        << "\noff_value: " << static_cast<double>(off_value_);
  } else {
    out << "\non_value: " << on_value_ << "\noff_value: " << off_value_;
  }
  out << "\naxis: " << axis_;
  return out.str();
}

// The member definitions are in this unit, so another T would need its own line here.
template class OneHot<float>;
template class OneHot<int>;

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Pads the last two axes of each slice with mirrored borders. The constructors refuse malformed
 * padding lists, Prepare compares the paddings with the input's sizes, and Eval depends on both,
 * as it does no bounds checks of its own. Eval first writes the body rows with their left and
 * right borders, then builds the top and bottom borders by copying finished output rows.
 */
#include "nimra/ops/reflection_pad.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kReflectionPadRegistered =
    RegisterOp(OpType::kReflectionPad, 1, &LoadOp<ReflectionPad>);

// These positions are also the order of the values in the saved record.
enum PaddingIndex { kLeft = 0, kRight = 1, kTop = 2, kBottom = 3 };

void CheckPaddings(const std::vector<int32_t>& paddings) {
  NIMRA_CHECK(paddings.size() == 4);
  for (int32_t p : paddings) NIMRA_CHECK(p >= 0);
}

// One output row from input row r of w values: the mirrored left border,
// the row, the mirrored right border.
void PadRow(const float* r, int w, int left, int right, float* out) {
  // With r = {1, 2, 3, 4} and two on each side, the left border reads r[2], r[1] and the right one
  // r[2], r[1], giving 3, 2 both times. The furthest reads are r[left] and r[w - 1 - right], so
  // both paddings must be below w.
  for (int k = 0; k < left; ++k) out[k] = r[left - k];
  utils::MemCopy(out + left, r, w * sizeof(float));
  for (int k = 0; k < right; ++k) out[left + w + k] = r[w - 2 - k];
}

}  // namespace

ReflectionPad::ReflectionPad(const std::string& name, Edge* x,
                             const std::vector<int>& paddings)
    : Node(name),
      x_(this),
      y_(this, 0),
      paddings_(paddings.begin(), paddings.end()) {
  x_.Reset(x);
  CheckPaddings(paddings_);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

ReflectionPad::ReflectionPad(cereal::BinaryInputArchive& archive,
                             const std::string& name,
                             const std::vector<Edge*>& inputs)
    : ReflectionPad(name, inputs[0], {0, 0, 0, 0}) {
  // The four zeros passed above satisfy the first check; the list read here replaces them and
  // needs a check of its own.
  record::ReadVector(archive, &paddings_);
  CheckPaddings(paddings_);
}

void ReflectionPad::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  NIMRA_CHECK(x->ndims() >= 2);
  const int h = x->dim(x->ndims() - 2);
  const int w = x->last_dim();
  // The bound is strict because the edge value is not repeated: a width of 4 can mirror at most 3
  // values. It also refuses an empty axis even with zero paddings, so Eval can divide by h.
  NIMRA_CHECK(paddings_[kLeft] < w);
  NIMRA_CHECK(paddings_[kRight] < w);
  NIMRA_CHECK(paddings_[kTop] < h);
  NIMRA_CHECK(paddings_[kBottom] < h);
  std::vector<int> dims = x->dims();
  dims.back() += paddings_[kLeft] + paddings_[kRight];
  dims[dims.size() - 2] += paddings_[kTop] + paddings_[kBottom];
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void ReflectionPad::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int left = paddings_[kLeft], right = paddings_[kRight];
  const int top = paddings_[kTop], bottom = paddings_[kBottom];
  const int h = x->dim(x->ndims() - 2), w = x->last_dim();
  const int h2 = h + top + bottom, w2 = w + left + right;
  // Dims {2, 3, 4, 5} have 24 rows, which make 6 slices of 4 rows.
  const int slices = x->NumRows() / h;
  const size_t row_bytes = static_cast<size_t>(w2) * sizeof(float);
  for (int s = 0; s < slices; ++s) {
    const float* in = x->const_data<float>() + static_cast<size_t>(s) * h * w;
    float* out = y->data<float>() + static_cast<size_t>(s) * h2 * w2;
    for (int j = 0; j < h; ++j) {
      PadRow(in + j * w, w, left, right, out + (top + j) * w2);
    }
    // Border rows copy rows that carry their borders already, so the
    // corners reflect on both axes.
    for (int k = 0; k < bottom; ++k) {
      utils::MemCopy(out + (top + h + k) * w2, out + (top + h - 2 - k) * w2,
                     row_bytes);
    }
    // With h = 3 and top = 2 the body is in output rows 2 to 4; row 1 copies row 3 and row 0
    // copies row 4. Since top is below h, the source is a body row, already written.
    for (int k = 0; k < top; ++k) {
      utils::MemCopy(out + (top - 1 - k) * w2, out + (top + 1 + k) * w2,
                     row_bytes);
    }
  }
}

void ReflectionPad::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // The list is written as a 64-bit count followed by the int32 values, which is what the loading
  // constructor reads back.
  archive(paddings_);
}

std::string ReflectionPad::ToString() const {
  return Node::ToString() + "\nx: " + x_.ToString() + "\npaddings: " +
         utils::ToString(std::vector<int>(paddings_.begin(), paddings_.end()));
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

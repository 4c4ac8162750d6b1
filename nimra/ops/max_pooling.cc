/*
 * Prepares and runs the grouped maximum, and saves and reloads its two kernel sizes. Prepare
 * refuses bad inputs and sizes the output; Eval then copies the first group of each row and folds
 * the later groups into it. Eval must run after Prepare, since it divides by the group count
 * without testing it.
 */
#include "nimra/ops/max_pooling.h"

#include <cereal/archives/binary.hpp>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Exists only for its initializer, which registers the loader during static initialization.
[[maybe_unused]] const bool kMaxPoolingRegistered =
    RegisterOp(OpType::kMaxPooling, 1, &LoadOp<MaxPooling>);

}  // namespace

MaxPooling::MaxPooling(const std::string& name, Edge* x, int kernel_size_h,
                       int kernel_size_w)
    : Node(name),
      x_(this),
      y_(this, 0),
      kernel_size_h_(kernel_size_h),
      kernel_size_w_(kernel_size_w) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

MaxPooling::MaxPooling(cereal::BinaryInputArchive& archive,
                       const std::string& name,
                       const std::vector<Edge*>& inputs)
    : MaxPooling(name, inputs[0], 1, 1) {
  // Replaces the 1 and 1 passed above; the order must match Save.
  archive(kernel_size_h_, kernel_size_w_);
}

void MaxPooling::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  // 64 bits, because the product of two int32 sizes may not fit in 32. It must be tested before it
  // is used as the divisor below.
  const int64_t groups = int64_t{kernel_size_h_} * kernel_size_w_;
  NIMRA_CHECK(groups >= 1) << "MaxPooling " << name_ << ": kernel sizes "
                           << kernel_size_h_ << " and " << kernel_size_w_
                           << " give no groups.";
  NIMRA_CHECK(x->ndims() > 2);
  NIMRA_CHECK(x->last_dim() % groups == 0);
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  std::vector<int> dims = x->dims();
  dims.back() = static_cast<int>(dims.back() / groups);
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), DataType::kFloat32,
                                      dims, MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void MaxPooling::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int length = x->last_dim();
  if (length == 0) return;  // no groups, nothing to write
  // Fits in int: Prepare accepted length, here above 0, as a multiple of it, so it is at most
  // length.
  const int groups = kernel_size_h_ * kernel_size_w_;
  const int n = length / groups;
  const int rows = x->NumElements() / length;
  const float* in = x->const_data<float>();
  float* out = y->data<float>();
  for (int r = 0; r < rows; ++r, in += length, out += n) {
    utils::MemCopy(out, in, n * sizeof(float));
    for (int g = 1; g < groups; ++g) {
      const float* group = in + g * n;
      for (int j = 0; j < n; ++j) {
        // Keep this a strict comparison: with >= a later +0 would replace an earlier -0.
        if (group[j] > out[j]) out[j] = group[j];
      }
    }
  }
}

void MaxPooling::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(kernel_size_h_, kernel_size_w_);
}

std::string MaxPooling::ToString() const {
  std::ostringstream out;
  out << std::boolalpha << Node::ToString()
      << "\nkernel_size_h: " << kernel_size_h_
      << "\nkernel_size_w: " << kernel_size_w_;
  return out.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

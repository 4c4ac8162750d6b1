/*
 * Shortens one axis of a tensor by an integer factor, copying blocks of raw bytes. Prepare must
 * run before Eval: it checks the division and sizes the output, and Eval then steps through both
 * buffers without checking again. Save writes the parameters in the order in which the loading
 * constructor reads them back.
 */
#include "nimra/ops/subsampling.h"

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kSubsamplingRegistered =
    RegisterOp(OpType::kSubsampling, 1, &LoadOp<Subsampling>);

}  // namespace

Subsampling::Subsampling(const std::string& name, Edge* x, int sf, int axis)
    : Node(name), x_(this), y_(this, 0), sf_(sf), axis_(axis) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
  NIMRA_CHECK(sf_ >= 2) << "sf_ is: " << sf_;
  NIMRA_CHECK(axis_ >= 0) << "axis_ is: " << axis_;
}

Subsampling::Subsampling(cereal::BinaryInputArchive& archive,
                         const std::string& name,
                         const std::vector<Edge*>& inputs)
    : Subsampling(name, inputs[0], 2, 0) {
  // The 2 and 0 passed on above only satisfy the stricter checks of the other constructor; the
  // archive replaces both, so a stored factor of 1 gets through.
  archive(sf_, axis_);
  // Prepare divides by sf_ and indexes the dims by axis_.
  NIMRA_CHECK(sf_ >= 1) << "sf_ is: " << sf_ << " in the record of node "
                        << name_;
  NIMRA_CHECK(axis_ >= 0) << "axis_ is: " << axis_ << " in the record of node "
                          << name_;
}

void Subsampling::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(axis_ < x->ndims())
      << "axis_: " << axis_ << ", x->ndims(): " << x->ndims();
  const int size = x->dim(axis_);
  NIMRA_CHECK(size % sf_ == 0) << size << " is not a multiple of " << sf_;
  std::vector<int> dims = x->dims();
  dims[axis_] = size / sf_;
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void Subsampling::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  size_t inner = 1;
  for (int i = axis_ + 1; i < x->ndims(); ++i) inner *= x->dim(i);
  const size_t block = inner * x->element_size();
  const size_t total = y->NumBytes() > 0 ? y->NumBytes() : 0;
  // A zero-sized dim after the axis leaves no bytes to copy, and out could not advance by such a
  // block.
  if (block == 0) return;
  const char* src = x->const_data<char>();
  char* dst = y->data<char>();
  const size_t stride = block * sf_;
  // For float dims [2, 4, 3], axis 1 and sf_ 2, block is 12 and stride 24: the 48 output bytes
  // come from offsets 0, 24, 48 and 72. The exact multiple lets one loop cross from one outer
  // index to the next.
  for (size_t out = 0, in = 0; out < total; out += block, in += stride) {
    utils::MemCopy(dst + out, src + in, block);
  }
}

void Subsampling::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(sf_, axis_);
}

std::string Subsampling::ToString() const {
  std::ostringstream sf, axis;
  sf << std::boolalpha << sf_;
  axis << std::boolalpha << axis_;
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\nsf: " + sf.str() + "\naxis: " + axis.str() + "\n";
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

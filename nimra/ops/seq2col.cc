/*
 * Keeps the last frames of a stream in a byte ring and builds each output window from frames that
 * lie a fixed distance apart. Prepare sizes the ring so that, once a new frame has overwritten the
 * oldest, the next slot holds the first frame of the window. The node itself stores just the
 * parameters; ring and position belong to the context, so Eval can be const and Prepare must come
 * before it.
 */
#include "nimra/ops/seq2col.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <limits>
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

// The variable exists for the call in its initializer; nothing reads it, hence maybe_unused.
[[maybe_unused]] const bool kSeq2colRegistered =
    RegisterOp(OpType::kSeq2Col, 1, &LoadOp<Seq2Col>);

// A ring of less than one frame has no meaning; the same checks guard the
// values read from a model file.
void CheckSeq2ColParams(int dilation, int n_elements) {
  NIMRA_CHECK(dilation >= 1);
  NIMRA_CHECK(n_elements >= 1);
}

}  // namespace

Seq2Col::Seq2Col(const std::string& name, Edge* x, int dilation, int n_elements)
    : Node(name),
      x_(this),
      y_(this, 0),
      ring_(this, 1),
      position_(this, 2),
      dilation_(dilation),
      n_elements_(n_elements) {
  x_.Reset(x);
  CheckSeq2ColParams(dilation_, n_elements_);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
  internal_edges_.push_back(&ring_);
  internal_edges_.push_back(&position_);
}

Seq2Col::Seq2Col(cereal::BinaryInputArchive& archive, const std::string& name,
                 const std::vector<Edge*>& inputs)
    : Seq2Col(name, inputs[0], 1, 1) {
  // The 1, 1 passed above merely satisfy the first check; the archive then overwrites them, so the
  // check has to run again.
  archive(dilation_, n_elements_);
  CheckSeq2ColParams(dilation_, n_elements_);
}

void Seq2Col::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() == 2);
  NIMRA_CHECK(x->dim(0) == 1);
  // Sizes from a model file may be large: computed in 64 bits and refused
  // when the tensors' 32-bit byte counts could not hold them.
  const int64_t d = x->dim(1);
  // The oldest frame of the window is (n_elements - 1) * dilation runs back, plus one slot for the
  // current frame: 3 elements at dilation 2 need 5 frames.
  const int64_t frames = int64_t{n_elements_ - 1} * dilation_ + 1;
  const int64_t ring_elements = d * frames;
  const int64_t window_elements = d * n_elements_;
  const int64_t kMax = std::numeric_limits<int32_t>::max();
  // For 4-byte elements the limit is 2147483647 / 4 = 536870911 values; max() keeps the divisor
  // from being 0.
  const int64_t limit = kMax / std::max(x->element_size(), 1);
  NIMRA_CHECK(frames <= kMax && ring_elements <= limit &&
              window_elements <= limit)
      << "Seq2Col " << name_ << ": a ring of " << frames << " frames of " << d
      << " values (dilation " << dilation_ << ", n_elements " << n_elements_
      << ") does not fit 32-bit sizes.";
  const std::vector<int> y_dims = {1, static_cast<int>(window_elements)};
  const std::vector<int> ring_dims = {static_cast<int>(ring_elements)};
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), y_dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, y_dims);
  // The ring must outlast a run, unlike y, which Eval fills anew. It is not constant even for a
  // constant x, since each run writes to it.
  Tensor* ring = context->AllocateTensor(&ring_, false, x->dtype(), ring_dims,
                                         MemoryType::kPersistent, false);
  SetEmptyAxes(ring, ring_dims);
  context->AllocateTensor(&position_, false, DataType::kInt32, {1},
                          MemoryType::kPersistent, false);
}

void Seq2Col::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  Tensor* ring = context->GetTensor(&ring_);
  Tensor* position = context->GetTensor(&position_);
  const int64_t row = int64_t{x->dim(1)} * x->element_size();
  const int64_t size = ring->NumBytes();
  // Frames of no values: nothing to keep or copy (and no ring to wrap in).
  if (row == 0 || size <= 0) return;
  char* ring_data = ring->data<char>();
  char* y_data = y->data<char>();
  int32_t* stored = position->data<int32_t>();
  int64_t p = *stored;
  utils::MemCopy(ring_data + p, x->const_data<char>(), row);
  // With 5 slots, the fifth run after a reset writes slot 4 and p wraps to 0. The loop below then
  // reads slots 0, 2 and 4, which are frames 1, 3 and 5 at dilation 2.
  p = (p + row) % size;
  *stored = static_cast<int32_t>(p);
  // From here p is only a read cursor; the next write position is already stored.
  const int64_t step = row * dilation_;
  for (int i = 0; i < n_elements_; ++i) {
    utils::MemCopy(y_data + i * row, ring_data + p, row);
    p = (p + step) % size;
  }
}

// The order of the two fields must match the loading constructor.
void Seq2Col::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(dilation_, n_elements_);
}

std::string Seq2Col::ToString() const {
  std::ostringstream dilation, n_elements;
  dilation << std::boolalpha << dilation_;
  n_elements << std::boolalpha << n_elements_;
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\ndilation: " + dilation.str() + "\nn_elements: " + n_elements.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

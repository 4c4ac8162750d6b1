/*
 * Copies a rectangular part of a tensor into a dense output. Prepare proves that the box lies
 * inside x and sizes the output; Eval hands the dims of the two shape inputs to MoveBox, which
 * turns them into byte offsets and lets BoxWalk recurse over the axes. The walk does no bounds
 * checks, so a caller of MoveBox must have made them before.
 */
#include "nimra/ops/slice.h"

#include <cstdint>
#include <cstring>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kSliceRegistered =
    RegisterOp(OpType::kSlice, 3, &LoadOp<Slice>);

// Holds references, so the four vectors must outlive the walk. It reads whole one past the current
// axis, hence its extra entry.
struct BoxWalk {
  const std::vector<int>& strides;  // bytes
  const std::vector<int>& begin;
  const std::vector<int>& size;
  const std::vector<bool>& whole;

  // Moves the box's part below axis a from p onwards to q; returns the end
  // of what it wrote.
  char* Move(const char* p, char* q, size_t a) const {
    // For floats of dims {4, 5}, begin {1, 2} and size {2, 3}, the strides are 20 and 4 bytes.
    // Axis 0 skips 20 bytes, then two rows each skip 8 and move 12, which fills 24 bytes at q.
    p += static_cast<ptrdiff_t>(begin[a]) * strides[a];
    if (whole[a + 1]) {
      // The begin of later axes is not added on this path, so whole[a + 1] may be true only if
      // they start at 0 and are taken in full. With whole[rank] true the recursion ends at the
      // last axis.
      const size_t run = static_cast<size_t>(strides[a]) * size[a];
      if (run > 0 && p != q) std::memmove(q, p, run);
      return q + run;
    }
    for (int i = 0; i < size[a]; ++i, p += strides[a]) q = Move(p, q, a + 1);
    return q;
  }
};

}  // namespace

void MoveBox(const Tensor& x, const std::vector<int>& begin,
             const std::vector<int>& size, const std::vector<bool>& whole,
             void* dst) {
  const char* src = x.const_data<char>();
  // Without axes there is no begin[0] or whole[1] for the walk to read.
  if (x.ndims() == 0) {
    if (dst != src) std::memmove(dst, src, x.element_size());
    return;
  }
  const std::vector<int> strides = x.Strides(x.element_size());
  BoxWalk{strides, begin, size, whole}.Move(src, static_cast<char*>(dst), 0);
}

Slice::Slice(const std::string& name, Edge* x, Edge* begin, Edge* size)
    : Node(name), x_(this), begin_(this), size_(this), y_(this, 0) {
  x_.Reset(x);
  begin_.Reset(begin);
  size_.Reset(size);
  inputs_ = {&x_, &begin_, &size_};
  outputs_.push_back(&y_);
}

Slice::Slice(cereal::BinaryInputArchive&, const std::string& name,
             const std::vector<Edge*>& inputs)
    : Slice(name, inputs[0], inputs[1], inputs[2]) {}

void Slice::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* begin = context->GetTensor(begin_.edge());
  const Tensor* size = context->GetTensor(size_.edge());
  NIMRA_CHECK(x->ndims() == begin->ndims());
  NIMRA_CHECK(x->ndims() == size->ndims());
  // A box may end exactly at the edge: begin 1 and size 3 fit an axis of 4, begin 2 does not. The
  // sum is formed in 64 bits so that two large dims cannot overflow it.
  for (int a = 0; a < x->ndims(); ++a) {
    // The copy would read past x.
    NIMRA_CHECK(int64_t{begin->dim(a)} + size->dim(a) <= x->dim(a))
        << "the box of node " << name_ << " at "
        << utils::ToString(begin->dims()) << " of size "
        << utils::ToString(size->dims()) << " reaches outside x of dims "
        << utils::ToString(x->dims());
  }
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(),
                                      size->dims(), MemoryType::kShared, false);
  SetEmptyAxes(y, size->dims());
}

void Slice::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  // With just the last entry set, the walk moves one last-axis row at a time, even where a longer
  // run would be possible.
  std::vector<bool> whole(x->ndims() + 1, false);
  whole.back() = true;
  MoveBox(*x, context->GetTensor(begin_.edge())->dims(),
          context->GetTensor(size_.edge())->dims(), whole,
          context->GetTensor(&y_)->raw_data());
}

std::string Slice::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) + "\n" +
         utils::FormatField("begin", &begin_) + "\n" +
         utils::FormatField("size", &size_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

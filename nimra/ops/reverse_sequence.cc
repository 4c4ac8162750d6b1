/*
 * Reverses the leading part of each sequence in a batch by moving blocks of bytes, a block being
 * everything behind the later of the two chosen axes. Prepare settles the axes, the lengths and
 * the output's shape before the run; Eval works out each block's target index and copies it there.
 * Prepare has to come first, since Eval relies on its axis checks and on the lengths having one
 * entry per batch index. The axes stay stored as given, so both methods normalise them and a saved
 * record keeps negative values.
 */
#include "nimra/ops/reverse_sequence.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/bound_values.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The second input is checked once the record's flag is read.
[[maybe_unused]] const bool kReverseSequenceRegistered =
    RegisterOp(OpType::kReverseSequence, 1, &LoadOp<ReverseSequence>);

// Wraps once and does not check the range: with 3 dims, -1 becomes 2, while -4 becomes -1 and 3
// stays 3, both of which Prepare refuses.
int Normalised(int axis, int ndims) { return axis < 0 ? axis + ndims : axis; }

}  // namespace

ReverseSequence::ReverseSequence(const std::string& name, Edge* x, int seq_axis,
                                 int batch_axis, Edge* seq_lengths)
    : Node(name),
      x_(this),
      seq_lengths_(this),
      y_(this, 0),
      seq_axis_(seq_axis),
      batch_axis_(batch_axis) {
  x_.Reset(x);
  seq_lengths_.Reset(seq_lengths);
  inputs_.push_back(&x_);
  // Listed even when null, so inputs() has two entries with or without lengths.
  inputs_.push_back(&seq_lengths_);
  outputs_.push_back(&y_);
}

// The -1 and 0 passed on only fill the axes until the archive overwrites them. A second input is
// ignored when the record's flag is false.
ReverseSequence::ReverseSequence(cereal::BinaryInputArchive& archive,
                                 const std::string& name,
                                 const std::vector<Edge*>& inputs)
    : ReverseSequence(name, inputs[0], -1, 0, nullptr) {
  archive(seq_axis_, batch_axis_);
  if (record::ReadBool(archive)) {
    NIMRA_CHECK(inputs.size() >= 2)
        << "ReverseSequence " << name_
        << ": the record has a lengths input but lists no second input.";
    seq_lengths_.Reset(inputs[1]);
  }
}

void ReverseSequence::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const int ndims = x->ndims();
  NIMRA_CHECK(ndims >= 2);
  const int s = Normalised(seq_axis_, ndims);
  const int b = Normalised(batch_axis_, ndims);
  NIMRA_CHECK(s < ndims);
  NIMRA_CHECK(s >= 0);
  NIMRA_CHECK(b < ndims);
  NIMRA_CHECK(b >= 0);
  NIMRA_CHECK(s != b);
  if (seq_lengths_.edge() != nullptr) {
    const Tensor* lengths = context->GetTensor(seq_lengths_.edge());
    NIMRA_CHECK(lengths->ndims() == 1);
    NIMRA_CHECK(lengths->dtype() == DataType::kInt32);
    NIMRA_CHECK(x->dim(b) == lengths->dim(0));
    // Has to pass before the loop below, which reads the lengths' values already in Prepare.
    NIMRA_CHECK(HasBoundValues(*lengths))
        << "ReverseSequence " << name_ << ": the lengths "
        << seq_lengths_.edge()->name()
        << " have no values before the run; they must be a constant or bound "
           "data.";
    const int32_t* l = lengths->const_data<int32_t>();
    for (int i = 0; i < lengths->dim(0); ++i) {
      NIMRA_CHECK(l[i] >= 0);
      NIMRA_CHECK(l[i] <= x->dim(s));
    }
  }
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), x->dims(),
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, x->dims());
}

void ReverseSequence::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int ndims = x->ndims();
  const int s = Normalised(seq_axis_, ndims);
  const int b = Normalised(batch_axis_, ndims);
  const int seq_size = x->dim(s);
  std::vector<int32_t> full;  // every sequence whole without a lengths input
  const int32_t* lengths = nullptr;
  if (seq_lengths_.edge() != nullptr) {
    lengths = context->GetTensor(seq_lengths_.edge())->const_data<int32_t>();
    // Lengths changed since Prepare would move blocks outside the output.
    for (int k = 0; k < x->dim(b); ++k) {
      NIMRA_CHECK(lengths[k] >= 0 && lengths[k] <= seq_size)
          << "ReverseSequence " << name_ << ": length " << lengths[k]
          << " of batch index " << k << " is outside 0 to " << seq_size << ".";
    }
  } else {
    full.assign(x->dim(b), seq_size);
    lengths = full.data();
  }
  // Splits the dims into outer, lo, mid, hi and inner, whichever of the two axes comes first. For
  // float dims {2, 4, 3} with s = 1 and b = 0, outer and mid are 1, inner is 3 and a block is 12
  // bytes.
  const int lo = std::min(s, b), hi = std::max(s, b);
  int64_t outer = 1, mid = 1, inner = 1;
  for (int i = 0; i < lo; ++i) outer *= x->dim(i);
  for (int i = lo + 1; i < hi; ++i) mid *= x->dim(i);
  for (int i = hi + 1; i < ndims; ++i) inner *= x->dim(i);
  const int64_t block = inner * x->element_size();
  const int64_t lo_size = x->dim(lo), hi_size = x->dim(hi);
  const char* src = x->const_data<char>();
  char* dst = y->data<char>();
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < lo_size; ++i) {
      for (int64_t m = 0; m < mid; ++m) {
        for (int64_t h = 0; h < hi_size; ++h) {
          // j: the index along the sequence axis, k: along the batch axis.
          const int64_t j = s == lo ? i : h;
          const int64_t k = s == lo ? h : i;
          const int64_t n = lengths[k];
          // With n = 3, j = 0, 1, 2 go to 2, 1, 0 and j = 3 stays. No two j share a target, so no
          // output block is written twice or left out.
          const int64_t to = j < n ? n - 1 - j : j;
          const int64_t to_i = s == lo ? to : i;
          const int64_t to_h = s == lo ? h : to;
          // Row-major block numbers; source and target differ only in the index along the sequence
          // axis.
          const int64_t from = ((o * lo_size + i) * mid + m) * hi_size + h;
          const int64_t into =
              ((o * lo_size + to_i) * mid + m) * hi_size + to_h;
          utils::MemCopy(dst + into * block, src + from * block, block);
        }
      }
    }
  }
}

void ReverseSequence::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // The same order as the loading constructor reads; the flag tells it whether to bind a second
  // input.
  archive(seq_axis_, batch_axis_, seq_lengths_.edge() != nullptr);
}

std::string ReverseSequence::ToString() const {
  std::ostringstream out;
  out << std::boolalpha << Node::ToString() << "\nx: " << x_.ToString()
      << "\nseq_axis: " << seq_axis_ << "\nbatch_axis: " << batch_axis_;
  if (seq_lengths_.edge() != nullptr) {
    out << "\nseq_lengths: " << seq_lengths_.ToString();
  }
  return out.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

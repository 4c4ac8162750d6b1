/*
 * Cuts a tensor along one axis into equal parts or into parts of listed sizes. The output edges
 * are made at construction, before the dims of x are known, so CreateOutputs works from
 * num_or_size_splits_ alone. Prepare later turns that list into real sizes and allocates the
 * outputs, and Eval deals the bytes of x out to them in turn. A list with one entry is read as a
 * number of parts throughout: {5} means five parts, not one part of size 5.
 */
#include "nimra/ops/split.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cstddef>
#include <cstdint>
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

[[maybe_unused]] const bool kSplitRegistered =
    RegisterOp(OpType::kSplit, 1, &LoadOp<Split>);

// Edge order keys hold the output index in two decimal digits.
constexpr int64_t kMaxOutputs = 99;

// Axis -1 of rank 3 becomes 2. Values out of range pass through and are caught by the checks in
// Prepare.
int NormalizedSplitAxis(int axis, int rank) {
  return axis < 0 ? axis + rank : axis;
}

}  // namespace

Split::Split(const std::string& name, Edge* x,
             const std::vector<int>& num_or_size_splits, int axis)
    : Node(name),
      x_(this),
      num_or_size_splits_(num_or_size_splits),
      axis_(axis) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  CreateOutputs();
}

// Delegates with an empty list, which creates no outputs, and calls CreateOutputs again once the
// list is read. The reading order, list and then axis, must match Save.
Split::Split(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs)
    : Split(name, inputs[0], {}, 0) {
  record::ReadVector(archive, &num_or_size_splits_);
  int32_t axis;
  archive(axis);
  axis_ = axis;
  CreateOutputs();
}

void Split::CreateOutputs() {
  // {3} and {2, -1, 4} both give three outputs. A single negative entry gives none here and is
  // stopped in Prepare.
  const int64_t count = num_or_size_splits_.size() == 1
                            ? num_or_size_splits_[0]
                            : static_cast<int64_t>(num_or_size_splits_.size());
  NIMRA_CHECK(count <= kMaxOutputs);
  // outputs_ holds plain pointers into owned_outputs_, so both are cleared together. Edges from an
  // earlier call are destroyed, and no one may still hold them.
  outputs_.clear();
  owned_outputs_.clear();
  for (int i = 0; i < count; ++i) {
    owned_outputs_.push_back(std::make_unique<Edge>(this, i));
    outputs_.push_back(owned_outputs_.back().get());
  }
}

int Split::type() const { return OpType::kSplit; }
const char* Split::type_name() const { return kOpTypeNames[OpType::kSplit]; }

void Split::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const int a = NormalizedSplitAxis(axis_, x->ndims());
  NIMRA_CHECK(a >= 0);
  NIMRA_CHECK(a < x->ndims());
  const int d = x->dim(a);
  std::vector<int> sizes;
  if (num_or_size_splits_.size() == 1) {
    const int n = num_or_size_splits_[0];
    NIMRA_CHECK(n >= 0);
    // Zero parts leave nothing to divide into.
    NIMRA_CHECK(n > 0);
    NIMRA_CHECK(d % n == 0);
    // An axis of 12 with n = 3 gives 4, 4, 4.
    sizes.assign(n, d / n);
  } else {
    int open = -1;
    int64_t sum = 0;
    for (size_t i = 0; i < num_or_size_splits_.size(); ++i) {
      const int size = num_or_size_splits_[i];
      // Sizes are not negative; -1 marks the open part.
      NIMRA_CHECK(size >= -1);
      if (size == -1) {
        if (open >= 0) {
          NIMRA_LOG("FATAL")
              << "num_or_size_splits contains more than one None(-1)";
        }
        open = static_cast<int>(i);
      } else {
        sum += size;
      }
    }
    sizes = num_or_size_splits_;
    if (open >= 0) {
      NIMRA_CHECK(sum <= d);
      // With d = 10 and {2, -1, 3} the open part gets 10 - 5 = 5. It gets 0 when the other sizes
      // already fill the axis.
      sizes[open] = static_cast<int>(d - sum);
    } else {
      NIMRA_CHECK(sum == d);
    }
  }
  // sizes has one entry per edge, because CreateOutputs counts parts by the same rule.
  for (size_t i = 0; i < owned_outputs_.size(); ++i) {
    std::vector<int> dims = x->dims();
    dims[a] = sizes[i];
    Tensor* y =
        context->AllocateTensor(owned_outputs_[i].get(), x->is_const(),
                                x->dtype(), dims, MemoryType::kShared, false);
    SetEmptyAxes(y, dims);
  }
}

void Split::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  const int a = NormalizedSplitAxis(axis_, x->ndims());
  int outer = 1;
  for (int i = 0; i < a; ++i) outer *= x->dim(i);
  // Nothing to copy, and no step to work out.
  if (outer == 0 || x->dim(a) == 0) return;
  // Bytes in one index along axis a: for float dims 2,6,4 and a = 1 this is 48 / (2 * 6) * 4 = 16.
  // The early return above keeps the divisor from being 0.
  const size_t step =
      static_cast<size_t>(x->NumElements() / (outer * x->dim(a))) *
      x->element_size();
  std::vector<char*> cursors;
  std::vector<size_t> bytes;
  for (const auto& edge : owned_outputs_) {
    Tensor* y = context->GetTensor(edge.get());
    cursors.push_back(y->data<char>());
    bytes.push_back(y->dim(a) * step);
  }
  const char* src = x->data<char>();
  // src never skips or goes back, since the part sizes add up to the axis. With sizes 2 and 4 and
  // a step of 16, each round copies 32 and then 64 bytes, and two rounds use up all 192.
  for (int o = 0; o < outer; ++o) {
    for (size_t k = 0; k < cursors.size(); ++k) {
      utils::MemCopy(cursors[k], src, bytes[k]);
      cursors[k] += bytes[k];
      src += bytes[k];
    }
  }
}

void Split::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // Written as int32_t, the type the loading constructor uses for the axis.
  archive(std::vector<int32_t>(num_or_size_splits_.begin(),
                               num_or_size_splits_.end()),
          static_cast<int32_t>(axis_));
}

std::string Split::ToString() const {
  std::ostringstream out;
  out << Node::ToString() << "\n" << utils::FormatField("x", &x_) << "\n";
  if (num_or_size_splits_.size() == 1) {
    out << "num: " << num_or_size_splits_[0];
  } else {
    out << "size_splits: " << utils::ToString(num_or_size_splits_);
  }
  // The axis is printed as it was given, so a negative one stays negative.
  out << "\naxis: " << axis_ << "\nDims: -1";
  return out.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

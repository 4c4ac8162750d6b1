/*
 * Cuts a box, given by stored parameters, out of a tensor, either within x's own buffer or into a
 * separate one. CheckParameters tests what can be known without x, and Prepare tests the rest
 * against x's dims. Eval then resolves the sizes again, finds the longest runs and calls MoveBox.
 * The memory type that the output has by the time of Eval decides between view and copy.
 */
#include "nimra/ops/slice2.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/slice.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kSlice2Registered =
    RegisterOp(OpType::kSlice2, 1, &LoadOp<Slice2>);

}  // namespace

Slice2::Slice2(const std::string& name, Edge* x, const std::vector<int>& begin,
               const std::vector<int>& size)
    : Node(name), x_(this), y_(this, 0), begin_(begin), size_(size) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
  CheckParameters();
}

// The delegated constructor checks two empty lists, which pass, so the check must be repeated once
// the real entries are read.
Slice2::Slice2(cereal::BinaryInputArchive& archive, const std::string& name,
               const std::vector<Edge*>& inputs)
    : Slice2(name, inputs[0], {}, {}) {
  record::ReadVector(archive, &begin_);
  record::ReadVector(archive, &size_);
  CheckParameters();
}

void Slice2::CheckParameters() const {
  // Equal lengths come first because the loop indexes both lists by the length of begin_.
  NIMRA_CHECK(begin_.size() == size_.size());
  for (size_t i = 0; i < begin_.size(); ++i) {
    NIMRA_CHECK(begin_[i] >= 0);
    NIMRA_CHECK(size_[i] != 0);
  }
}

std::vector<int> Slice2::ResolvedSizes(const std::vector<int>& dims) const {
  std::vector<int> sizes(size_);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // A size of -1 reaches the last element, -2 the one before it. On an axis of 5 with begin 1,
    // size -2 gives 5 - 2 - 1 + 1 = 3. Prepare's check that begin <= dim + size keeps the result
    // at 1 or more.
    if (sizes[i] < 0) sizes[i] = dims[i] + sizes[i] - begin_[i] + 1;
  }
  return sizes;
}

void Slice2::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  // ResolvedSizes and the loop index x's dims by the entries, so the ranks must match first.
  NIMRA_CHECK(x->ndims() == static_cast<int>(begin_.size()));
  for (int i = 0; i < x->ndims(); ++i) {
    // 64 bits: the parameters come from the file.
    const int64_t begin = begin_[i], size = size_[i], dim = x->dim(i);
    NIMRA_CHECK(begin < dim);
    if (size > 0) NIMRA_CHECK(begin + size <= dim);
    if (size < 0) NIMRA_CHECK(begin <= dim + size);
  }
  const std::vector<int> dims = ResolvedSizes(x->dims());
  context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                          MemoryType::kExternal, false);
}

void Slice2::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  // From here y starts at x's first byte, so the move below overwrites the front of x.
  if (y->memory_type() == MemoryType::kExternal) y->set_data(x->raw_data());
  const std::vector<int> sizes = ResolvedSizes(x->dims());
  // whole[k]: every axis from k on is taken whole.
  const int n = static_cast<int>(begin_.size());
  std::vector<bool> whole(n + 1, false);
  whole[n] = true;
  // Stops at the first axis, from the back, that is cut. For dims {4, 5}, begin {1, 0} and sizes
  // {2, 5}, whole becomes {false, true, true}, and both rows move as one run.
  for (int k = n - 1; k >= 0 && begin_[k] == 0 && sizes[k] == x->dim(k); --k) {
    whole[k] = true;
  }
  MoveBox(*x, begin_, sizes, whole, y->raw_data());
}

void Slice2::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // The conversion fixes the entry width in the record whatever the width of int.
  archive(std::vector<int32_t>(begin_.begin(), begin_.end()),
          std::vector<int32_t>(size_.begin(), size_.end()));
}

std::string Slice2::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\nbegin: [: " + utils::ToString(begin_) +
         "]\nsize: [: " + utils::ToString(size_) + "]";
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Reorders the axes of a tensor by reading the input front to back and copying each contiguous
 * block to its computed place in the output. Prepare validates the permutation and allocates the
 * output; Eval indexes through the permutation without checking it again, so it depends on Prepare
 * having run. The permutation is saved after the common node record and read back by the archive
 * constructor.
 */
#include "nimra/ops/transpose.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>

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

[[maybe_unused]] const bool kTransposeRegistered =
    RegisterOp(OpType::kTranspose, 1, &LoadOp<Transpose>);

// True when perm names each of 0 ... perm.size() - 1 once.
bool IsPermutation(const std::vector<int>& perm) {
  std::vector<bool> seen(perm.size(), false);
  for (int p : perm) {
    // The range test comes first so that seen[p] is never indexed out of bounds. With as many
    // entries as axes, none out of range and none repeated, each axis must be named once.
    if (p < 0 || p >= static_cast<int>(perm.size()) || seen[p]) return false;
    seen[p] = true;
  }
  return true;
}

}  // namespace

Transpose::Transpose(const std::string& name, Edge* x,
                     const std::vector<int>& perm)
    : Node(name), x_(this), y_(this, 0), perm_(perm) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

Transpose::Transpose(cereal::BinaryInputArchive& archive,
                     const std::string& name, const std::vector<Edge*>& inputs)
    : Transpose(name, inputs[0], {}) {
  // Entries are taken as they come; Prepare is where they are checked.
  record::ReadVector(archive, &perm_);
}

int Transpose::type() const { return OpType::kTranspose; }
const char* Transpose::type_name() const {
  return kOpTypeNames[OpType::kTranspose];
}

void Transpose::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const int n = x->ndims();
  NIMRA_CHECK(n == static_cast<int>(perm_.size()))
      << "input edge x.ndims() = " << n << " and perm.size() = " << perm_.size()
      << ". They should be equal. Error found in node: " << name_;
  // Prepare and Eval index the dims through it.
  NIMRA_CHECK(IsPermutation(perm_));
  std::vector<int> dims(n);
  for (int i = 0; i < n; ++i) dims[i] = x->dim(perm_[i]);
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

int Transpose::BlockLength(const std::vector<int>& dims,
                           const std::vector<int>& perm) {
  int c = 1;
  // Stops at the first moved axis from the end, so {0, 2, 1} gives 1 even though axis 0 stays in
  // place.
  for (int k = static_cast<int>(dims.size()) - 1; k >= 0 && perm[k] == k; --k) {
    c *= dims[k];
  }
  return c;
}

void Transpose::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int e = x->element_size();
  const int n = x->ndims();
  if (n == 0) {
    // No axes: the one element as it is.
    utils::MemCopy(y->raw_data(), x->raw_data(), e);
    return;
  }
  const std::vector<int>& d = x->dims();
  const int c = BlockLength(d, perm_);
  // s[a]: the output byte stride of input axis a.
  std::vector<int> s(n, e);
  // Each input axis is scaled by the sizes of the axes that follow it in the output. For d {2, 3},
  // perm {1, 0} and 4-byte elements, s becomes {4, 8}: x[0][1] lands at byte 8, the start of
  // output row 1.
  for (int i = 1; i < n; ++i) {
    for (int j = 0; j < i; ++j) s[perm_[j]] *= d[perm_[i]];
  }
  std::vector<int> idx(n, 0);
  const char* src = x->data<char>();
  char* dst = y->data<char>();
  const int total = x->NumElements();
  const size_t block_bytes = static_cast<size_t>(c) * e;
  // c divides total. If an axis left in place is empty, c is 0, but total is 0 as well and the
  // loop never starts.
  for (int copied = 0; copied < total; copied += c) {
    int offset = 0;
    for (int k = 0; k < n; ++k) offset += idx[k] * s[k];
    utils::MemCopy(dst + offset, src, block_bytes);
    idx[n - 1] += c;
    // A block may span several axes, so the carry divides instead of resetting to 0. With d {2, 2,
    // 3, 4} and c = 12, idx[3] = 12 carries 3 into idx[2], which carries 1 into idx[1]. Axis 0 is
    // not wrapped: it reaches its size only after the last block.
    for (int k = n - 1; k > 0 && idx[k] >= d[k]; --k) {
      idx[k - 1] += idx[k] / d[k];
      idx[k] %= d[k];
    }
    src += block_bytes;
  }
}

void Transpose::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // Converted to int32_t so that the entry width in the record is fixed.
  archive(std::vector<int32_t>(perm_.begin(), perm_.end()));
}

std::string Transpose::ToString() const {
  return Node::ToString() + "\nPerm: " + utils::ToString(perm_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

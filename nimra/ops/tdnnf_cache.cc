/*
 * Delays rows of a stream by fixed numbers of sequence positions, using a ring that outlives each
 * run. Prepare sizes the ring to hold the largest delay plus one run, and Eval depends on that
 * size: it writes the new rows first and then reads each output at its own distance behind them.
 * Ring and position live in the context, so Eval changes no member of the node. A node can be
 * built directly or from a record; only the record path checks the lists at construction.
 */
#include "nimra/ops/tdnnf_cache.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/position_ring.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kTdnnfCacheRegistered =
    RegisterOp(OpType::kTdnnfCache, 1, &LoadOp<TdnnfCache>);

// Edge order keys give each node 100 slots: the outputs and the two state
// edges must fit them.
constexpr size_t kMaxOffsets = 99;

// The sum equals the number of set flags only while the entries are 0 or 1.
int Count(const std::vector<int>& flags, size_t n) {
  int count = 0;
  for (size_t i = 0; i < n; ++i) count += flags[i];
  return count;
}

// An empty list passes, so callers have to test the size themselves.
bool AreFlags(const std::vector<int>& values) {
  return std::all_of(values.begin(), values.end(),
                     [](int v) { return v == 0 || v == 1; });
}

}  // namespace

// The state edges are numbered after the outputs: with two offsets the outputs are 0 and 1, the
// ring 2 and the position 3.
TdnnfCache::TdnnfCache(const std::string& name, Edge* x,
                       const std::vector<int>& offsets,
                       const std::vector<int>& input_indices,
                       const std::vector<std::vector<int>>& output_indices)
    : Node(name),
      x_(this),
      ring_(this, static_cast<int>(offsets.size())),
      position_(this, static_cast<int>(offsets.size()) + 1),
      subsampling_(static_cast<int32_t>(input_indices.size())),
      offsets_(offsets),
      input_indices_(input_indices),
      output_indices_(output_indices) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  CreateOutputs();
  internal_edges_ = {&ring_, &position_};
}

TdnnfCache::TdnnfCache(cereal::BinaryInputArchive& archive,
                       const std::string& name,
                       const std::vector<Edge*>& inputs)
    : TdnnfCache(name, inputs[0], {}, {}, {{}}) {
  record::ReadVector(archive, &offsets_);
  record::ReadVector(archive, &input_indices_);
  record::ReadIntVectors(archive, &output_indices_);
  subsampling_ = static_cast<int32_t>(input_indices_.size());
  // Delegating with no offsets has created no outputs yet. The check comes before CreateOutputs so
  // that the number of edges is bounded by kMaxOffsets and each output is known to have a mask.
  CheckRecord();
  CreateOutputs();
  // The state edges keep the names of their construction.
  ring_.set_index(static_cast<int>(offsets_.size()));
  position_.set_index(static_cast<int>(offsets_.size()) + 1);
}

// Starts at the number of outputs already owned, so a repeated call adds just the absent ones.
// Each edge is a separate heap object because outputs_ keeps raw pointers, which must stay valid
// while outputs_owned_ grows.
void TdnnfCache::CreateOutputs() {
  for (size_t j = outputs_owned_.size(); j < offsets_.size(); ++j) {
    outputs_owned_.push_back(std::make_unique<Edge>(this, static_cast<int>(j)));
    outputs_.push_back(outputs_owned_.back().get());
  }
}

void TdnnfCache::CheckRecord() const {
  NIMRA_CHECK(!offsets_.empty() && offsets_.size() <= kMaxOffsets)
      << "offsets of node " << name_ << " has " << offsets_.size()
      << " entries; it needs 1 to " << kMaxOffsets;
  NIMRA_CHECK(subsampling_ > 0 && AreFlags(input_indices_))
      << "input_indices of node " << name_ << " ("
      << utils::ToString(input_indices_)
      << ") must be one or more flags of 0 or 1";
  // Surplus masks are accepted: they are kept and saved again, but no output reads them and the
  // loop below leaves them unchecked.
  NIMRA_CHECK(output_indices_.size() >= offsets_.size())
      << "output_indices of node " << name_ << " has " << output_indices_.size()
      << " masks for " << offsets_.size() << " offsets";
  for (size_t j = 0; j < offsets_.size(); ++j) {
    const std::vector<int>& mask = output_indices_[j];
    NIMRA_CHECK(mask.size() == input_indices_.size() && AreFlags(mask))
        << "output_indices" << j << " of node " << name_ << " ("
        << utils::ToString(mask) << ") must be " << subsampling_
        << " flags of 0 or 1";
  }
}

void TdnnfCache::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() == 3);
  NIMRA_CHECK(x->dim(0) >= 1);
  NIMRA_CHECK(Count(input_indices_, input_indices_.size()) == x->dim(1));
  // Sizes from a model file may be large: computed in 64 bits and refused
  // when the int32 fields could not hold them.
  int64_t delay = 0;
  // Widened before std::abs, since the magnitude of the smallest int does not fit an int.
  for (int offset : offsets_)
    delay = std::max(delay, std::abs(int64_t{offset}));
  // With offsets {0, 3}, T = 2 and S = 3 this is 3 + 2 · 3 = 9 rows.
  const int64_t rows = delay + int64_t{x->dim(0)} * subsampling_;
  const int64_t kMax = std::numeric_limits<int32_t>::max();
  // The row count is tested first; once it fits 32 bits, its product with an int cannot overflow
  // 64 bits.
  NIMRA_CHECK(rows <= kMax && rows * x->dim(2) <= kMax)
      << "TdnnfCache " << name_ << ": a ring of " << rows << " rows of "
      << x->dim(2) << " values does not fit 32-bit sizes";
  const int t = x->dim(0), d = x->dim(2);
  for (size_t j = 0; j < outputs_.size(); ++j) {
    const std::vector<int>& mask = output_indices_[j];
    const std::vector<int> dims = {t, Count(mask, mask.size()), d};
    Tensor* y = context->AllocateTensor(outputs_[j], x->is_const(), x->dtype(),
                                        dims, MemoryType::kShared, false);
    SetEmptyAxes(y, dims);
  }
  DeclarePositionRing(context, &ring_, &position_, x->dtype(),
                      static_cast<int>(rows), d);
}

void TdnnfCache::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* ring = context->GetTensor(&ring_);
  int32_t* position = context->GetTensor(&position_)->data<int32_t>();
  const size_t row = static_cast<size_t>(x->dim(2)) * x->element_size();
  const int64_t w = int64_t{x->dim(0)} * subsampling_;
  const int64_t r = ring->dim(0);
  // p is the row where the next run will start; this run fills the w rows before it. With r = 9, w
  // = 6 and p = 0 the run takes rows 3 to 8 and p becomes 6, so the next run takes rows 0 to 5.
  // The code below needs the old value, hence the copy.
  const int64_t p = *position;
  *position = static_cast<int32_t>((p + w) % r);
  // Rows of no values: nothing to keep or copy.
  if (row == 0) return;
  char* ring_data = ring->data<char>();
  // The run's positions replace the w oldest rows.
  WriteRingPositions(input_indices_, w, (p + r - w) % r, r, row,
                     x->const_data<char>(), ring_data);
  // Reading follows writing because a delay shorter than w reaches rows of this same run.
  for (size_t j = 0; j < outputs_.size(); ++j) {
    const std::vector<int>& mask = output_indices_[j];
    char* dst = context->GetTensor(outputs_[j])->data<char>();
    // The sum cannot be negative, as r is w plus the largest delay. With p = 0, r = 9, w = 6 and a
    // delay of 3, reading starts at row 0, three rows before the run's own first row.
    int64_t at = (p + r - w - std::abs(int64_t{offsets_[j]})) % r;
    for (int64_t i = 0; i < w; ++i, at = at + 1 == r ? 0 : at + 1) {
      // dst moves only for flagged positions, so the output rows are packed without gaps.
      if (mask[i % subsampling_] == 0) continue;
      utils::MemCopy(dst, ring_data + at * row, row);
      dst += row;
    }
  }
}

void TdnnfCache::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // subsampling_ is not stored, since loading derives it from the number of input flags.
  archive(offsets_, input_indices_, output_indices_);
}

std::string TdnnfCache::ToString() const {
  std::ostringstream text;
  text << Node::ToString() << "\n"
       << utils::FormatField("x", &x_) << "\nsubsampling: " << subsampling_
       << "\noffsets: " << utils::ToString(offsets_)
       << "\ninput_indices: " << utils::ToString(input_indices_) << "\n";
  for (size_t j = 0; j < output_indices_.size(); ++j) {
    // The break goes before each mask but the first; the first follows the one that ends the
    // input_indices line.
    if (j > 0) text << "\n";
    text << "output_indices" << j << ": "
         << utils::ToString(output_indices_[j]);
  }
  return text.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

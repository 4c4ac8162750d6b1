/*
 * Turns a stream of rows into windows of past rows by way of a ring that outlives each run. Both
 * constructors pass their parameters through one check, and Prepare sizes the ring and declares it
 * along with the output. Eval moves the position on, writes the run's rows and only then copies
 * the windows out, since a window may reach into the run just written. The ring and its position
 * live in the context, not in the node, so Eval can be const and interpreters can share a node.
 */
#include "nimra/ops/ss_seq2col.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cstdint>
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

[[maybe_unused]] const bool kSsSeq2colRegistered =
    RegisterOp(OpType::kSSSeq2Col, 1, &LoadOp<SSSeq2Col>);

int CountSet(const std::vector<bool>& flags) {
  return static_cast<int>(std::count(flags.begin(), flags.end(), true));
}

// "1,0,1".
std::string FlagText(const std::vector<bool>& flags) {
  std::string text;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) text += ",";
    text += flags[i] ? "1" : "0";
  }
  return text;
}

// The casts fix the record's layout: the archive writes each value in the width of its type, and
// size_t differs between platforms.
void SaveFlags(cereal::BinaryOutputArchive& archive,
               const std::vector<bool>& flags) {
  archive(static_cast<uint64_t>(flags.size()));
  for (bool flag : flags) archive(static_cast<uint8_t>(flag ? 1 : 0));
}

}  // namespace

SSSeq2Col::SSSeq2Col(const std::string& name, Edge* x, int dilation,
                     int n_elements, const std::vector<bool>& input_indices,
                     const std::vector<bool>& output_indices,
                     bool output_current_frame)
    : Node(name),
      x_(this),
      y_(this, 0),
      ring_(this, 1),
      position_(this, 2),
      dilation_(dilation),
      n_elements_(n_elements),
      n_subsampling_(static_cast<int32_t>(output_indices.size())),
      input_indices_(input_indices),
      output_indices_(output_indices),
      output_current_frame_(output_current_frame) {
  x_.Reset(x);
  CheckParameters();
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
  internal_edges_ = {&ring_, &position_};
}

// The delegated constructor wires up the edges and needs parameters that pass its check, so it
// gets minimal valid ones; the record then overwrites them and the second check judges the real
// values.
SSSeq2Col::SSSeq2Col(cereal::BinaryInputArchive& archive,
                     const std::string& name, const std::vector<Edge*>& inputs)
    : SSSeq2Col(name, inputs[0], 1, 1, {true}, {true}, true) {
  archive(dilation_, n_elements_);
  record::ReadBoolVector(archive, &input_indices_);
  record::ReadBoolVector(archive, &output_indices_);
  output_current_frame_ = record::ReadBool(archive);
  // Not part of the record; it must be derived before the check, which tests it.
  n_subsampling_ = static_cast<int32_t>(output_indices_.size());
  CheckParameters();
}

void SSSeq2Col::CheckParameters() const {
  // The windows would leave the ring, or the flags be read past their end.
  NIMRA_CHECK(dilation_ >= 1)
      << "dilation of node " << name_ << " is " << dilation_;
  NIMRA_CHECK(n_elements_ >= 1)
      << "n_elements of node " << name_ << " is " << n_elements_;
  NIMRA_CHECK(n_subsampling_ >= 1)
      << "output_indices of node " << name_ << " has no entries";
  NIMRA_CHECK(input_indices_.size() == output_indices_.size())
      << "input_indices of node " << name_ << " has " << input_indices_.size()
      << " entries, output_indices " << output_indices_.size();
}

void SSSeq2Col::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() == 3);
  NIMRA_CHECK(x->dim(0) >= 1);
  NIMRA_CHECK(CountSet(input_indices_) == x->dim(1));
  NIMRA_CHECK(CountSet(output_indices_) > 0);
  // Sizes from a model file may be large: computed in 64 bits and refused
  // when the int32 fields could not hold them.
  const int64_t rows = int64_t{x->dim(0)} * n_subsampling_ +
                       int64_t{n_elements_ - 1} * dilation_;
  // The rows above are the run's own positions plus the history its first window reaches back
  // over: 2 groups of 2 positions with 3 elements 2 apart need 4 + 4 = 8.
  const int64_t window = int64_t{WindowRows()} * x->dim(2);
  const int64_t kMax = std::numeric_limits<int32_t>::max();
  // The order of the tests matters: with rows already within int32, its product with an int32
  // width cannot overflow 64 bits.
  NIMRA_CHECK(rows <= kMax && rows * x->dim(2) <= kMax && window <= kMax)
      << "SSSeq2Col " << name_ << ": a ring of " << rows << " rows of "
      << x->dim(2) << " values does not fit 32-bit sizes";
  const std::vector<int> dims = {x->dim(0), CountSet(output_indices_),
                                 static_cast<int>(window)};
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
  DeclarePositionRing(context, &ring_, &position_, x->dtype(),
                      static_cast<int>(rows), x->dim(2));
}

void SSSeq2Col::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* ring = context->GetTensor(&ring_);
  int32_t* position = context->GetTensor(&position_)->data<int32_t>();
  const size_t row = static_cast<size_t>(x->dim(2)) * x->element_size();
  const int64_t groups = x->dim(0);
  const int64_t b = groups * n_subsampling_;
  // Not smaller than b, by Prepare's sum, so p + c - b below stays non-negative.
  const int64_t c = ring->dim(0);
  // p is the ring row where the window of the run's first position begins. With 8 rows and 4
  // positions per run, the first run has p = 0 and writes rows 4 to 7; the next has p = 4 and
  // writes rows 0 to 3.
  const int64_t p = *position;
  *position = static_cast<int32_t>((p + b) % c);
  // Rows of no values: nothing to keep or copy.
  if (row == 0) return;
  char* ring_data = ring->data<char>();
  // The run's positions replace the b oldest rows.
  WriteRingPositions(input_indices_, b, (p + c - b) % c, c, row,
                     x->const_data<char>(), ring_data);
  char* dst = context->GetTensor(&y_)->data<char>();
  const int window = WindowRows();
  for (int64_t j = 0; j < groups; ++j) {
    for (int k = 0; k < n_subsampling_; ++k) {
      if (!output_indices_[k]) continue;
      // The oldest row of the window; its newest is the position's own.
      int64_t at = (p + j * n_subsampling_ + k) % c;
      for (int m = 0; m < window; ++m) {
        utils::MemCopy(dst, ring_data + at * row, row);
        dst += row;
        // Steps towards newer rows and wraps at the ring's end: 5, 7, 1 for dilation 2 and 8 rows.
        // When the current frame is left out, the loop stops one step before the position's own
        // row.
        at = (at + dilation_) % c;
      }
    }
  }
}

void SSSeq2Col::Save(cereal::BinaryOutputArchive& archive) const {
  // The field order must stay that of the load constructor. n_subsampling_ is left out, as the
  // flag count gives it.
  Node::Save(archive);
  archive(dilation_, n_elements_);
  SaveFlags(archive, input_indices_);
  SaveFlags(archive, output_indices_);
  archive(output_current_frame_);
}

std::string SSSeq2Col::ToString() const {
  std::ostringstream text;
  text << std::boolalpha << Node::ToString() << "\n"
       << utils::FormatField("x", &x_) << "\ndilation: " << dilation_
       << "\nn_elements: " << n_elements_
       << "\nn_subsampling: " << n_subsampling_
       << "\ninput_indices: " << FlagText(input_indices_)
       << "\noutput_indices: " << FlagText(output_indices_)
       << "\noutput_current_frame: " << output_current_frame_;
  return text.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

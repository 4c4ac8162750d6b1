/*
 * Reduces every channel of every item to a mean and a variance by handing each item's block of
 * rows to RowMoments. Prepare refuses shapes without items or channels and gives both outputs the
 * same dims, and Eval and Cost rely on this when they divide by the number of items. The two flags
 * are saved and reloaded in the same order.
 */
#include "nimra/ops/moments.h"

#include <cereal/archives/binary.hpp>
#include <cstddef>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kMomentsRegistered =
    RegisterOp(OpType::kMoments, 1, &LoadOp<Moments>);

std::string BoolText(bool value) {
  std::ostringstream out;
  out << std::boolalpha << value;
  return out.str();
}

}  // namespace

Moments::Moments(const std::string& name, Edge* x, bool keep_dims, bool do_sqrt)
    : Node(name),
      x_(this),
      mean_(this, 0),
      variance_(this, 1),
      keep_dims_(keep_dims),
      do_sqrt_(do_sqrt) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  // Mean is output 0 and variance output 1, as the edges above are numbered; the order here has to
  // agree.
  outputs_ = {&mean_, &variance_};
}

Moments::Moments(cereal::BinaryInputArchive& archive, const std::string& name,
                 const std::vector<Edge*>& inputs)
    : Moments(name, inputs[0], false, false) {
  // Two statements fix the reading order, which has to match Save.
  keep_dims_ = record::ReadBool(archive);
  do_sqrt_ = record::ReadBool(archive);
}

void Moments::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  // With one dimension the items would have no positions, and the outputs
  // would be smaller than what Eval writes.
  NIMRA_CHECK(x->ndims() >= 2)
      << "x of node " << name_ << " has dims " << utils::ToString(x->dims())
      << "; it needs at least 2";
  NIMRA_CHECK(x->dim(0) > 0 && x->last_dim() > 0)
      << "x of node " << name_ << " has dims " << utils::ToString(x->dims())
      << ": no items or no channels";
  // All ones, then the ends are set: x of [3, 5, 2, 2] gives [3, 1, 1, 2] with keep_dims_ and [3,
  // 2] without.
  std::vector<int> dims(keep_dims_ ? x->ndims() : 2, 1);
  dims.front() = x->dim(0);
  dims.back() = x->last_dim();
  for (Edge* edge : outputs_) {
    context->AllocateTensor(edge, x->is_const(), DataType::kFloat32, dims,
                            MemoryType::kShared, false);
  }
}

void Moments::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  const int items = x->dim(0);
  const int channels = x->last_dim();
  // For x of [2, 3, 4] there are 6 rows and 6 / 2 = 3 positions per item.
  const int positions = x->NumRows() / items;
  const size_t item_size = static_cast<size_t>(positions) * channels;
  float* mean = context->GetTensor(&mean_)->data<float>();
  float* variance = context->GetTensor(&variance_)->data<float>();
  for (int b = 0; b < items; ++b) {
    // Holds for both output shapes, since axes of length 1 do not move any element.
    const size_t at = static_cast<size_t>(b) * channels;
    RowMoments(positions, channels, x->data<float>() + b * item_size, mean + at,
               variance + at, do_sqrt_);
  }
}

int Moments::Cost(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const int items = x->dim(0);
  const int channels = x->last_dim();
  // x of [2, 3, 4] costs 2 * 2 * 4 * (3 + 2) = 80.
  return 2 * items * channels * (x->NumRows() / items + 2);
}

void Moments::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(keep_dims_, do_sqrt_);
}

std::string Moments::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\nKeepDims: " + BoolText(keep_dims_) +
         "\nDoSqrt: " + BoolText(do_sqrt_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

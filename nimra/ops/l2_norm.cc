/*
 * Rescales each vector along x's last axis to a length given by one stored float. Prepare checks x
 * and allocates an output of the same dims, and Eval passes both buffers to RowL2Normalize. Save
 * and the archive constructor must agree on the record, in which scale is the op's own field.
 */
#include "nimra/ops/l2_norm.h"

#include <cereal/archives/binary.hpp>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kL2NormRegistered =
    RegisterOp(OpType::kL2Norm, 1, &LoadOp<L2Norm>);

}  // namespace

L2Norm::L2Norm(const std::string& name, Edge* x, float scale)
    : Node(name), x_(this), y_(this, 0), scale_(scale) {
  x_.Reset(x);
  // These pointers lead to members of this very object, so a memberwise copy would still refer to
  // the edges of the source node.
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

L2Norm::L2Norm(cereal::BinaryInputArchive& archive, const std::string& name,
               const std::vector<Edge*>& inputs)
    : L2Norm(name, inputs[0], 0.0f) {
  archive(scale_);
}

void L2Norm::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  NIMRA_CHECK(x->ndims() > 1);
  NIMRA_CHECK(x->last_dim() > 0)
      << "x of node " << name_ << " has a last dim of 0";
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), DataType::kFloat32,
                                      x->dims(), MemoryType::kShared, false);
  SetEmptyAxes(y, x->dims());
}

void L2Norm::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  // The leading axes only count rows: x of [2, 3, 5] is handled as 6 rows of 5.
  RowL2Normalize(x->NumRows(), x->last_dim(), x->data<float>(),
                 context->GetTensor(&y_)->data<float>(), scale_);
}

int L2Norm::Cost(Context* context) {
  return 2 * context->GetTensor(x_.edge())->NumElements();
}

void L2Norm::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // Scale must follow the common record: the archive constructor reads nothing but scale, so the
  // stream has to stand just past the common part when it runs.
  archive(scale_);
}

std::string L2Norm::ToString() const {
  std::ostringstream scale;
  scale << std::boolalpha << static_cast<double>(scale_);
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\nscale: " + scale.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Packs weights in two passes: Prepare counts the blocks to keep and sizes y, and Eval copies
 * values and indices into it. Both passes take their row count from WeightRows and must see the
 * same weights, or the storage would not match what is written.
 */
#include "nimra/ops/sparsify.h"

#include <cstdint>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/const.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kRegistered =
    RegisterOp(OpType::kSparsify, 1, &LoadOp<Sparsify>);

// The weight rows: all axes but the last multiplied.
int64_t WeightRows(const Tensor& x) {
  // Dims 2,16,3 give 32 rows. A single axis leaves the product at 1, which Prepare then rejects as
  // no multiple of 16.
  int64_t rows = 1;
  for (int i = 0; i + 1 < x.ndims(); ++i) rows *= x.dim(i);
  return rows;
}

}  // namespace

Sparsify::Sparsify(const std::string& name, Edge* x)
    : Node(name), x_(this), y_(this, 0) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

Sparsify::Sparsify(cereal::BinaryInputArchive&, const std::string& name,
                   const std::vector<Edge*>& inputs)
    : Sparsify(name, inputs[0]) {}

int Sparsify::type() const { return OpType::kSparsify; }

const char* Sparsify::type_name() const {
  return kOpTypeNames[OpType::kSparsify];
}

void Sparsify::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  // The static_cast is unchecked and relies on the last argument, true, to yield a block-sparse
  // tensor.
  auto* y = static_cast<SparseTensor*>(context->AllocateTensor(
      &y_, x->is_const(), x->dtype(), x->dims(), MemoryType::kShared, true));
  const Node* producer = x_.edge()->node();
  // The cast of producer to Const below depends on this check.
  NIMRA_CHECK(producer->type() == OpType::kConst);
  // The block rule reads whole 16-row blocks of plain floats.
  const std::string what =
      "Sparsify " + name_ + ": the constant " + x_.edge()->name();
  NIMRA_CHECK(x->dtype() == DataType::kFloat32)
      << what << " is " << DataTypeName(x->dtype()) << ", not kFloat32.";
  // An int8 constant has already stopped at the type check, so this one matters for float
  // constants in block-sparse form.
  NIMRA_CHECK(dynamic_cast<const DenseTensor*>(x) != nullptr && !x->quantized())
      << what << " is block-sparse or quantised already.";
  NIMRA_CHECK(x->ndims() > 0 && x->last_dim() > 0)
      << what << " has no columns.";
  const int64_t rows = WeightRows(*x);
  NIMRA_CHECK(rows % 16 == 0)
      << what << " has " << rows << " rows, not a multiple of 16.";
  // The bytes come from the Const node, whereas Eval reads the tensor of x.
  const auto* weights = reinterpret_cast<const float*>(
      static_cast<const Const*>(producer)->data().data());
  // Eval passes no block count on, so y must have its size before the first run.
  y->SetNumBlocks(
      CountNonZeroBlocks(static_cast<int>(rows), x->last_dim(), weights));
}

void Sparsify::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  auto* y = static_cast<SparseTensor*>(context->GetTensor(&y_));
  DenseToBlockSparse(static_cast<int>(WeightRows(*x)), x->last_dim(),
                     x->const_data<float>(), y->mutable_data<float>(),
                     y->indices());
}

std::string Sparsify::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Registers the fully connected operator and runs it in two stages. Prepare checks types and
 * shapes and declares y from the dims of x and w; Eval then makes one matrix product into y
 * without checking again, so it relies on Prepare having run in the same context.
 */
#include "nimra/ops/dense.h"

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The bias input is checked once the record's flag is read.
[[maybe_unused]] const bool kDenseRegistered =
    RegisterOp(OpType::kDense, 2, &LoadOp<Dense>);

}  // namespace

Dense::Dense(const std::string& name, Edge* x, Edge* w, Edge* b)
    : WeightedLayer(name, x, w, b) {}

Dense::Dense(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs)
    : Dense(name, inputs[0], inputs[1], nullptr) {
  // The delegated constructor gets a null bias because only the record's flag, read here, tells
  // whether inputs[2] is to be bound.
  NIMRA_CHECK(LoadBias(archive, inputs))
      << "Dense " << name_
      << ": the record uses a bias but lists no third input.";
}

int Dense::type() const { return OpType::kDense; }

void Dense::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* w = context->GetTensor(w_.edge());
  NIMRA_CHECK(x->ndims() >= 2);
  NIMRA_CHECK(w->ndims() == 2);
  // The product's kernels take float by float or (quantised) int8 by int8.
  NIMRA_CHECK(x->dtype() == w->dtype() &&
              (x->dtype() == DataType::kFloat32 ||
               x->dtype() == DataType::kInt8))
      << "Dense " << name_ << " multiplies " << DataTypeName(x->dtype())
      << " by " << DataTypeName(w->dtype()) << ".";
  // w holds one row of k weights per unit, so the last axes must agree: x [2, 3, 5] with w [4, 5]
  // gives y [2, 3, 4].
  NIMRA_CHECK(x->last_dim() == w->last_dim());
  NIMRA_CHECK(BiasFits(context, w->dim(0)));
  std::vector<int> dims = x->dims();
  dims.back() = w->dim(0);
  DeclareOutput(context, dims);
}

void Dense::Eval(Context* context) const {
  MatMul(context->GetTensor(x_.edge()), context->GetTensor(w_.edge()),
         BiasData(context), context->GetTensor(&y_), context->backend(), false);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Normalises each row of x, a row being one vector along the last axis, then applies gamma and
 * beta feature by feature. Prepare checks the inputs obtained through the ShiftScale base and
 * declares the output from x; Eval then leaves the arithmetic to RowLayerNorm in a single call, as
 * rows need no grouping by item.
 */
#include "nimra/ops/layer_norm.h"

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kLayerNormRegistered =
    RegisterOp(OpType::kLayerNorm, 3, &LoadOp<LayerNorm>);

// The float nearest to 1e-12.
constexpr float kEpsilon = 1e-12f;

}  // namespace

LayerNorm::LayerNorm(const std::string& name, Edge* x, Edge* beta, Edge* gamma)
    : ShiftScale(name, x, beta, gamma, "beta", "gamma") {}

LayerNorm::LayerNorm(cereal::BinaryInputArchive&, const std::string& name,
                     const std::vector<Edge*>& inputs)
    : LayerNorm(name, inputs[0], inputs[1], inputs[2]) {}

void LayerNorm::Prepare(Context* context) {
  const Tensors in = GetInputs(context);
  NIMRA_CHECK(in.shift->ndims() == 1);
  NIMRA_CHECK(in.scale->ndims() == 1);
  // This stands before the last_dim comparisons because a tensor without dims has no last one.
  NIMRA_CHECK(in.x->ndims() >= 1) << "x of node " << name_ << " has no dims";
  NIMRA_CHECK(in.x->last_dim() == in.shift->last_dim());
  NIMRA_CHECK(in.x->last_dim() == in.scale->last_dim());
  // The length comparisons do not catch this: x of [2, 0] agrees with beta and gamma of length 0.
  NIMRA_CHECK(in.x->last_dim() > 0)
      << "x of node " << name_ << " has a last dim of 0";
  NIMRA_CHECK(AreFloat32(in))
      << "x, beta and gamma of node " << name_ << " must be float32";
  DeclareOutput(context, *in.x, in.x->is_const());
}

void LayerNorm::Eval(Context* context) const {
  const Tensors in = GetInputs(context);
  // x of [2, 3, 4] counts as 6 rows of 4, and x of [4] as a single row.
  RowLayerNorm(in.x->NumRows(), in.x->last_dim(), in.x->data<float>(),
               in.shift->data<float>(), in.scale->data<float>(),
               GetOutput(context)->data<float>(), kEpsilon);
}

int LayerNorm::Cost(Context* context) {
  return 7 * GetInputs(context).x->NumElements();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

/*
 * Evaluates a node that shifts and scales x column by column with two stored vectors, and holds
 * the code both twins share. Prepare checks the three inputs and declares the output; GetPass
 * later gathers sizes and data pointers for Eval, so Prepare has to come first. Norm's own Eval is
 * defined here too.
 */
#include "nimra/ops/norm.h"

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Runs during static initialisation; the constant exists only to make the call. The 3 matches the
// inputs the loading constructor indexes.
[[maybe_unused]] const bool kNormRegistered =
    RegisterOp(OpType::kNorm, 3, &LoadOp<Norm>);

}  // namespace

template <int kOpType>
StoredStatsNorm<kOpType>::StoredStatsNorm(const std::string& name, Edge* x,
                                          Edge* mean, Edge* var)
    : ShiftScale(name, x, mean, var, "mean", "var") {}

// The list must hold at least three edges, in the order x, mean, var.
template <int kOpType>
StoredStatsNorm<kOpType>::StoredStatsNorm(cereal::BinaryInputArchive&,
                                          const std::string& name,
                                          const std::vector<Edge*>& inputs)
    : StoredStatsNorm(name, inputs[0], inputs[1], inputs[2]) {}

template <int kOpType>
void StoredStatsNorm<kOpType>::Prepare(Context* context) {
  const Tensors in = GetInputs(context);
  NIMRA_CHECK(in.x->dtype() == DataType::kFloat32);
  NIMRA_CHECK(in.shift->dtype() == DataType::kFloat32);
  NIMRA_CHECK(in.scale->dtype() == DataType::kFloat32);
  NIMRA_CHECK(in.x->ndims() > 1);
  NIMRA_CHECK(in.shift->ndims() == 1);
  // Each column of x takes one entry of the vector, so the lengths must agree.
  NIMRA_CHECK(in.shift->dim(0) == in.x->last_dim());
  NIMRA_CHECK(in.scale->ndims() == 1);
  NIMRA_CHECK(in.scale->dim(0) == in.x->last_dim());
  // The equality checks above let 0 through: x of {2, 0} with two vectors of {0} gets this far.
  NIMRA_CHECK(in.x->last_dim() > 0)
      << "x of node " << name_ << " has a last dim of 0";
  DeclareOutput(
      context, *in.x,
      in.x->is_const() && in.shift->is_const() && in.scale->is_const());
}

template <int kOpType>
int StoredStatsNorm<kOpType>::Cost(Context* context) {
  return 2 * GetInputs(context).x->NumElements();
}

template <int kOpType>
typename StoredStatsNorm<kOpType>::Pass StoredStatsNorm<kOpType>::GetPass(
    Context* context) const {
  const Tensors in = GetInputs(context);
  // Filled by position, so the order must follow the fields of Pass: shift lands in mean, scale in
  // var.
  return {in.x->NumRows(),         in.x->last_dim(),
          in.x->data<float>(),     in.shift->data<float>(),
          in.scale->data<float>(), GetOutput(context)->template data<float>()};
}

template <>
void Norm::Eval(Context* context) const {
  const Pass p = GetPass(context);
  // The second pass reads what this one left in y, so the order matters: x 3, mean -1, var 0.5
  // gives 2, then 1; multiplying first would give 0.5.
  MatrixAddVector<float, void>(p.rows, p.cols, p.x, p.mean, p.y, false);
  MatrixCwiseMulVector<float, void>(p.rows, p.cols, p.y, p.var, p.y, false);
}

// Emits the shared members for both twins; the header's extern declarations keep other units from
// repeating them.
template class StoredStatsNorm<OpType::kNorm>;
template class StoredStatsNorm<OpType::kDenorm>;

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

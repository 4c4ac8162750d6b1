// Denorm, the twin of Norm (nimra/ops/norm.h): its registration and its two
// passes.
#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/math/math.h"
#include "nimra/ops/norm.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kDenormRegistered =
    RegisterOp(OpType::kDenorm, 3, &LoadOp<Denorm>);

}  // namespace

template <>
void Denorm::Eval(Context* context) const {
  const Pass p = GetPass(context);
  MatrixCwiseMulVector<float, void>(p.rows, p.cols, p.x, p.var, p.y, false);
  MatrixAddVector<float, void>(p.rows, p.cols, p.y, p.mean, p.y, false);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

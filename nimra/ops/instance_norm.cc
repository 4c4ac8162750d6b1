/*
 * Normalises each channel of each item of x on its own, then scales by gamma and shifts by beta.
 * Prepare checks the three inputs, which the ShiftScale base fetches, and declares an output
 * modelled on x. Eval relies on those checks: it cuts x's flat data into equal items along the
 * first dimension and passes them one at a time to InstanceNormalize, with the same beta and gamma
 * for each.
 */
#include "nimra/ops/instance_norm.h"

#include <cstddef>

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

[[maybe_unused]] const bool kInstanceNormRegistered =
    RegisterOp(OpType::kInstanceNorm, 3, &LoadOp<InstanceNorm>);

}  // namespace

InstanceNorm::InstanceNorm(const std::string& name, Edge* x, Edge* beta,
                           Edge* gamma)
    : ShiftScale(name, x, beta, gamma, "beta", "gamma") {}

InstanceNorm::InstanceNorm(cereal::BinaryInputArchive&, const std::string& name,
                           const std::vector<Edge*>& inputs)
    : InstanceNorm(name, inputs[0], inputs[1], inputs[2]) {}

void InstanceNorm::Prepare(Context* context) {
  const Tensors in = GetInputs(context);
  NIMRA_CHECK(in.shift->ndims() == 1);
  NIMRA_CHECK(in.scale->ndims() == 1);
  // With one dimension the items would have no positions.
  NIMRA_CHECK(in.x->ndims() >= 2)
      << "x of node " << name_ << " has dims " << utils::ToString(in.x->dims())
      << "; it needs at least 2";
  // Eval hands over raw beta and gamma pointers with x's channel count alone, so a shorter vector
  // would be read past its end.
  NIMRA_CHECK(in.x->last_dim() == in.shift->last_dim());
  NIMRA_CHECK(in.x->last_dim() == in.scale->last_dim());
  // Eval divides the row count by the first dimension, so 0 items would be an integer division by
  // zero.
  NIMRA_CHECK(in.x->dim(0) > 0 && in.x->last_dim() > 0)
      << "x of node " << name_ << " has dims " << utils::ToString(in.x->dims())
      << ": no items or no channels";
  NIMRA_CHECK(AreFloat32(in))
      << "x, beta and gamma of node " << name_ << " must be float32";
  DeclareOutput(context, *in.x, in.x->is_const());
}

void InstanceNorm::Eval(Context* context) const {
  const Tensors in = GetInputs(context);
  const int items = in.x->dim(0);
  const int channels = in.x->last_dim();
  // The middle axes are flattened: x of [3, 2, 2, 4] has 12 rows, hence 12 / 3 = 4 positions per
  // item.
  const int positions = in.x->NumRows() / items;
  // The cast comes before the multiplication, so this product and the offsets b * item_size are
  // computed in size_t, not int.
  const size_t item_size = static_cast<size_t>(positions) * channels;
  const float* x = in.x->data<float>();
  float* y = GetOutput(context)->data<float>();
  for (int b = 0; b < items; ++b) {
    InstanceNormalize(positions, channels, x + b * item_size,
                      in.shift->data<float>(), in.scale->data<float>(),
                      y + b * item_size);
  }
}

int InstanceNorm::Cost(Context* context) {
  return 7 * GetInputs(context).x->NumElements();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

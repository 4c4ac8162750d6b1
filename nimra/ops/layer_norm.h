// Layer normalisation: every vector along the last axis of a float tensor x
// is brought to zero mean and unit (biased) variance, then multiplied by
// gamma and shifted by beta, feature by feature:
//   y = (x - mean) / sqrt(variance + 1e-12) * gamma + beta.
// Inputs x, beta, gamma; no parameter record.
#ifndef NIMRA_OPS_LAYER_NORM_H_
#define NIMRA_OPS_LAYER_NORM_H_

#include <string>
#include <vector>

#include "nimra/core/types.h"
#include "nimra/ops/shift_scale.h"

namespace zelvar {
namespace nimra {
namespace ops {

class LayerNorm : public ShiftScale {
 public:
  LayerNorm(const std::string& name, Edge* x, Edge* beta, Edge* gamma);
  // Reads nothing; inputs after the third are ignored.
  LayerNorm(cereal::BinaryInputArchive& archive, const std::string& name,
            const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kLayerNorm; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kLayerNorm];
  }
  // float32 inputs; beta and gamma of one dimension, x's last one (at least
  // 1). The output is constant when x is, whatever beta and gamma are.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // 7 per element of x.
  int Cost(Context* context) override;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_LAYER_NORM_H_

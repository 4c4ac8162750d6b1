// Instance normalisation: for a float tensor x of shape [B, ..., C], every
// channel of every item is brought to zero mean and unit (biased) variance
// over the item's positions (the axes between the first and the last), then
// multiplied by gamma and shifted by beta, channel by channel:
//   y = (x - mean) / sqrt(variance + 1e-8) * gamma + beta.
// Inputs x, beta, gamma; no parameter record.
#ifndef NIMRA_OPS_INSTANCE_NORM_H_
#define NIMRA_OPS_INSTANCE_NORM_H_

#include <string>
#include <vector>

#include "nimra/core/types.h"
#include "nimra/ops/shift_scale.h"

namespace zelvar {
namespace nimra {
namespace ops {

class InstanceNorm : public ShiftScale {
 public:
  InstanceNorm(const std::string& name, Edge* x, Edge* beta, Edge* gamma);
  // Reads nothing; inputs after the third are ignored.
  InstanceNorm(cereal::BinaryInputArchive& archive, const std::string& name,
               const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kInstanceNorm; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kInstanceNorm];
  }
  // float32 inputs; beta and gamma of one dimension, x's last one; x of at
  // least two dimensions, its first and last not 0. The output is constant
  // when x is, whatever beta and gamma are.
  void Prepare(Context* context) override;
  // Item by item: B = x's first dimension, T = rows of x / B.
  void Eval(Context* context) const override;
  // 7 per element of x.
  int Cost(Context* context) override;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_INSTANCE_NORM_H_

// Normalisation by stored statistics and its inverse, for a float tensor x
// and two vectors along its last axis, `mean` (added) and `var`
// (multiplied):
//   Norm:   y = (x + mean) * var  (the model stores the negated means and the
//           reciprocal deviations),
//   Denorm: y = x * var + mean    (the means and the deviations: it undoes
//           Norm).
// Inputs x, mean, var; no parameter record. One class template serves the
// twins; each evaluates its two passes in its own unit.
#ifndef NIMRA_OPS_NORM_H_
#define NIMRA_OPS_NORM_H_

#include <string>
#include <vector>

#include "nimra/core/types.h"
#include "nimra/ops/shift_scale.h"

namespace zelvar {
namespace nimra {
namespace ops {

template <int kOpType>
class StoredStatsNorm : public ShiftScale {
 public:
  StoredStatsNorm(const std::string& name, Edge* x, Edge* mean, Edge* var);
  // Reads nothing; inputs after the third are ignored.
  StoredStatsNorm(cereal::BinaryInputArchive& archive, const std::string& name,
                  const std::vector<Edge*>& inputs);

  int type() const override { return kOpType; }
  const char* type_name() const override { return kOpTypeNames[kOpType]; }
  // float32 inputs; x of at least two dimensions, its last not 0; mean and
  // var of one dimension, x's last one. The output is constant when all
  // three inputs are.
  void Prepare(Context* context) override;
  // Two passes over the output, never fused: Norm adds mean, then multiplies
  // by var in place; Denorm multiplies by var, then adds mean in place.
  void Eval(Context* context) const override;
  // 2 per element of x.
  int Cost(Context* context) override;

 private:
  // Rows of x (all axes but the last) and the output's data.
  struct Pass {
    int rows;
    int cols;
    const float* x;
    const float* mean;
    const float* var;
    float* y;
  };
  Pass GetPass(Context* context) const;
};

using Norm = StoredStatsNorm<OpType::kNorm>;
using Denorm = StoredStatsNorm<OpType::kDenorm>;

// Defined in norm.cc and denorm.cc.
template <>
void Norm::Eval(Context* context) const;
template <>
void Denorm::Eval(Context* context) const;

extern template class StoredStatsNorm<OpType::kNorm>;
extern template class StoredStatsNorm<OpType::kDenorm>;

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_NORM_H_

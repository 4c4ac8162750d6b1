// L2 normalisation: every vector along the last axis of a float tensor x is
// scaled to the Euclidean length `scale`: y = x / sqrt(sum of x^2) * scale.
// No epsilon guards the norm, so a vector of zeros gives NaN. The record
// holds `scale` as a float32.
#ifndef NIMRA_OPS_L2_NORM_H_
#define NIMRA_OPS_L2_NORM_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class L2Norm : public Node {
 public:
  L2Norm(const std::string& name, Edge* x, float scale);
  // Builds with scale 0, then reads it; inputs after the first are ignored.
  L2Norm(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kL2Norm; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kL2Norm];
  }
  // float32 x of more than one dimension, its last not 0; the output has
  // x's dims and constant flag.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // 2 per element of x.
  int Cost(Context* context) override;
  // Common record, then scale.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x: <input>" and "scale: <value>" (six significant digits).
  std::string ToString() const override;

  float scale() const { return scale_; }

 private:
  EdgeRef x_;
  Edge y_;
  float scale_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_L2_NORM_H_

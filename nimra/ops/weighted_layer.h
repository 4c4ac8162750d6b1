// The node shape that Dense and LayerwiseProduct share: inputs x, w and an
// optional bias b (always in the input list, unbound without a bias), one
// output y, and a one-byte "UseBias" record after the common node record.
// The operators add their checks, kernel and cost.
#ifndef NIMRA_OPS_WEIGHTED_LAYER_H_
#define NIMRA_OPS_WEIGHTED_LAYER_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {

class Context;
class Tensor;

namespace ops {

class WeightedLayer : public Node {
 public:
  // b may be null: the layer then has no bias.
  WeightedLayer(const std::string& name, Edge* x, Edge* w, Edge* b);

  const char* type_name() const override;
  // Rows of x times the elements w holds (its stored values when
  // block-sparse): rows * n * k for a dense w.
  int Cost(Context* context) override;
  // The common record (without an unbound bias), then UseBias.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "UseBias", "x", "w", and "b" when a bias is bound.
  std::string ToString() const override;

  bool has_bias() const { return b_.edge() != nullptr; }

 protected:
  // Reads UseBias and, when set, binds the bias to inputs[2]. False when the
  // record uses a bias but lists no third input (the operator's check ends
  // the load then).
  bool LoadBias(cereal::BinaryInputArchive& archive,
                const std::vector<Edge*>& inputs);
  // True without a bias, and for a bias of one axis and n float values (the
  // product reads it as floats).
  bool BiasFits(Context* context, int n) const;
  // The output: kFloat32 in the shared arena, constant when x, w and a bound
  // bias are.
  void DeclareOutput(Context* context, const std::vector<int>& dims);
  // The bias values, or null without a bias.
  const float* BiasData(Context* context) const;

  EdgeRef x_;
  EdgeRef w_;
  EdgeRef b_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_WEIGHTED_LAYER_H_

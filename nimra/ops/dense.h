// The fully connected layer: y = x * w^T + b over the last axis of x, its
// leading axes flattened into rows. The product is the engine's MatMul, so
// int8 operands (quantised with per-row scales) and a block-sparse w are
// served as well as float ones.
#ifndef NIMRA_OPS_DENSE_H_
#define NIMRA_OPS_DENSE_H_

#include <string>
#include <vector>

#include "nimra/ops/weighted_layer.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Dense : public WeightedLayer {
 public:
  // x [..., k], w [n, k], b [n] or null.
  Dense(const std::string& name, Edge* x, Edge* w, Edge* b);
  // Reads UseBias; when set, binds inputs[2] (a record listing only two
  // inputs ends the process, naming the node).
  Dense(cereal::BinaryInputArchive& archive, const std::string& name,
        const std::vector<Edge*>& inputs);

  int type() const override;
  // x of at least two axes, w of two, equal last axes; a bias of one axis
  // and w.dim(0) float values. y: x's dims with the last one w.dim(0).
  void Prepare(Context* context) override;
  // One MatMul on the context's backend, overwriting y.
  void Eval(Context* context) const override;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_DENSE_H_

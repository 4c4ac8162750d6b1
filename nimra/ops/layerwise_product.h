// Row-wise dot products: with x seen as n rows of width k (leading axes
// flattened) and w as [n, k], y[0][r] = x_r . w_r (+ b[r]), one single-unit
// dense layer per row of w.
#ifndef NIMRA_OPS_LAYERWISE_PRODUCT_H_
#define NIMRA_OPS_LAYERWISE_PRODUCT_H_

#include <string>
#include <vector>

#include "nimra/ops/weighted_layer.h"

namespace zelvar {
namespace nimra {
namespace ops {

class LayerwiseProduct : public WeightedLayer {
 public:
  // x [..., k] with n rows, w [n, k], b [n] or null.
  LayerwiseProduct(const std::string& name, Edge* x, Edge* w, Edge* b);
  // Reads UseBias; when set, binds inputs[2] (a record listing only two
  // inputs ends the process, naming the node).
  LayerwiseProduct(cereal::BinaryInputArchive& archive, const std::string& name,
                   const std::vector<Edge*>& inputs);

  int type() const override;
  // x of at least two axes, w of two, equal row counts and last axes, a bias
  // of one axis and w.dim(0) values; all dense kFloat32. y: [1, n].
  void Prepare(Context* context) override;
  // One VectorDotVector per row pair, stored; then b[r] added.
  void Eval(Context* context) const override;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_LAYERWISE_PRODUCT_H_

// Int8 quantisation of a float tensor with one fixed scale, stored in the
// model, for every row (a row of zeros gets scale 1). A block-sparse input is
// quantised as Quant does, with data-derived scales per 16-row block.
#ifndef NIMRA_OPS_QUANT_SCALED_H_
#define NIMRA_OPS_QUANT_SCALED_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class QuantScaled : public Node {
 public:
  QuantScaled(const std::string& name, Edge* x, float scale);
  // Reads the float32 scale; a scale of 0, NaN or infinity (whose products
  // would all be 0 or NaN) ends the process, naming the node.
  QuantScaled(cereal::BinaryInputArchive& archive, const std::string& name,
              const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // As Quant: a kFloat32 input of more than one axis.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // The common record, then the scale.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x" and "scale".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  float scale_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_QUANT_SCALED_H_

// Int8 quantisation of a float tensor with one scale per row derived from
// the row's values (largest magnitude / 127), the form in which the engine's
// products run in 8-bit arithmetic. A block-sparse input keeps its blocks and
// index array and gets one data-derived scale per 16-row block. The helpers
// at the end serve QuantScaled as well.
#ifndef NIMRA_OPS_QUANT_H_
#define NIMRA_OPS_QUANT_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {

class Context;
class Tensor;

namespace ops {

class Quant : public Node {
 public:
  Quant(const std::string& name, Edge* x);
  // Reads nothing.
  Quant(cereal::BinaryInputArchive& archive, const std::string& name,
        const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // A kFloat32 input of more than one axis; y: int8 codes of x's dims with
  // scales, block-sparse with x's block count when x is.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;

 private:
  EdgeRef x_;
  Edge y_;
};

// Declares the quantised output of x (checked by the operator).
void DeclareQuantizedOutput(Context* context, const Tensor& x, Edge* y);
// Quantises x into the output declared for it. Dense x: row by row along the
// last axis (none when it is 0), with the row's data-derived scale, or with
// *fixed_scale when given (a row of zeros still gets scale 1). Block-sparse
// x: the index array copied, the stored values of each row block quantised
// with a data-derived scale of their own (1 for a row block without blocks),
// whatever fixed_scale says.
void QuantizeTensor(const Tensor& x, Tensor* y, const float* fixed_scale);

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_QUANT_H_

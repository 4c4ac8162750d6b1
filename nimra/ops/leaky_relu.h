// The leaky ReLU activation over one float tensor, element by element: a
// negative value is multiplied by the slope, the others pass unchanged.
#ifndef NIMRA_OPS_LEAKY_RELU_H_
#define NIMRA_OPS_LEAKY_RELU_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class LeakyRelu : public Node {
 public:
  // The slope must be above 0 (a NaN is refused too).
  LeakyRelu(const std::string& name, Edge* x, float negative_slope);
  // Reads the slope as four bytes and uses it as stored.
  LeakyRelu(cereal::BinaryInputArchive& archive, const std::string& name,
            const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The input needs an axis and kFloat32; the output takes its dims.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Common record, then the slope as a float.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x: <input>", "negative_slope: <six significant digits>".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  float negative_slope_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_LEAKY_RELU_H_

// The soft-sign activation over one float tensor, element by element:
// x / (1 + |x|). Never run in place by the graph.
#ifndef NIMRA_OPS_SOFT_SIGN_H_
#define NIMRA_OPS_SOFT_SIGN_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class SoftSign : public Node {
 public:
  SoftSign(const std::string& name, Edge* x);
  // Reads nothing.
  SoftSign(cereal::BinaryInputArchive& archive, const std::string& name,
           const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The input needs an axis and kFloat32; the output takes its dims.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Node text, "x: <input>" and a newline.
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SOFT_SIGN_H_

// The GELU activation over one float tensor, element by element, in its
// exact (erf) or approximate (tanh) form; the form is part of the model.
#ifndef NIMRA_OPS_GELU_H_
#define NIMRA_OPS_GELU_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Gelu : public Node {
 public:
  Gelu(const std::string& name, Edge* x, bool approximate);
  // Reads one byte, non-zero meaning the approximate form.
  Gelu(cereal::BinaryInputArchive& archive, const std::string& name,
       const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The input needs an axis and kFloat32; the output takes its dims.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Common record, then the flag as one byte.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x: <input>", "approximate: true|false".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  bool approximate_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_GELU_H_

// Joins two tensors of one data type along their last axis: every output row
// is a row of the first input followed by the matching row of the second.
// Moves bytes only, so it serves every data type.
#ifndef NIMRA_OPS_CONCAT_H_
#define NIMRA_OPS_CONCAT_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Concat : public Node {
 public:
  Concat(const std::string& name, Edge* x1, Edge* x2);
  // Reads nothing; inputs after the second are ignored.
  Concat(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Equal types and ranks (at least one axis), equal sizes on every axis
  // but the last; the output's last axis is the sum of the two.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Node text, "x1: <input>", "x2: <input>".
  std::string ToString() const override;

 private:
  EdgeRef x1_;
  EdgeRef x2_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_CONCAT_H_

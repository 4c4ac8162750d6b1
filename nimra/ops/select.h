// Chooses under an int32 condition between the data of two tensors of one
// type and shape: output = condition ? x : y, per element (a condition of
// x's shape), per slice along x's first axis (a condition of one value per
// slice) or for the whole tensor (a condition of length 1). Moves bytes
// only, so x and y may have any data type.
#ifndef NIMRA_OPS_SELECT_H_
#define NIMRA_OPS_SELECT_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Select : public Node {
 public:
  Select(const std::string& name, Edge* condition, Edge* x, Edge* y);
  // Reads nothing; inputs after the third are ignored.
  Select(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Checks the condition's type and shape against x and x against y; the
  // output takes x's type and dims.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Node text, "condition", "x" and "y".
  std::string ToString() const override;

 private:
  EdgeRef condition_;
  EdgeRef x_;
  EdgeRef y_;
  Edge output_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SELECT_H_

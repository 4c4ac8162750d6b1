// The dims of a tensor as a one-dimensional int32 tensor, outermost first
// (a tensor without dims gives one of no elements). No parameter record.
#ifndef NIMRA_OPS_GET_SHAPE_H_
#define NIMRA_OPS_GET_SHAPE_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class GetShape : public Node {
 public:
  GetShape(const std::string& name, Edge* x);
  // Reads nothing; inputs after the first are ignored.
  GetShape(cereal::BinaryInputArchive& archive, const std::string& name,
           const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kGetShape; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kGetShape];
  }
  // Output: int32 of dims [x's number of dims], constant when x is.
  void Prepare(Context* context) override;
  // Copies x's dims as they are when it runs.
  void Eval(Context* context) const override;
  // Node text, then "x: <input>".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_GET_SHAPE_H_

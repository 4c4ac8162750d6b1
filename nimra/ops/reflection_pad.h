// Pads the last two axes of a float tensor by reflection (the edge value is
// not repeated: 1, 2, 3, 4 padded by two on each side is 3, 2, 1, 2, 3, 4,
// 3, 2). Leading axes are a batch of independent slices; the paddings
// (left, right, top, bottom) are fixed attributes of the node.
#ifndef NIMRA_OPS_REFLECTION_PAD_H_
#define NIMRA_OPS_REFLECTION_PAD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class ReflectionPad : public Node {
 public:
  // paddings: exactly four values, left, right, top and bottom, each >= 0.
  ReflectionPad(const std::string& name, Edge* x,
                const std::vector<int>& paddings);
  // Reads the counted int32 list and refuses it as the build constructor
  // does.
  ReflectionPad(cereal::BinaryInputArchive& archive, const std::string& name,
                const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kReflectionPad; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kReflectionPad];
  }
  // x: kFloat32, two dims or more, each padding below its axis' size.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x" and "paddings".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  std::vector<int32_t> paddings_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_REFLECTION_PAD_H_

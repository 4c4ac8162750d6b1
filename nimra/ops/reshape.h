// New dims for a tensor's elements in the same order, without a copy: the
// output points at the input's bytes (the graph keeps them alive for the
// output's readers). Each entry of the stored shape is a size, 0 (keep the
// input's size of that axis) or -1 (at most one: inferred from the element
// count). Record: the shape as a uint64 count and int32 entries.
#ifndef NIMRA_OPS_RESHAPE_H_
#define NIMRA_OPS_RESHAPE_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Reshape : public Node {
 public:
  // The shape is not checked until Prepare.
  Reshape(const std::string& name, Edge* x, const std::vector<int>& shape);
  // Builds with no entries, then reads them; inputs after the first are
  // ignored.
  Reshape(cereal::BinaryInputArchive& archive, const std::string& name,
          const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kReshape; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kReshape];
  }
  // Resolves the shape against x (an entry 0 needs x to have that axis; the
  // sizes must multiply to x's element count, with a -1 to a divisor of it;
  // an entry below -1 fails) and declares the output kExternal with x's type
  // and constant flag.
  void Prepare(Context* context) override;
  // Points the output at x's data, on every run.
  void Eval(Context* context) const override;
  // Common record, then the entries as stored.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x: <input>" and "Shape: <entries joined by ','>".
  std::string ToString() const override;

  const std::vector<int>& shape() const { return shape_; }

 private:
  EdgeRef x_;
  Edge y_;
  std::vector<int> shape_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_RESHAPE_H_

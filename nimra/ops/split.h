// Cuts one tensor along one axis into consecutive parts, each on an output
// edge of its own: n equal parts, or parts of listed sizes of which one (-1)
// may take what the others leave. Moves bytes only, so it serves every data
// type. The output edges follow from the parameters and are owned here.
#ifndef NIMRA_OPS_SPLIT_H_
#define NIMRA_OPS_SPLIT_H_

#include <memory>
#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Split : public Node {
 public:
  // One entry n: n equal parts; otherwise one part per entry (none for an
  // empty list). More than 99 outputs are refused.
  Split(const std::string& name, Edge* x,
        const std::vector<int>& num_or_size_splits, int axis);
  // Reads the list (uint64 count, int32 entries) and the int32 axis, then
  // creates the outputs.
  Split(cereal::BinaryInputArchive& archive, const std::string& name,
        const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Normalises the axis, works out the part sizes (checking them against
  // the axis' size) and declares every output.
  void Prepare(Context* context) override;
  // One copy per output per index before the axis, reading x front to back.
  void Eval(Context* context) const override;
  // Common record, then the list and the axis.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x: <input>", "num: n" or "size_splits: <list>", "axis: a"
  // and "Dims: -1".
  std::string ToString() const override;

 private:
  void CreateOutputs();

  EdgeRef x_;
  std::vector<int> num_or_size_splits_;
  int axis_;
  std::vector<std::unique_ptr<Edge>> owned_outputs_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SPLIT_H_

// Arg-max or arg-min along one axis of a float tensor: int32 positions of the
// largest (smallest) value, the axis removed. Ties keep the first position
// and a NaN never replaces the running extreme. The running extremes live in
// a workspace tensor of the node's own (an internal edge), which after a run
// holds those of the last block.
#ifndef NIMRA_OPS_ARGMINMAX_H_
#define NIMRA_OPS_ARGMINMAX_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class ArgMinMax : public Node {
 public:
  // A negative axis counts from the end.
  ArgMinMax(const std::string& name, Edge* x, int axis, bool is_arg_max);
  // Reads the int32 axis and one byte (non-zero: arg max).
  ArgMinMax(cereal::BinaryInputArchive& archive, const std::string& name,
            const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // kFloat32 input and an axis within its rank; declares the indices
  // (the input's dims without the axis) and the workspace (the dims after
  // the axis).
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Common record, then the axis and the flag.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x", the stored "axis" and "is_arg_max: true|false".
  std::string ToString() const override;

 private:
  template <typename Compare>
  void Scan(Context* context, Compare compare) const;

  EdgeRef x_;
  Edge y_;
  Edge values_;
  int axis_;
  bool is_arg_max_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_ARGMINMAX_H_

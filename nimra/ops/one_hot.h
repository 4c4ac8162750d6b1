// One-hot encoding of int32 class ids: the output has one more axis, of
// length depth, whose position j holds the on value where the id equals j and
// the off value elsewhere (ids outside 0 ... depth - 1 are off everywhere).
// OneHot<float> and OneHot<int> differ in the output and fill value type.
#ifndef NIMRA_OPS_ONE_HOT_H_
#define NIMRA_OPS_ONE_HOT_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

template <typename T>
class OneHot : public Node {
 public:
  // A negative axis counts from the end of the output's axes (-1: last).
  OneHot(const std::string& name, Edge* x, int depth, T on_value, T off_value,
         int axis);
  // Reads depth, on value, off value and axis, four bytes each.
  OneHot(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // int32 ids, depth above 0, the axis within the output's axes.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Common record, then the four fields.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x", "depth", "on_value", "off_value" and the stored "axis".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  int depth_;
  T on_value_;
  T off_value_;
  int axis_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_ONE_HOT_H_

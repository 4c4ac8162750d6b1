// Sum reduction of a float tensor along one axis, which stays in the output
// with size 1. One class template over the reduction kernel; ReduceSum is
// its one instance.
#ifndef NIMRA_OPS_REDUCE_H_
#define NIMRA_OPS_REDUCE_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

// A kernel over x viewed as `outer` blocks of `n` slices of `inner`
// consecutive floats, writing `outer` blocks of `inner` floats to y.
using ReduceKernel = void (*)(int outer, int n, int inner, float* x, float* y);

// Each output element is ((x0 + x1) + x2) + ... in slice order, in float;
// an n of 0 gives zeros.
void ReduceSumImpl(int outer, int n, int inner, float* x, float* y);

template <ReduceKernel kKernel>
class Reduce : public Node {
 public:
  // A negative axis counts from the end.
  Reduce(const std::string& name, Edge* x, int axis);
  // Reads the axis as an int32.
  Reduce(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // kFloat32 input and an axis within its rank; output dims with the axis
  // set to 1.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // The input's element count.
  int Cost(Context* context) override;
  // Common record, then the axis as stored.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x: <input>" (the axis is not shown).
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  int axis_;
};

using ReduceSum = Reduce<&ReduceSumImpl>;

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_REDUCE_H_

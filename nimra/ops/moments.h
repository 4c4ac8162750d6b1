// Per-channel moments of a float tensor x of shape [B, ..., C]: for every
// item b and channel c, over the item's positions (the axes between the
// first and the last), the mean and the biased variance (mean of squares
// minus squared mean, floored at 1e-10), or its square root with DoSqrt.
// Two outputs, means first, of dims [B, C], or [B, 1, ..., 1, C] with
// KeepDims. The record holds KeepDims and DoSqrt, one byte each.
#ifndef NIMRA_OPS_MOMENTS_H_
#define NIMRA_OPS_MOMENTS_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Moments : public Node {
 public:
  Moments(const std::string& name, Edge* x, bool keep_dims, bool do_sqrt);
  // Builds with both flags false, then reads them (any non-zero byte is
  // true); inputs after the first are ignored.
  Moments(cereal::BinaryInputArchive& archive, const std::string& name,
          const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kMoments; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kMoments];
  }
  // float32 x of at least two dimensions, its first and last not 0; both
  // outputs float32 with x's constant flag.
  void Prepare(Context* context) override;
  // Item by item: B = x's first dimension, T = rows of x / B.
  void Eval(Context* context) const override;
  // 2 * B * C * (T + 2).
  int Cost(Context* context) override;
  // Common record, then KeepDims and DoSqrt.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x: <input>", "KeepDims: <bool>", "DoSqrt: <bool>".
  std::string ToString() const override;

  bool keep_dims() const { return keep_dims_; }
  bool do_sqrt() const { return do_sqrt_; }

 private:
  EdgeRef x_;
  Edge mean_;
  Edge variance_;
  bool keep_dims_;
  bool do_sqrt_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_MOMENTS_H_

// The reducing half of a max-pooling layer: in every row of a float tensor,
// the element-wise maximum over kernel_size_h_ × kernel_size_w_ equal groups
// along the last axis (the taps of Im2Col's windows, each of C channels).
// Of equal values the earliest group's stays, and a NaN in a later group
// never replaces the running maximum.
#ifndef NIMRA_OPS_MAX_POOLING_H_
#define NIMRA_OPS_MAX_POOLING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class MaxPooling : public Node {
 public:
  // Checks nothing: Prepare does.
  MaxPooling(const std::string& name, Edge* x, int kernel_size_h,
             int kernel_size_w);
  // Reads int32 kernel_size_h_ and kernel_size_w_.
  MaxPooling(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kMaxPooling; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kMaxPooling];
  }
  // x: kFloat32, more than two dims, a last dim that is a multiple of the
  // group count; y has that dim divided by it.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "kernel_size_h" and "kernel_size_w" (no input line).
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  int32_t kernel_size_h_;
  int32_t kernel_size_w_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_MAX_POOLING_H_

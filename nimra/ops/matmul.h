// The batched product of two run-time tensors: for every index of the
// leading (batch) axes, c = a * b^T over the last two axes, a being [m, k]
// and b [n, k]. Float only; b is never prepacked, whatever its constness.
#ifndef NIMRA_OPS_MATMUL_H_
#define NIMRA_OPS_MATMUL_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Matmul : public Node {
 public:
  Matmul(const std::string& name, Edge* x1, Edge* x2);
  // Reads nothing.
  Matmul(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // a kFloat32 of at least two axes, b of a's type and rank, equal batch
  // axes and last axes. c: a's dims with the last one n = b.dim(-2).
  void Prepare(Context* context) override;
  // One product per batch over views of the operands; with m = 0 the output
  // is empty and nothing is written.
  void Eval(Context* context) const override;
  // Elements of a times n: batches * m * k * n.
  int Cost(Context* context) override;
  // Node text, then "x1" and "x2".
  std::string ToString() const override;

 private:
  EdgeRef x1_;
  EdgeRef x2_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_MATMUL_H_

// Turns a constant float weight matrix (rows along all axes but the last, a
// multiple of 16) into the engine's block-sparse form: only the 16-row column
// blocks whose absolute sum exceeds 1e-10 are stored. The block count is
// fixed from the constant's bytes when the graph is prepared; every run
// repacks the weights.
#ifndef NIMRA_OPS_SPARSIFY_H_
#define NIMRA_OPS_SPARSIFY_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Sparsify : public Node {
 public:
  Sparsify(const std::string& name, Edge* x);
  // Reads nothing.
  Sparsify(cereal::BinaryInputArchive& archive, const std::string& name,
           const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The input must come from a Const holding a dense, unquantised kFloat32
  // matrix with a last axis above 0 and a row count that is a multiple of 16;
  // y: a block-sparse tensor of x's type and dims with the constant's count
  // of kept blocks.
  void Prepare(Context* context) override;
  // Repacks the weights into y.
  void Eval(Context* context) const override;
  // Node text, then "x".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SPARSIFY_H_

// Permutes the axes of one tensor: output axis i is input axis perm[i]. Moves
// bytes only, in blocks as long as the trailing axes that stay in place
// allow, so it serves every data type.
#ifndef NIMRA_OPS_TRANSPOSE_H_
#define NIMRA_OPS_TRANSPOSE_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Transpose : public Node {
 public:
  Transpose(const std::string& name, Edge* x, const std::vector<int>& perm);
  // Reads the permutation (uint64 count, int32 entries).
  Transpose(cereal::BinaryInputArchive& archive, const std::string& name,
            const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The permutation must hold one entry per input axis and name each axis
  // once; the output dims are the input's in permuted order.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Common record, then the permutation.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "Perm: <entries joined by ','>".
  std::string ToString() const override;

  // The elements each copy of Eval moves for input dims `dims`: the product
  // of the trailing axes that the permutation leaves in place (1 when the
  // last axis moves).
  static int BlockLength(const std::vector<int>& dims,
                         const std::vector<int>& perm);

 private:
  EdgeRef x_;
  Edge y_;
  std::vector<int> perm_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_TRANSPOSE_H_

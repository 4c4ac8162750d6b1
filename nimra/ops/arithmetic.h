// Element-wise addition, subtraction and multiplication of two float tensors
// with broadcasting: a single value against any tensor, a vector against
// every row of a tensor with the same last dimension, and, for equal ranks,
// any axis on which one side has size 1. One class template over the five
// kernels of the shape cases; the first input is always the left operand.
#ifndef NIMRA_OPS_ARITHMETIC_H_
#define NIMRA_OPS_ARITHMETIC_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/math/math.h"

namespace zelvar {
namespace nimra {

class Tensor;

namespace ops {

using ScalarVectorKernel = void (*)(int n, float s, const float* x, float* y,
                                    bool accumulate);
using VectorScalarKernel = void (*)(int n, const float* x, float s, float* y,
                                    bool accumulate);
using VectorVectorKernel = void (*)(int n, const float* a, const float* b,
                                    float* y, bool accumulate);
using VectorMatrixKernel = void (*)(int rows, int cols, const float* v,
                                    const float* m, float* y, bool accumulate);
using MatrixVectorKernel = void (*)(int rows, int cols, const float* m,
                                    const float* v, float* y, bool accumulate);

template <ScalarVectorKernel kScalarVector, VectorScalarKernel kVectorScalar,
          VectorVectorKernel kVectorVector, VectorMatrixKernel kVectorMatrix,
          MatrixVectorKernel kMatrixVector>
class Arithmetic : public Node {
 public:
  Arithmetic(const std::string& name, Edge* x1, Edge* x2);
  // Reads nothing; inputs after the second are ignored.
  Arithmetic(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Checks types and shapes against the broadcasting rule and declares the
  // output of the broadcast shape.
  void Prepare(Context* context) override;
  // One kernel call over the whole tensor for a single value, a vector
  // against rows or equal shapes; otherwise the broadcast walk.
  void Eval(Context* context) const override;
  // The output's element count.
  int Cost(Context* context) override;
  // Node text, "x1: <input>", "x2: <input>".
  std::string ToString() const override;

 private:
  // The walk over equal-rank inputs with size-1 axes, one kernel call per
  // innermost row.
  void Broadcast(const Tensor& x1, const Tensor& x2, Tensor* y) const;

  EdgeRef x1_;
  EdgeRef x2_;
  Edge y_;
};

#define NIMRA_ARITHMETIC(Op)                                              \
  Arithmetic<                                                             \
      &Scalar##Op##Vector<float, void>, &Vector##Op##Scalar<float, void>, \
      &Vector##Op##Vector<float, void>, &Vector##Op##Matrix<float, void>, \
      &Matrix##Op##Vector<float, void>>
using Add = NIMRA_ARITHMETIC(Add);
using Sub = NIMRA_ARITHMETIC(Sub);
using CwiseMul = NIMRA_ARITHMETIC(CwiseMul);
#undef NIMRA_ARITHMETIC

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_ARITHMETIC_H_

// Element-wise comparisons of two float or int32 tensors giving int32 truth
// values (1 where the relation holds, else 0), with the second input
// broadcast as a single value, as a row against the first's last axis, or,
// for equal ranks, along any axis where either side has size 1. One class
// template over the element type and its three comparison kernels.
#ifndef NIMRA_OPS_COMPARISON_H_
#define NIMRA_OPS_COMPARISON_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/math/math.h"

namespace zelvar {
namespace nimra {

class Tensor;

namespace ops {

template <typename T>
using CompareVectorScalar = void (*)(int n, const T* x, T s, int32_t* out);
template <typename T>
using CompareVectorVector = void (*)(int n, const T* a, const T* b,
                                     int32_t* out);
template <typename T>
using CompareMatrixVector = void (*)(int rows, int cols, const T* m, const T* v,
                                     int32_t* out);

template <typename T, CompareVectorScalar<T> kVectorScalar,
          CompareVectorVector<T> kVectorVector,
          CompareMatrixVector<T> kMatrixVector>
class Comparison : public Node {
 public:
  Comparison(const std::string& name, Edge* x1, Edge* x2);
  // Reads nothing; inputs after the second are ignored.
  Comparison(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Checks the types (both T's) and shapes and declares the kInt32 output.
  void Prepare(Context* context) override;
  // One kernel call for a single value, a row against the last axis or
  // equal shapes; otherwise the broadcast walk.
  void Eval(Context* context) const override;
  // Node text, "x1: <input>", "x2: <input>".
  std::string ToString() const override;

 private:
  // The walk over equal-rank inputs with size-1 axes, one row of
  // comparisons per innermost row.
  void Broadcast(const Tensor& x1, const Tensor& x2, Tensor* y) const;

  EdgeRef x1_;
  EdgeRef x2_;
  Edge y_;
};

#define NIMRA_COMPARISON(T, Name)               \
  Comparison<T, &Vector##Name##Scalar<T, void>, \
             &Vector##Name##Vector<T, void>, &Matrix##Name##Vector<T, void>>
using EqualF32 = NIMRA_COMPARISON(float, Equal);
using NotEqualF32 = NIMRA_COMPARISON(float, NotEqual);
using GreaterF32 = NIMRA_COMPARISON(float, Greater);
using GreaterEqualF32 = NIMRA_COMPARISON(float, GreaterEqual);
using LessF32 = NIMRA_COMPARISON(float, Less);
using LessEqualF32 = NIMRA_COMPARISON(float, LessEqual);
using EqualI32 = NIMRA_COMPARISON(int, Equal);
using NotEqualI32 = NIMRA_COMPARISON(int, NotEqual);
using GreaterI32 = NIMRA_COMPARISON(int, Greater);
using GreaterEqualI32 = NIMRA_COMPARISON(int, GreaterEqual);
using LessI32 = NIMRA_COMPARISON(int, Less);
using LessEqualI32 = NIMRA_COMPARISON(int, LessEqual);
#undef NIMRA_COMPARISON

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_COMPARISON_H_

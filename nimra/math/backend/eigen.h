// The backend on Eigen's general matrix product (float); every other slot
// is the base's. It keeps no state, so an object can be used at once.
// math::MatMul is the engine's exported float product on a fresh one.
#ifndef NIMRA_MATH_BACKEND_EIGEN_H_
#define NIMRA_MATH_BACKEND_EIGEN_H_

#include "nimra/math/backend/backend.h"

namespace zelvar {
namespace nimra {

class Eigen : public Backend {
 public:
  // A * B^T into a temporary, stored into C or added to it, then the bias
  // added to every row. Eigen chooses its own summation order.
  void MatMul(int m, int n, int k, const float* a, const float* b,
              const float* bias, float* c, bool accumulate) override;
  // Null: constant weights take the plain product.
  const void* PrepackWeights(int m, int n, int k, const float* b,
                             int key) override;
};

namespace math {
// c (m x n) = a (m x k) * b (n x k)^T + bias (n values or null), added to c
// when accumulate is true: the product of a fresh Eigen backend.
void MatMul(int m, int n, int k, const float* a, const float* b,
            const float* bias, float* c, bool accumulate);
}  // namespace math

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_BACKEND_EIGEN_H_

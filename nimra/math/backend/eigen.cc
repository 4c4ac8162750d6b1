/*
 * Computes the float product with Eigen maps laid over the caller's row-major arrays, and adds the
 * bias last through MatrixAddVector. Library names carry a leading :: because the class here is
 * itself called Eigen.
 */
#include "nimra/math/backend/eigen.h"

#include <Eigen/Core>

#include "nimra/math/math.h"

namespace zelvar {
namespace nimra {
namespace {

using RowMajor = ::Eigen::Matrix<float, ::Eigen::Dynamic, ::Eigen::Dynamic,
                                 ::Eigen::RowMajor>;

}  // namespace

void Eigen::MatMul(int m, int n, int k, const float* a, const float* b,
                   const float* bias, float* c, bool accumulate) {
  if (m <= 0 || n <= 0) return;
  ::Eigen::Map<const RowMajor> am(a, m, k > 0 ? k : 0);
  ::Eigen::Map<const RowMajor> bm(b, n, k > 0 ? k : 0);
  ::Eigen::Map<RowMajor> cm(c, m, n);
  // The product is complete in its own storage before C is written, so C may share memory with A
  // or B. With k at or below 0 the inner axis is empty and the product is all zeros.
  RowMajor product = am * bm.transpose();
  if (accumulate) {
    cm += product;
  } else {
    cm = product;
  }
  if (bias != nullptr) MatrixAddVector<float, void>(m, n, c, bias, c, false);
}

const void* Eigen::PrepackWeights(int, int, int, const float*, int) {
  return nullptr;
}

namespace math {

void MatMul(int m, int n, int k, const float* a, const float* b,
            const float* bias, float* c, bool accumulate) {
  nimra::Eigen backend;
  backend.MatMul(m, n, k, a, b, bias, c, accumulate);
}

}  // namespace math
}  // namespace nimra
}  // namespace zelvar

/*
 * Computes the diagonal case one element at a time, with strides for A, x and y.
 */
#include "matrix/slow_blas.h"

#include <cstddef>

#include "base/log_lite.h"

namespace zelvar {
namespace SlowBlas {

template <typename T>
void gbmv(kaldi::MatrixTransposeType trans, int m, int n, int kl, int ku,
          T alpha, const T* A, int a_stride, const T* x, int incx, T beta,
          T* y, int incy) {
  if (kl != 0 || ku != 0 || m != n) {
    LOG("FATAL") << "SlowBlas::gbmv() is not implemented yet";
  }
  for (int i = 0; i < m; ++i) {
    // Indices are widened before multiplying: 50000 * 50000 would overflow a 32-bit int.
    T& yi = y[static_cast<std::ptrdiff_t>(i) * incy];
    // With beta 2, y 3, A 4, alpha 0.5 and x 5, c is 6 and y becomes 6 + 2 * 5 = 16.
    const T c = beta * yi;
    yi = c;
    yi = c + (A[static_cast<std::ptrdiff_t>(i) * a_stride] * alpha) *
                 x[static_cast<std::ptrdiff_t>(i) * incx];
  }
}

// The template body is visible only here, so other element types would not link.
template void gbmv<float>(kaldi::MatrixTransposeType, int, int, int, int,
                          float, const float*, int, const float*, int, float,
                          float*, int);
template void gbmv<double>(kaldi::MatrixTransposeType, int, int, int, int,
                           double, const double*, int, const double*, int,
                           double, double*, int);

}  // namespace SlowBlas
}  // namespace zelvar

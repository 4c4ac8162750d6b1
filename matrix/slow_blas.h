// Reference band matrix-vector product behind zelvar::FastBlas::gbmv. Only
// the diagonal band is supported: y_i <- beta * y_i + (A[i * a_stride] *
// alpha) * x_i for kl = ku = 0 and m = n; anything else logs a FATAL line
// and ends the process. trans is not consulted. Exists for float and double.
#ifndef MATRIX_SLOW_BLAS_H_
#define MATRIX_SLOW_BLAS_H_

#include "matrix/matrix-common.h"

namespace zelvar {
namespace SlowBlas {

template <typename T>
void gbmv(kaldi::MatrixTransposeType trans, int m, int n, int kl, int ku,
          T alpha, const T* A, int a_stride, const T* x, int incx, T beta,
          T* y, int incy);

}  // namespace SlowBlas
}  // namespace zelvar

#endif  // MATRIX_SLOW_BLAS_H_

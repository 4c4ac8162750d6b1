// zelvar::FastMatrix: stateless numeric kernels on float and double arrays,
// vectors and matrices, called without an object and written out in full
// here (they do not go through the matrix library's kernel loops).
//
//   zelvar::FastMatrix::ApplyRescale(2.0f, n, data);   // data[i] *= 2
//
// Single-precision products are rounded one by one (no fused multiply-add).
#ifndef MATRIX_FAST_MATRIX_H_
#define MATRIX_FAST_MATRIX_H_

namespace zelvar {

class FastMatrix {
 public:
  FastMatrix() = delete;

  // y[i] = y[i] * a for i < n, in place; n = 0 does nothing.
  static void ApplyRescale(float a, int n, float* y);
  static void ApplyRescale(double a, int n, double* y);
};

}  // namespace zelvar

#endif  // MATRIX_FAST_MATRIX_H_

// Argument blocks and kernel entry points shared by matrix/fast_gemm.cc (the
// dispatcher) and the per-instruction-set kernel units
// (matrix/fast_gemm_avx2.cc, matrix/fast_gemm_avx512.cc). Not for other users.
#ifndef MATRIX_FAST_GEMM_INTERNAL_H_
#define MATRIX_FAST_GEMM_INTERNAL_H_

#include <cstddef>

#include "matrix/matrix-common.h"

namespace zelvar {
namespace fast_gemm_internal {

template <typename T>
struct GemmArgs {
  T alpha;
  kaldi::MatrixTransposeType trans_a;
  const T* A;
  int a_rows, a_cols, a_stride;
  kaldi::MatrixTransposeType trans_b;
  const T* B;
  int b_stride;
  T beta;
  T* C;
  int c_rows, c_cols, c_stride;
};

template <typename T>
struct GemvArgs {
  kaldi::MatrixTransposeType trans;
  int a_rows, a_cols;
  T alpha;
  const T* A;
  int a_stride;
  const T* x;
  int incx;
  T beta;
  T* y;
  int incy;
};

// The widest column panel any gemm kernel packs, in elements; the packing
// buffer holds K times this many elements.
constexpr int kMaxPanelWidth = 64;

// Gemm kernels: `pack` holds K * kMaxPanelWidth elements.
void GemmAvx2(const GemmArgs<float>& g, float* pack);
void GemmAvx2(const GemmArgs<double>& g, double* pack);
void GemmAvx512(const GemmArgs<float>& g, float* pack);
void GemmAvx512(const GemmArgs<double>& g, double* pack);

// Gemv kernels (AVX2; they serve the AVX-512 processors too).
void GemvAvx2(const GemvArgs<float>& g);
void GemvAvx2(const GemvArgs<double>& g);

}  // namespace fast_gemm_internal
}  // namespace zelvar

#endif  // MATRIX_FAST_GEMM_INTERNAL_H_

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

// Column panels packed once (fast_gemm::PackedOperand). The panel widths of
// the gemm kernels above; PackAvx2/PackAvx512 write every panel of op(B)
// (K = g.a_cols rows, g.c_cols columns; A and C unused) into `panels`, which
// holds K times g.c_cols rounded up to the panel width elements;
// GemmPackedAvx2/GemmPackedAvx512 compute with them instead of packing
// g.B.
int PanelWidthAvx2(const float*);
int PanelWidthAvx2(const double*);
int PanelWidthAvx512(const float*);
int PanelWidthAvx512(const double*);
void PackAvx2(const GemmArgs<float>& g, float* panels);
void PackAvx2(const GemmArgs<double>& g, double* panels);
void PackAvx512(const GemmArgs<float>& g, float* panels);
void PackAvx512(const GemmArgs<double>& g, double* panels);
void GemmPackedAvx2(const GemmArgs<float>& g, const float* panels);
void GemmPackedAvx2(const GemmArgs<double>& g, const double* panels);
void GemmPackedAvx512(const GemmArgs<float>& g, const float* panels);
void GemmPackedAvx512(const GemmArgs<double>& g, const double* panels);

// Gemv kernels (AVX2; they serve the AVX-512 processors too).
void GemvAvx2(const GemvArgs<float>& g);
void GemvAvx2(const GemvArgs<double>& g);

}  // namespace fast_gemm_internal
}  // namespace zelvar

#endif  // MATRIX_FAST_GEMM_INTERNAL_H_

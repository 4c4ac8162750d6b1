// Fast float and double matrix products for zelvar::FastBlas::gemm and
// zelvar::FastBlas::gemv. They compute exactly what the plain loops compute:
// every output's sum runs over k in ascending order from 0, each product and
// each sum is rounded on its own (no fused multiply-add), and beta multiplies
// even when it is 0. Speed comes from working on many independent outputs
// at once: SIMD lanes run over output columns (gemm, gemv with kTrans) or
// output rows (gemv with kNoTrans), and the B operand of gemm is packed into
// column panels in a per-thread buffer that is reused from call to call.
//
//   zelvar::fast_gemm::Gemm<float>(1.0f, kaldi::kNoTrans, in, rows, in_dim,
//                                  in_stride, kaldi::kTrans, W, w_stride,
//                                  1.0f, out, rows, out_dim, out_stride);
//
// The kernels are single-threaded. AVX2 is the baseline; an AVX-512 gemm is
// chosen at run time on processors that have it. Operands need no alignment.
#ifndef MATRIX_FAST_GEMM_H_
#define MATRIX_FAST_GEMM_H_

#include "matrix/matrix-common.h"

namespace zelvar {
namespace fast_gemm {

// The instruction sets a kernel can be built for.
enum class Isa {
  kReference,  // the plain loops
  kAvx2,
  kAvx512,
};

// True when the processor can run kernels of `isa`.
bool IsaSupported(Isa isa);

// The instruction set that Gemm and Gemv use on this processor.
Isa ActiveIsa();

// "reference", "avx2" or "avx512".
const char* IsaName(Isa isa);

// C <- beta * C + alpha * op(A) * op(B), with the arguments of
// FastBlas::gemm: A stored a_rows x a_cols, B stored K x c_cols (kNoTrans)
// or c_cols x K (kTrans), K being op(A)'s column count. C must not overlap A
// or B. T is float or double.
template <typename T>
void Gemm(T alpha, kaldi::MatrixTransposeType trans_a, const T* A, int a_rows,
          int a_cols, int a_stride, kaldi::MatrixTransposeType trans_b,
          const T* B, int b_stride, T beta, T* C, int c_rows, int c_cols,
          int c_stride);

// The same product on the kernels of a given instruction set, which must be
// supported (tests use it to check every path on the processors they run on).
template <typename T>
void GemmWith(Isa isa, T alpha, kaldi::MatrixTransposeType trans_a,
              const T* A, int a_rows, int a_cols, int a_stride,
              kaldi::MatrixTransposeType trans_b, const T* B, int b_stride,
              T beta, T* C, int c_rows, int c_cols, int c_stride);

// y <- beta * y + alpha * op(A) * x, with the arguments of FastBlas::gemv
// (without its trailing flag). y must not overlap A or x.
template <typename T>
void Gemv(kaldi::MatrixTransposeType trans, int a_rows, int a_cols, T alpha,
          const T* A, int a_stride, const T* x, int incx, T beta, T* y,
          int incy);

template <typename T>
void GemvWith(Isa isa, kaldi::MatrixTransposeType trans, int a_rows,
              int a_cols, T alpha, const T* A, int a_stride, const T* x,
              int incx, T beta, T* y, int incy);

}  // namespace fast_gemm
}  // namespace zelvar

#endif  // MATRIX_FAST_GEMM_H_

// The typed strided loops on which every dense matrix and vector operation
// runs (the system links no BLAS). Each loop is a function template over the
// element type, called with the type named explicitly:
//
//   zelvar::FastBlas::axpy<float>(n, alpha, x, 1, y, 1, true);
//
// A strided array is a pointer, a count n and an increment in elements;
// element k lies at pointer + k * increment. A matrix operand is a pointer to
// element (0, 0), its row and column counts and its row stride. The loops keep
// no state, allocate nothing and check nothing. Floating-point members do
// every step in the element type, in ascending index order, with the operand
// order documented per loop (the build forbids contraction into fused
// multiply-adds), so results are reproducible bit for bit. Integer members
// wrap around in the width of the element type.
//
// Members per element type (missing ones do not link):
//   float, double: every loop.
//   int8_t, int16_t, int32_t: copy, axpy, shift, scal, pow, log, exp, abs,
//     floor, sum, asum, nrm2, max, min, mul_elements, div_elements; dot, gemm,
//     gemv, gemv_sparsevec, gbmv, syrk, inv, sigmoid, tanh and softmax are
//     stubs that log a FATAL "not implemented" line and end the process.
//   uint8_t: copy and axpy.
//   dot_int: (int8_t, int8_t), (int16_t, int8_t), (int16_t, int16_t).
//
// The trailing bool of every loop except gemm and syrk is read by nothing;
// callers pass true.
#ifndef MATRIX_FAST_BLAS_H_
#define MATRIX_FAST_BLAS_H_

#include <cstdint>
#include <string>

#include "matrix/matrix-common.h"

namespace zelvar {
namespace FastBlas {

// y_k <- x_k. With both increments 1 one block copy; x and y must not overlap
// then (an x equal to y copies nothing).
template <typename T>
void copy(int n, const T* x, int incx, T* y, int incy, bool flag);

// x_k <- x_k + alpha.
template <typename T>
void shift(int n, T alpha, T* x, int incx, bool flag);

// x_k <- x_k * alpha.
template <typename T>
void scal(int n, T alpha, T* x, int incx, bool flag);

// x_k <- x_k to the power p. Integer types go through double and truncate.
template <typename T>
void pow(int n, T p, T* x, int incx, bool flag);

// x_k <- natural logarithm of x_k.
template <typename T>
void log(int n, T* x, int incx, bool flag);

// x_k <- e to the power x_k.
template <typename T>
void exp(int n, T* x, int incx, bool flag);

// x_k <- 1 / x_k.
template <typename T>
void inv(int n, T* x, int incx, bool flag);

// x_k <- 1 / (1 + e^-x_k), as scal by -1, exp, shift by 1 and inv.
template <typename T>
void sigmoid(int n, T* x, int incx, bool flag);

// x_k <- hyperbolic tangent of x_k.
template <typename T>
void tanh(int n, T* x, int incx, bool flag);

// x_k <- square root of x_k.
template <typename T>
void sqrt(int n, T* x, int incx, bool flag);

// x_k <- |x_k| (floating point: the sign bit cleared).
template <typename T>
void abs(int n, T* x, int incx, bool flag);

// Every x_k below limit becomes limit; returns how many changed (NaN never).
template <typename T>
int floor(int n, T limit, T* x, int incx, bool flag);

// Sum of x_k, added in index order from 0.
template <typename T>
T sum(int n, const T* x, int incx, bool flag);

// Sum of |x_k|, added in index order from 0.
template <typename T>
T asum(int n, const T* x, int incx, bool flag);

// Square root of the sum of x_k * x_k.
template <typename T>
T nrm2(int n, const T* x, int incx, bool flag);

// Largest x_k; the earlier of equal values; n must be at least 1.
template <typename T>
T max(int n, const T* x, int incx, bool flag);

// Smallest x_k; the earlier of equal values; n must be at least 1.
template <typename T>
T min(int n, const T* x, int incx, bool flag);

// Sum of y_k * x_k in index order.
template <typename T>
T dot(int n, const T* x, int incx, const T* y, int incy, bool flag);

// Integer dot product: exact 32-bit products summed in 64 bits; the result is
// limited above to 2147483647 and otherwise the low 32 bits of the sum.
template <typename U, typename V>
int32_t dot_int(int n, const U* x, int incx, const V* y, int incy, bool flag);

// y_k <- (x_k * alpha) + y_k.
template <typename T>
void axpy(int n, T alpha, const T* x, int incx, T* y, int incy, bool flag);

// y_k <- y_k * x_k.
template <typename T>
void mul_elements(int n, const T* x, int incx, T* y, int incy, bool flag);

// y_k <- y_k / x_k (integers: truncating toward zero).
template <typename T>
void div_elements(int n, const T* x, int incx, T* y, int incy, bool flag);

// (x_k, y_k) <- (c * x_k + s * y_k, c * y_k - s * x_k).
template <typename T>
void rot(int n, T* x, int incx, T* y, int incy, T c, T s, bool flag);

// x_k <- e^(x_k - max). With normalise the result is scaled by 1/sum and 1 is
// returned; otherwise the sum is returned. n must be at least 1.
template <typename T>
T softmax(int n, T* x, int incx, bool normalise, bool flag);

// A <- A + alpha * x * y^T for the m x n matrix A:
// A(i, j) <- ((x_i * alpha) * y_j) + A(i, j).
template <typename T>
void ger(int m, int n, T alpha, const T* x, int incx, const T* y, int incy,
         T* A, int a_stride, bool flag);

// y <- beta * y + alpha * op(A) * x, A stored a_rows x a_cols.
template <typename T>
void gemv(kaldi::MatrixTransposeType trans, int a_rows, int a_cols, T alpha,
          const T* A, int a_stride, const T* x, int incx, T beta, T* y,
          int incy, bool flag);

// As gemv, skipping the terms whose x_k is zero; alpha is applied per term
// and each term goes straight into y.
template <typename T>
void gemv_sparsevec(kaldi::MatrixTransposeType trans, int a_rows, int a_cols,
                    T alpha, const T* A, int a_stride, const T* x, int incx,
                    T beta, T* y, int incy, bool flag);

// Band matrix-vector product; only the diagonal band (kl = ku = 0, m = n) is
// supported (see SlowBlas::gbmv).
template <typename T>
void gbmv(kaldi::MatrixTransposeType trans, int m, int n, int kl, int ku,
          T alpha, const T* A, int a_stride, const T* x, int incx, T beta,
          T* y, int incy, bool flag);

// Lower triangle (with the diagonal) of C <- beta * C + alpha * op(A) op(A)^T,
// op(A) being n x k. Elements above the diagonal are not touched.
template <typename T>
void syrk(kaldi::MatrixTransposeType trans, int n, int k, T alpha, const T* A,
          int a_stride, T beta, T* C, int c_stride);

// C <- beta * C + alpha * op(A) * op(B). A is stored a_rows x a_cols; B is
// stored K x c_cols (kNoTrans) or c_cols x K (kTrans). C must not overlap A
// or B.
template <typename T>
void gemm(T alpha, kaldi::MatrixTransposeType trans_a, const T* A, int a_rows,
          int a_cols, int a_stride, kaldi::MatrixTransposeType trans_b,
          const T* B, int b_stride, T beta, T* C, int c_rows, int c_cols,
          int c_stride);

}  // namespace FastBlas

// The name of an integer element type as printed by the stub messages:
// "int8", "int16" or "int32". Exists for int8_t, int16_t and int32_t.
template <typename T>
std::string type();

}  // namespace zelvar

#endif  // MATRIX_FAST_BLAS_H_

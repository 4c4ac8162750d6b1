// The non-linear element functions, soft-max, the rank-one update and the
// matrix-vector and symmetric rank-k products of zelvar::FastBlas, with their
// explicit instantiations. Their integer members log a FATAL line.

#include <type_traits>

#include "base/log_lite.h"
#include "matrix/fast_blas-inl.h"
#include "matrix/fast_blas.h"
#include "matrix/fast_gemm.h"
#include "matrix/slow_blas.h"

namespace zelvar {

namespace {

// Ends the process with "<name>() for <type name> is not implemented yet.".
template <typename T>
[[noreturn]] void NotImplemented(const char* name) {
  LOG("FATAL") << name << "() for " << type<T>() << " is not implemented yet.";
  // As exit does not return, softmax needs no return value in its integer branch.
  exit(1);  // not reached: a FATAL message ends the process
}

}  // namespace

namespace FastBlas {

using fast_blas_internal::At;
using fast_blas_internal::Map;

// Division follows IEEE rules: a zero gives an infinity of the same sign, and an infinity gives
// zero. sigmoid relies on the second case for large negative inputs.
template <typename T>
void inv(int n, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("inv");
  } else {
    Map(n, x, incx, [](T v) { return T(1) / v; });
  }
}

// Four passes rewrite x in place, each rounding in T, so their order is part of the result. An
// input of 0 passes through 1 and 2 to 0.5. A double -1000 becomes 1000, then infinity, then 0.
// Integers stop here with the name "sigmoid", although scal, exp and shift do exist for them.
template <typename T>
void sigmoid(int n, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("sigmoid");
  } else {
    scal<T>(n, T(-1), x, incx, true);
    exp<T>(n, x, incx, true);
    shift<T>(n, T(1), x, incx, true);
    inv<T>(n, x, incx, true);
  }
}

template <typename T>
void tanh(int n, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("tanh");
  } else {
    Map(n, x, incx, [](T v) { return fast_blas_internal::Tanh(v); });
  }
}

// There is no integer branch, because the instantiations below are for float and double alone. A
// negative element becomes NaN.
template <typename T>
void sqrt(int n, T* x, int incx, bool flag) {
  Map(n, x, incx, [](T v) { return fast_blas_internal::Sqrt(v); });
}

// Input {0, 0} becomes {0.5, 0.5} and returns 1 with normalise; without it x becomes {1, 1} and
// the sum 2 is returned. n must be at least 1 because max reads x[0].
template <typename T>
T softmax(int n, T* x, int incx, bool normalise, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("softmax");
  } else {
    const T m = max<T>(n, x, incx, true);
    // Subtracting the maximum first turns the largest finite element into e^0 = 1, so exp cannot
    // overflow and the sum is not zero. Without this step a float input of 100 would already give
    // infinity.
    shift<T>(n, -m, x, incx, true);
    exp<T>(n, x, incx, true);
    const T s = sum<T>(n, x, incx, true);
    if (!normalise) return s;
    // Each element is multiplied by one rounded reciprocal. Dividing by s instead could change the
    // last bit.
    scal<T>(n, T(1) / s, x, incx, true);
    return T(1);
  }
}

template <typename T>
void ger(int m, int n, T alpha, const T* x, int incx, const T* y, int incy,
         T* A, int a_stride, bool flag) {
  for (int i = 0; i < m; ++i) {
    // Multiplying x_i by alpha once per row also fixes the grouping (x_i * alpha) * y_j, on which
    // the rounding depends.
    const T xa = At(x, i, incx) * alpha;
    // Widening i first keeps the offset from overflowing int in large matrices. Elements of a row
    // beyond column n - 1 are left untouched.
    T* row = A + static_cast<std::ptrdiff_t>(i) * a_stride;
    for (int j = 0; j < n; ++j) row[j] = (xa * At(y, j, incy)) + row[j];
  }
}

// With kNoTrans x has a_cols elements and y has a_rows; kTrans swaps the two lengths.
template <typename T>
void gemv(kaldi::MatrixTransposeType trans, int a_rows, int a_cols, T alpha,
          const T* A, int a_stride, const T* x, int incx, T beta, T* y,
          int incy, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("gemv");
  } else {
    // For each output i: c <- beta * y_i, t summed from 0 over k of
    // x_k * op(A)(i, k), y_i <- alpha * t + c; the fast kernels
    // (matrix/fast_gemm.h) keep that order and rounding.
    fast_gemm::Gemv<T>(trans, a_rows, a_cols, alpha, A, a_stride, x, incx,
                       beta, y, incy);
  }
}

template <typename T>
void gemv_sparsevec(kaldi::MatrixTransposeType trans, int a_rows, int a_cols,
                    T alpha, const T* A, int a_stride, const T* x, int incx,
                    T beta, T* y, int incy, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("gemv_sparsevec");
  } else {
    const bool no_trans = trans == kaldi::kNoTrans;
    const int out = no_trans ? a_rows : a_cols;
    const int len = no_trans ? a_cols : a_rows;
    // ai is the step between output rows of op(A) and ak the step along the sum. With kTrans and
    // a_stride 5, op(A)(2, 3) lies at A[2 * 1 + 3 * 5] = A[17].
    const std::ptrdiff_t ai = no_trans ? a_stride : 1;
    const std::ptrdiff_t ak = no_trans ? 1 : a_stride;
    for (int i = 0; i < out; ++i) {
      T& yi = At(y, i, incy);
      // y_i is scaled before the terms are added and is written while x is still being read, so x
      // and y must not overlap.
      yi = beta * yi;
      const T* a = A + i * ai;
      for (int k = 0; k < len; ++k) {
        const T xk = At(x, k, incx);  // +0 and -0 skipped, NaN kept
        // Skipping a zero x_k also drops an infinity or NaN in A opposite it, whereas multiplying
        // would bring a NaN into y_i.
        if (xk != T(0)) yi = yi + xk * (alpha * a[k * ak]);
      }
    }
  }
}

// Everything but flag is passed on. For the diagonal {1, 2, 3} with x = {4, 5, 6}, y all 1, alpha
// = 2 and beta = 3, the first element becomes 3 * 1 + 2 * 1 * 4 = 11.
template <typename T>
void gbmv(kaldi::MatrixTransposeType trans, int m, int n, int kl, int ku,
          T alpha, const T* A, int a_stride, const T* x, int incx, T beta,
          T* y, int incy, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("gbmv");
  } else {
    SlowBlas::gbmv<T>(trans, m, n, kl, ku, alpha, A, a_stride, x, incx, beta,
                      y, incy);
  }
}

// With kNoTrans A is stored n x k, with kTrans k x n. For n = 2, k = 1, A = {1, 2}, alpha = 1 and
// beta = 0, finite C gets C(0,0) = 1, C(1,0) = 2 and C(1,1) = 4, while C(0,1) keeps its old value.
template <typename T>
void syrk(kaldi::MatrixTransposeType trans, int n, int k, T alpha, const T* A,
          int a_stride, T beta, T* C, int c_stride) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("syrk");
  } else {
    // op(A)(i, l) = A[i * ai + l * al].
    const bool no_trans = trans == kaldi::kNoTrans;
    const std::ptrdiff_t ai = no_trans ? a_stride : 1;
    const std::ptrdiff_t al = no_trans ? 1 : a_stride;
    for (int i = 0; i < n; ++i) {
      T* c_row = C + static_cast<std::ptrdiff_t>(i) * c_stride;
      const T* a_i = A + i * ai;
      // Stopping at j = i is what leaves the elements above the diagonal alone.
      for (int j = 0; j <= i; ++j) {
        const T c = beta * c_row[j];
        c_row[j] = c;
        // Row j of op(A) starts ai elements after row j - 1; with kTrans that is the next column
        // of A, walked in steps of a_stride.
        const T* a_j = A + j * ai;
        T t = 0;
        for (int l = 0; l < k; ++l) t = t + a_j[l * al] * a_i[l * al];
        c_row[j] = c + alpha * t;
      }
    }
  }
}

#define ZELVAR_FAST_BLAS_EXTRA(T)                                             \
  template void inv<T>(int, T*, int, bool);                                   \
  template void sigmoid<T>(int, T*, int, bool);                               \
  template void tanh<T>(int, T*, int, bool);                                  \
  template T softmax<T>(int, T*, int, bool, bool);                            \
  template void gemv<T>(kaldi::MatrixTransposeType, int, int, T, const T*,    \
                        int, const T*, int, T, T*, int, bool);                \
  template void gemv_sparsevec<T>(kaldi::MatrixTransposeType, int, int, T,    \
                                  const T*, int, const T*, int, T, T*, int,   \
                                  bool);                                      \
  template void gbmv<T>(kaldi::MatrixTransposeType, int, int, int, int, T,    \
                        const T*, int, const T*, int, T, T*, int, bool);      \
  template void syrk<T>(kaldi::MatrixTransposeType, int, int, T, const T*,    \
                        int, T, T*, int);

// The integer types are instantiated too, so that a call links and reaches its message.
ZELVAR_FAST_BLAS_EXTRA(float)
ZELVAR_FAST_BLAS_EXTRA(double)
ZELVAR_FAST_BLAS_EXTRA(int8_t)
ZELVAR_FAST_BLAS_EXTRA(int16_t)
ZELVAR_FAST_BLAS_EXTRA(int32_t)

template void sqrt<float>(int, float*, int, bool);
// sqrt and ger are kept out of the macro because their bodies have no integer branch; an integer
// call does not link.
template void sqrt<double>(int, double*, int, bool);
template void ger<float>(int, int, float, const float*, int, const float*, int,
                         float*, int, bool);
template void ger<double>(int, int, double, const double*, int, const double*,
                          int, double*, int, bool);

#undef ZELVAR_FAST_BLAS_EXTRA

}  // namespace FastBlas
}  // namespace zelvar

// The element-wise loops, reductions, dot products and the general matrix
// product of zelvar::FastBlas, with their explicit instantiations. Integer
// members that have no implementation here (dot, gemm) log a FATAL line.

#include "matrix/fast_blas.h"

#include <cstring>
#include <type_traits>

#include "base/log_lite.h"
#include "matrix/fast_blas-inl.h"
#include "matrix/fast_gemm.h"

namespace zelvar {

namespace {

// Ends the process with "<first><type name><last>" for a loop that the
// integer element types do not implement.
template <typename T>
[[noreturn]] void NotImplemented(const char* first, const char* last) {
  // type<T>() is declared in the header and defined further down in this unit, where it is
  // instantiated for int8_t, int16_t and int32_t.
  LOG("FATAL") << first << type<T>() << last;
  // Because exit does not return, the [[noreturn]] promise holds whatever the compiler knows of
  // LOG, and dot needs no return statement in its integer branch.
  exit(1);  // not reached: a FATAL message ends the process
}

}  // namespace

namespace FastBlas {

using fast_blas_internal::At;
using fast_blas_internal::FromDouble;
using fast_blas_internal::Map;
using fast_blas_internal::Map2;
using fast_blas_internal::Wrap;

// Unless both increments are 1, elements are copied singly in ascending order. With incy = 0 each
// write lands on y[0] and the last one stays: copying {1, 2, 3} leaves 3. A count of zero or less
// copies nothing on either path.
template <typename T>
void copy(int n, const T* x, int incx, T* y, int incy, bool flag) {
  if (incx == 1 && incy == 1) {
    // Without the n > 0 test a negative count would become a huge size_t. The x != y test is there
    // because memcpy must not be given overlapping blocks.
    if (n > 0 && x != y) std::memcpy(y, x, static_cast<size_t>(n) * sizeof(T));
    return;
  }
  for (int k = 0; k < n; ++k) At(y, k, incy) = At(x, k, incx);
}

// The integer sum is formed in 64 bits and then cut to T, so an int16_t 32767 shifted by 1 becomes
// 32768 and wraps to -32768.
template <typename T>
void shift(int n, T alpha, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    // Widening v before the addition matters for int32_t, where a sum in plain int could overflow,
    // which is undefined behaviour.
    Map(n, x, incx, [alpha](T v) { return Wrap<T>(int64_t{v} + alpha); });
  } else {
    Map(n, x, incx, [alpha](T v) { return v + alpha; });
  }
}

// The product of two 32-bit values fits in 64 bits, so the one Wrap at the end is enough: an
// int8_t 64 times 2 is 128, stored as -128.
template <typename T>
void scal(int n, T alpha, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    Map(n, x, incx, [alpha](T v) { return Wrap<T>(int64_t{v} * alpha); });
  } else {
    Map(n, x, incx, [alpha](T v) { return v * alpha; });
  }
}

// Integers are raised in double and brought back by FromDouble. For int8_t, -2 to the power 7
// gives -128. 100 to the power 5 is 10^10, outside the 32-bit range, so it becomes -2147483648,
// whose low 8 bits store 0.
template <typename T>
void pow(int n, T p, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    const double dp = p;
    Map(n, x, incx, [dp](T v) { return FromDouble<T>(::pow(static_cast<double>(v), dp)); });
  } else {
    Map(n, x, incx, [p](T v) { return fast_blas_internal::Pow(v, p); });
  }
}

// For integers, log(0) is minus infinity and the log of a negative number is NaN. FromDouble turns
// both into -2147483648, which an int32_t keeps; int8_t and int16_t keep just the low bits, which
// are 0.
template <typename T>
void log(int n, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    // The leading :: is needed, since a plain log inside this namespace names the strided template
    // and not the C function.
    Map(n, x, incx, [](T v) { return FromDouble<T>(::log(static_cast<double>(v))); });
  } else {
    Map(n, x, incx, [](T v) { return fast_blas_internal::Log(v); });
  }
}

// An int8_t 5 gives e^5 = 148.4, truncated to 148 and wrapped to -108. For int32_t, inputs from 22
// upward leave the 32-bit range and yield -2147483648.
template <typename T>
void exp(int n, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    Map(n, x, incx, [](T v) { return FromDouble<T>(::exp(static_cast<double>(v))); });
  } else {
    Map(n, x, incx, [](T v) { return fast_blas_internal::Exp(v); });
  }
}

// The most negative integer has no positive counterpart in its own width: an int8_t -128 is
// negated to 128 in 64 bits and wraps back to -128. Callers cannot assume a non-negative integer
// result.
template <typename T>
void abs(int n, T* x, int incx, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    Map(n, x, incx, [](T v) {
      const int64_t w = v;
      return Wrap<T>(w < 0 ? -w : w);
    });
  } else {
    Map(n, x, incx, [](T v) { return fast_blas_internal::Fabs(v); });
  }
}

// An element equal to limit is neither rewritten nor counted. With limit 0, {-1, 100, -128, 5}
// becomes {0, 100, 0, 5} and 2 is returned.
template <typename T>
int floor(int n, T limit, T* x, int incx, bool flag) {
  int count = 0;
  for (int k = 0; k < n; ++k) {
    T& e = At(x, k, incx);
    if (e < limit) {
      e = limit;
      ++count;
    }
  }
  return count;
}

// The accumulator has type T. Integers wrap at each step, so int8_t 100 + 100 returns -56.
// Floating results depend on the order of addition, so regrouping the loop would change their low
// bits. A count of zero or less returns 0.
template <typename T>
T sum(int n, const T* x, int incx, bool flag) {
  T s = 0;
  for (int k = 0; k < n; ++k) {
    if constexpr (std::is_integral_v<T>) {
      s = Wrap<T>(int64_t{s} + At(x, k, incx));
    } else {
      s = s + At(x, k, incx);
    }
  }
  return s;
}

template <typename T>
T asum(int n, const T* x, int incx, bool flag) {
  T s = 0;
  for (int k = 0; k < n; ++k) {
    if constexpr (std::is_integral_v<T>) {
      const int64_t v = At(x, k, incx);
      // The magnitude is itself wrapped before it is added, so a single int8_t -128 contributes
      // -128 and is also the result.
      s = Wrap<T>(int64_t{s} + Wrap<T>(v < 0 ? -v : v));
    } else {
      s = s + fast_blas_internal::Fabs(At(x, k, incx));
    }
  }
  return s;
}

// Integer squares are summed in the width of T before the root is taken. For int8_t {12, 12} the
// sum 288 wraps to 32 and the root 5.66 is cut to 5. For {10, 10} the sum 200 wraps to -56, whose
// root is NaN, and the result is 0.
template <typename T>
T nrm2(int n, const T* x, int incx, bool flag) {
  T s = 0;
  for (int k = 0; k < n; ++k) {
    const T v = At(x, k, incx);
    if constexpr (std::is_integral_v<T>) {
      s = Wrap<T>(int64_t{s} + int64_t{v} * v);
    } else {
      s = s + v * v;
    }
  }
  if constexpr (std::is_integral_v<T>) {
    return FromDouble<T>(::sqrt(static_cast<double>(s)));
  } else {
    return fast_blas_internal::Sqrt(s);
  }
}

// x[0] is read before any test of n. A comparison with NaN is false, so the place of a NaN
// decides: {NaN, 1, 2} returns NaN, while {1, NaN, 2} returns 2.
template <typename T>
T max(int n, const T* x, int incx, bool flag) {
  T r = x[0];
  for (int k = 1; k < n; ++k) {
    const T v = At(x, k, incx);
    if (v > r) r = v;
  }
  return r;
}

// NaN is treated as in max: one in first place stays, a later one is passed over, so {3, NaN, 1}
// returns 1.
template <typename T>
T min(int n, const T* x, int incx, bool flag) {
  T r = x[0];
  for (int k = 1; k < n; ++k) {
    const T v = At(x, k, incx);
    if (v < r) r = v;
  }
  return r;
}

template <typename T>
T dot(int n, const T* x, int incx, const T* y, int incy, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("Please call dot_int() instead of dot() for ", ".");
  } else {
    T s = 0;
    for (int k = 0; k < n; ++k) s = s + At(y, k, incy) * At(x, k, incx);
    return s;
  }
}

template <typename U, typename V>
int32_t dot_int(int n, const U* x, int incx, const V* y, int incy, bool flag) {
  int64_t s = 0;
  for (int k = 0; k < n; ++k) {
    // For the instantiated type pairs the largest product is (-32768) * (-32768) = 1073741824,
    // which fits in 32 bits.
    s += static_cast<int32_t>(At(x, k, incx)) * static_cast<int32_t>(At(y, k, incy));
  }
  // The limit works upward and not downward. Three products of -900000000 sum to -2700000000,
  // which is below the 32-bit range and wraps to the positive value 1594967296.
  if (s > INT32_MAX) return INT32_MAX;
  return Wrap<int32_t>(s);
}

// For integers, product and sum are both formed in 64 bits and wrapped once. A uint8_t x of 200
// with alpha 1 and y = 100 gives 300, stored as 44.
template <typename T>
void axpy(int n, T alpha, const T* x, int incx, T* y, int incy, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    Map2(n, x, incx, y, incy, [alpha](T xv, T yv) {
      return Wrap<T>(int64_t{xv} * alpha + yv);
    });
  } else {
    Map2(n, x, incx, y, incy, [alpha](T xv, T yv) { return (xv * alpha) + yv; });
  }
}

// y_k is read before it is written, so x and y may be the same array with the same increment; this
// squares it. An int32_t 65536 squared is 2^32 and wraps to 0.
template <typename T>
void mul_elements(int n, const T* x, int incx, T* y, int incy, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    Map2(n, x, incx, y, incy,
         [](T xv, T yv) { return Wrap<T>(int64_t{yv} * xv); });
  } else {
    Map2(n, x, incx, y, incy, [](T xv, T yv) { return yv * xv; });
  }
}

// x holds the divisors and y the dividends: an integer 7 in y over -2 in x becomes -3. Floating
// types have no zero test and follow IEEE rules, so 1 / 0 gives infinity and 0 / 0 gives NaN.
template <typename T>
void div_elements(int n, const T* x, int incx, T* y, int incy, bool flag) {
  if constexpr (std::is_integral_v<T>) {
    // The quotient is formed in 64 bits, so -2147483648 / -1 wraps to
    // -2147483648 as the narrower types do. A zero divisor would trap; the
    // element is then left as it was.
    Map2(n, x, incx, y, incy, [](T xv, T yv) {
      return xv == 0 ? yv : Wrap<T>(int64_t{yv} / int64_t{xv});
    });
  } else {
    Map2(n, x, incx, y, incy, [](T xv, T yv) { return yv / xv; });
  }
}

template <typename T>
void rot(int n, T* x, int incx, T* y, int incy, T c, T s, bool flag) {
  for (int k = 0; k < n; ++k) {
    T& xk = At(x, k, incx);
    T& yk = At(y, k, incy);
    // Both results are taken from the old pair before either is stored. With c = 0.8 and s = 0.6,
    // (1, 2) becomes about (2, 1); storing xk first would make the second value about 0.4.
    const T new_x = c * xk + s * yk;
    const T new_y = c * yk - s * xk;
    xk = new_x;
    yk = new_y;
  }
}

// The summed dimension K is not a parameter of its own: it is a_cols for kNoTrans and a_rows for
// kTrans, and B has to match it.
template <typename T>
void gemm(T alpha, kaldi::MatrixTransposeType trans_a, const T* A, int a_rows,
          int a_cols, int a_stride, kaldi::MatrixTransposeType trans_b,
          const T* B, int b_stride, T beta, T* C, int c_rows, int c_cols,
          int c_stride) {
  if constexpr (std::is_integral_v<T>) {
    NotImplemented<T>("gemm() for ", " is not implemented yet.");
  } else {
    // The fast kernels keep the plain loop's order of terms and rounding
    // (matrix/fast_gemm.h): for each C(i, j), c <- beta * C(i, j), t summed
    // from 0 over k of op(B)(k, j) * op(A)(i, k), then C(i, j) <- c + alpha t.
    fast_gemm::Gemm<T>(alpha, trans_a, A, a_rows, a_cols, a_stride, trans_b, B,
                       b_stride, beta, C, c_rows, c_cols, c_stride);
  }
}

}  // namespace FastBlas

template <typename T>
std::string type() {
  if (std::is_same_v<T, float>) return "float";
  if (std::is_same_v<T, double>) return "double";
  if (std::is_same_v<T, int8_t>) return "int8";
  if (std::is_same_v<T, int16_t>) return "int16";
  if (std::is_same_v<T, int32_t>) return "int32";
  return "";
}

// fast_blas_extra.cc builds its messages from type<T>() but sees just the declaration, so it links
// against these three.
template std::string type<int8_t>();
template std::string type<int16_t>();
template std::string type<int32_t>();

namespace FastBlas {

// Members for every element type except uint8_t.
#define ZELVAR_FAST_BLAS_COMMON(T)                                          \
  template void shift<T>(int, T, T*, int, bool);                            \
  template void scal<T>(int, T, T*, int, bool);                             \
  template void pow<T>(int, T, T*, int, bool);                              \
  template void log<T>(int, T*, int, bool);                                 \
  template void exp<T>(int, T*, int, bool);                                 \
  template void abs<T>(int, T*, int, bool);                                 \
  template int floor<T>(int, T, T*, int, bool);                             \
  template T sum<T>(int, const T*, int, bool);                              \
  template T asum<T>(int, const T*, int, bool);                             \
  template T nrm2<T>(int, const T*, int, bool);                             \
  template T max<T>(int, const T*, int, bool);                              \
  template T min<T>(int, const T*, int, bool);                              \
  template T dot<T>(int, const T*, int, const T*, int, bool);               \
  template void mul_elements<T>(int, const T*, int, T*, int, bool);         \
  template void div_elements<T>(int, const T*, int, T*, int, bool);         \
  template void gemm<T>(T, kaldi::MatrixTransposeType, const T*, int, int,  \
                        int, kaldi::MatrixTransposeType, const T*, int, T, \
                        T*, int, int, int);

// Members for every element type.
#define ZELVAR_FAST_BLAS_ALL(T)                                     \
  template void copy<T>(int, const T*, int, T*, int, bool);         \
  template void axpy<T>(int, T, const T*, int, T*, int, bool);

// The bodies live in this unit, so other units can link just the types listed here. A new element
// type needs its own lines.
ZELVAR_FAST_BLAS_ALL(float)
ZELVAR_FAST_BLAS_ALL(double)
ZELVAR_FAST_BLAS_ALL(int8_t)
ZELVAR_FAST_BLAS_ALL(int16_t)
ZELVAR_FAST_BLAS_ALL(int32_t)
ZELVAR_FAST_BLAS_ALL(uint8_t)
ZELVAR_FAST_BLAS_COMMON(float)
ZELVAR_FAST_BLAS_COMMON(double)
ZELVAR_FAST_BLAS_COMMON(int8_t)
ZELVAR_FAST_BLAS_COMMON(int16_t)
ZELVAR_FAST_BLAS_COMMON(int32_t)

template void rot<float>(int, float*, int, float*, int, float, float, bool);
template void rot<double>(int, double*, int, double*, int, double, double, bool);

// These pairs keep each product within 32 bits, which the loop relies on. An int32_t operand could
// overflow there.
template int32_t dot_int<int8_t, int8_t>(int, const int8_t*, int, const int8_t*, int, bool);
template int32_t dot_int<int16_t, int8_t>(int, const int16_t*, int, const int8_t*, int, bool);
template int32_t dot_int<int16_t, int16_t>(int, const int16_t*, int, const int16_t*, int, bool);

#undef ZELVAR_FAST_BLAS_COMMON
#undef ZELVAR_FAST_BLAS_ALL

}  // namespace FastBlas
}  // namespace zelvar

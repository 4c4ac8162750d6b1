// Helpers shared by the units that define the typed loops: strided walks,
// the wrap-around rule of the integer members and the double-to-integer rule.
// The matrix and vector units that compute on integer elements outside the
// loops (matrix/kaldi-matrix-int.cc, matrix/kaldi-matrix-products.cc,
// matrix/kaldi-vector-arith.cc) use the same rules and one-step helpers from
// here. Not for other users.
#ifndef MATRIX_FAST_BLAS_INL_H_
#define MATRIX_FAST_BLAS_INL_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zelvar {
namespace fast_blas_internal {

// Element k of a strided array.
template <typename T>
inline T& At(T* x, int k, int inc) {
  return x[static_cast<std::ptrdiff_t>(k) * inc];
}
template <typename T>
inline const T& At(const T* x, int k, int inc) {
  return x[static_cast<std::ptrdiff_t>(k) * inc];
}

// x_k <- f(x_k) for k = 0 ... n-1 in ascending order. The unit-increment
// branch lets the compiler vectorise; each element is still computed alone.
template <typename T, typename F>
inline void Map(int n, T* x, int incx, F f) {
  if (incx == 1) {
    for (int k = 0; k < n; ++k) x[k] = f(x[k]);
  } else {
    for (int k = 0; k < n; ++k) At(x, k, incx) = f(At(x, k, incx));
  }
}

// y_k <- f(x_k, y_k) for k = 0 ... n-1 in ascending order.
template <typename T, typename F>
inline void Map2(int n, const T* x, int incx, T* y, int incy, F f) {
  if (incx == 1 && incy == 1) {
    for (int k = 0; k < n; ++k) y[k] = f(x[k], y[k]);
  } else {
    for (int k = 0; k < n; ++k) At(y, k, incy) = f(At(x, k, incx), At(y, k, incy));
  }
}

// The exact integer value v reduced to the width of T in two's complement.
template <typename T>
inline T Wrap(int64_t v) {
  return static_cast<T>(static_cast<typename std::make_unsigned<T>::type>(
      static_cast<uint64_t>(v)));
}

// The double-to-integer rule of the integer members: truncate toward zero to
// 32 bits (NaN or a value outside the 32-bit range gives -2147483648), then
// keep the low bits that fit T.
template <typename T>
inline T FromDouble(double v) {
  int32_t i = INT32_MIN;
  if (v > -2147483649.0 && v < 2147483648.0) i = static_cast<int32_t>(v);
  return Wrap<T>(i);
}

// One arithmetic step in T. Integers: the exact result (in 64 bits) wrapped
// to the width of T, so nothing overflows; floating types: the plain
// operation. Over truncates integer quotients toward zero and needs b != 0.
template <typename T>
inline T Plus(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return Wrap<T>(int64_t{a} + int64_t{b});
  } else {
    return a + b;
  }
}
template <typename T>
inline T Minus(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return Wrap<T>(int64_t{a} - int64_t{b});
  } else {
    return a - b;
  }
}
template <typename T>
inline T Times(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return Wrap<T>(int64_t{a} * int64_t{b});
  } else {
    return a * b;
  }
}
template <typename T>
inline T Over(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return Wrap<T>(int64_t{a} / int64_t{b});
  } else {
    return a / b;
  }
}

// The platform's mathematical functions in the precision of the element type.
inline float Exp(float x) { return ::expf(x); }
inline double Exp(double x) { return ::exp(x); }
inline float Log(float x) { return ::logf(x); }
inline double Log(double x) { return ::log(x); }
inline float Pow(float x, float p) { return ::powf(x, p); }
inline double Pow(double x, double p) { return ::pow(x, p); }
inline float Tanh(float x) { return ::tanhf(x); }
inline double Tanh(double x) { return ::tanh(x); }
inline float Sqrt(float x) { return ::sqrtf(x); }
inline double Sqrt(double x) { return ::sqrt(x); }
inline float Fabs(float x) { return ::fabsf(x); }
inline double Fabs(double x) { return ::fabs(x); }

}  // namespace fast_blas_internal
}  // namespace zelvar

#endif  // MATRIX_FAST_BLAS_INL_H_

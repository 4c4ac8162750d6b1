// AVX2 building blocks of matrix/fast_matrix.cc: element-wise loops, the
// fixed summation order of the float and double reductions (with a scalar
// copy of that order for the plain twins), and the float transcendental
// loops that stay bit-exact. Included by matrix/fast_matrix.cc and its test
// only.
//
// Exact transcendentals. A float element's log, exp or sigmoid is defined as
// the C library's double function rounded once to float. The vector loops
// compute the double value with their own polynomial (relative error below
// 2^-45, against the library's error below one double ulp) and keep it only
// when every value within a relative margin of 2^-40 around it rounds to the
// same float: round-to-nearest is monotonic, so the library's double result,
// which lies inside that margin, rounds to that float too. The few lanes that
// fail the test (about one in 2^15), and inputs outside the polynomial's range
// (NaN, infinities, zero and negative logarithms, |x| > 700 for exp), are
// recomputed with the library function itself.
#ifndef MATRIX_FAST_MATRIX_SIMD_H_
#define MATRIX_FAST_MATRIX_SIMD_H_

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zelvar {
namespace fast_matrix_internal {

// ---------------------------------------------------------------------------
// Lane operations per element type. Max(a, b) is (a > b) ? a : b and Min(a, b)
// is (a < b) ? a : b, lane by lane, exactly the scalar comparisons (a NaN in a
// gives b).
template <typename T>
struct Simd;

template <>
struct Simd<float> {
  using V = __m256;
  static constexpr size_t kLanes = 8;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Set1(float a) { return _mm256_set1_ps(a); }
  static V Zero() { return _mm256_setzero_ps(); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V Max(V a, V b) { return _mm256_max_ps(a, b); }
  static V Min(V a, V b) { return _mm256_min_ps(a, b); }
  // ((c0 + c4) + (c2 + c6)) + ((c1 + c5) + (c3 + c7)): see SumInLaneOrder.
  static float HorizontalSum(V c) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(c),
                          _mm256_extractf128_ps(c, 1));
    __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));
    __m128 s = _mm_add_ss(u, _mm_shuffle_ps(u, u, 1));
    return _mm_cvtss_f32(s);
  }
  static float HorizontalMax(V c) {
    __m128 t = _mm_max_ps(_mm256_castps256_ps128(c),
                          _mm256_extractf128_ps(c, 1));
    t = _mm_max_ps(t, _mm_movehl_ps(t, t));
    t = _mm_max_ss(t, _mm_shuffle_ps(t, t, 1));
    return _mm_cvtss_f32(t);
  }
  static float HorizontalMin(V c) {
    __m128 t = _mm_min_ps(_mm256_castps256_ps128(c),
                          _mm256_extractf128_ps(c, 1));
    t = _mm_min_ps(t, _mm_movehl_ps(t, t));
    t = _mm_min_ss(t, _mm_shuffle_ps(t, t, 1));
    return _mm_cvtss_f32(t);
  }
};

template <>
struct Simd<double> {
  using V = __m256d;
  static constexpr size_t kLanes = 4;
  static V Load(const double* p) { return _mm256_loadu_pd(p); }
  static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V Set1(double a) { return _mm256_set1_pd(a); }
  static V Zero() { return _mm256_setzero_pd(); }
  static V Add(V a, V b) { return _mm256_add_pd(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V Max(V a, V b) { return _mm256_max_pd(a, b); }
  static V Min(V a, V b) { return _mm256_min_pd(a, b); }
  // (c0 + c2) + (c1 + c3): see SumInLaneOrder.
  static double HorizontalSum(V c) {
    __m128d t = _mm_add_pd(_mm256_castpd256_pd128(c),
                           _mm256_extractf128_pd(c, 1));
    return _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
  }
};

// ---------------------------------------------------------------------------
// Element-wise loops: y[i] = op(...) per element, vector steps of two
// registers, then one register, then a scalar tail. `vec` and `scalar` must
// compute the same rounded operations in the same operand order.

template <typename T, typename VecOp, typename ScalarOp>
inline void MapInPlace(size_t n, T* y, VecOp vec, ScalarOp scalar) {
  using S = Simd<T>;
  constexpr size_t L = S::kLanes;
  size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    typename S::V y0 = S::Load(y + i), y1 = S::Load(y + i + L);
    S::Store(y + i, vec(y0));
    S::Store(y + i + L, vec(y1));
  }
  for (; i + L <= n; i += L) S::Store(y + i, vec(S::Load(y + i)));
  for (; i < n; ++i) y[i] = scalar(y[i]);
}

// y[i] = op(x[i], y[i]).
template <typename T, typename VecOp, typename ScalarOp>
inline void MapWith(size_t n, const T* x, T* y, VecOp vec, ScalarOp scalar) {
  using S = Simd<T>;
  constexpr size_t L = S::kLanes;
  size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    typename S::V r0 = vec(S::Load(x + i), S::Load(y + i));
    typename S::V r1 = vec(S::Load(x + i + L), S::Load(y + i + L));
    S::Store(y + i, r0);
    S::Store(y + i + L, r1);
  }
  for (; i + L <= n; i += L) S::Store(y + i, vec(S::Load(x + i), S::Load(y + i)));
  for (; i < n; ++i) y[i] = scalar(x[i], y[i]);
}

// y[i] = op(x[i], z[i], y[i]).
template <typename T, typename VecOp, typename ScalarOp>
inline void MapWith2(size_t n, const T* x, const T* z, T* y, VecOp vec,
                     ScalarOp scalar) {
  using S = Simd<T>;
  constexpr size_t L = S::kLanes;
  size_t i = 0;
  for (; i + L <= n; i += L) {
    S::Store(y + i, vec(S::Load(x + i), S::Load(z + i), S::Load(y + i)));
  }
  for (; i < n; ++i) y[i] = scalar(x[i], z[i], y[i]);
}

template <typename T>
inline void AddScalar(T a, size_t n, T* y) {
  using S = Simd<T>;
  const typename S::V va = S::Set1(a);
  MapInPlace(n, y, [va](typename S::V v) { return S::Add(v, va); },
             [a](T v) { return v + a; });
}

template <typename T>
inline void MulScalar(T a, size_t n, T* y) {
  using S = Simd<T>;
  const typename S::V va = S::Set1(a);
  MapInPlace(n, y, [va](typename S::V v) { return S::Mul(v, va); },
             [a](T v) { return v * a; });
}

// y[i] = (f > y[i]) ? f : y[i].
template <typename T>
inline void FloorScalar(T f, size_t n, T* y) {
  using S = Simd<T>;
  const typename S::V vf = S::Set1(f);
  MapInPlace(n, y, [vf](typename S::V v) { return S::Max(vf, v); },
             [f](T v) { return (v < f) ? f : v; });
}

// y[i] = x[i] * a + y[i].
template <typename T>
inline void AddScaled(T a, const T* x, size_t n, T* y) {
  using S = Simd<T>;
  const typename S::V va = S::Set1(a);
  MapWith(n, x, y,
          [va](typename S::V xv, typename S::V yv) {
            return S::Add(S::Mul(xv, va), yv);
          },
          [a](T xv, T yv) { return xv * a + yv; });
}

// y[i] = y[i] + x[i].
template <typename T>
inline void AddArray(const T* x, size_t n, T* y) {
  using S = Simd<T>;
  MapWith(n, x, y,
          [](typename S::V xv, typename S::V yv) { return S::Add(yv, xv); },
          [](T xv, T yv) { return yv + xv; });
}

// y[i] = y[i] * x[i].
template <typename T>
inline void MulArray(const T* x, size_t n, T* y) {
  using S = Simd<T>;
  MapWith(n, x, y,
          [](typename S::V xv, typename S::V yv) { return S::Mul(yv, xv); },
          [](T xv, T yv) { return yv * xv; });
}

// y[i] = ((x[i] * a) * z[i]) + (y[i] * b).
template <typename T>
inline void AddVecVecKernel(T a, const T* x, const T* z, T b, size_t n, T* y) {
  using S = Simd<T>;
  const typename S::V va = S::Set1(a), vb = S::Set1(b);
  MapWith2(n, x, z, y,
           [va, vb](typename S::V xv, typename S::V zv, typename S::V yv) {
             return S::Add(S::Mul(S::Mul(xv, va), zv), S::Mul(yv, vb));
           },
           [a, b](T xv, T zv, T yv) { return xv * a * zv + yv * b; });
}

// ---------------------------------------------------------------------------
// Reductions. The summation order, fixed so that a vector loop and a scalar
// loop can agree bit for bit: four registers of kLanes partial sums take
// blocks of 4 * kLanes terms (term i + a * kLanes + l goes to register a, lane
// l); then whole registers go into the first; the four registers are added
// as (r0 + r1) + (r2 + r3); the lanes are folded in halves (lane l plus lane
// l + kLanes / 2, repeatedly); last the remaining terms are added one by one.

// The order above, one term at a time.
template <typename T>
inline T SumInLaneOrder(const T* x, size_t n) {
  constexpr size_t L = Simd<T>::kLanes;
  T acc[4][L] = {};
  size_t i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    for (size_t a = 0; a < 4; ++a) {
      for (size_t l = 0; l < L; ++l) acc[a][l] = acc[a][l] + x[i + a * L + l];
    }
  }
  for (; i + L <= n; i += L) {
    for (size_t l = 0; l < L; ++l) acc[0][l] = acc[0][l] + x[i + l];
  }
  T lanes[L];
  for (size_t l = 0; l < L; ++l) {
    lanes[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  }
  for (size_t half = L / 2; half >= 1; half /= 2) {
    for (size_t l = 0; l < half; ++l) lanes[l] = lanes[l] + lanes[l + half];
  }
  T s = lanes[0];
  for (; i < n; ++i) s = s + x[i];
  return s;
}

// The same order with vector registers.
template <typename T>
inline T SumVector(const T* x, size_t n) {
  using S = Simd<T>;
  constexpr size_t L = S::kLanes;
  typename S::V a0 = S::Zero(), a1 = S::Zero(), a2 = S::Zero(), a3 = S::Zero();
  size_t i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    a0 = S::Add(a0, S::Load(x + i));
    a1 = S::Add(a1, S::Load(x + i + L));
    a2 = S::Add(a2, S::Load(x + i + 2 * L));
    a3 = S::Add(a3, S::Load(x + i + 3 * L));
  }
  for (; i + L <= n; i += L) a0 = S::Add(a0, S::Load(x + i));
  T s = S::HorizontalSum(S::Add(S::Add(a0, a1), S::Add(a2, a3)));
  for (; i < n; ++i) s = s + x[i];
  return s;
}

// Sum of a[i] * b[i] with the terms in the order of SumVector.
inline float DotVector(const float* a, const float* b, size_t n) {
  using S = Simd<float>;
  S::V a0 = S::Zero(), a1 = S::Zero(), a2 = S::Zero(), a3 = S::Zero();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = S::Add(a0, S::Mul(S::Load(a + i), S::Load(b + i)));
    a1 = S::Add(a1, S::Mul(S::Load(a + i + 8), S::Load(b + i + 8)));
    a2 = S::Add(a2, S::Mul(S::Load(a + i + 16), S::Load(b + i + 16)));
    a3 = S::Add(a3, S::Mul(S::Load(a + i + 24), S::Load(b + i + 24)));
  }
  for (; i + 8 <= n; i += 8) a0 = S::Add(a0, S::Mul(S::Load(a + i), S::Load(b + i)));
  float s = S::HorizontalSum(S::Add(S::Add(a0, a1), S::Add(a2, a3)));
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// Two dot products against the same v (two matrix rows), each in exactly the
// order of DotVector; v is loaded once for both.
inline void DotVectorPair(const float* r0, const float* r1, const float* v,
                          size_t n, float* d0, float* d1) {
  using S = Simd<float>;
  S::V p0 = S::Zero(), p1 = S::Zero(), p2 = S::Zero(), p3 = S::Zero();
  S::V q0 = S::Zero(), q1 = S::Zero(), q2 = S::Zero(), q3 = S::Zero();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const S::V v0 = S::Load(v + i), v1 = S::Load(v + i + 8);
    const S::V v2 = S::Load(v + i + 16), v3 = S::Load(v + i + 24);
    p0 = S::Add(p0, S::Mul(S::Load(r0 + i), v0));
    q0 = S::Add(q0, S::Mul(S::Load(r1 + i), v0));
    p1 = S::Add(p1, S::Mul(S::Load(r0 + i + 8), v1));
    q1 = S::Add(q1, S::Mul(S::Load(r1 + i + 8), v1));
    p2 = S::Add(p2, S::Mul(S::Load(r0 + i + 16), v2));
    q2 = S::Add(q2, S::Mul(S::Load(r1 + i + 16), v2));
    p3 = S::Add(p3, S::Mul(S::Load(r0 + i + 24), v3));
    q3 = S::Add(q3, S::Mul(S::Load(r1 + i + 24), v3));
  }
  for (; i + 8 <= n; i += 8) {
    const S::V v0 = S::Load(v + i);
    p0 = S::Add(p0, S::Mul(S::Load(r0 + i), v0));
    q0 = S::Add(q0, S::Mul(S::Load(r1 + i), v0));
  }
  float s0 = S::HorizontalSum(S::Add(S::Add(p0, p1), S::Add(p2, p3)));
  float s1 = S::HorizontalSum(S::Add(S::Add(q0, q1), S::Add(q2, q3)));
  for (; i < n; ++i) {
    s0 = s0 + r0[i] * v[i];
    s1 = s1 + r1[i] * v[i];
  }
  *d0 = s0;
  *d1 = s1;
}

// Largest element from `start`, passing over NaN: m = (x > m) ? x : m.
inline float MaxVector(const float* x, size_t n, float start) {
  using S = Simd<float>;
  S::V m0 = S::Set1(start), m1 = m0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    m0 = S::Max(S::Load(x + i), m0);
    m1 = S::Max(S::Load(x + i + 8), m1);
  }
  for (; i + 8 <= n; i += 8) m0 = S::Max(S::Load(x + i), m0);
  float m = S::HorizontalMax(S::Max(m0, m1));
  for (; i < n; ++i) m = (x[i] > m) ? x[i] : m;
  return m;
}

// Smallest element from `start`, passing over NaN: m = (x < m) ? x : m.
inline float MinVector(const float* x, size_t n, float start) {
  using S = Simd<float>;
  S::V m0 = S::Set1(start), m1 = m0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    m0 = S::Min(S::Load(x + i), m0);
    m1 = S::Min(S::Load(x + i + 8), m1);
  }
  for (; i + 8 <= n; i += 8) m0 = S::Min(S::Load(x + i), m0);
  float m = S::HorizontalMin(S::Min(m0, m1));
  for (; i < n; ++i) m = (x[i] < m) ? x[i] : m;
  return m;
}

// ---------------------------------------------------------------------------
// Double-precision polynomial approximations, four lanes.

// exp(x) for |x| <= 700: x = n ln2 + r with |r| <= ln2 / 2, exp(r) by its
// Taylor polynomial of degree 11 (remainder below 2^-46 relative), times 2^n
// built in the exponent field. No fused operations are needed or used.
inline __m256d ExpApprox(__m256d x) {
  const __m256d kLog2e = _mm256_set1_pd(1.4426950408889634);
  const __m256d kShifter = _mm256_set1_pd(6755399441055744.0);  // 1.5 * 2^52
  // ln2 split so that n * kLn2Hi is exact for |n| < 2^20.
  const __m256d kLn2Hi = _mm256_set1_pd(6.93147180369123816490e-01);
  const __m256d kLn2Lo = _mm256_set1_pd(1.90821492927058770002e-10);
  // t = 1.5 * 2^52 + n: its low mantissa bits hold n, rounded to nearest.
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(x, kLog2e), kShifter);
  const __m256d n = _mm256_sub_pd(t, kShifter);
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(n, kLn2Hi)),
                                  _mm256_mul_pd(n, kLn2Lo));
  // exp(r) = sum of r^k / k! for k <= 11, evaluated in Estrin's scheme
  // (pairs, then pairs of pairs) to keep the dependency chains short.
  auto c = [](double v) { return _mm256_set1_pd(v); };
  auto pair = [r](__m256d lo, __m256d hi) {
    return _mm256_add_pd(lo, _mm256_mul_pd(hi, r));
  };
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d r8 = _mm256_mul_pd(r4, r4);
  const __m256d p01 = _mm256_add_pd(c(1.0), r);
  const __m256d p23 = pair(c(1.0 / 2), c(1.0 / 6));
  const __m256d p45 = pair(c(1.0 / 24), c(1.0 / 120));
  const __m256d p67 = pair(c(1.0 / 720), c(1.0 / 5040));
  const __m256d p89 = pair(c(1.0 / 40320), c(1.0 / 362880));
  const __m256d pab = pair(c(1.0 / 3628800), c(1.0 / 39916800));
  const __m256d q0 = _mm256_add_pd(p01, _mm256_mul_pd(p23, r2));
  const __m256d q1 = _mm256_add_pd(p45, _mm256_mul_pd(p67, r2));
  const __m256d q2 = _mm256_add_pd(p89, _mm256_mul_pd(pab, r2));
  const __m256d p = _mm256_add_pd(_mm256_add_pd(q0, _mm256_mul_pd(q1, r4)),
                                  _mm256_mul_pd(q2, r8));
  // 2^n: (n + 1023) in the exponent field; the shift drops t's own exponent.
  const __m256i bits = _mm256_slli_epi64(
      _mm256_add_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(1023)), 52);
  return _mm256_mul_pd(p, _mm256_castsi256_pd(bits));
}

// log(x) for positive finite normal x: x = 2^k m with m in (sqrt(1/2),
// sqrt(2)], log(m) = 2 atanh(s) with s = (m - 1) / (m + 1), |s| < 0.1716, by
// its series to s^17 (remainder below 2^-50 relative); k ln2 added in two
// parts.
inline __m256d LogApprox(__m256d x) {
  const __m256d kTwo52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d kOne = _mm256_set1_pd(1.0);
  const __m256d kLn2Hi = _mm256_set1_pd(6.93147180369123816490e-01);
  const __m256d kLn2Lo = _mm256_set1_pd(1.90821492927058770002e-10);
  const __m256i bits = _mm256_castpd_si256(x);
  // The biased exponent as a double: 2^52 + e - 2^52 - 1023.
  const __m256d e = _mm256_castsi256_pd(_mm256_or_si256(
      _mm256_srli_epi64(bits, 52), _mm256_castpd_si256(kTwo52)));
  __m256d k = _mm256_sub_pd(e, _mm256_set1_pd(4503599627370496.0 + 1023.0));
  __m256d m = _mm256_castsi256_pd(_mm256_or_si256(
      _mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
      _mm256_castpd_si256(kOne)));
  const __m256d big =
      _mm256_cmp_pd(m, _mm256_set1_pd(1.4142135623730951), _CMP_GT_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), big);
  k = _mm256_add_pd(k, _mm256_and_pd(big, kOne));
  const __m256d s =
      _mm256_div_pd(_mm256_sub_pd(m, kOne), _mm256_add_pd(m, kOne));
  const __m256d z = _mm256_mul_pd(s, s);
  // q = 2/3 + 2/5 z + 2/7 z^2 + ... + 2/17 z^7, in Estrin's scheme.
  auto c = [](double v) { return _mm256_set1_pd(v); };
  auto pair = [z](__m256d lo, __m256d hi) {
    return _mm256_add_pd(lo, _mm256_mul_pd(hi, z));
  };
  const __m256d z2 = _mm256_mul_pd(z, z);
  const __m256d z4 = _mm256_mul_pd(z2, z2);
  const __m256d q01 = pair(c(2.0 / 3), c(2.0 / 5));
  const __m256d q23 = pair(c(2.0 / 7), c(2.0 / 9));
  const __m256d q45 = pair(c(2.0 / 11), c(2.0 / 13));
  const __m256d q67 = pair(c(2.0 / 15), c(2.0 / 17));
  const __m256d q = _mm256_add_pd(
      _mm256_add_pd(q01, _mm256_mul_pd(q23, z2)),
      _mm256_mul_pd(_mm256_add_pd(q45, _mm256_mul_pd(q67, z2)), z4));
  const __m256d lg =
      _mm256_add_pd(_mm256_add_pd(s, s), _mm256_mul_pd(s, _mm256_mul_pd(z, q)));
  return _mm256_add_pd(_mm256_mul_pd(k, kLn2Hi),
                       _mm256_add_pd(_mm256_mul_pd(k, kLn2Lo), lg));
}

// The float rounding of eight doubles r (lanes 0-3 in lo, 4-7 in hi), trusted
// in the lanes where every value within r (1 +- 2^-40) rounds to the same
// float. Returns the float lanes; *bad gets a bit per lane where that does not
// hold (or r is NaN).
inline __m256 RoundChecked(__m256d lo, __m256d hi, int* bad) {
  const __m256d kMargin = _mm256_set1_pd(0x1p-40);
  const __m256d kAbsMask =
      _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  const __m256d d_lo = _mm256_mul_pd(_mm256_and_pd(lo, kAbsMask), kMargin);
  const __m256d d_hi = _mm256_mul_pd(_mm256_and_pd(hi, kAbsMask), kMargin);
  const __m256 below =
      _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(hi, d_hi)),
                      _mm256_cvtpd_ps(_mm256_sub_pd(lo, d_lo)));
  const __m256 above =
      _mm256_set_m128(_mm256_cvtpd_ps(_mm256_add_pd(hi, d_hi)),
                      _mm256_cvtpd_ps(_mm256_add_pd(lo, d_lo)));
  *bad = _mm256_movemask_ps(_mm256_cmp_ps(below, above, _CMP_NEQ_UQ));
  return below;
}

// y[i] = scalar(x[i]) for i < n, where scalar is the exact float function,
// approx its double approximation on four doubles, and usable the lanes of
// eight floats on which approx may be used (a comparison mask). x may equal
// y.
template <typename Usable, typename Approx, typename Scalar>
inline void MapThroughDouble(size_t n, const float* x, float* y, Usable usable,
                             Approx approx, Scalar scalar) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xv = _mm256_loadu_ps(x + i);
    const __m256d r_lo = approx(_mm256_cvtps_pd(_mm256_castps256_ps128(xv)));
    const __m256d r_hi = approx(_mm256_cvtps_pd(_mm256_extractf128_ps(xv, 1)));
    int bad;
    const __m256 f = RoundChecked(r_lo, r_hi, &bad);
    int redo = (bad | ~_mm256_movemask_ps(usable(xv))) & 0xFF;
    _mm256_storeu_ps(y + i, f);
    if (redo != 0) {
      float in[8];
      _mm256_storeu_ps(in, xv);
      while (redo != 0) {
        const int lane = __builtin_ctz(redo);
        y[i + lane] = scalar(in[lane]);
        redo &= redo - 1;
      }
    }
  }
  for (; i < n; ++i) y[i] = scalar(x[i]);
}

// ---------------------------------------------------------------------------
// The exact float functions, one element at a time.

inline float LogExact(float x) {
  return static_cast<float>(std::log(static_cast<double>(x)));
}
inline float SigmoidExact(float x) {
  return static_cast<float>(1.0 / (1.0 + std::exp(static_cast<double>(-x))));
}
inline float ExpExact(float x) {
  return static_cast<float>(std::exp(static_cast<double>(x)));
}

// The lanes with 0 < x < +infinity (NaN excluded).
inline __m256 LogRange(__m256 x) {
  return _mm256_and_ps(
      _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ),
      _mm256_cmp_ps(x, _mm256_set1_ps(HUGE_VALF), _CMP_LT_OQ));
}

// The lanes with |x| <= 700 (NaN excluded).
inline __m256 ExpRange(__m256 x) {
  const __m256 kAbsMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  return _mm256_cmp_ps(_mm256_and_ps(x, kAbsMask), _mm256_set1_ps(700.0f),
                       _CMP_LE_OQ);
}

// y[i] = log(x[i]) through double.
inline void LogVector(size_t n, const float* x, float* y) {
  MapThroughDouble(n, x, y, LogRange, LogApprox, LogExact);
}

// y[i] = exp(x[i]) through double.
inline void ExpVector(size_t n, const float* x, float* y) {
  MapThroughDouble(n, x, y, ExpRange, ExpApprox, ExpExact);
}

// 1 / (1 + exp(-x)).
inline __m256d SigmoidApprox(__m256d x) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d neg = _mm256_xor_pd(x, _mm256_set1_pd(-0.0));
  return _mm256_div_pd(one, _mm256_add_pd(one, ExpApprox(neg)));
}

// y[i] = 1 / (1 + exp(-x[i])) through double.
inline void SigmoidVector(size_t n, const float* x, float* y) {
  MapThroughDouble(n, x, y, ExpRange, SigmoidApprox, SigmoidExact);
}

}  // namespace fast_matrix_internal
}  // namespace zelvar

#endif  // MATRIX_FAST_MATRIX_SIMD_H_

// Element-wise functions, reductions and tests of kaldi::MatrixBase for the
// integer element types int8_t, int16_t and int32_t (the float and double
// members live in matrix/kaldi-matrix-functions.cc and
// matrix/kaldi-matrix-extra.cc).
//
// Integer rules followed by every member here:
//  - sums, differences and products are exact modulo 2^32 and stored by
//    keeping the low 8, 16 or 32 bits (wrap-around, never saturation);
//  - where a formula needs a real number (log, exp, pow, sqrt, a reciprocal, a
//    factor 0.5) the element is widened to double (float where noted), the
//    formula evaluated, the result truncated toward zero to 32 bits (NaN or a
//    value outside the 32-bit range gives -2147483648) and stored as above;
//  - reductions keep their running value in the element type;
//  - the absolute value is formed in 32 bits and stored in the element type,
//    so the lowest value of the type stays negative;
//  - members whose step needs a product or a non-linearity the integer loops
//    do not have (dot, softmax, sigmoid, tanh) reach the zelvar::FastBlas stub,
//    which logs FATAL and ends the process.
//
// The members are explicit specialisations, one set per element type, over
// shared helper templates.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "matrix/fast_blas-inl.h"
#include "matrix/fast_blas.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/kaldi-error.h"
#include "util/kaldi-math.h"

namespace kaldi {
namespace {

namespace fb = zelvar::FastBlas;

// The integer rules of the typed loops: wrap-around to the width of T, and
// doubles truncated toward zero to 32 bits (NaN or out of range:
// -2147483648) before the low bits of T are kept.
using zelvar::fast_blas_internal::FromDouble;
using zelvar::fast_blas_internal::Wrap;

// 32-bit wrapping arithmetic on widened elements (no signed overflow).
inline int32_t Add32(int64_t a, int64_t b) { return Wrap<int32_t>(a + b); }
inline int32_t Mul32(int64_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a) *
                                                    static_cast<uint64_t>(b)));
}

// |x| formed in 32 bits and stored in T (the lowest value stays negative).
template <typename T>
T Abs(T x) {
  const int64_t v = x;
  return Wrap<T>(v < 0 ? -v : v);
}

template <typename T>
bool Contiguous(const MatrixBase<T>& m) {
  return m.Stride() == m.NumCols();
}

// f(&x, r, c) for every element x at (r, c) of m, row by row.
template <typename T, typename F>
void ForEach(MatrixBase<T>* m, F f) {
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    T* row = m->RowData(r);
    for (int32_t c = 0; c < m->NumCols(); ++c) f(&row[c], r, c);
  }
}

// x <- f(s) for the elements x of m and s of src at the same place.
template <typename T, typename F>
void MapFrom(MatrixBase<T>* m, const MatrixBase<T>& src, F f) {
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    T* row = m->RowData(r);
    const T* in = src.RowData(r);
    for (int32_t c = 0; c < m->NumCols(); ++c) row[c] = f(in[c]);
  }
}

// ---- In place ----

template <typename T>
void ApplyFloorInt(MatrixBase<T>* m, T f) {
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    fb::floor<T>(m->NumCols(), f, m->RowData(r), 1, true);
  }
}

template <typename T>
void ApplyCeilingInt(MatrixBase<T>* m, T c) {
  ForEach(m, [c](T* x, int32_t, int32_t) {
    if (*x > c) *x = c;
  });
}

// Runs the integer element loop `loop` over every row.
template <typename T, typename Loop>
void PerRow(MatrixBase<T>* m, Loop loop) {
  for (int32_t r = 0; r < m->NumRows(); ++r) loop(m->NumCols(), m->RowData(r));
}

template <typename T>
void ApplyHeavisideInt(MatrixBase<T>* m) {
  ForEach(m, [](T* x, int32_t, int32_t) { *x = *x > 0 ? T(1) : T(0); });
}

template <typename T>
void InvertElementsInt(MatrixBase<T>* m) {
  ForEach(m, [](T* x, int32_t, int32_t) {
    *x = FromDouble<T>(1.0 / static_cast<double>(*x));
  });
}

template <typename T>
void AddInt(MatrixBase<T>* m, T alpha) {
  if (Contiguous(*m)) {
    fb::shift<T>(m->NumRows() * m->NumCols(), alpha, m->Data(), 1, true);
  } else {
    PerRow(m, [alpha](int n, T* row) { fb::shift<T>(n, alpha, row, 1, true); });
  }
}

template <typename T>
void AddToDiagInt(MatrixBase<T>* m, T alpha) {
  const int32_t n = std::min(m->NumRows(), m->NumCols());
  for (int32_t i = 0; i < n; ++i)
    (*m)(i, i) = Wrap<T>(int64_t{(*m)(i, i)} + alpha);
}

// A Gaussian sample per element: u1, u2 from two draws, -2 ln u1 in float,
// the square root, the cosine and their product in double, the product
// rounded to float, then truncated toward zero.
template <typename T>
void SetRandnInt(MatrixBase<T>* m) {
  ForEach(m, [](T* x, int32_t, int32_t) {
    const float u1 = static_cast<float>((Rand() + 1.0) / 2147483649.0);
    const float u2 = static_cast<float>((Rand() + 1.0) / 2147483649.0);
    const float minus_two_log = std::log(u1) * -2.0f;
    const float g = static_cast<float>(
        std::sqrt(static_cast<double>(minus_two_log)) *
        std::cos(static_cast<double>(u2) * 6.283185307179586));
    *x = FromDouble<T>(g);
  });
}

template <typename T>
T MaxInt(const MatrixBase<T>& m) {
  // Without elements there is nothing to read; 0 is returned.
  if (m.NumRows() == 0 || m.NumCols() == 0) return 0;
  T best = m(0, 0);
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    const T x = fb::max<T>(m.NumCols(), m.RowData(r), 1, true);
    if (x > best) best = x;
  }
  return best;
}

template <typename T>
T MinInt(const MatrixBase<T>& m) {
  if (m.NumRows() == 0 || m.NumCols() == 0) return 0;
  T best = m(0, 0);
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    const T x = fb::min<T>(m.NumCols(), m.RowData(r), 1, true);
    if (x < best) best = x;
  }
  return best;
}

// Softmax of the whole matrix on integers: every element minus the maximum,
// exponentiated and truncated (so 1 where the maximum is, 0 elsewhere unless
// a difference wraps), scaled by trunc(1 / total); returns max + trunc(ln
// total) with the logarithm in float.
template <typename T>
T ApplySoftMaxInt(MatrixBase<T>* m) {
  if (m->NumRows() == 0 || m->NumCols() == 0) return 0;
  const T max = MaxInt(*m);
  T total = 0;
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    T* row = m->RowData(r);
    fb::shift<T>(m->NumCols(), Wrap<T>(-int64_t{max}), row, 1, true);
    fb::exp<T>(m->NumCols(), row, 1, true);
    total = Wrap<T>(int64_t{total} + fb::sum<T>(m->NumCols(), row, 1, true));
  }
  const T inverse = FromDouble<T>(1.0 / static_cast<double>(total));
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    fb::scal<T>(m->NumCols(), inverse, m->RowData(r), 1, true);
  }
  const float log_total = std::log(static_cast<float>(total));
  return Wrap<T>(int64_t{max} + FromDouble<int32_t>(log_total));
}

// ---- Functions of source matrices ----

// Copies src in, then runs the integer stub `loop`: over all elements at once
// when both matrices are one contiguous array, otherwise row by row.
template <typename T, typename Loop>
void CopyThenStub(MatrixBase<T>* m, const MatrixBase<T>& src, Loop loop) {
  m->CopyFromMat(src, kNoTrans);
  if (Contiguous(*m) && Contiguous(src)) {
    loop(m->NumRows() * m->NumCols(), m->Data());
  } else {
    PerRow(m, loop);
  }
}

// s when s > 10; otherwise e = trunc(expf(s)) and trunc(log1pf(e)).
template <typename T>
void SoftHingeInt(MatrixBase<T>* m, const MatrixBase<T>& src) {
  MapFrom(m, src, [](T s) {
    if (s > 10) return s;
    const int32_t e = FromDouble<int32_t>(std::exp(static_cast<float>(s)));
    return FromDouble<T>(std::log1p(static_cast<float>(e)));
  });
}

template <typename T>
void HeavisideInt(MatrixBase<T>* m, const MatrixBase<T>& src) {
  MapFrom(m, src, [](T s) { return s > 0 ? T(1) : T(0); });
}

template <typename T>
void MaxWithInt(MatrixBase<T>* m, const MatrixBase<T>& A) {
  ForEach(m, [&A](T* x, int32_t r, int32_t c) {
    if (A(r, c) > *x) *x = A(r, c);
  });
}

template <typename T>
void ApplySoftMaxPerRowInt(MatrixBase<T>* m, const MatrixBase<T>& src) {
  if (src.Data() != m->Data()) m->CopyFromMat(src, kNoTrans);
  PerRow(m, [](int n, T* row) { fb::softmax<T>(n, row, 1, true, true); });
}

// Per row: the largest element mr, exp(x - mr) truncated and summed in T,
// L = ln of that sum in float; the row becomes src - trunc(L + mr) (float).
template <typename T>
void ApplyLogSoftMaxPerRowInt(MatrixBase<T>* m, const MatrixBase<T>& src) {
  const int n = m->NumCols();
  if (n == 0) return;
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    T* row = m->RowData(r);
    fb::copy<T>(n, src.RowData(r), 1, row, 1, true);
    const T mr = fb::max<T>(n, row, 1, true);
    fb::shift<T>(n, Wrap<T>(-int64_t{mr}), row, 1, true);
    fb::exp<T>(n, row, 1, true);
    const T sum = fb::sum<T>(n, row, 1, true);
    const float log_sum = std::log(static_cast<float>(sum));
    fb::copy<T>(n, src.RowData(r), 1, row, 1, true);
    const T shift = FromDouble<T>(-(log_sum + static_cast<float>(mr)));
    fb::shift<T>(n, shift, row, 1, true);
  }
}

// ---- Back-propagation ----

template <typename T>
void DiffSigmoidInt(MatrixBase<T>* m, const MatrixBase<T>& value,
                    const MatrixBase<T>& diff) {
  ForEach(m, [&](T* x, int32_t r, int32_t c) {
    const int64_t v = value(r, c);
    *x = Wrap<T>(Mul32(Mul32(v, Add32(1, -v)), diff(r, c)));
  });
}

template <typename T>
void DiffTanhInt(MatrixBase<T>* m, const MatrixBase<T>& value,
                 const MatrixBase<T>& diff) {
  ForEach(m, [&](T* x, int32_t r, int32_t c) {
    const int64_t v = value(r, c);
    *x = Wrap<T>(Mul32(Add32(1, -int64_t{Mul32(v, v)}), diff(r, c)));
  });
}

// Needs the row dot products of value and diff: with at least one row the
// integer dot stub ends the process.
template <typename T>
void DiffSoftmaxPerRowInt(MatrixBase<T>* m, const MatrixBase<T>& value,
                          const MatrixBase<T>& diff) {
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    fb::dot<T>(value.NumCols(), value.RowData(r), 1, diff.RowData(r), 1, true);
  }
}

template <typename T>
void DiffLogSoftmaxPerRowInt(MatrixBase<T>* m, const MatrixBase<T>& out_value,
                             const MatrixBase<T>& out_deriv) {
  if (&out_deriv == m) {
    Matrix<T> result(m->NumRows(), m->NumCols());
    result.DiffLogSoftmaxPerRow(out_value, *m);
    m->CopyFromMat(result, kNoTrans);
    return;
  }
  if (out_value.Data() != m->Data()) m->CopyFromMat(out_value, kNoTrans);
  m->ApplyExp();
  Vector<T> sums(m->NumRows());
  sums.AddColSumMat(T(1), out_deriv, T(1));
  m->MulRowsVec(sums);
  m->Scale(T(-1));
  m->AddMat(T(1), out_deriv, kNoTrans);
}

// ---- Group pooling ----

// The p-norm of g elements at x on integers: p = 0 counts the non-zero
// elements, p = 1 sums |x|, p = 2 is trunc(sqrt(sum of squares)); any other p
// is trunc(pow(S, q)) with S the sum of trunc(pow(|x|, p)) and q =
// trunc(1 / p), so p >= 3 or p <= -2 gives 1.
template <typename T>
T GroupNorm(const T* x, int g, T p) {
  if (p == 0) {
    T count = 0;
    for (int k = 0; k < g; ++k) {
      if (x[k] != 0) count = Wrap<T>(int64_t{count} + 1);
    }
    return count;
  }
  if (p == 1) return fb::asum<T>(g, x, 1, true);
  if (p == 2) return fb::nrm2<T>(g, x, 1, true);
  T sum = 0;
  for (int k = 0; k < g; ++k) {
    const T term = FromDouble<T>(
        std::pow(static_cast<double>(Abs(x[k])), static_cast<double>(p)));
    sum = Wrap<T>(int64_t{sum} + term);
  }
  const T q = FromDouble<T>(1.0 / static_cast<double>(p));
  return FromDouble<T>(
      std::pow(static_cast<double>(sum), static_cast<double>(q)));
}

template <typename T>
void GroupPnormInt(MatrixBase<T>* m, const MatrixBase<T>& src, T power) {
  if (m->NumCols() == 0) return;
  const int g = src.NumCols() / m->NumCols();
  ForEach(m, [&](T* x, int32_t r, int32_t j) {
    *x = GroupNorm(src.RowData(r) + static_cast<int64_t>(j) * g, g, power);
  });
}

template <typename T>
void GroupPnormDerivInt(MatrixBase<T>* m, const MatrixBase<T>& input,
                        const MatrixBase<T>& output, T power) {
  if (power == 1) {
    MapFrom(m, input, [](T s) { return s > 0 ? T(1) : s < 0 ? T(-1) : T(0); });
    return;
  }
  if (output.NumCols() == 0) return;
  const int32_t g = m->NumCols() / output.NumCols();
  if (g == 0) return;
  const double up = Add32(power, -1), down = Add32(1, -int64_t{power});
  ForEach(m, [&](T* x, int32_t r, int32_t c) {
    const T o = output(r, c / g);
    if (o == 0) {
      *x = 0;
      return;
    }
    const T in = input(r, c);
    const double sign = in < 0 ? -1.0 : 1.0;
    *x = FromDouble<T>(std::pow(static_cast<double>(Abs(in)), up) *
                     std::pow(static_cast<double>(o), down) * sign);
  });
}

// Largest element of each group, starting from the lowest value of T.
template <typename T>
void GroupMaxInt(MatrixBase<T>* m, const MatrixBase<T>& src) {
  if (m->NumCols() == 0) return;
  const int g = src.NumCols() / m->NumCols();
  ForEach(m, [&](T* x, int32_t r, int32_t j) {
    const T* group = src.RowData(r) + static_cast<int64_t>(j) * g;
    T best = std::numeric_limits<T>::lowest();
    for (int k = 0; k < g; ++k) {
      if (group[k] > best) best = group[k];
    }
    *x = best;
  });
}

template <typename T>
void GroupMaxDerivInt(MatrixBase<T>* m, const MatrixBase<T>& input,
                      const MatrixBase<T>& output) {
  if (output.NumCols() == 0) return;
  const int32_t g = m->NumCols() / output.NumCols();
  if (g == 0) return;
  ForEach(m, [&](T* x, int32_t r, int32_t c) {
    *x = input(r, c) == output(r, c / g) ? T(1) : T(0);
  });
}

// ---- Reductions ----

// Row sums in T, added into a float total, truncated.
template <typename T>
T SumInt(const MatrixBase<T>& m) {
  float total = 0.0f;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    total += static_cast<float>(fb::sum<T>(m.NumCols(), m.RowData(r), 1, true));
  }
  return FromDouble<T>(total);
}

template <typename T>
T TraceInt(const MatrixBase<T>& m) {
  const int n = std::min(m.NumRows(), m.NumCols());
  return fb::sum<T>(n, m.Data(), m.Stride() + 1, true);
}

// Needs the row self-products: with at least one row the integer dot stub
// ends the process; without rows the norm is 0.
template <typename T>
T FrobeniusNormInt(const MatrixBase<T>& m) {
  T sum = 0;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    sum = Wrap<T>(int64_t{sum} + fb::dot<T>(m.NumCols(), m.RowData(r), 1,
                                            m.RowData(r), 1, true));
  }
  return FromDouble<T>(std::sqrt(static_cast<double>(sum)));
}

template <typename T>
T LargestAbsElemInt(const MatrixBase<T>& m) {
  T largest = 0;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    const T* row = m.RowData(r);
    for (int32_t c = 0; c < m.NumCols(); ++c) {
      const T a = Abs(row[c]);
      if (a > largest) largest = a;
    }
  }
  return largest;
}

// m = max(x, M - prune when prune > 0 and above max + ln(double epsilon));
// the double sum of expf(x - m) over the elements not below the cutoff, then
// trunc(m + ln sum).
template <typename T>
T LogSumExpInt(const MatrixBase<T>& m, T prune) {
  if (m.NumRows() == 0 || m.NumCols() == 0) return 0;
  const T max = MaxInt(m);
  T cutoff = FromDouble<T>(static_cast<double>(max) - 36.04365338911715);
  if (prune > 0 && Add32(max, -int64_t{prune}) > cutoff) {
    cutoff = Wrap<T>(int64_t{max} - prune);
  }
  double sum = 0.0;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    const T* row = m.RowData(r);
    for (int32_t c = 0; c < m.NumCols(); ++c) {
      if (static_cast<float>(row[c]) >= static_cast<float>(cutoff)) {
        sum += std::exp(static_cast<float>(Add32(row[c], -int64_t{max})));
      }
    }
  }
  return FromDouble<T>(static_cast<double>(max) + std::log(sum));
}

// ---- Tests ----

template <typename T>
bool IsUnitInt(const MatrixBase<T>& m, T cutoff) {
  T largest = 0;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    for (int32_t c = 0; c < m.NumCols(); ++c) {
      const int32_t d = Add32(m(r, c), r == c ? -1 : 0);
      const T a = Abs(Wrap<T>(d < 0 ? -int64_t{d} : d));
      if (a > largest) largest = a;
    }
  }
  return largest <= cutoff;
}

// bad <= cutoff * good with both sums in T and the product in 32 bits.
template <typename T>
bool RelativeTest(T bad, T good, T cutoff) {
  return int32_t{bad} <= Mul32(cutoff, good);
}

template <typename T>
bool IsDiagonalInt(const MatrixBase<T>& m, T cutoff) {
  T good = 0, bad = 0;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    for (int32_t c = 0; c < m.NumCols(); ++c) {
      T& sum = r == c ? good : bad;
      sum = Wrap<T>(int64_t{sum} + Abs(m(r, c)));
    }
  }
  return RelativeTest(bad, good, cutoff);
}

template <typename T>
bool IsSymmetricInt(const MatrixBase<T>& m, T cutoff) {
  if (m.NumRows() != m.NumCols()) return false;
  if (m.NumRows() == 0) return true;
  T good = 0, bad = 0;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    for (int32_t c = 0; c < r; ++c) {
      const int64_t a = m(r, c), b = m(c, r);
      const T half_sum = FromDouble<T>(0.5 * Add32(a, b));
      const T half_diff = FromDouble<T>(0.5 * Add32(a, -b));
      good = Wrap<T>(int64_t{good} + Abs(half_sum));
      bad = Wrap<T>(int64_t{bad} + Abs(half_diff));
    }
    good = Wrap<T>(int64_t{good} + Abs(m(r, r)));
  }
  return RelativeTest(bad, good, cutoff);
}

template <typename T>
bool EqualInt(const MatrixBase<T>& m, const MatrixBase<T>& A) {
  if (m.NumRows() != A.NumRows() || m.NumCols() != A.NumCols()) {
    KaldiErrorMessage("Equal", __FILE__, __LINE__).stream()
        << "Equal: size mismatch.";
  }
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    for (int32_t c = 0; c < m.NumCols(); ++c) {
      if (m(r, c) != A(r, c)) return false;
    }
  }
  return true;
}

// The difference and both norms through FrobeniusNorm, so a matrix with rows
// ends the process at the dot stub; without rows the matrices are equal.
template <typename T>
bool ApproxEqualInt(const MatrixBase<T>& m, const MatrixBase<T>& A, float tol) {
  if (m.NumRows() != A.NumRows() || m.NumCols() != A.NumCols()) {
    KaldiErrorMessage("ApproxEqual", __FILE__, __LINE__).stream()
        << "ApproxEqual: size mismatch.";
  }
  Matrix<T> diff(m);
  diff.AddMat(T(-1), A, kNoTrans);
  return static_cast<double>(diff.FrobeniusNorm()) <=
         static_cast<double>(tol) * m.FrobeniusNorm();
}

template <typename T>
void TestUninitializedInt(const MatrixBase<T>& m) {
  int64_t positive = 0;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    for (int32_t c = 0; c < m.NumCols(); ++c) positive += m(r, c) > 0;
  }
  if (positive > static_cast<int64_t>(m.NumRows()) * m.NumCols()) {
    KaldiErrorMessage("TestUninitialized", __FILE__, __LINE__).stream()
        << "Error....";
  }
}

// Needs the self-product of row 0: the integer dot stub ends the process
// when there is a row.
template <typename T>
void OrthogonalizeRowsInt(MatrixBase<T>* m) {
  if (m->NumRows() == 0) return;
  fb::dot<T>(m->NumCols(), m->RowData(0), 1, m->RowData(0), 1, true);
}

}  // namespace

// ---- The members, per integer element type ----

#define KALDI_MATRIX_INT_MEMBERS(T)                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyFloor(T floor_val) {                               \
    ApplyFloorInt(this, floor_val);                                           \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyCeiling(T ceiling_val) {                           \
    ApplyCeilingInt(this, ceiling_val);                                       \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyLog() {                                            \
    PerRow(this, [](int n, T* row) { fb::log<T>(n, row, 1, true); });         \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyExp() {                                            \
    PerRow(this, [](int n, T* row) { fb::exp<T>(n, row, 1, true); });         \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyPow(T power) {                                     \
    PerRow(this,                                                              \
           [power](int n, T* row) { fb::pow<T>(n, power, row, 1, true); });   \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyPowAbs(T power, bool include_sign) {               \
    for (int32_t r = 0; r < num_rows_; ++r) {                                 \
      Row(r).ApplyPowAbs(power, include_sign);                                \
    }                                                                         \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyHeaviside() {                                      \
    ApplyHeavisideInt(this);                                                  \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::InvertElements() {                                      \
    InvertElementsInt(this);                                                  \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::Add(T alpha) {                                          \
    AddInt(this, alpha);                                                      \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::AddToDiag(T alpha) {                                    \
    AddToDiagInt(this, alpha);                                                \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::SetRandn() {                                            \
    SetRandnInt(this);                                                        \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::ApplySoftMax() {                                           \
    return ApplySoftMaxInt(this);                                             \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::Sigmoid(const MatrixBase<T>& src) {                     \
    CopyThenStub(this, src,                                                   \
                 [](int n, T* x) { fb::sigmoid<T>(n, x, 1, true); });         \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::Tanh(const MatrixBase<T>& src) {                        \
    CopyThenStub(this, src, [](int n, T* x) { fb::tanh<T>(n, x, 1, true); }); \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::SoftHinge(const MatrixBase<T>& src) {                   \
    SoftHingeInt(this, src);                                                  \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::Heaviside(const MatrixBase<T>& src) {                   \
    HeavisideInt(this, src);                                                  \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::Max(const MatrixBase<T>& A) {                           \
    MaxWithInt(this, A);                                                      \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplySoftMaxPerRow(const MatrixBase<T>& src) {          \
    ApplySoftMaxPerRowInt(this, src);                                         \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::ApplyLogSoftMaxPerRow(const MatrixBase<T>& src) {       \
    ApplyLogSoftMaxPerRowInt(this, src);                                      \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::DiffSigmoid(const MatrixBase<T>& value,                 \
                                  const MatrixBase<T>& diff) {                \
    DiffSigmoidInt(this, value, diff);                                        \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::DiffTanh(const MatrixBase<T>& value,                    \
                               const MatrixBase<T>& diff) {                   \
    DiffTanhInt(this, value, diff);                                           \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::DiffSoftmaxPerRow(const MatrixBase<T>& value,           \
                                        const MatrixBase<T>& diff) {          \
    DiffSoftmaxPerRowInt(this, value, diff);                                  \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::DiffLogSoftmaxPerRow(const MatrixBase<T>& out_value,    \
                                           const MatrixBase<T>& out_deriv) {  \
    DiffLogSoftmaxPerRowInt(this, out_value, out_deriv);                      \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::GroupPnorm(const MatrixBase<T>& src, T power) {         \
    GroupPnormInt(this, src, power);                                          \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::GroupPnormDeriv(const MatrixBase<T>& input,             \
                                      const MatrixBase<T>& output, T power) { \
    GroupPnormDerivInt(this, input, output, power);                           \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::DiffGroupPnorm(                                         \
      const MatrixBase<T>& in_value, const MatrixBase<T>& out_value,          \
      const MatrixBase<T>& out_deriv, T power) {                              \
    GroupPnormDeriv(in_value, out_value, power);                              \
    MulRowsGroupMat(out_deriv);                                               \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::GroupMax(const MatrixBase<T>& src) {                    \
    GroupMaxInt(this, src);                                                   \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::GroupMaxDeriv(const MatrixBase<T>& input,               \
                                    const MatrixBase<T>& output) {            \
    GroupMaxDerivInt(this, input, output);                                    \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::Sum() const {                                              \
    return SumInt(*this);                                                     \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::Trace(bool) const {                                        \
    return TraceInt(*this);                                                   \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::Max() const {                                              \
    return MaxInt(*this);                                                     \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::Min() const {                                              \
    return MinInt(*this);                                                     \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::FrobeniusNorm() const {                                    \
    return FrobeniusNormInt(*this);                                           \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::LargestAbsElem() const {                                   \
    return LargestAbsElemInt(*this);                                          \
  }                                                                           \
  template <>                                                                 \
  T MatrixBase<T>::LogSumExp(T prune) const {                                 \
    return LogSumExpInt(*this, prune);                                        \
  }                                                                           \
  template <>                                                                 \
  bool MatrixBase<T>::IsSymmetric(T cutoff) const {                           \
    return IsSymmetricInt(*this, cutoff);                                     \
  }                                                                           \
  template <>                                                                 \
  bool MatrixBase<T>::IsDiagonal(T cutoff) const {                            \
    return IsDiagonalInt(*this, cutoff);                                      \
  }                                                                           \
  template <>                                                                 \
  bool MatrixBase<T>::IsUnit(T cutoff) const {                                \
    return IsUnitInt(*this, cutoff);                                          \
  }                                                                           \
  template <>                                                                 \
  bool MatrixBase<T>::IsZero(T cutoff) const {                                \
    return LargestAbsElemInt(*this) <= cutoff;                                \
  }                                                                           \
  template <>                                                                 \
  bool MatrixBase<T>::Equal(const MatrixBase<T>& other) const {               \
    return EqualInt(*this, other);                                            \
  }                                                                           \
  template <>                                                                 \
  bool MatrixBase<T>::ApproxEqual(const MatrixBase<T>& other, float tol)      \
      const {                                                                 \
    return ApproxEqualInt(*this, other, tol);                                 \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::TestUninitialized() const {                             \
    TestUninitializedInt(*this);                                              \
  }                                                                           \
  template <>                                                                 \
  void MatrixBase<T>::OrthogonalizeRows() {                                   \
    OrthogonalizeRowsInt(this);                                               \
  }

KALDI_MATRIX_INT_MEMBERS(int8_t)
KALDI_MATRIX_INT_MEMBERS(int16_t)
KALDI_MATRIX_INT_MEMBERS(int32_t)

#undef KALDI_MATRIX_INT_MEMBERS

}  // namespace kaldi

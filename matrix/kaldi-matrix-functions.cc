// Element-wise functions, pooling, soft-max, reductions, comparisons and
// random fills of kaldi::MatrixBase, for float and double.
//
// Whole-row work runs on the zelvar::FastBlas loops, whose order of
// operations fixes the result bits; the plain loops here spell out the same
// operand order per element. A few double members deliberately round through
// single precision (Sum, LogSumExp, ApplyLogSoftMaxPerRow and the random
// fills) so that double statistics reproduce the values the float code
// gives; each says so where it happens.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "matrix/fast_blas.h"
#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/kaldi-error.h"
#include "util/kaldi-math.h"

namespace kaldi {

namespace {

namespace fb = zelvar::FastBlas;

// ln, e^x, log1p and tanh in the element's own precision (logf, expf,
// log1pf for float).
inline float Log(float x) { return ::logf(x); }
inline double Log(double x) { return ::log(x); }
inline float Exp(float x) { return ::expf(x); }
inline double Exp(double x) { return ::exp(x); }
inline float Log1p(float x) { return ::log1pf(x); }
inline double Log1p(double x) { return ::log1p(x); }

// A draw of the process-wide rand() sequence mapped into (0, 1]: (r + 1) /
// (2^31 + 1) in double, rounded to float.
inline float UniformFromDraw(int32_t r) {
  return static_cast<float>((r + 1.0) / 2147483649.0);
}

// One standard normal sample from two draws (the cosine branch of
// Box-Muller): sqrt(-2 ln u1) with the logarithm and the product in float,
// the root, the cosine and the final product in double, rounded to float.
inline float GaussianFromDraws() {
  const float u1 = UniformFromDraw(Rand());
  const float u2 = UniformFromDraw(Rand());
  const double a = std::sqrt(static_cast<double>(::logf(u1) * -2.0f));
  return static_cast<float>(std::cos(u2 * 6.283185307179586) * a);
}

// ln of the machine epsilon of each type, the default cut-off of LogSumExp
// below the maximum: the float nearest to ln 2^-23, and ln 2^-52.
constexpr float kLogEpsilonFloat = -15.942384719848633f;
constexpr double kLogEpsilonDouble = -36.04365338911715;

// The seed of GroupMax: -1e20 in the element type.
template <typename Real>
constexpr Real kGroupMaxSeed = static_cast<Real>(-1e20);

// Calls f(row pointer, source row pointer) for every row.
template <typename Real, typename F>
void ForRows(MatrixBase<Real>* dst, const MatrixBase<Real>& src, F f) {
  for (int32_t i = 0; i < dst->NumRows(); ++i) f(dst->RowData(i), src.RowData(i));
}

}  // namespace

// ---- In place ----

template <typename Real>
void MatrixBase<Real>::ApplyFloor(Real floor_val) {
  // The vector kernel computes (x < floor) ? floor : x, exactly the plain
  // loop's result, NaN staying NaN.
  zelvar::FastMatrix::ApplyFloor(floor_val, this);
}

template <typename Real>
void MatrixBase<Real>::ApplyCeiling(Real ceiling_val) {
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      if (ceiling_val < row[j]) row[j] = ceiling_val;
    }
  }
}

template <typename Real>
void MatrixBase<Real>::ApplyLog() {
  for (int32_t i = 0; i < num_rows_; ++i) {
    fb::log<Real>(num_cols_, RowData(i), 1, true);
  }
}

template <typename Real>
void MatrixBase<Real>::ApplyExp() {
  for (int32_t i = 0; i < num_rows_; ++i) {
    fb::exp<Real>(num_cols_, RowData(i), 1, true);
  }
}

template <typename Real>
void MatrixBase<Real>::ApplyPow(Real power) {
  for (int32_t i = 0; i < num_rows_; ++i) {
    fb::pow<Real>(num_cols_, power, RowData(i), 1, true);
  }
}

template <typename Real>
void MatrixBase<Real>::ApplyPowAbs(Real power, bool include_sign) {
  for (int32_t i = 0; i < num_rows_; ++i) Row(i).ApplyPowAbs(power, include_sign);
}

template <typename Real>
void MatrixBase<Real>::ApplyHeaviside() {
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) row[j] = row[j] > 0 ? 1 : 0;
  }
}

template <typename Real>
void MatrixBase<Real>::InvertElements() {
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) row[j] = Real(1) / row[j];
  }
}

template <typename Real>
void MatrixBase<Real>::Add(Real alpha) {
  // x + alpha per element, vectorised; the same values as the plain loop.
  zelvar::FastMatrix::ApplyAddShift(alpha, this);
}

template <typename Real>
void MatrixBase<Real>::AddToDiag(Real alpha) {
  const int32_t n = std::min(num_rows_, num_cols_);
  for (int32_t i = 0; i < n; ++i) (*this)(i, i) += alpha;
}

template <typename Real>
void MatrixBase<Real>::SetRandn() {
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      row[j] = static_cast<Real>(GaussianFromDraws());
    }
  }
}

template <typename Real>
void MatrixBase<Real>::SetRandUniform() {
  RandomState rstate;  // takes one draw
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      row[j] = static_cast<Real>(UniformFromDraw(Rand(&rstate)));
    }
  }
}

template <typename Real>
Real MatrixBase<Real>::ApplySoftMax() {
  // An empty matrix has nothing to normalise: ln of an empty sum.
  if (num_rows_ == 0 || num_cols_ == 0) {
    return -std::numeric_limits<Real>::infinity();
  }
  const Real m = Max();
  Real sum = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    fb::shift<Real>(num_cols_, -m, row, 1, true);
    fb::exp<Real>(num_cols_, row, 1, true);
    sum += fb::sum<Real>(num_cols_, row, 1, true);
  }
  const Real inv = Real(1) / sum;
  for (int32_t i = 0; i < num_rows_; ++i) {
    fb::scal<Real>(num_cols_, inv, RowData(i), 1, true);
  }
  return m + Log(sum);
}

// ---- Functions of source matrices ----

template <typename Real>
void MatrixBase<Real>::Sigmoid(const MatrixBase<Real>& src) {
  // One pass when both sets of rows lie back to back with this matrix's
  // width (a packed source wider than this one must go row by row).
  if (num_cols_ == stride_ && src.Stride() == num_cols_) {
    const int32_t n = num_rows_ * num_cols_;
    SubVector<Real>(data_, n).Sigmoid(SubVector<Real>(src.Data(), n));
    return;
  }
  for (int32_t i = 0; i < num_rows_; ++i) {
    Row(i).Sigmoid(SubVector<Real>(src.RowData(i), num_cols_));
  }
}

template <typename Real>
void MatrixBase<Real>::Tanh(const MatrixBase<Real>& src) {
  if (num_cols_ == stride_ && src.Stride() == num_cols_) {
    const int32_t n = num_rows_ * num_cols_;
    SubVector<Real>(data_, n).Tanh(SubVector<Real>(src.Data(), n));
    return;
  }
  for (int32_t i = 0; i < num_rows_; ++i) {
    Row(i).Tanh(SubVector<Real>(src.RowData(i), num_cols_));
  }
}

template <typename Real>
void MatrixBase<Real>::SoftHinge(const MatrixBase<Real>& src) {
  const int32_t cols = num_cols_;
  ForRows(this, src, [cols](Real* x, const Real* s) {
    for (int32_t j = 0; j < cols; ++j) {
      x[j] = s[j] > Real(10) ? s[j] : Log1p(Exp(s[j]));
    }
  });
}

template <typename Real>
void MatrixBase<Real>::Heaviside(const MatrixBase<Real>& src) {
  const int32_t cols = num_cols_;
  ForRows(this, src, [cols](Real* x, const Real* s) {
    for (int32_t j = 0; j < cols; ++j) x[j] = s[j] > 0 ? 1 : 0;
  });
}

template <typename Real>
void MatrixBase<Real>::Max(const MatrixBase<Real>& A) {
  const int32_t cols = num_cols_;
  ForRows(this, A, [cols](Real* x, const Real* a) {
    for (int32_t j = 0; j < cols; ++j) {
      if (a[j] > x[j]) x[j] = a[j];
    }
  });
}

template <typename Real>
void MatrixBase<Real>::ApplySoftMaxPerRow(const MatrixBase<Real>& src) {
  CopyFromMat(src);  // nothing to copy when src is this matrix's storage
  if (num_cols_ == 0) return;
  for (int32_t i = 0; i < num_rows_; ++i) {
    fb::softmax<Real>(num_cols_, RowData(i), 1, true, true);
  }
}

template <typename Real>
void MatrixBase<Real>::ApplyLogSoftMaxPerRow(const MatrixBase<Real>& src) {
  // Per row: m = max, l = ln sum e^(s - m), then x = s - (m + l). The
  // exponentials are summed as they are formed (s + (-m), exp, then added in
  // index order), which gives the bits of the shift/exp/sum loops without
  // writing the destination first, so a source sharing this matrix's
  // storage is still read intact.
  if (num_cols_ == 0) return;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* s = src.RowData(i);
    Real* x = RowData(i);
    const Real m = fb::max<Real>(num_cols_, s, 1, true);
    const Real neg_m = -m;
    Real sum = 0;
    for (int32_t j = 0; j < num_cols_; ++j) sum = sum + Exp(s[j] + neg_m);
    Real l;
    if constexpr (std::is_same_v<Real, float>) {
      l = ::logf(sum);
    } else {
      // Double rows take the log of their sum in single precision.
      l = static_cast<Real>(::logf(static_cast<float>(sum)));
    }
    const Real shift = -(m + l);
    for (int32_t j = 0; j < num_cols_; ++j) x[j] = s[j] + shift;
  }
}

// ---- Back-propagation ----

template <typename Real>
void MatrixBase<Real>::DiffSigmoid(const MatrixBase<Real>& value,
                                   const MatrixBase<Real>& diff) {
  // ((v * -1) + 1) * v * d, in the order of the copy/scal/shift/mul loops;
  // computed per element, so this may share storage with value or diff.
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* v = value.RowData(i);
    const Real* d = diff.RowData(i);
    Real* x = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      Real t = v[j] * Real(-1);
      t = t + Real(1);
      t = t * v[j];
      x[j] = t * d[j];
    }
  }
}

template <typename Real>
void MatrixBase<Real>::DiffTanh(const MatrixBase<Real>& value,
                                const MatrixBase<Real>& diff) {
  // ((v * v) * -1 + 1) * d, in the order of the copy/mul/scal/shift/mul
  // loops; per element, so aliasing value or diff is harmless.
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* v = value.RowData(i);
    const Real* d = diff.RowData(i);
    Real* x = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      Real t = v[j] * v[j];
      t = t * Real(-1);
      t = t + Real(1);
      x[j] = t * d[j];
    }
  }
}

template <typename Real>
void MatrixBase<Real>::DiffSoftmaxPerRow(const MatrixBase<Real>& value,
                                         const MatrixBase<Real>& diff) {
  Vector<Real> d(num_rows_);
  for (int32_t i = 0; i < num_rows_; ++i) {
    d(i) = Real(0) * d(i) + fb::dot<Real>(value.NumCols(), value.RowData(i), 1,
                                           diff.RowData(i), 1, true);
  }
  CopyFromMat(diff);
  MulElements(value);
  AddDiagVecMat(Real(-1), d, value, kNoTrans, Real(1));
}

template <typename Real>
void MatrixBase<Real>::DiffLogSoftmaxPerRow(const MatrixBase<Real>& out_value,
                                            const MatrixBase<Real>& out_deriv) {
  // The result is built in this matrix before out_deriv is read for the last
  // time, so a destination in out_deriv's storage (the same object or a view
  // of it) works on a temporary.
  if (this == &out_deriv ||
      (data_ != nullptr && data_ == out_deriv.Data())) {
    Matrix<Real> tmp(num_rows_, num_cols_, kUndefined);
    tmp.DiffLogSoftmaxPerRow(out_value, *this);
    CopyFromMat(tmp);
    return;
  }
  CopyFromMat(out_value);
  ApplyExp();
  Vector<Real> row_sums(num_rows_);
  row_sums.AddColSumMat(Real(1), out_deriv, Real(1));
  MulRowsVec(row_sums);
  Scale(Real(-1));
  AddMat(Real(1), out_deriv, kNoTrans);
}

// ---- Group pooling ----

template <typename Real>
void MatrixBase<Real>::GroupPnorm(const MatrixBase<Real>& src, Real power) {
  if (num_cols_ == 0) return;
  // Each group is a vector view; VectorBase::Norm holds the case analysis
  // (p = 0, 1, 2, infinity, general p with the rescaled overflow path).
  const int32_t g = src.NumCols() / num_cols_;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* s = src.RowData(i);
    Real* x = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      x[j] = SubVector<Real>(s + static_cast<int64_t>(j) * g, g).Norm(power);
    }
  }
}

template <typename Real>
void MatrixBase<Real>::GroupPnormDeriv(const MatrixBase<Real>& input,
                                       const MatrixBase<Real>& output,
                                       Real power) {
  if (num_rows_ == 0 || num_cols_ == 0) return;
  if (power == 1) {
    for (int32_t i = 0; i < num_rows_; ++i) {
      const Real* in = input.RowData(i);
      Real* x = RowData(i);
      for (int32_t j = 0; j < num_cols_; ++j) {
        x[j] = in[j] == 0 ? 0 : (in[j] > 0 ? 1 : -1);
      }
    }
    return;
  }
  const int32_t g = num_cols_ / output.NumCols();
  const double in_power = static_cast<double>(power - Real(1));
  const double out_power = static_cast<double>(Real(1) - power);
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* in = input.RowData(i);
    const Real* out = output.RowData(i);
    Real* x = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      const Real o = out[j / g];
      if (o == 0) {
        x[j] = 0;
        continue;
      }
      const double sign = in[j] >= 0 ? 1.0 : -1.0;
      x[j] = static_cast<Real>(
          std::pow(std::fabs(static_cast<double>(in[j])), in_power) *
          std::pow(static_cast<double>(o), out_power) * sign);
    }
  }
}

template <typename Real>
void MatrixBase<Real>::DiffGroupPnorm(const MatrixBase<Real>& in_value,
                                      const MatrixBase<Real>& out_value,
                                      const MatrixBase<Real>& out_deriv,
                                      Real power) {
  GroupPnormDeriv(in_value, out_value, power);
  MulRowsGroupMat(out_deriv);
}

template <typename Real>
void MatrixBase<Real>::GroupMax(const MatrixBase<Real>& src) {
  if (num_cols_ == 0) return;
  const int32_t g = src.NumCols() / num_cols_;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* s = src.RowData(i);
    Real* x = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      const Real* group = s + static_cast<int64_t>(j) * g;
      Real m = kGroupMaxSeed<Real>;
      for (int32_t k = 0; k < g; ++k) {
        if (group[k] > m) m = group[k];
      }
      x[j] = m;
    }
  }
}

template <typename Real>
void MatrixBase<Real>::GroupMaxDeriv(const MatrixBase<Real>& input,
                                     const MatrixBase<Real>& output) {
  if (num_rows_ == 0 || num_cols_ == 0) return;
  const int32_t g = num_cols_ / output.NumCols();
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* in = input.RowData(i);
    const Real* out = output.RowData(i);
    Real* x = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) x[j] = out[j / g] == in[j] ? 1 : 0;
  }
}

// ---- Reductions ----

template <typename Real>
Real MatrixBase<Real>::Sum() const {
  // Row sums in Real, their total in single precision (for double too).
  float total = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    total += fb::sum<Real>(num_cols_, RowData(i), 1, true);
  }
  return total;
}

template <typename Real>
Real MatrixBase<Real>::Trace(bool check_square) const {
  const int32_t n = std::min(num_rows_, num_cols_);
  return fb::sum<Real>(n, data_, stride_ + 1, true);
}

template <typename Real>
Real MatrixBase<Real>::Max() const {
  if (num_rows_ == 0 || num_cols_ == 0) {
    return -std::numeric_limits<Real>::infinity();
  }
  Real m = data_[0];
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real r = fb::max<Real>(num_cols_, RowData(i), 1, true);
    if (r > m) m = r;
  }
  return m;
}

template <typename Real>
Real MatrixBase<Real>::Min() const {
  if (num_rows_ == 0 || num_cols_ == 0) {
    return std::numeric_limits<Real>::infinity();
  }
  Real m = data_[0];
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real r = fb::min<Real>(num_cols_, RowData(i), 1, true);
    if (r < m) m = r;
  }
  return m;
}

template <typename Real>
Real MatrixBase<Real>::FrobeniusNorm() const {
  Real sum = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* row = RowData(i);
    sum = sum + fb::dot<Real>(num_cols_, row, 1, row, 1, true);
  }
  return std::sqrt(sum);
}

template <typename Real>
Real MatrixBase<Real>::LargestAbsElem() const {
  Real m = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      const Real a = std::fabs(row[j]);
      if (a > m) m = a;
    }
  }
  return m;
}

template <typename Real>
Real MatrixBase<Real>::LogSumExp(Real prune) const {
  const Real m = Max();
  if (num_rows_ == 0 || num_cols_ == 0) return m;  // -infinity
  const bool is_float = std::is_same_v<Real, float>;
  Real cutoff = is_float ? m + static_cast<Real>(kLogEpsilonFloat)
                         : m + static_cast<Real>(kLogEpsilonDouble);
  if (prune > 0 && m - prune > cutoff) cutoff = m - prune;
  double sum = 0.0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      // Double elements are rounded to single precision before the test.
      const Real x = static_cast<Real>(static_cast<float>(row[j]));
      if (x >= cutoff) sum += Exp(x - m);
    }
  }
  return static_cast<Real>(static_cast<double>(m) + std::log(sum));
}

// ---- Tests and comparisons ----

template <typename Real>
bool MatrixBase<Real>::IsSymmetric(Real cutoff) const {
  if (num_rows_ != num_cols_) return false;
  Real good = 0, bad = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      const Real a = (*this)(i, j), b = (*this)(j, i);
      good += std::fabs((b + a) * Real(0.5));
      bad += std::fabs((a - b) * Real(0.5));
    }
    good += std::fabs((*this)(i, i));
  }
  return !(bad > cutoff * good);
}

template <typename Real>
bool MatrixBase<Real>::IsDiagonal(Real cutoff) const {
  Real good = 0, bad = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      if (i == j) {
        good += std::fabs(row[j]);
      } else {
        bad += std::fabs(row[j]);
      }
    }
  }
  return !(bad > cutoff * good);
}

template <typename Real>
bool MatrixBase<Real>::IsUnit(Real cutoff) const {
  Real m = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      // The float member forms the difference in double.
      const Real d = static_cast<Real>(
          std::fabs(static_cast<double>(row[j]) - (i == j ? 1.0 : 0.0)));
      if (d > m) m = d;
    }
  }
  return cutoff >= m;
}

template <typename Real>
bool MatrixBase<Real>::IsZero(Real cutoff) const {
  return cutoff >= LargestAbsElem();
}

template <typename Real>
bool MatrixBase<Real>::Equal(const MatrixBase<Real>& other) const {
  if (num_rows_ != other.NumRows() || num_cols_ != other.NumCols()) {
    KaldiErrorMessage("Equal", __FILE__, __LINE__).stream()
        << "Equal: size mismatch.";
  }
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* a = RowData(i);
    const Real* b = other.RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      if (!(a[j] == b[j])) return false;
    }
  }
  return true;
}

template <typename Real>
bool MatrixBase<Real>::ApproxEqual(const MatrixBase<Real>& other,
                                   float tol) const {
  if (num_rows_ != other.NumRows() || num_cols_ != other.NumCols()) {
    KaldiErrorMessage("ApproxEqual", __FILE__, __LINE__).stream()
        << "ApproxEqual: size mismatch.";
  }
  Matrix<Real> diff(*this, kNoTrans);
  diff.AddMat(Real(-1), other, kNoTrans);
  return diff.FrobeniusNorm() <= static_cast<Real>(tol) * FrobeniusNorm();
}

template <typename Real>
void MatrixBase<Real>::EqualElementMask(const MatrixBase<Real>& other,
                                        Matrix<Real>* mask) const {
  mask->Resize(num_rows_, num_cols_, kSetZero, kDefaultStride);
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* a = RowData(i);
    const Real* b = other.RowData(i);
    Real* out = mask->RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) out[j] = a[j] == b[j] ? 1 : 0;
  }
}

template <typename Real>
void MatrixBase<Real>::TestUninitialized() const {
  // A branch on every element lets a memory checker report values that were
  // never written; the count goes to a volatile so the reads stay.
  int64_t positive = 0;
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      if (row[j] > 0) ++positive;
    }
  }
  volatile int64_t sink = positive;
  (void)sink;
}

// ---- Instantiations ----

#define KALDI_MATRIX_FUNCTIONS(T)                                              \
  template void MatrixBase<T>::ApplyFloor(T);                                  \
  template void MatrixBase<T>::ApplyCeiling(T);                                \
  template void MatrixBase<T>::ApplyLog();                                     \
  template void MatrixBase<T>::ApplyExp();                                     \
  template void MatrixBase<T>::ApplyPow(T);                                    \
  template void MatrixBase<T>::ApplyPowAbs(T, bool);                           \
  template void MatrixBase<T>::ApplyHeaviside();                               \
  template void MatrixBase<T>::InvertElements();                               \
  template void MatrixBase<T>::Add(T);                                         \
  template void MatrixBase<T>::AddToDiag(T);                                   \
  template void MatrixBase<T>::SetRandn();                                     \
  template void MatrixBase<T>::SetRandUniform();                               \
  template T MatrixBase<T>::ApplySoftMax();                                    \
  template void MatrixBase<T>::Sigmoid(const MatrixBase<T>&);                  \
  template void MatrixBase<T>::Tanh(const MatrixBase<T>&);                     \
  template void MatrixBase<T>::SoftHinge(const MatrixBase<T>&);                \
  template void MatrixBase<T>::Heaviside(const MatrixBase<T>&);                \
  template void MatrixBase<T>::Max(const MatrixBase<T>&);                      \
  template void MatrixBase<T>::ApplySoftMaxPerRow(const MatrixBase<T>&);       \
  template void MatrixBase<T>::ApplyLogSoftMaxPerRow(const MatrixBase<T>&);    \
  template void MatrixBase<T>::DiffSigmoid(const MatrixBase<T>&,               \
                                           const MatrixBase<T>&);              \
  template void MatrixBase<T>::DiffTanh(const MatrixBase<T>&,                  \
                                        const MatrixBase<T>&);                 \
  template void MatrixBase<T>::DiffSoftmaxPerRow(const MatrixBase<T>&,         \
                                                 const MatrixBase<T>&);        \
  template void MatrixBase<T>::DiffLogSoftmaxPerRow(const MatrixBase<T>&,      \
                                                    const MatrixBase<T>&);     \
  template void MatrixBase<T>::GroupPnorm(const MatrixBase<T>&, T);            \
  template void MatrixBase<T>::GroupPnormDeriv(const MatrixBase<T>&,           \
                                               const MatrixBase<T>&, T);       \
  template void MatrixBase<T>::DiffGroupPnorm(                                 \
      const MatrixBase<T>&, const MatrixBase<T>&, const MatrixBase<T>&, T);    \
  template void MatrixBase<T>::GroupMax(const MatrixBase<T>&);                 \
  template void MatrixBase<T>::GroupMaxDeriv(const MatrixBase<T>&,             \
                                             const MatrixBase<T>&);            \
  template T MatrixBase<T>::Sum() const;                                       \
  template T MatrixBase<T>::Trace(bool) const;                                 \
  template T MatrixBase<T>::Max() const;                                       \
  template T MatrixBase<T>::Min() const;                                       \
  template T MatrixBase<T>::FrobeniusNorm() const;                             \
  template T MatrixBase<T>::LargestAbsElem() const;                            \
  template T MatrixBase<T>::LogSumExp(T) const;                                \
  template bool MatrixBase<T>::IsSymmetric(T) const;                           \
  template bool MatrixBase<T>::IsDiagonal(T) const;                            \
  template bool MatrixBase<T>::IsUnit(T) const;                                \
  template bool MatrixBase<T>::IsZero(T) const;                                \
  template bool MatrixBase<T>::Equal(const MatrixBase<T>&) const;              \
  template bool MatrixBase<T>::ApproxEqual(const MatrixBase<T>&, float) const; \
  template void MatrixBase<T>::EqualElementMask(const MatrixBase<T>&,          \
                                                Matrix<T>*) const;             \
  template void MatrixBase<T>::TestUninitialized() const;

KALDI_MATRIX_FUNCTIONS(float)
KALDI_MATRIX_FUNCTIONS(double)

#undef KALDI_MATRIX_FUNCTIONS

}  // namespace kaldi

// Arithmetic on kaldi::VectorBase: element-wise functions, products with
// vectors and matrices, row and column sums, reductions, norms, comparisons,
// random fills, and the free functions VecVec and operator<<.
//
// Most members are one zelvar::FastBlas loop over the elements; the plain
// loops here run in index order with the operand order written in each step,
// so their results are reproducible bit for bit (the build forbids fused
// multiply-adds). The integer instances (int8_t, int16_t, int32_t) compute
// the same formulas with wrap-around in the element width.

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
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

// The integer rules of the typed loops: wrap-around to the width of T, the
// double-to-integer conversion, and single arithmetic steps in T.
using zelvar::fast_blas_internal::Minus;
using zelvar::fast_blas_internal::Over;
using zelvar::fast_blas_internal::Plus;
using zelvar::fast_blas_internal::Times;
using zelvar::fast_blas_internal::Wrap;
template <typename T>
T IntFromDouble(double v) {
  return zelvar::fast_blas_internal::FromDouble<T>(v);
}

template <typename T>
constexpr bool kIsInt = std::is_integral_v<T>;

// A double result stored in T: rounded to nearest for floating types, by
// the integer rule above otherwise.
template <typename T>
T FromDouble(double v) {
  if constexpr (kIsInt<T>) {
    return IntFromDouble<T>(v);
  } else {
    return static_cast<T>(v);
  }
}

// e^v and ln v in T: single precision for float, double for double, and
// the integer loops' rule for the integer types.
template <typename T>
T ElemExp(T v) {
  if constexpr (kIsInt<T>) {
    fb::exp<T>(1, &v, 1, true);
    return v;
  } else {
    return std::exp(v);
  }
}
template <typename T>
T ElemLog(T v) {
  if constexpr (kIsInt<T>) {
    fb::log<T>(1, &v, 1, true);
    return v;
  } else {
    return std::log(v);
  }
}

// |v| exactly (integers in 64 bits, so the most negative value is positive).
template <typename T>
auto Magnitude(T v) {
  if constexpr (kIsInt<T>) {
    const int64_t w = v;
    return w < 0 ? -w : w;
  } else {
    return std::fabs(v);
  }
}

// Below every element: -infinity, or the lowest integer.
template <typename T>
T BelowAll() {
  if constexpr (kIsInt<T>) {
    return std::numeric_limits<T>::lowest();
  } else {
    return -std::numeric_limits<T>::infinity();
  }
}
template <typename T>
T AboveAll() {
  if constexpr (kIsInt<T>) {
    return std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::infinity();
  }
}

// A draw r of the process-wide sequence mapped into (0, 1]: (r + 1) /
// (2^31 + 1) in double, rounded to float; the largest draws give exactly 1.
float UniformFromDraw(int32_t r) {
  return static_cast<float>((r + 1.0) / 2147483649.0);
}

// ln of the machine epsilon, the default lower cutoff of LogSumExp relative
// to the maximum: the float nearest to ln 2^-23, and ln 2^-52. Computed on
// first use, so callers running before this unit's static initialisation
// still see the right values.
float LogEpsilonFloat() {
  static const float value = static_cast<float>(
      std::log(static_cast<double>(std::numeric_limits<float>::epsilon())));
  return value;
}
double LogEpsilonDouble() {
  static const double value =
      std::log(std::numeric_limits<double>::epsilon());
  return value;
}

// Above this many rows (AddRowSumMat) or columns (AddColSumMat) one
// matrix-vector product with a vector of ones replaces the per-row loop.
constexpr int32_t kSumMatLoopLimit = 64;

}  // namespace

// ---- Element-wise, in place ----

template <typename Real>
void VectorBase<Real>::Add(Real c) {
  fb::shift<Real>(dim_, c, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::Scale(Real alpha) {
  fb::scal<Real>(dim_, alpha, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::ApplyLog() {
  fb::log<Real>(dim_, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::ApplyExp() {
  fb::exp<Real>(dim_, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::ApplyAbs() {
  fb::abs<Real>(dim_, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::ApplyPow(Real p) {
  fb::pow<Real>(dim_, p, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::ApplyPowAbs(Real p, bool include_sign) {
  if (!include_sign) {
    fb::abs<Real>(dim_, data_, 1, true);
    fb::pow<Real>(dim_, p, data_, 1, true);
    return;
  }
  const double dp = static_cast<double>(p);
  for (int32_t k = 0; k < dim_; ++k) {
    const Real x = data_[k];
    const bool negative = x < 0;
    const double s = negative ? -1.0 : 1.0;
    if constexpr (kIsInt<Real>) {
      // Exact in 64 bits, so 32-bit products wrap instead of overflowing.
      const int64_t a = Magnitude(x);
      if (dp == 2.0) {
        data_[k] = Wrap<Real>((negative ? -a : a) * a);
      } else if (dp < 0.0) {
        // pow(|x|, p) <= 1 here: truncation leaves 1 only for |x| = 1.
        const double power = std::pow(static_cast<double>(a), dp);
        const int64_t v = x == 0 ? 0 : static_cast<int64_t>(power);
        data_[k] = Wrap<Real>(negative ? -v : v);
      } else {
        const double power = std::pow(static_cast<double>(a), dp);
        data_[k] = IntFromDouble<Real>(s * power);
      }
    } else {
      const Real sign = negative ? Real(-1) : Real(1);
      Real y;
      bool may_overflow = false;
      if (p == 2) {
        y = x * (sign * x);
      } else if (p == static_cast<Real>(0.5)) {
        y = sign * std::sqrt(std::fabs(x));
      } else {
        y = (p < 0 && x == 0)
                ? Real(0)
                : static_cast<Real>(
                      s * std::pow(std::fabs(static_cast<double>(x)), dp));
        may_overflow = true;
      }
      data_[k] = y;
      if (may_overflow && y > std::numeric_limits<Real>::max()) {
        KaldiErrorMessage("ApplyPowAbs", __FILE__, __LINE__).stream()
            << "Could not raise element " << k << "to power "
            << static_cast<double>(p) << ": returned value = "
            << static_cast<double>(y);
      }
    }
  }
}

template <typename Real>
void VectorBase<Real>::InvertElements() {
  fb::inv<Real>(dim_, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::ApplyFloor(Real f, int32_t* count) {
  const int32_t changed = fb::floor<Real>(dim_, f, data_, 1, true);
  if (count != nullptr) *count = changed;
}

template <typename Real>
int32_t VectorBase<Real>::ApplyFloor(const VectorBase<Real>& v) {
  const Real* floor = v.Data();
  int32_t changed = 0;
  for (int32_t k = 0; k < dim_; ++k) {
    if (floor[k] > data_[k]) {
      data_[k] = floor[k];
      ++changed;
    }
  }
  return changed;
}

template <typename Real>
int32_t VectorBase<Real>::ApplyCeiling(Real c) {
  int32_t changed = 0;
  for (int32_t k = 0; k < dim_; ++k) {
    if (data_[k] > c) {
      data_[k] = c;
      ++changed;
    }
  }
  return changed;
}

template <typename Real>
void VectorBase<Real>::ReplaceValue(Real orig, Real changed) {
  for (int32_t k = 0; k < dim_; ++k) {
    if (data_[k] == orig) data_[k] = changed;
  }
}

template <typename Real>
Real VectorBase<Real>::ApplySoftMax() {
  return fb::softmax<Real>(dim_, data_, 1, true, true);
}

template <typename Real>
Real VectorBase<Real>::ApplyLogSoftMax() {
  const Real m = fb::max<Real>(dim_, data_, 1, true);
  fb::shift<Real>(dim_, Minus(Real(0), m), data_, 1, true);
  Real s = 0;
  for (int32_t k = 0; k < dim_; ++k) s = Plus(s, ElemExp(data_[k]));
  const Real l = ElemLog(s);
  for (int32_t k = 0; k < dim_; ++k) data_[k] = Minus(data_[k], l);
  return Plus(m, l);
}

template <typename Real>
void VectorBase<Real>::Sigmoid(const VectorBase<Real>& v) {
  fb::copy<Real>(dim_, v.Data(), 1, data_, 1, true);
  fb::sigmoid<Real>(dim_, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::Tanh(const VectorBase<Real>& v) {
  fb::copy<Real>(dim_, v.Data(), 1, data_, 1, true);
  fb::tanh<Real>(dim_, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::ApplyLogAndCopy(const VectorBase<Real>& v) {
  fb::copy<Real>(dim_, v.Data(), 1, data_, 1, true);
  fb::log<Real>(dim_, data_, 1, true);
}

// ---- With other vectors ----

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::AddVec(Real alpha, const VectorBase<OtherReal>& v) {
  if constexpr (std::is_same_v<Real, OtherReal>) {
    fb::axpy<Real>(dim_, alpha, v.Data(), 1, data_, 1, true);
  } else {
    // x_k + alpha * v_k in double (with alpha 1 the product is v_k exactly).
    const OtherReal* in = v.Data();
    const double a = alpha;
    for (int32_t k = 0; k < dim_; ++k) {
      data_[k] = static_cast<Real>(static_cast<double>(data_[k]) +
                                   a * static_cast<double>(in[k]));
    }
  }
}

template <typename Real>
void VectorBase<Real>::AddVec2(Real alpha, const VectorBase<Real>& v) {
  const Real* in = v.Data();
  for (int32_t k = 0; k < dim_; ++k) {
    data_[k] = Plus(data_[k], Times(Times(alpha, in[k]), in[k]));
  }
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::MulElements(const VectorBase<OtherReal>& v) {
  if constexpr (std::is_same_v<Real, OtherReal>) {
    fb::mul_elements<Real>(dim_, v.Data(), 1, data_, 1, true);
  } else {
    const OtherReal* in = v.Data();
    for (int32_t k = 0; k < dim_; ++k) {
      data_[k] = static_cast<Real>(static_cast<double>(data_[k]) *
                                   static_cast<double>(in[k]));
    }
  }
}

template <typename Real>
void VectorBase<Real>::DivElements(const VectorBase<Real>& v) {
  fb::div_elements<Real>(dim_, v.Data(), 1, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::AddVecVec(Real alpha, const VectorBase<Real>& v,
                                 const VectorBase<Real>& r, Real beta) {
  if (alpha != 0) {
    // The diagonal band of v times r: x_k <- beta * x_k + (v_k * alpha) * r_k.
    fb::gbmv<Real>(kNoTrans, dim_, dim_, 0, 0, alpha, v.Data(), 1, r.Data(), 1,
                   beta, data_, 1, true);
  } else if (beta == 0) {
    SetZero();  // clears infinities and NaN, which scaling by 0 would keep
  } else if (beta != 1) {
    fb::scal<Real>(dim_, beta, data_, 1, true);
  }
}

template <typename Real>
void VectorBase<Real>::AddVecDivVec(Real alpha, const VectorBase<Real>& v,
                                    const VectorBase<Real>& r, Real beta) {
  const Real* vd = v.Data();
  const Real* rd = r.Data();
  for (int32_t k = 0; k < dim_; ++k) {
    // An integer division by zero would trap: the element then stays.
    if constexpr (kIsInt<Real>) {
      if (rd[k] == 0) continue;
    }
    data_[k] = Plus(Over(Times(vd[k], alpha), rd[k]), Times(data_[k], beta));
  }
}

// ---- With matrices ----

template <typename Real>
void VectorBase<Real>::AddMatVec(Real alpha, const MatrixBase<Real>& M,
                                 MatrixTransposeType trans,
                                 const VectorBase<Real>& v, Real beta) {
  fb::gemv<Real>(trans, M.NumRows(), M.NumCols(), alpha, M.Data(), M.Stride(),
                 v.Data(), 1, beta, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::AddDiagMat2(Real alpha, const MatrixBase<Real>& M,
                                   MatrixTransposeType trans, Real beta) {
  if (alpha == 0) {
    if (beta != 1) fb::scal<Real>(dim_, beta, data_, 1, true);
    return;
  }
  // alpha * ((beta / alpha) * x_k + d_k), d_k the squared norm of row k
  // (kNoTrans) or column k (kTrans) of M.
  const Real ratio = Over(beta, alpha);
  if (ratio != 1) fb::scal<Real>(dim_, ratio, data_, 1, true);
  const int32_t stride = M.Stride();
  for (int32_t k = 0; k < dim_; ++k) {
    Real d;
    if (trans == kNoTrans) {
      const Real* row = M.RowData(k);
      d = fb::dot<Real>(M.NumCols(), row, 1, row, 1, true);
    } else {
      const Real* col = M.Data() + k;
      d = fb::dot<Real>(M.NumRows(), col, stride, col, stride, true);
    }
    data_[k] = Plus(d, data_[k]);
  }
  fb::scal<Real>(dim_, alpha, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::AddDiagMatMat(Real alpha, const MatrixBase<Real>& M,
                                     MatrixTransposeType transM,
                                     const MatrixBase<Real>& N,
                                     MatrixTransposeType transN, Real beta) {
  // Row k of op(M) against column k of op(N).
  const bool m_plain = transM == kNoTrans;
  const bool n_plain = transN == kNoTrans;
  const int32_t len = m_plain ? M.NumCols() : M.NumRows();
  const int32_t m_inc = m_plain ? 1 : M.Stride();
  const int32_t n_inc = n_plain ? N.Stride() : 1;
  for (int32_t k = 0; k < dim_; ++k) {
    const Real* m = m_plain ? M.RowData(k) : M.Data() + k;
    const Real* n = n_plain ? N.Data() + k : N.RowData(k);
    const Real d = fb::dot<Real>(len, m, m_inc, n, n_inc, true);
    data_[k] = Plus(Times(d, alpha), Times(beta, data_[k]));
  }
}

template <typename Real>
void VectorBase<Real>::AddRowSumMat(Real alpha, const MatrixBase<Real>& M,
                                    Real beta) {
  const int32_t rows = M.NumRows();
  if (rows > kSumMatLoopLimit) {
    Vector<Real> ones(rows, kSetZero);
    ones.Set(1);
    AddMatVec(alpha, M, kTrans, ones, beta);
    return;
  }
  fb::scal<Real>(dim_, beta, data_, 1, true);
  for (int32_t r = 0; r < rows; ++r) {
    fb::axpy<Real>(M.NumCols(), alpha, M.RowData(r), 1, data_, 1, true);
  }
}

template <typename Real>
void VectorBase<Real>::AddColSumMat(Real alpha, const MatrixBase<Real>& M,
                                    Real beta) {
  const int32_t cols = M.NumCols();
  if (cols > kSumMatLoopLimit) {
    Vector<Real> ones(cols, kSetZero);
    ones.Set(1);
    fb::gemv<Real>(kNoTrans, M.NumRows(), cols, alpha, M.Data(), M.Stride(),
                   ones.Data(), 1, beta, data_, 1, true);
    return;
  }
  fb::scal<Real>(dim_, beta, data_, 1, true);
  for (int32_t k = 0; k < dim_; ++k) {
    const Real row_sum = fb::sum<Real>(cols, M.RowData(k), 1, true);
    data_[k] = Plus(Times(row_sum, alpha), data_[k]);
  }
}

// ---- Reductions and tests ----

template <typename Real>
Real VectorBase<Real>::Sum() const {
  return fb::sum<Real>(dim_, data_, 1, true);
}

template <typename Real>
Real VectorBase<Real>::SumLog() const {
  // The running product is folded into the sum of logarithms whenever it
  // leaves [1e-10, 1e10], so it can neither underflow nor overflow.
  double product = 1.0;
  double sum = 0.0;
  for (int32_t k = 0; k < dim_; ++k) {
    product *= static_cast<double>(data_[k]);
    if (product < 1.0e-10 || product > 1.0e+10) {
      sum += std::log(product);
      product = 1.0;
    }
  }
  if (product != 1.0) sum += std::log(product);
  return FromDouble<Real>(sum);
}

template <typename Real>
Real VectorBase<Real>::Max() const {
  return fb::max<Real>(dim_, data_, 1, true);
}

template <typename Real>
Real VectorBase<Real>::Min() const {
  return fb::min<Real>(dim_, data_, 1, true);
}

template <typename Real>
Real VectorBase<Real>::Max(int32_t* index) const {
  if (dim_ == 0) {
    KaldiErrorMessage("Max", __FILE__, __LINE__).stream() << "Empty vector";
  }
  Real best = BelowAll<Real>();
  int32_t at = 0;
  int32_t k = 0;
  // Four elements per step; the block is scanned in order only when one of
  // them beats the answer, which gives the plain scan's result.
  for (; k + 4 <= dim_; k += 4) {
    const Real a = data_[k], b = data_[k + 1], c = data_[k + 2],
               d = data_[k + 3];
    if (a > best || b > best || c > best || d > best) {
      if (a > best) { best = a; at = k; }
      if (b > best) { best = b; at = k + 1; }
      if (c > best) { best = c; at = k + 2; }
      if (d > best) { best = d; at = k + 3; }
    }
  }
  for (; k < dim_; ++k) {
    if (data_[k] > best) { best = data_[k]; at = k; }
  }
  *index = at;
  return best;
}

template <typename Real>
Real VectorBase<Real>::Min(int32_t* index) const {
  if (dim_ == 0) {
    KaldiErrorMessage("Min", __FILE__, __LINE__).stream() << "Empty vector";
  }
  Real best = AboveAll<Real>();
  int32_t at = 0;
  int32_t k = 0;
  for (; k + 4 <= dim_; k += 4) {
    const Real a = data_[k], b = data_[k + 1], c = data_[k + 2],
               d = data_[k + 3];
    if (a < best || b < best || c < best || d < best) {
      if (a < best) { best = a; at = k; }
      if (b < best) { best = b; at = k + 1; }
      if (c < best) { best = c; at = k + 2; }
      if (d < best) { best = d; at = k + 3; }
    }
  }
  for (; k < dim_; ++k) {
    if (data_[k] < best) { best = data_[k]; at = k; }
  }
  *index = at;
  return best;
}

template <typename Real>
Real VectorBase<Real>::LogSumExp(Real prune) const {
  const Real m = Max();
  if constexpr (kIsInt<Real>) {
    // No integer epsilon exists: the double one sets the cutoff, and the
    // sum is formed in double.
    const double dm = m;
    double cutoff = dm + LogEpsilonDouble();
    if (prune > 0 && dm - prune > cutoff) cutoff = dm - prune;
    double s = 0.0;
    for (int32_t k = 0; k < dim_; ++k) {
      const double f = data_[k];
      if (f >= cutoff) s += std::exp(f - dm);
    }
    return IntFromDouble<Real>(dm + std::log(s));
  } else {
    Real cutoff;
    if constexpr (std::is_same_v<Real, float>) {
      cutoff = m + LogEpsilonFloat();
    } else {
      cutoff = m + LogEpsilonDouble();
    }
    if (prune > 0 && m - prune > cutoff) cutoff = m - prune;
    double s = 0.0;
    for (int32_t k = 0; k < dim_; ++k) {
      const Real f = data_[k];
      if (static_cast<float>(f) >= cutoff) s += std::exp(f - m);
    }
    return static_cast<Real>(static_cast<double>(m) + std::log(s));
  }
}

template <typename Real>
Real VectorBase<Real>::Norm(Real p) const {
  if (p == 0) {
    Real count = 0;
    for (int32_t k = 0; k < dim_; ++k) {
      if (data_[k] != 0) count = Plus(count, Real(1));
    }
    return count;
  }
  if (p == 1) return fb::asum<Real>(dim_, data_, 1, true);
  if (p == 2) return fb::nrm2<Real>(dim_, data_, 1, true);
  if constexpr (kIsInt<Real>) {
    // Other integer p: (sum |x_k|^p)^(1/p) in double, rounded to the
    // nearest integer (a root such as 216^(1/3) comes out just below 6).
    double sum = 0.0;
    for (int32_t k = 0; k < dim_; ++k) {
      sum += std::pow(static_cast<double>(Magnitude(data_[k])),
                      static_cast<double>(p));
    }
    return IntFromDouble<Real>(
        std::round(std::pow(sum, 1.0 / static_cast<double>(p))));
  } else {
    const Real largest = std::numeric_limits<Real>::max();
    if (p > largest) {
      Real m = 0;
      for (int32_t k = 0; k < dim_; ++k) {
        const Real a = std::fabs(data_[k]);
        if (a > m) m = a;  // NaN never wins
      }
      return m;
    }
    const Real inv_p = Real(1) / p;
    if (dim_ == 0) {
      return static_cast<Real>(std::pow(0.0, static_cast<double>(inv_p)));
    }
    Real sum = 0;
    bool overflow = false;
    for (int32_t k = 0; k < dim_; ++k) {
      const Real t = static_cast<Real>(
          std::pow(std::fabs(static_cast<double>(data_[k])),
                   static_cast<double>(p)));
      if (t > largest) overflow = true;
      sum += t;
    }
    if (!overflow) {
      return static_cast<Real>(
          std::pow(static_cast<double>(sum), static_cast<double>(inv_p)));
    }
    // Some power overflowed: take the norm of the vector divided by its
    // largest magnitude, then scale back.
    const Real a = Max(), b = Min();
    const Real g = a < -b ? -b : a;
    Vector<Real> scaled(*this);
    fb::scal<Real>(dim_, Real(1) / g, scaled.Data(), 1, true);
    return scaled.Norm(p) * g;
  }
}

template <typename Real>
bool VectorBase<Real>::IsZero(Real cutoff) const {
  decltype(Magnitude(Real(0))) m = 0;
  for (int32_t k = 0; k < dim_; ++k) {
    const auto a = Magnitude(data_[k]);
    if (!(m > a)) m = a;
  }
  return m <= cutoff;
}

template <typename Real>
bool VectorBase<Real>::ApproxEqual(const VectorBase<Real>& other,
                                   float tol) const {
  if (dim_ != other.Dim()) {
    KaldiErrorMessage("ApproxEqual", __FILE__, __LINE__).stream()
        << "ApproxEqual: size mismatch " << dim_ << " vs. " << other.Dim();
  }
  if (tol != 0) {
    Vector<Real> diff(*this);
    diff.AddVec(Real(-1), other);
    if constexpr (kIsInt<Real>) {
      // An integer tol would truncate to 0: compare in double instead.
      return static_cast<double>(diff.Norm(2)) <=
             static_cast<double>(tol) * static_cast<double>(Norm(2));
    } else {
      return diff.Norm(2) <= static_cast<Real>(tol) * Norm(2);
    }
  }
  const Real* o = other.Data();
  for (int32_t k = 0; k < dim_; ++k) {
    if (!(data_[k] == o[k])) return false;
  }
  return true;
}

// ---- Random fills and draws ----

template <typename Real>
void VectorBase<Real>::SetRandn() {
  // Box-Muller with the cosine branch: the logarithm and its product with -2
  // in float, the square root, cosine and product in double.
  for (int32_t k = 0; k < dim_; ++k) {
    const int32_t r1 = Rand();
    const int32_t r2 = Rand();
    const float u1 = UniformFromDraw(r1);
    const float u2 = UniformFromDraw(r2);
    const float minus_two_log = -2.0f * std::log(u1);
    const float g = static_cast<float>(
        std::sqrt(static_cast<double>(minus_two_log)) *
        std::cos(6.283185307179586 * static_cast<double>(u2)));
    data_[k] = static_cast<Real>(g);
  }
}

template <typename Real>
void VectorBase<Real>::SetRandUniform() {
  RandomState rstate;
  for (int32_t k = 0; k < dim_; ++k) {
    data_[k] = static_cast<Real>(UniformFromDraw(Rand(&rstate)));
  }
}

template <typename Real>
int32_t VectorBase<Real>::RandCategorical() const {
  RandomState rstate;
  const Real s = Sum();
  const float u = UniformFromDraw(Rand(&rstate));
  if constexpr (kIsInt<Real>) {
    // An integer u would truncate to 0: the threshold is kept in double.
    const double t = static_cast<double>(u) * static_cast<double>(s);
    Real running = 0;
    for (int32_t k = 0; k < dim_; ++k) {
      running = Plus(running, data_[k]);
      if (t < static_cast<double>(running)) return k;
    }
  } else {
    const Real t = static_cast<Real>(u) * s;
    Real running = 0;
    for (int32_t k = 0; k < dim_; ++k) {
      running += data_[k];
      if (t < running) return k;
    }
  }
  return dim_ - 1;
}

// ---- Free functions ----

template <typename Real>
Real VecVec(const VectorBase<Real>& a, const VectorBase<Real>& b) {
  return fb::dot<Real>(a.Dim(), a.Data(), 1, b.Data(), 1, true);
}

template <typename Real>
std::ostream& operator<<(std::ostream& os, const VectorBase<Real>& v) {
  v.Write(os, false);
  return os;
}

// ---- Instantiations ----

#define KALDI_VECTOR_ARITH_ALL(T)                                             \
  template void VectorBase<T>::Add(T);                                        \
  template void VectorBase<T>::Scale(T);                                      \
  template void VectorBase<T>::ApplyLog();                                    \
  template void VectorBase<T>::ApplyExp();                                    \
  template void VectorBase<T>::ApplyAbs();                                    \
  template void VectorBase<T>::ApplyPow(T);                                   \
  template void VectorBase<T>::ApplyPowAbs(T, bool);                          \
  template void VectorBase<T>::InvertElements();                              \
  template void VectorBase<T>::ApplyFloor(T, int32_t*);                       \
  template int32_t VectorBase<T>::ApplyFloor(const VectorBase<T>&);           \
  template int32_t VectorBase<T>::ApplyCeiling(T);                            \
  template void VectorBase<T>::ReplaceValue(T, T);                            \
  template T VectorBase<T>::ApplySoftMax();                                   \
  template T VectorBase<T>::ApplyLogSoftMax();                                \
  template void VectorBase<T>::Sigmoid(const VectorBase<T>&);                 \
  template void VectorBase<T>::Tanh(const VectorBase<T>&);                    \
  template void VectorBase<T>::ApplyLogAndCopy(const VectorBase<T>&);         \
  template void VectorBase<T>::AddVec(T, const VectorBase<T>&);               \
  template void VectorBase<T>::AddVec2(T, const VectorBase<T>&);              \
  template void VectorBase<T>::MulElements(const VectorBase<T>&);             \
  template void VectorBase<T>::DivElements(const VectorBase<T>&);             \
  template void VectorBase<T>::AddVecVec(T, const VectorBase<T>&,             \
                                         const VectorBase<T>&, T);            \
  template void VectorBase<T>::AddVecDivVec(T, const VectorBase<T>&,          \
                                            const VectorBase<T>&, T);         \
  template void VectorBase<T>::AddMatVec(T, const MatrixBase<T>&,             \
                                         MatrixTransposeType,                 \
                                         const VectorBase<T>&, T);            \
  template void VectorBase<T>::AddDiagMat2(T, const MatrixBase<T>&,           \
                                           MatrixTransposeType, T);           \
  template void VectorBase<T>::AddDiagMatMat(                                 \
      T, const MatrixBase<T>&, MatrixTransposeType, const MatrixBase<T>&,     \
      MatrixTransposeType, T);                                                \
  template void VectorBase<T>::AddRowSumMat(T, const MatrixBase<T>&, T);      \
  template void VectorBase<T>::AddColSumMat(T, const MatrixBase<T>&, T);      \
  template T VectorBase<T>::Sum() const;                                      \
  template T VectorBase<T>::SumLog() const;                                   \
  template T VectorBase<T>::Max() const;                                      \
  template T VectorBase<T>::Min() const;                                      \
  template T VectorBase<T>::Max(int32_t*) const;                              \
  template T VectorBase<T>::Min(int32_t*) const;                              \
  template T VectorBase<T>::LogSumExp(T) const;                               \
  template T VectorBase<T>::Norm(T) const;                                    \
  template bool VectorBase<T>::IsZero(T) const;                               \
  template bool VectorBase<T>::ApproxEqual(const VectorBase<T>&, float)       \
      const;                                                                  \
  template void VectorBase<T>::SetRandn();                                    \
  template int32_t VectorBase<T>::RandCategorical() const;

#define KALDI_VECTOR_ARITH_FLOATING(T, OTHER)                                 \
  template void VectorBase<T>::AddVec(T, const VectorBase<OTHER>&);           \
  template void VectorBase<T>::MulElements(const VectorBase<OTHER>&);         \
  template void VectorBase<T>::SetRandUniform();                              \
  template T VecVec(const VectorBase<T>&, const VectorBase<T>&);              \
  template std::ostream& operator<<(std::ostream&, const VectorBase<T>&);

KALDI_VECTOR_ARITH_ALL(float)
KALDI_VECTOR_ARITH_ALL(double)
KALDI_VECTOR_ARITH_ALL(int8_t)
KALDI_VECTOR_ARITH_ALL(int16_t)
KALDI_VECTOR_ARITH_ALL(int32_t)
KALDI_VECTOR_ARITH_FLOATING(float, double)
KALDI_VECTOR_ARITH_FLOATING(double, float)

#undef KALDI_VECTOR_ARITH_ALL
#undef KALDI_VECTOR_ARITH_FLOATING

}  // namespace kaldi

// Row orthogonalisation, the ordering of a singular value decomposition, and
// the decompositions that the library declares but does not provide (they
// end the process with a FATAL line).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log_lite.h"
#include "matrix/fast_blas.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/kaldi-error.h"

namespace kaldi {

namespace {

namespace fb = zelvar::FastBlas;

// Attempts that a row may fail (its remainder after projection falling
// below 1% of its length) before orthogonalisation gives up.
constexpr int32_t kMaxOrthogonalizeAttempts = 100;

// Writes "<what> is not implementd" at FATAL, which ends the process.
[[noreturn]] void Unsupported(const char* what) {
  LOG("FATAL") << what << " is not implementd";
  std::exit(1);  // not reached: a FATAL message ends the process
}

// Sort key of one singular value: its negated value (or magnitude) and its
// position. Ascending keys are decreasing values; equal keys keep their
// positions. A NaN key sorts last, so the order stays a strict weak order
// (std::sort must never see NaN comparisons).
template <typename Real>
bool KeyBefore(const std::pair<Real, int32_t>& a,
               const std::pair<Real, int32_t>& b) {
  const bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
  }
  return a.second < b.second;
}

}  // namespace

template <typename Real>
void MatrixBase<Real>::OrthogonalizeRows() {
  const int32_t cols = num_cols_;
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    SubMatrix<Real> row_view(*this, i, 1, 0, cols);
    int32_t attempt = 1;
    while (true) {
      const Real start = fb::dot<Real>(cols, row, 1, row, 1, true);
      if (start - start != 0 || start == 0) {  // NaN, infinite or zero
        KaldiWarnMessage("OrthogonalizeRows", __FILE__, __LINE__).stream()
            << "Self-product of row " << i << " of matrix is "
            << static_cast<double>(start) << ", randomizing.";
        row_view.SetRandn();
        ++attempt;
        continue;
      }
      for (int32_t k = 0; k < i; ++k) {
        const Real* earlier = RowData(k);
        const Real p = fb::dot<Real>(cols, row, 1, earlier, 1, true);
        fb::axpy<Real>(cols, -p, earlier, 1, row, 1, true);
      }
      const Real end = fb::dot<Real>(cols, row, 1, row, 1, true);
      // Accept unless the remainder is at most 1% of the start (compared in
      // double); an unordered comparison accepts too.
      if (!(static_cast<double>(end) <= 0.01 * static_cast<double>(start))) {
        fb::scal<Real>(cols, Real(1) / std::sqrt(end), row, 1, true);
        break;
      }
      if (end == 0) row_view.SetRandn();
      if (attempt > kMaxOrthogonalizeAttempts) {
        KaldiErrorMessage("OrthogonalizeRows", __FILE__, __LINE__).stream()
            << "Loop detected while orthogalizing matrix.";
      }
      ++attempt;
    }
  }
}

template <typename Real>
void SortSvd(VectorBase<Real>* s, MatrixBase<Real>* U, MatrixBase<Real>* Vt,
             bool sort_on_absolute_value) {
  const int32_t n = s->Dim();
  std::vector<std::pair<Real, int32_t>> keys(n);
  for (int32_t d = 0; d < n; ++d) {
    const Real v = (*s)(d);
    keys[d] = {sort_on_absolute_value ? -std::fabs(v) : -v, d};
  }
  std::sort(keys.begin(), keys.end(), KeyBefore<Real>);

  const Vector<Real> s_copy(*s);
  for (int32_t d = 0; d < n; ++d) (*s)(d) = s_copy(keys[d].second);

  if (U != nullptr) {
    const Matrix<Real> old(*U, kNoTrans);
    for (int32_t d = 0; d < n; ++d) {
      for (int32_t e = 0; e < old.NumRows(); ++e) {
        (*U)(e, d) = old(e, keys[d].second);
      }
    }
  }
  if (Vt != nullptr) {
    const Matrix<Real> old(*Vt, kNoTrans);
    for (int32_t d = 0; d < n; ++d) {
      fb::copy<Real>(old.NumCols(), old.RowData(keys[d].second), 1,
                     Vt->RowData(d), 1, true);
    }
  }
}

template <typename Real>
void MatrixBase<Real>::Invert(Real* log_det, Real* det_sign,
                              bool inverse_needed) {
  Unsupported("Invert");
}

template <typename Real>
void MatrixBase<Real>::Svd(VectorBase<Real>* s, MatrixBase<Real>* U,
                           MatrixBase<Real>* Vt) const {
  Unsupported("Svd");
}

template <typename Real>
void MatrixBase<Real>::Svd(VectorBase<Real>* s) const {
  Svd(s, nullptr, nullptr);
}

template <typename Real>
Real MatrixBase<Real>::Cond() const {
  Unsupported("Cond");
}

// ---- Instantiations ----

#define KALDI_MATRIX_EXTRA(T)                                                \
  template void MatrixBase<T>::OrthogonalizeRows();                          \
  template void SortSvd<T>(VectorBase<T>*, MatrixBase<T>*, MatrixBase<T>*,   \
                           bool);                                            \
  template void MatrixBase<T>::Invert(T*, T*, bool);                         \
  template T MatrixBase<T>::Cond() const;

KALDI_MATRIX_EXTRA(float)
KALDI_MATRIX_EXTRA(double)

#undef KALDI_MATRIX_EXTRA

// The decomposition itself exists for float only.
template void MatrixBase<float>::Svd(VectorBase<float>*, MatrixBase<float>*,
                                     MatrixBase<float>*) const;
template void MatrixBase<float>::Svd(VectorBase<float>*) const;

}  // namespace kaldi

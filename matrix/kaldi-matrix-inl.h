// Inline members of the matrix classes: views and row access. Included at the
// end of matrix/kaldi-matrix.h only.
#ifndef MATRIX_KALDI_MATRIX_INL_H_
#define MATRIX_KALDI_MATRIX_INL_H_

namespace kaldi {

// Builds rectangular views that point into existing storage instead of copying elements, so the
// storage must outlive them. The range methods all go through the constructor taking a matrix,
// which checks neither offsets nor sizes against the parent.
template <typename Real>
inline SubMatrix<Real>::SubMatrix(const MatrixBase<Real>& M, int32_t ro,
                                  int32_t r, int32_t co, int32_t c) {
  // An empty request in either dimension zeroes both: 3 rows by 0 columns becomes 0 by 0 with a
  // null pointer.
  if (r == 0 || c == 0) {
    this->data_ = nullptr;
    this->num_rows_ = this->num_cols_ = this->stride_ = 0;
    return;
  }
  // Widened before multiplying so large offsets do not overflow 32 bits; ro = 2, co = 3 with
  // stride 8 starts at element 19.
  this->data_ = M.Data_workaround() + static_cast<int64_t>(ro) * M.Stride() + co;
  this->num_rows_ = r;
  this->num_cols_ = c;
  this->stride_ = M.Stride();
}

template <typename Real>
inline SubMatrix<Real>::SubMatrix(const Real* data, int32_t rows, int32_t cols,
                                  int32_t stride) {
  if (data == nullptr) {
    this->data_ = nullptr;
    this->num_rows_ = this->num_cols_ = this->stride_ = 0;
    return;
  }
  // Drops const, so writing through the view modifies the caller's array.
  this->data_ = const_cast<Real*>(data);
  this->num_rows_ = rows;
  this->num_cols_ = cols;
  this->stride_ = stride;
}

template <typename Real>
inline SubVector<Real> MatrixBase<Real>::Row(int32_t r) {
  return SubVector<Real>(RowData(r), num_cols_);
}

template <typename Real>
inline const SubVector<Real> MatrixBase<Real>::Row(int32_t r) const {
  return SubVector<Real>(RowData(r), num_cols_);
}

// Although const, this returns a view through which the elements can be changed.
template <typename Real>
inline SubMatrix<Real> MatrixBase<Real>::Range(int32_t ro, int32_t r,
                                               int32_t co, int32_t c) const {
  return SubMatrix<Real>(*this, ro, r, co, c);
}

template <typename Real>
inline SubMatrix<Real> MatrixBase<Real>::RowRange(int32_t ro, int32_t r) const {
  return SubMatrix<Real>(*this, ro, r, 0, num_cols_);
}

template <typename Real>
inline SubMatrix<Real> MatrixBase<Real>::ColRange(int32_t co, int32_t c) const {
  return SubMatrix<Real>(*this, 0, num_rows_, co, c);
}

}  // namespace kaldi

#endif  // MATRIX_KALDI_MATRIX_INL_H_

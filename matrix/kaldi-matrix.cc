// Storage of kaldi::Matrix (aligned allocation, resize, swap, row removal),
// the copying constructors and assignments, and the same-type fills and
// copies of kaldi::MatrixBase; the whole-class instantiations of the three
// matrix templates for every element type.

#include "matrix/kaldi-matrix.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "matrix/fast_blas.h"

namespace kaldi {

namespace {

// Elements of T that fill 16 bytes; every default stride is a multiple.
template <typename Real>
constexpr int32_t AlignmentUnit() {
  // Gives 4 for float, 2 for double, 8 for int16_t and 16 for the one-byte types. Init rounds the
  // column count up to a multiple of this, which puts the start of every padded row on a 16-byte
  // boundary.
  return 16 / static_cast<int32_t>(sizeof(Real));
}

}  // namespace

// ---- MatrixBase: filling and copying ----

template <typename Real>
void MatrixBase<Real>::SetZero() {
  // With no gap between rows the block is one contiguous run and a single memset covers it. An
  // empty matrix has zero columns and zero stride, so it also lands here, and the null test keeps
  // memset from getting a null pointer.
  if (num_cols_ == stride_) {
    if (data_ != nullptr) {
      std::memset(data_, 0,
                  static_cast<size_t>(num_rows_) * num_cols_ * sizeof(Real));
    }
  } else {
    // Padded rows are cleared one at a time so that the gap after each keeps its contents;
    // ClearPad is the method that zeroes the gaps.
    for (int32_t r = 0; r < num_rows_; ++r) {
      std::memset(RowData(r), 0, static_cast<size_t>(num_cols_) * sizeof(Real));
    }
  }
}

template <typename Real>
void MatrixBase<Real>::Set(Real value) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    Real* row = RowData(r);
    for (int32_t c = 0; c < num_cols_; ++c) row[c] = value;
  }
}

template <typename Real>
void MatrixBase<Real>::SetUnit() {
  SetZero();
  // The diagonal ends at the shorter side, so a 3 x 5 matrix gets ones at (0,0), (1,1) and (2,2).
  const int32_t n = num_rows_ < num_cols_ ? num_rows_ : num_cols_;
  for (int32_t i = 0; i < n; ++i) (*this)(i, i) = Real(1);
}

template <typename Real>
void MatrixBase<Real>::ClearPad() {
  if (num_cols_ == stride_) return;
  for (int32_t r = 0; r < num_rows_; ++r) {
    Real* row = RowData(r);
    for (int32_t c = num_cols_; c < stride_; ++c) row[c] = Real(0);
  }
}

// Swaps each element below the diagonal with its mirror above it. Because j stays below i, a pair
// is visited once; running j over the full row would swap everything back. The matrix must be
// square, since (j, i) is addressed with the row and column limits exchanged.
template <typename Real>
void MatrixBase<Real>::Transpose() {
  for (int32_t i = 1; i < num_rows_; ++i) {
    for (int32_t j = 0; j < i; ++j) std::swap((*this)(i, j), (*this)(j, i));
  }
}

namespace matrix_internal {

// Row r of dst <- row r of src (kNoTrans) or column r of src (kTrans).
template <typename Real>
void CopySameType(const MatrixBase<Real>& src, MatrixTransposeType trans,
                  MatrixBase<Real>* dst) {
  // The loop bounds come from dst alone, so src must already have the matching size, or the
  // swapped size for kTrans.
  const int32_t rows = dst->NumRows(), cols = dst->NumCols();
  if (trans == kNoTrans) {
    for (int32_t r = 0; r < rows; ++r) {
      // Copying per row lets the two matrices have different strides and leaves the gaps of dst
      // alone.
      zelvar::FastBlas::copy<Real>(cols, src.RowData(r), 1, dst->RowData(r), 1,
                                   true);
    }
  } else {
    for (int32_t r = 0; r < rows; ++r) {
      // Column r of src starts at element r of its first row, and its next entry lies one stride
      // further on.
      zelvar::FastBlas::copy<Real>(cols, src.Data() + r, src.Stride(),
                                   dst->RowData(r), 1, true);
    }
  }
}

// Element (r, c) of dst <- M(r, c) or M(c, r), converted by static_cast:
// nearest float from double, exact double from float, and the low bits of
// the two's-complement value for the narrowing integer copies.
template <typename Real, typename OtherReal>
void CopyConverting(const MatrixBase<OtherReal>& src, MatrixTransposeType trans,
                    MatrixBase<Real>* dst) {
  const int32_t rows = dst->NumRows(), cols = dst->NumCols();
  for (int32_t r = 0; r < rows; ++r) {
    Real* out = dst->RowData(r);
    if (trans == kNoTrans) {
      const OtherReal* in = src.RowData(r);
      for (int32_t c = 0; c < cols; ++c) out[c] = static_cast<Real>(in[c]);
    } else {
      for (int32_t c = 0; c < cols; ++c) out[c] = static_cast<Real>(src(c, r));
    }
  }
}

}  // namespace matrix_internal

template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromMat(const MatrixBase<OtherReal>& M,
                                   MatrixTransposeType trans) {
  // A matrix that shares the element pointer is this matrix (or overlaps it
  // exactly): nothing to copy, also with kTrans.
  if (static_cast<const void*>(M.Data()) == static_cast<const void*>(data_)) {
    // Two matrices without storage also return here, since both pointers are null.
    return;
  }
  // The branch must be chosen at compile time: CopySameType takes one element type for both
  // matrices, so the call would not compile for a converting pair.
  if constexpr (std::is_same_v<Real, OtherReal>) {
    matrix_internal::CopySameType<Real>(M, trans, this);
  } else {
    matrix_internal::CopyConverting<Real, OtherReal>(M, trans, this);
  }
}

// ---- Matrix: construction and storage ----

template <typename Real>
Matrix<Real>::Matrix() : MatrixBase<Real>(nullptr, 0, 0, 0) {}

template <typename Real>
Matrix<Real>::Matrix(int32_t rows, int32_t cols, MatrixResizeType resize_type,
                     MatrixStrideType stride_type)
    : MatrixBase<Real>(nullptr, 0, 0, 0) {
  // The base starts with a null pointer and zero counts, so Resize finds nothing to free and goes
  // on to Init. For the same reason kCopyData acts as kSetZero here.
  Resize(rows, cols, resize_type, stride_type);
}

template <typename Real>
Matrix<Real>::Matrix(const Matrix<Real>& M)
    : MatrixBase<Real>(nullptr, 0, 0, 0) {
  // kUndefined avoids zeroing elements that the copy overwrites at once. The stride of M is not
  // carried over: a packed source gives a padded copy.
  Resize(M.NumRows(), M.NumCols(), kUndefined, kDefaultStride);
  matrix_internal::CopySameType<Real>(M, kNoTrans, this);
}

template <typename Real>
Matrix<Real>::Matrix(const MatrixBase<Real>& M, MatrixTransposeType trans)
    : MatrixBase<Real>(nullptr, 0, 0, 0) {
  if (trans == kNoTrans) {
    Resize(M.NumRows(), M.NumCols(), kUndefined, kDefaultStride);
  } else {
    // A transposed copy exchanges the counts first, because CopySameType takes its loop bounds
    // from the new matrix. A 3 x 5 source gives 5 x 3.
    Resize(M.NumCols(), M.NumRows(), kUndefined, kDefaultStride);
  }
  matrix_internal::CopySameType<Real>(M, trans, this);
}

template <typename Real>
template <typename OtherReal>
Matrix<Real>::Matrix(const MatrixBase<OtherReal>& M, MatrixTransposeType trans)
    : MatrixBase<Real>(nullptr, 0, 0, 0) {
  if (trans == kNoTrans) {
    Resize(M.NumRows(), M.NumCols(), kUndefined, kDefaultStride);
  } else {
    Resize(M.NumCols(), M.NumRows(), kUndefined, kDefaultStride);
  }
  this->CopyFromMat(M, trans);
}

template <typename Real>
Matrix<Real>::~Matrix() {
  Destroy();
}

template <typename Real>
Matrix<Real>& Matrix<Real>::operator=(const MatrixBase<Real>& src) {
  // At equal size the storage and stride are kept. Self-assignment therefore never reaches Resize,
  // and CopyFromMat then returns on the equal pointers.
  if (this->num_rows_ != src.NumRows() || this->num_cols_ != src.NumCols()) {
    Resize(src.NumRows(), src.NumCols(), kUndefined, kDefaultStride);
  }
  this->CopyFromMat(src, kNoTrans);
  return *this;
}

// Must be defined even though the base-class overload exists: the implicit copy assignment would
// copy the raw pointer, and two matrices would free one block. The cast selects the other
// overload; without it this operator would call itself.
template <typename Real>
Matrix<Real>& Matrix<Real>::operator=(const Matrix<Real>& src) {
  return *this = static_cast<const MatrixBase<Real>&>(src);
}

template <typename Real>
void Matrix<Real>::Init(int32_t rows, int32_t cols,
                        MatrixStrideType stride_type) {
  // The product is taken in 64 bits because 65536 x 65536 would wrap to 0 in 32 bits. If either
  // count is zero the result is 0 x 0, so a request for 0 x 5 does not remember the 5.
  if (static_cast<int64_t>(rows) * cols == 0) {
    this->data_ = nullptr;
    this->num_rows_ = this->num_cols_ = this->stride_ = 0;
    return;
  }
  // Two negative counts have a positive product and pass the zero test, so the signs need their
  // own check.
  if (rows < 0 || cols < 0) throw std::bad_alloc();
  const int32_t unit = AlignmentUnit<Real>();
  // Rounds up to whole units: 5 float columns give (5 + 3) / 4 * 4 = 8, and 5 double columns give
  // 6.
  const int64_t aligned = (static_cast<int64_t>(cols) + unit - 1) / unit * unit;
  // Row offsets are int32_t-sized element counts in the callers' arithmetic.
  if (aligned > INT32_MAX) throw std::bad_alloc();
  // The size uses the aligned stride for packed layouts too. A 3 x 5 float matrix takes 3 * 8 * 4
  // = 96 bytes, of which packed rows use the first 60.
  const uint64_t bytes =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(aligned) * sizeof(Real);
  void* block = nullptr;
  if (posix_memalign(&block, 16, bytes) != 0 || block == nullptr) {
    throw std::bad_alloc();
  }
  // The fields are set only after the allocation has succeeded, so an exception above leaves them
  // as they were.
  this->data_ = static_cast<Real*>(block);
  this->num_rows_ = rows;
  this->num_cols_ = cols;
  // With packed rows only the start of the block is sure to be aligned; row 1 of a 5-column float
  // matrix begins at byte 20.
  this->stride_ = stride_type == kDefaultStride ? static_cast<int32_t>(aligned)
                                                : cols;
}

template <typename Real>
void Matrix<Real>::Resize(int32_t rows, int32_t cols,
                          MatrixResizeType resize_type,
                          MatrixStrideType stride_type) {
  // The test for different layouts works one way only: a packed matrix resized to its current size
  // with kDefaultStride stays packed.
  const bool same_size =
      this->data_ != nullptr && rows == this->num_rows_ && cols == this->num_cols_;
  // A packed layout asked for while the rows are padded needs new storage.
  const bool needs_packing =
      stride_type != kDefaultStride && this->stride_ != this->num_cols_;
  if (resize_type == kCopyData) {
    // With nothing to keep, the request becomes a plain zeroing resize and continues below.
    if (this->data_ == nullptr || rows == 0) {
      resize_type = kSetZero;
    } else if (same_size && !needs_packing) {
      return;
    } else {
      // Zeroing is needed only when some new element lies outside the old block. Going from 3 x 5
      // to 4 x 2 grows in rows: the overlap is 3 x 2 and row 3 stays zero. If neither count grows,
      // the copy fills all of tmp.
      const bool grows = rows > this->num_rows_ || cols > this->num_cols_;
      Matrix<Real> tmp(rows, cols, grows ? kSetZero : kUndefined, stride_type);
      const int32_t r = rows < this->num_rows_ ? rows : this->num_rows_;
      const int32_t c = cols < this->num_cols_ ? cols : this->num_cols_;
      tmp.Range(0, r, 0, c).CopyFromMat(this->Range(0, r, 0, c), kNoTrans);
      Swap(&tmp);
      return;  // tmp frees the old storage
    }
  }
  if (this->data_ != nullptr) {
    if (same_size && !needs_packing) {
      if (resize_type == kSetZero) this->SetZero();
      return;
    }
    // The old block is freed before the new one is allocated, so the two never exist together,
    // unlike in the kCopyData path.
    Destroy();
  }
  Init(rows, cols, stride_type);
  if (resize_type == kSetZero) this->SetZero();
}

// Resetting the fields makes a second call harmless, including the one from the destructor, and
// lets Init follow directly.
template <typename Real>
void Matrix<Real>::Destroy() {
  if (this->data_ != nullptr) free(this->data_);
  this->data_ = nullptr;
  this->num_rows_ = this->num_cols_ = this->stride_ = 0;
}

// Views follow the block, not the object: after a swap, a SubMatrix taken from this matrix looks
// into storage owned by other.
template <typename Real>
void Matrix<Real>::Swap(Matrix<Real>* other) {
  std::swap(this->data_, other->data_);
  std::swap(this->num_cols_, other->num_cols_);
  std::swap(this->num_rows_, other->num_rows_);
  std::swap(this->stride_, other->stride_);
}

template <typename Real>
void Matrix<Real>::RemoveRow(int32_t i) {
  // Rows must move in ascending order, so that each is read before the next copy overwrites it.
  // Removing row 1 of 4 copies row 2 to 1, then row 3 to 2. Removing the last remaining row leaves
  // zero rows with the block still allocated.
  for (int32_t j = i + 1; j < this->num_rows_; ++j) {
    zelvar::FastBlas::copy<Real>(this->num_cols_, this->RowData(j), 1,
                                 this->RowData(j - 1), 1, true);
  }
  --this->num_rows_;
}

template <typename Real>
void Matrix<Real>::Transpose() {
  if (this->num_rows_ == this->num_cols_) {
    MatrixBase<Real>::Transpose();
    return;
  }
  // A non-square shape needs another row length, so a transposed copy is built and swapped in; its
  // destructor frees the old block. The square case above keeps block and stride.
  Matrix<Real> transposed(*this, kTrans);
  Swap(&transposed);
}

// CopyFromMat is itself a template, and instantiating the class does not instantiate member
// templates, so each pair of element types must be named. The assignments of Matrix depend on the
// same-type pairs.
#define KALDI_MATRIX_SAME_TYPE_COPY(T)                         \
  template void MatrixBase<T>::CopyFromMat(const MatrixBase<T>&, \
                                           MatrixTransposeType);
KALDI_MATRIX_SAME_TYPE_COPY(float)
KALDI_MATRIX_SAME_TYPE_COPY(double)
KALDI_MATRIX_SAME_TYPE_COPY(int8_t)
KALDI_MATRIX_SAME_TYPE_COPY(int16_t)
KALDI_MATRIX_SAME_TYPE_COPY(int32_t)
KALDI_MATRIX_SAME_TYPE_COPY(uint8_t)
#undef KALDI_MATRIX_SAME_TYPE_COPY

template void MatrixBase<float>::CopyFromMat(const MatrixBase<double>&,
                                             MatrixTransposeType);
template void MatrixBase<double>::CopyFromMat(const MatrixBase<float>&,
                                              MatrixTransposeType);
// For the integer types only narrowing from int32_t is instantiated here, not widening back to it.
template void MatrixBase<int8_t>::CopyFromMat(const MatrixBase<int32_t>&,
                                              MatrixTransposeType);
template void MatrixBase<int16_t>::CopyFromMat(const MatrixBase<int32_t>&,
                                               MatrixTransposeType);
// The converting constructor is a member template too, and is needed in both directions between
// float and double.
template Matrix<float>::Matrix(const MatrixBase<double>&, MatrixTransposeType);
template Matrix<double>::Matrix(const MatrixBase<float>&, MatrixTransposeType);

// These lines emit the ordinary members whose definitions are visible at this point. A new element
// type needs a line in each of the three class groups as well as a same-type copy above.
template class MatrixBase<float>;
template class MatrixBase<double>;
template class MatrixBase<int8_t>;
template class MatrixBase<int16_t>;
template class MatrixBase<int32_t>;
template class MatrixBase<uint8_t>;
template class Matrix<float>;
template class Matrix<double>;
template class Matrix<int8_t>;
template class Matrix<int16_t>;
template class Matrix<int32_t>;
template class Matrix<uint8_t>;
template class SubMatrix<float>;
template class SubMatrix<double>;
template class SubMatrix<int8_t>;
template class SubMatrix<int16_t>;
template class SubMatrix<int32_t>;
template class SubMatrix<uint8_t>;

}  // namespace kaldi

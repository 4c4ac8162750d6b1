// Two-dimensional row-major arrays of numbers: kaldi::MatrixBase (element
// pointer, column count, row count and stride, on which every matrix operation
// is defined), kaldi::Matrix (owns one 16-byte aligned block) and
// kaldi::SubMatrix (borrows a block of another matrix or of a raw buffer).
//
//   kaldi::Matrix<float> m(3, 5);              // zeros, stride 8
//   kaldi::SubMatrix<float> top = m.RowRange(0, 2);
//   m.Row(2).Set(1.0f);
//
// Rows start on 16-byte boundaries: the default stride is the column count
// rounded up to a multiple of 16 bytes (kStrideEqualNumCols puts the rows back
// to back). Resize to the current size keeps the storage, Swap moves storage
// without copying, and views never allocate or free. Instantiated for float,
// double, int8_t, int16_t, int32_t and uint8_t. Indices, offsets and sizes are
// preconditions kept by the callers and are not checked.
//
// Members are grouped by area; each area is defined in its own .cc file under
// matrix/ and instantiated there member by member for the element types it
// serves (never with a whole-class `template class`, which belongs to
// matrix/kaldi-matrix.cc).
#ifndef MATRIX_KALDI_MATRIX_H_
#define MATRIX_KALDI_MATRIX_H_

#include <cstdint>
#include <iosfwd>

#include "matrix/kaldi-vector.h"
#include "matrix/matrix-common.h"

namespace kaldi {

template <typename Real>
class MatrixBase {
 public:
  friend class Matrix<Real>;
  friend class SubMatrix<Real>;

  // ---- Accessors and views (matrix/kaldi-matrix-inl.h) ----
  int32_t NumRows() const { return num_rows_; }
  int32_t NumCols() const { return num_cols_; }
  int32_t Stride() const { return stride_; }
  // Rows times stride times element size, alignment gaps included.
  int64_t SizeInBytes() const {
    return static_cast<int64_t>(num_rows_) * stride_ * sizeof(Real);
  }
  Real* Data() { return data_; }
  const Real* Data() const { return data_; }
  // The element pointer, writable, from a read-only matrix.
  Real* Data_workaround() const { return data_; }
  Real* RowData(int32_t r) { return data_ + static_cast<int64_t>(r) * stride_; }
  const Real* RowData(int32_t r) const {
    return data_ + static_cast<int64_t>(r) * stride_;
  }
  Real& operator()(int32_t r, int32_t c) { return RowData(r)[c]; }
  Real operator()(int32_t r, int32_t c) const { return RowData(r)[c]; }
  Real& Index(int32_t r, int32_t c) { return RowData(r)[c]; }
  // Row r as a vector view.
  SubVector<Real> Row(int32_t r);
  const SubVector<Real> Row(int32_t r) const;
  // The r x c block at (ro, co); empty when r or c is 0.
  SubMatrix<Real> Range(int32_t ro, int32_t r, int32_t co, int32_t c) const;
  SubMatrix<Real> RowRange(int32_t ro, int32_t r) const;
  SubMatrix<Real> ColRange(int32_t co, int32_t c) const;

  // ---- Filling and copying (matrix/kaldi-matrix.cc) ----
  // Every element 0; the alignment gaps are not touched unless the stride
  // equals the column count.
  void SetZero();
  // Every element <- value; the alignment gaps are not touched.
  void Set(Real value);
  // Zeros, with ones on the main diagonal.
  void SetUnit();
  // Zeroes the alignment gap (columns NumCols() ... Stride() - 1) of each row.
  void ClearPad();
  // In-place transpose of a square matrix.
  void Transpose();
  // Copies M (same size, or the transposed size with kTrans). Nothing happens
  // when M has this matrix's element pointer. Same type: row block copies.
  // Conversions: float from double rounds to
  // nearest, double from float is exact, int8_t and int16_t from int32_t keep
  // the low bits (300 -> 44 in int8_t).
  template <typename OtherReal>
  void CopyFromMat(const MatrixBase<OtherReal>& M,
                   MatrixTransposeType trans = kNoTrans);

  // ---- File format (matrix/kaldi-matrix-io.cc) ----
  // Writes the binary ("FM"/"DM" token) or text form; the stride is never
  // written.
  void Write(std::ostream& os, bool binary) const;
  // Reads a whole matrix, which must have this matrix's size.
  void Read(std::istream& is, bool binary, bool add = false);

  virtual ~MatrixBase() {}

 protected:
  MatrixBase() : data_(nullptr) {}
  MatrixBase(Real* data, int32_t cols, int32_t rows, int32_t stride)
      : data_(data), num_cols_(cols), num_rows_(rows), stride_(stride) {}

  Real* data_;
  int32_t num_cols_;
  int32_t num_rows_;
  int32_t stride_;
};

// A matrix that owns its storage: one block from posix_memalign (alignment
// 16) of rows x aligned stride elements, freed on destruction.
template <typename Real>
class Matrix : public MatrixBase<Real> {
 public:
  Matrix();
  Matrix(int32_t rows, int32_t cols, MatrixResizeType resize_type = kSetZero,
         MatrixStrideType stride_type = kDefaultStride);
  Matrix(const Matrix<Real>& M);
  // A copy of M, or of its transpose with kTrans, with the default stride.
  explicit Matrix(const MatrixBase<Real>& M,
                  MatrixTransposeType trans = kNoTrans);
  // A copy of a matrix of the other floating type (float <-> double).
  template <typename OtherReal>
  explicit Matrix(const MatrixBase<OtherReal>& M,
                  MatrixTransposeType trans = kNoTrans);
  ~Matrix() override;

  // Resizes (when the size differs) with kUndefined and the default stride,
  // then copies src.
  Matrix<Real>& operator=(const MatrixBase<Real>& src);
  Matrix<Real>& operator=(const Matrix<Real>& src);

  // Changes the size. A resize to the current size keeps the storage (with
  // kSetZero the elements become 0), except that asking for
  // kStrideEqualNumCols when the stride differs from the column count
  // reallocates with packed rows. kCopyData keeps the top-left block and
  // zeroes new elements; it allocates before it frees, so on std::bad_alloc
  // the matrix is unchanged (the other types leave it empty).
  void Resize(int32_t rows, int32_t cols,
              MatrixResizeType resize_type = kSetZero,
              MatrixStrideType stride_type = kDefaultStride);
  // Allocates storage for a matrix without storage; frees and zeroes nothing.
  void Init(int32_t rows, int32_t cols, MatrixStrideType stride_type);
  // Frees the storage: null data, all counts 0.
  void Destroy();
  // Exchanges storage and counts with other; no element moves.
  void Swap(Matrix<Real>* other);
  // Removes row i; later rows move up; storage and stride stay.
  void RemoveRow(int32_t i);
  // Transposes; a non-square matrix gets the default stride.
  void Transpose();

  // ---- File format (matrix/kaldi-matrix-io.cc) ----
  // Replaces size and contents with the matrix in the stream.
  void Read(std::istream& is, bool binary, bool add = false);
  // Reads the first entry of an archive stream: a key, a separator and a
  // matrix in binary (after "\0B") or text form.
  void ReadMatrixFromArkFile(std::istream& is);
};

// A borrowed block of a matrix or of a raw buffer. Must not outlive what it
// looks into, which must not be resized meanwhile.
template <typename Real>
class SubMatrix : public MatrixBase<Real> {
 public:
  // Rows ro ... ro + r - 1 and columns co ... co + c - 1 of M; the empty view
  // when r or c is 0.
  SubMatrix(const MatrixBase<Real>& M, int32_t ro, int32_t r, int32_t co,
            int32_t c);
  // rows x cols elements at data with the given stride; the empty view when
  // data is null. data must hold rows x stride elements.
  SubMatrix(const Real* data, int32_t rows, int32_t cols, int32_t stride);
  SubMatrix(const SubMatrix<Real>& other)
      : MatrixBase<Real>(other.data_, other.num_cols_, other.num_rows_,
                         other.stride_) {}
  SubMatrix<Real>& operator=(const SubMatrix<Real>&) = delete;
  ~SubMatrix() override {}
};

// True when A and B have the same row count, column count and stride.
template <typename Real>
bool SameDimAndStride(const MatrixBase<Real>& A, const MatrixBase<Real>& B) {
  return A.NumRows() == B.NumRows() && A.NumCols() == B.NumCols() &&
         A.Stride() == B.Stride();
}

}  // namespace kaldi

#include "matrix/kaldi-matrix-inl.h"

#endif  // MATRIX_KALDI_MATRIX_H_

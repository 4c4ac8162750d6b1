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
#include <vector>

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

  // ---- Products and structured updates (matrix/kaldi-matrix-products.cc) ----
  // R and C are this matrix's row and column counts; op(X) is X for kNoTrans
  // and its transpose for kTrans. Shapes, indices and ranges are
  // preconditions (AddMatMat alone checks its shapes). Members marked
  // "float, double" or "float" exist only for those element types; the others
  // exist for float, double, int8_t, int16_t and int32_t.

  // Every element x <- alpha * x.
  void Scale(Real alpha);
  // x <- x * A(i, j); x <- x / A(i, j).
  void MulElements(const MatrixBase<Real>& A);
  void DivElements(const MatrixBase<Real>& A);
  // this <- this + alpha * op(A). A may be this same object (kTrans needs a
  // square matrix).
  void AddMat(Real alpha, const MatrixBase<Real>& A,
              MatrixTransposeType transA = kNoTrans);
  // this <- beta * this + alpha * op(A) * op(B); with alpha 0 only the
  // scaling. Throws the toolkit error when the shapes do not agree.
  void AddMatMat(Real alpha, const MatrixBase<Real>& A,
                 MatrixTransposeType transA, const MatrixBase<Real>& B,
                 MatrixTransposeType transB, Real beta);
  // this <- beta * this + alpha * op(A) * op(B) * op(C), through one
  // temporary product of the cheaper association.
  void AddMatMatMat(Real alpha, const MatrixBase<Real>& A,
                    MatrixTransposeType transA, const MatrixBase<Real>& B,
                    MatrixTransposeType transB, const MatrixBase<Real>& C,
                    MatrixTransposeType transC, Real beta);
  // Lower triangle with the diagonal of this <- beta * this +
  // alpha * op(A) * op(A)^T; the upper triangle is left as it was.
  void SymAddMat2(Real alpha, const MatrixBase<Real>& A,
                  MatrixTransposeType transA, Real beta);
  // As AddMatMat, skipping the zero elements of B (AddMatSmat) or of A
  // (AddSmatMat); alpha is applied per term.
  void AddMatSmat(Real alpha, const MatrixBase<Real>& A,
                  MatrixTransposeType transA, const MatrixBase<Real>& B,
                  MatrixTransposeType transB, Real beta);
  void AddSmatMat(Real alpha, const MatrixBase<Real>& A,
                  MatrixTransposeType transA, const MatrixBase<Real>& B,
                  MatrixTransposeType transB, Real beta);
  // Products with a packed symmetric matrix: unsupported, they end the
  // process (through CopyFromSp).
  void AddMatSp(Real alpha, const MatrixBase<Real>& A,
                MatrixTransposeType transA, const SpMatrix<Real>& B, Real beta);
  void AddSpMat(Real alpha, const SpMatrix<Real>& A, const MatrixBase<Real>& B,
                MatrixTransposeType transB, Real beta);
  // AddMatMat with the packed lower-triangular B expanded into a temporary.
  void AddMatTp(Real alpha, const MatrixBase<Real>& A,
                MatrixTransposeType transA, const TpMatrix<Real>& B,
                MatrixTransposeType transB, Real beta);
  // float, double. When A is at least as large as this (op(A) R x C blocks):
  // adds alpha * op(X) for every whole block X of A. When A is smaller: adds
  // alpha * A to every A-sized block of this (kNoTrans only, and the sizes
  // must divide; otherwise the toolkit error).
  void AddMatBlocks(Real alpha, const MatrixBase<Real>& A,
                    MatrixTransposeType transA = kNoTrans);

  // Rank-one update this(i, j) <- this(i, j) + (a_i * alpha) * b_j; nothing
  // when alpha is 0 (same type). float, double; a and b of either type.
  template <typename OtherReal>
  void AddVecVec(Real alpha, const VectorBase<OtherReal>& a,
                 const VectorBase<OtherReal>& b);
  // Every row <- row + alpha * v (C elements).
  void AddVecToRows(Real alpha, const VectorBase<Real>& v);
  // float. Every column <- column + alpha * v (R elements).
  void AddVecToCols(Real alpha, const VectorBase<Real>& v);
  // this <- beta * this + diag(v) * op(M) scaled by alpha, row by row.
  void AddDiagVecMat(Real alpha, const VectorBase<Real>& v,
                     const MatrixBase<Real>& M, MatrixTransposeType transM,
                     Real beta = 1.0);
  // this <- beta * this + op(M) * diag(v) scaled by alpha, column by column.
  void AddMatDiagVec(Real alpha, const MatrixBase<Real>& M,
                     MatrixTransposeType transM, const VectorBase<Real>& v,
                     Real beta = 1.0);
  // Row i <- s_i * row i; column j <- s_j * column j; row i <- row i / d_i
  // (through the rounded reciprocals).
  void MulRowsVec(const VectorBase<Real>& s);
  void MulColsVec(const VectorBase<Real>& s);
  void DivRowsVec(const VectorBase<Real>& d);
  // Group k of g = C / S.NumCols() elements of row i <- S(i, k) times itself.
  void MulRowsGroupMat(const MatrixBase<Real>& S);

  // this(i, j) <- (A(i, j) * alpha) * B(i, j) + this(i, j) * beta.
  void AddMatMatElements(Real alpha, const MatrixBase<Real>& A,
                         const MatrixBase<Real>& B, Real beta);
  // this(i, j) <- a * (b / c), or a when c is 0, in single precision (also
  // for double), over A's rows and columns.
  void SetMatMatDivMat(const MatrixBase<Real>& A, const MatrixBase<Real>& B,
                       const MatrixBase<Real>& C);
  // this <- A (unless A is this matrix), times B, divided by C.
  void AddMatMatDivMat(const MatrixBase<Real>& A, const MatrixBase<Real>& B,
                       const MatrixBase<Real>& C);
  // float, double. this(row, column) <- weight * alpha + this(row, column),
  // entry by entry.
  void AddElements(Real alpha, const std::vector<MatrixElement<Real>>& input);

  // Gathers and scatters. Index arrays have one int32_t per destination row
  // (column); pointer arrays one row pointer per row, null meaning no row.
  // Row i <- row indices[i] of src, or zeros when the index is negative.
  void CopyRows(const MatrixBase<Real>& src, const int32_t* indices);
  // Row i <- the C elements at src[i], or zeros when it is null.
  void CopyRows(const Real* const* src);
  // The C elements at dst[i] <- row i, for every non-null dst[i].
  void CopyToRows(Real* const* dst) const;
  // Row i <- row i + alpha * row indexes[i] of src; an index of -1 skips.
  void AddRows(Real alpha, const MatrixBase<Real>& src, const int32_t* indexes);
  // Row i <- row i + alpha * the C elements at src[i], for non-null src[i].
  void AddRows(Real alpha, const Real* const* src);
  // The C elements at dst[i] <- themselves + alpha * row i, non-null dst[i].
  void AddToRows(Real alpha, Real* const* dst) const;
  // Column j <- column indices[j] of src, or zeros when negative.
  void CopyCols(const MatrixBase<Real>& src, const int32_t* indices);
  // this(i, j) <- this(i, j) + src(i, indices[j]) for indices[j] >= 0.
  void AddCols(const MatrixBase<Real>& src, const int32_t* indices);
  // Row i <- row i times row indexes[i] of src, element by element, for
  // indexes[i] >= 0. count is not used: R entries are read.
  void MulRows(const MatrixBase<Real>& src, const int32_t* indexes,
               int32_t count);
  // float. this(i, j) <- (sum of src(k, j), ranges[i].first <= k <
  // ranges[i].second) + this(i, j). count is not used.
  void AddRowRanges(const MatrixBase<Real>& src,
                    const std::vector<Int32Pair>& ranges);
  void AddRowRanges(const MatrixBase<Real>& src, const Int32Pair* ranges,
                    int32_t count);
  // float, double. this(i, j) <- sum of src(i, k), ranges[j].first <= k <
  // ranges[j].second (0 for an empty range). count is not used.
  void SumColumnRanges(const MatrixBase<Real>& src, const Int32Pair* ranges,
                       int32_t count);

  // Filling from vectors and triangles.
  // v of R * C elements: the rows one after another; v of C elements: every
  // row. Any other size throws the toolkit error. The other floating type
  // (float, double) converts.
  template <typename OtherReal>
  void CopyRowsFromVec(const VectorBase<OtherReal>& v);
  // v of R * C elements: the columns one after another; v of R elements:
  // every column. Any other size throws the toolkit error.
  void CopyColsFromVec(const VectorBase<Real>& v);
  // float. Row r <- the first C elements of v.
  void CopyRowFromVec(const VectorBase<Real>& v, int32_t row);
  // this(i, col) <- v_i for i < v.Dim().
  void CopyColFromVec(const VectorBase<Real>& v, int32_t col);
  // this(i, i) <- v_i for i < v.Dim().
  void CopyDiagFromVec(const VectorBase<Real>& v);
  // float, double. Zeros, then the lower triangle of P (kNoTrans) or its
  // transpose in the upper triangle (kTrans).
  template <typename OtherReal>
  void CopyFromTp(const TpMatrix<OtherReal>& P,
                  MatrixTransposeType trans = kNoTrans);
  // From a packed symmetric matrix of the other floating type: the leading
  // R x R block <- the full symmetric matrix. From the same type: not
  // supported, ends the process.
  template <typename OtherReal>
  void CopyFromSp(const SpMatrix<OtherReal>& M);
  // Square matrices: mirror one triangle onto the other.
  void CopyLowerToUpper();
  void CopyUpperToLower();

  // ---- Element-wise functions and reductions
  //      (matrix/kaldi-matrix-functions.cc) ----
  // float and double. x is an element of this matrix, s the element of a
  // source at the same row and column; sources have at least R rows and C
  // columns. Arithmetic is in Real except where noted; NaN comparisons are
  // false. Double members that round through single precision say so.

  // In place.
  void ApplyFloor(Real floor_val);      // x <- floor_val where floor_val > x
  void ApplyCeiling(Real ceiling_val);  // x <- ceiling_val where it is < x
  void ApplyLog();                      // x <- ln x (logf for float)
  void ApplyExp();                      // x <- e^x
  void ApplyPow(Real power);            // x <- pow(x, power), no special cases
  // Each row through VectorBase::ApplyPowAbs (which may throw).
  void ApplyPowAbs(Real power, bool include_sign = false);
  void ApplyHeaviside();                // x <- (x > 0) ? 1 : 0
  void InvertElements();                // x <- 1 / x
  void Add(Real alpha);                 // x <- x + alpha
  void AddToDiag(Real alpha);           // (i, i) += alpha, i < min(R, C)
  // Gaussian samples (two rand() draws per element, Box-Muller cosine
  // branch), computed in single precision and stored widened for double.
  void SetRandn();
  // Uniform samples in (0, 1], one draw per element after one draw for a
  // RandomState; single precision widened for double.
  void SetRandUniform();
  // Softmax over all elements together; returns max + ln(normaliser).
  // Needs at least one element.
  Real ApplySoftMax();

  // Functions of source matrices.
  void Sigmoid(const MatrixBase<Real>& src);  // 1 / (1 + e^-s); may alias
  void Tanh(const MatrixBase<Real>& src);     // tanh s; may alias
  // s when s > 10, otherwise log1p(e^s).
  void SoftHinge(const MatrixBase<Real>& src);
  void Heaviside(const MatrixBase<Real>& src);  // (s > 0) ? 1 : 0
  // x <- A(i, j) where A(i, j) > x.
  void Max(const MatrixBase<Real>& A);
  // Each row <- its softmax after src is copied in (src may be this matrix).
  void ApplySoftMaxPerRow(const MatrixBase<Real>& src);
  // Each row <- the log-softmax of the src row. For double the log of the
  // row's sum is taken in single precision.
  void ApplyLogSoftMaxPerRow(const MatrixBase<Real>& src);

  // Back-propagation: this <- the derivative with respect to the input.
  // diff * value * (1 - value) and diff * (1 - value^2).
  void DiffSigmoid(const MatrixBase<Real>& value, const MatrixBase<Real>& diff);
  void DiffTanh(const MatrixBase<Real>& value, const MatrixBase<Real>& diff);
  // value(i, j) * (diff(i, j) - sum_k value(i, k) * diff(i, k)); this may
  // share storage with diff but not with value.
  void DiffSoftmaxPerRow(const MatrixBase<Real>& value,
                         const MatrixBase<Real>& diff);
  // deriv(i, j) - e^value(i, j) * sum_k deriv(i, k); this may be the
  // out_deriv matrix itself.
  void DiffLogSoftmaxPerRow(const MatrixBase<Real>& out_value,
                            const MatrixBase<Real>& out_deriv);

  // Pooling over groups of columns. GroupPnorm and GroupMax: g =
  // src.NumCols() / C and column j reads source columns j*g ... j*g + g - 1.
  // The Deriv forms are shaped like the input: g = C / output.NumCols().
  // p-norm of each group (p = 0 counts non-zeros, p = infinity is the
  // largest magnitude, powers that overflow are rescaled).
  void GroupPnorm(const MatrixBase<Real>& src, Real power);
  void GroupPnormDeriv(const MatrixBase<Real>& input,
                       const MatrixBase<Real>& output, Real power);
  // GroupPnormDeriv, then MulRowsGroupMat(out_deriv).
  void DiffGroupPnorm(const MatrixBase<Real>& in_value,
                      const MatrixBase<Real>& out_value,
                      const MatrixBase<Real>& out_deriv, Real power);
  // Largest element of each group, seeded with -1e20.
  void GroupMax(const MatrixBase<Real>& src);
  // 1 where the input equals its group's output, otherwise 0.
  void GroupMaxDeriv(const MatrixBase<Real>& input,
                     const MatrixBase<Real>& output);

  // Reductions. Max(), Min(), LogSumExp and ApplySoftMax need at least one
  // element.
  // Row sums in Real added into a single-precision total (also for double).
  Real Sum() const;
  // Sum of (i, i), i < min(R, C); the flag has no effect.
  Real Trace(bool check_square = true) const;
  Real Max() const;
  Real Min() const;
  Real FrobeniusNorm() const;
  // Largest |x|, 0 for an empty matrix; NaN is skipped.
  Real LargestAbsElem() const;
  // ln sum e^x over the elements not below max + ln(epsilon) (or max - prune
  // when prune > 0 and that is higher). For double every element is rounded
  // to single precision first.
  Real LogSumExp(Real prune = -1.0) const;

  // Tests. IsSymmetric and IsDiagonal are relative (off-part against
  // cutoff * on-part), IsUnit and IsZero absolute (largest deviation).
  bool IsSymmetric(Real cutoff = 1.0e-05) const;
  bool IsDiagonal(Real cutoff = 1.0e-05) const;
  bool IsUnit(Real cutoff = 1.0e-05) const;
  bool IsZero(Real cutoff = 1.0e-05) const;
  // Exact equality of every element. Different sizes throw the toolkit
  // error "Equal: size mismatch.".
  bool Equal(const MatrixBase<Real>& other) const;
  // ||this - other|| <= tol * ||this|| (Frobenius norms). Different sizes
  // throw the toolkit error "ApproxEqual: size mismatch.".
  bool ApproxEqual(const MatrixBase<Real>& other, float tol = 0.01) const;
  // mask <- R x C, 1 where this equals other exactly, otherwise 0.
  void EqualElementMask(const MatrixBase<Real>& other, Matrix<Real>* mask) const;
  // Reads every element once (for memory checkers); no other effect.
  void TestUninitialized() const;

  // ---- Orthogonalisation and unsupported decompositions
  //      (matrix/kaldi-matrix-extra.cc) ----
  // float and double. Gram-Schmidt on the rows, in order; a row that
  // vanishes is restarted from Gaussian samples. Needs R <= C: a row that
  // stays dependent for 100 attempts throws the toolkit error "Loop detected
  // while orthogalizing matrix.".
  void OrthogonalizeRows();
  // Not supported: each writes a FATAL line "<name> is not implementd" and
  // ends the process. Svd exists for float only.
  void Invert(Real* log_det = nullptr, Real* det_sign = nullptr,
              bool inverse_needed = true);
  void Svd(VectorBase<Real>* s, MatrixBase<Real>* U,
           MatrixBase<Real>* Vt) const;
  void Svd(VectorBase<Real>* s) const;
  Real Cond() const;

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

// float, double. C[i] <- beta * C[i] + alpha * op(A[i]) * op(B[i]) for every
// i, as AddMatMat; nothing when A is empty or op(B[0]) has no columns.
template <typename Real>
void AddMatMatBatched(Real alpha, std::vector<SubMatrix<Real>*>& C,
                      const std::vector<SubMatrix<Real>*>& A,
                      MatrixTransposeType transA,
                      const std::vector<SubMatrix<Real>*>& B,
                      MatrixTransposeType transB, Real beta);

// float, double. The trace of A * B (kNoTrans) or of A * B^T (kTrans), one
// dot product per row of A, summed in row order in Real.
template <typename Real>
Real TraceMatMat(const MatrixBase<Real>& A, const MatrixBase<Real>& B,
                 MatrixTransposeType trans = kNoTrans);

// float, double (matrix/kaldi-matrix-extra.cc). Orders the singular values
// in s from largest to smallest (by magnitude when sort_on_absolute_value),
// equal keys keeping their order, and permutes the columns of U and the rows
// of Vt alike; either may be null. U needs at least s->Dim() columns and Vt
// as many rows; the ones beyond are left alone.
template <typename Real>
void SortSvd(VectorBase<Real>* s, MatrixBase<Real>* U,
             MatrixBase<Real>* Vt = nullptr,
             bool sort_on_absolute_value = true);

// True when A and B have the same row count, column count and stride.
template <typename Real>
bool SameDimAndStride(const MatrixBase<Real>& A, const MatrixBase<Real>& B) {
  return A.NumRows() == B.NumRows() && A.NumCols() == B.NumCols() &&
         A.Stride() == B.Stride();
}

}  // namespace kaldi

#include "matrix/kaldi-matrix-inl.h"

#endif  // MATRIX_KALDI_MATRIX_H_

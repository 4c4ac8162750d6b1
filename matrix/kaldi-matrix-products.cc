// Matrix products and structured updates of kaldi::MatrixBase: scaling,
// element-wise products, the general and structured products, rank-one and
// diagonal updates, row and column gathers and scatters, range sums and
// fills from vectors and packed triangles. Each member runs on the typed
// loops of zelvar::FastBlas where one fits; the rest are plain loops in the
// order documented per member, so results are reproducible bit for bit.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/log_lite.h"
#include "matrix/fast_blas-inl.h"
#include "matrix/fast_blas.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/packed-matrix.h"
#include "util/kaldi-error.h"

namespace kaldi {

namespace {

using zelvar::FastBlas::axpy;
using zelvar::FastBlas::copy;
using zelvar::FastBlas::scal;

// Rows and columns of op(M).
template <typename Real>
int32_t OpRows(const MatrixBase<Real>& M, MatrixTransposeType t) {
  // Works on the stored shape without touching elements. For a 2 x 3 matrix M, kNoTrans gives 2
  // and any other value gives 3.
  return t == kNoTrans ? M.NumRows() : M.NumCols();
}
template <typename Real>
int32_t OpCols(const MatrixBase<Real>& M, MatrixTransposeType t) {
  // Mirror of OpRows, so the pair gives the shape of op(M); the dimension tests in AddMatMat and
  // the cost estimate in AddMatMatMat are built on the two.
  return t == kNoTrans ? M.NumCols() : M.NumRows();
}

// Row i of op(M) as a pointer and an element increment.
template <typename Real>
const Real* OpRow(const MatrixBase<Real>& M, MatrixTransposeType t, int32_t i,
                  int* inc) {
  *inc = t == kNoTrans ? 1 : M.Stride();
  // A row of the transpose is a stored column, so it starts at element i of the first stored row
  // and steps by the stride. With stride 4, row 1 of the transpose lies at offsets 1, 5, 9. The
  // pointer and the increment belong together: walking it with step 1 would read along the stored
  // row instead.
  return t == kNoTrans ? M.RowData(i) : M.Data() + i;
}

// Column j of op(M) as a pointer and an element increment.
template <typename Real>
const Real* OpCol(const MatrixBase<Real>& M, MatrixTransposeType t, int32_t j,
                  int* inc) {
  *inc = t == kNoTrans ? M.Stride() : 1;
  // The reverse of OpRow: an untransposed column is the strided case, and a column of the
  // transpose is a stored row with step 1.
  return t == kNoTrans ? M.Data() + j : M.RowData(j);
}

// Element (i, j) of a packed lower-triangular or symmetric matrix, j <= i.
template <typename Real>
Real PackedAt(const PackedMatrix<Real>& P, int32_t i, int32_t j) {
  // Rows are packed one after another, row i holding i + 1 elements, so i(i + 1)/2 elements come
  // before it. Element (2, 1) is at 3 + 1 = 4. The cast comes before the multiplication so that
  // the product is formed in 64 bits. A j greater than i would land in a later row, so callers
  // keep j <= i.
  return P.Data()[static_cast<int64_t>(i) * (i + 1) / 2 + j];
}

// The full symmetric matrix of the packed S into the n x n matrix full. For
// float and double this is the same-type CopyFromSp, which is not supported
// and ends the process; the integer types expand the packed elements, so
// that their products go on to AddMatMat (which scales only when alpha is 0).
template <typename Real>
void ExpandSp(const SpMatrix<Real>& S, Matrix<Real>* full) {
  // The choice is made at compile time, so each element type compiles just its own branch.
  if constexpr (std::is_integral_v<Real>) {
    for (int32_t i = 0; i < S.NumRows(); ++i) {
      // Running j up to and including i covers the diagonal, and the double assignment fills both
      // halves. Together they write the whole n x n matrix, which is why AddMatSp and AddSpMat can
      // pass one created with kUndefined.
      for (int32_t j = 0; j <= i; ++j) {
        (*full)(i, j) = (*full)(j, i) = PackedAt(S, i, j);
      }
    }
  } else {
    // Same element type on both sides, so this selects the branch of CopyFromSp that logs at
    // FATAL.
    full->CopyFromSp(S);
  }
}

// Single precision to T: the value itself for floating types; for integer
// types the double-to-integer rule of the typed loops (exact, as every float
// is a double).
template <typename Real>
Real FromFloat(float v) {
  // The integer conversion sits in a discarded branch for float and double, so FromDouble is not
  // instantiated for them here.
  if constexpr (std::is_floating_point_v<Real>) {
    return static_cast<Real>(v);
  } else {
    return zelvar::fast_blas_internal::FromDouble<Real>(v);
  }
}

// a + b and a * b: wrapped to the width of integer element types (without
// signed overflow), the plain operation for floating types.
using zelvar::fast_blas_internal::Plus;
using zelvar::fast_blas_internal::Times;

}  // namespace

// ---- Scaling and element-wise products ----

template <typename Real>
void MatrixBase<Real>::Scale(Real alpha) {
  // When the stride equals the column count there is no padding between rows, and the matrix can
  // be scaled as one vector of rows times columns elements. Otherwise it goes row by row, which
  // leaves the padding elements untouched.
  if (num_cols_ == stride_) {
    scal<Real>(num_rows_ * num_cols_, alpha, data_, 1, true);
  } else {
    for (int32_t r = 0; r < num_rows_; ++r) {
      scal<Real>(num_cols_, alpha, RowData(r), 1, true);
    }
  }
}

// Multiplies each element of this by the element of A at the same place. A must have at least the
// rows and columns of this; the sizes are not compared here.
template <typename Real>
void MatrixBase<Real>::MulElements(const MatrixBase<Real>& A) {
  // Both matrices must be free of padding for the single pass. If just one of them is padded, the
  // same linear offset would mean different (row, column) places in the two, so the row loop is
  // used instead.
  if (num_cols_ == stride_ && A.NumCols() == A.Stride()) {
    zelvar::FastBlas::mul_elements<Real>(num_rows_ * num_cols_, A.Data(), 1,
                                         data_, 1, true);
  } else {
    for (int32_t r = 0; r < num_rows_; ++r) {
      zelvar::FastBlas::mul_elements<Real>(num_cols_, A.RowData(r), 1,
                                           RowData(r), 1, true);
    }
  }
}

// Divides this by A element by element, with the same layout choice as MulElements: one pass if
// both matrices are unpadded, otherwise row by row. A needs at least the size of this.
template <typename Real>
void MatrixBase<Real>::DivElements(const MatrixBase<Real>& A) {
  if (num_cols_ == stride_ && A.NumCols() == A.Stride()) {
    zelvar::FastBlas::div_elements<Real>(num_rows_ * num_cols_, A.Data(), 1,
                                         data_, 1, true);
  } else {
    for (int32_t r = 0; r < num_rows_; ++r) {
      zelvar::FastBlas::div_elements<Real>(num_cols_, A.RowData(r), 1,
                                           RowData(r), 1, true);
    }
  }
}

// ---- Products ----

template <typename Real>
void MatrixBase<Real>::AddMat(Real alpha, const MatrixBase<Real>& A,
                              MatrixTransposeType transA) {
  // The test compares object addresses, not storage. A separate view over the same elements takes
  // this branch too, and with a transposed A its rows would then be read after some of them had
  // been updated.
  if (&A != this) {
    for (int32_t r = 0; r < num_rows_; ++r) {
      int inc;
      // OpRow supplies the step, so one axpy call serves both cases: step 1 along a stored row of
      // A, or the stride of A down a stored column.
      const Real* src = OpRow(A, transA, r, &inc);
      axpy<Real>(num_cols_, alpha, src, inc, RowData(r), 1, true);
    }
    return;
  }
  if (transA == kNoTrans) {
    // this + alpha * this is this * (1 + alpha), so alpha = 2 scales by 3. For integer types the
    // factor itself wraps through Plus.
    Scale(Plus(alpha, Real(1)));
    return;
  }
  // this <- this + alpha * this^T on a square matrix, each pair from the old
  // values.
  for (int32_t i = 0; i < num_rows_; ++i) {
    // Stopping before the diagonal visits each off-diagonal pair once; going over the full square
    // would update the pairs a second time from new values.
    for (int32_t j = 0; j < i; ++j) {
      Real& lower = (*this)(i, j);
      Real& upper = (*this)(j, i);
      // Both old values are saved before either reference is written. With l = 1, u = 3 and alpha
      // = 2, lower becomes 1 + 2 * 3 = 7 and upper 3 + 2 * 1 = 5; without the copies upper would
      // be computed from the 7.
      const Real l = lower, u = upper;
      if (alpha == Real(1)) {
        // With alpha equal to 1 both sides are the same sum, so it is computed once and stored
        // twice, which makes the pair exactly equal.
        lower = upper = Plus(l, u);
      } else {
        lower = Plus(l, Times(alpha, u));
        upper = Plus(u, Times(alpha, l));
      }
    }
    Real& d = (*this)(i, i);
    // A diagonal element is its own mirror, so the update reduces to d * (1 + alpha); d = 4 with
    // alpha = 2 gives 12.
    d = alpha == Real(1) ? Plus(d, d) : Times(d, Plus(Real(1), alpha));
  }
}

// Computes this <- beta * this + alpha * op(A) * op(B). The products with a packed operand and the
// triple product end here after building full temporaries, so this dimension check covers them as
// well.
template <typename Real>
void MatrixBase<Real>::AddMatMat(Real alpha, const MatrixBase<Real>& A,
                                 MatrixTransposeType transA,
                                 const MatrixBase<Real>& B,
                                 MatrixTransposeType transB, Real beta) {
  // Three conditions make the product well formed: the rows of op(A) match this, the columns of
  // op(B) match this, and the inner sizes agree. The check comes before the alpha test, so wrong
  // shapes are reported even when alpha is 0.
  if (OpRows(A, transA) != num_rows_ || OpCols(B, transB) != num_cols_ ||
      OpCols(A, transA) != OpRows(B, transB)) {
    KaldiErrorMessage("AddMatMat", __FILE__, __LINE__).stream()
        << "Matrix dimensions do not agree: op(A) is " << OpRows(A, transA)
        << " x " << OpCols(A, transA) << ", op(B) is " << OpRows(B, transB)
        << " x " << OpCols(B, transB) << ", destination is " << num_rows_
        << " x " << num_cols_;
  }
  // With alpha 0 the product adds nothing, so A and B are not read and just the beta scaling
  // remains.
  if (alpha == Real(0)) {
    Scale(beta);
    return;
  }
  // gemm is given the stored row and column counts of A along with transA, not the shape of op(A).
  // Swapping them here for a transposed A would apply the transposition twice.
  zelvar::FastBlas::gemm<Real>(alpha, transA, A.Data(), A.NumRows(),
                               A.NumCols(), A.Stride(), transB, B.Data(),
                               B.Stride(), beta, data_, num_rows_, num_cols_,
                               stride_);
}

// Runs one AddMatMat per index with shared alpha, beta and transposition flags. The pairs go in
// index order, so an output that is also an input of a later entry is seen there with its new
// value. B and C must hold at least as many pointers as A.
template <typename Real>
void AddMatMatBatched(Real alpha, std::vector<SubMatrix<Real>*>& C,
                      const std::vector<SubMatrix<Real>*>& A,
                      MatrixTransposeType transA,
                      const std::vector<SubMatrix<Real>*>& B,
                      MatrixTransposeType transB, Real beta) {
  // A.empty() is tested first because B[0] is dereferenced next. The column test looks at the
  // first B alone and skips the whole batch, which presumes that the entries share one shape.
  if (A.empty() || OpCols(*B[0], transB) == 0) return;
  for (size_t i = 0; i < A.size(); ++i) {
    C[i]->AddMatMat(alpha, *A[i], transA, *B[i], transB, beta);
  }
}

// Computes this <- beta * this + alpha * op(A) * op(B) * op(C) in two steps, choosing the cheaper
// grouping. The grouping does not change the mathematical result, but it can change floating-point
// rounding, so the last bits depend on the shapes.
template <typename Real>
void MatrixBase<Real>::AddMatMatMat(Real alpha, const MatrixBase<Real>& A,
                                    MatrixTransposeType transA,
                                    const MatrixBase<Real>& B,
                                    MatrixTransposeType transB,
                                    const MatrixBase<Real>& C,
                                    MatrixTransposeType transC, Real beta) {
  const int64_t rows_a = OpRows(A, transA), rows_b = OpRows(B, transB),
                rows_c = OpRows(C, transC), cols_c = OpCols(C, transC);
  // Operation counts of (A B) C and A (B C), in 64 bits.
  const int64_t cost_ab = rows_a * rows_c * (rows_b + cols_c);
  // As rows of op(C) equal columns of op(B), each formula is the sum of its two products. For A 10
  // x 100, B 100 x 5 and C 5 x 50, (A B) C costs 10 * 5 * (100 + 50) = 7500 and A (B C) costs 100
  // * 50 * (10 + 5) = 75000, so A B is formed first.
  const int64_t cost_bc = rows_b * cols_c * (rows_a + rows_c);
  // A tie goes to the second branch.
  if (cost_ab < cost_bc) {
    Matrix<Real> ab(static_cast<int32_t>(rows_a), OpCols(B, transB));
    // The temporary takes the plain product: alpha is 1 and beta 0 here, and the caller's alpha
    // and beta enter once, in the second call. Using them in both would apply alpha twice.
    ab.AddMatMat(Real(1), A, transA, B, transB, Real(0));
    AddMatMat(alpha, ab, kNoTrans, C, transC, beta);
  } else {
    Matrix<Real> bc(static_cast<int32_t>(rows_b), static_cast<int32_t>(cols_c));
    // Same division of work as in the other branch: unscaled product into the temporary, then the
    // caller's factors in the final step.
    bc.AddMatMat(Real(1), B, transB, C, transC, Real(0));
    AddMatMat(alpha, A, transA, bc, kNoTrans, beta);
  }
}

// Computes the symmetric product alpha * op(A) * op(A)^T with beta applied to the old contents,
// through syrk. this must be square with as many rows as op(A); no size is compared here.
template <typename Real>
void MatrixBase<Real>::SymAddMat2(Real alpha, const MatrixBase<Real>& A,
                                  MatrixTransposeType transA, Real beta) {
  if (num_rows_ == 0) return;
  // The two sizes are the order of the result and the inner dimension. For a 5 x 3 matrix A,
  // kNoTrans means order 5 and inner size 3, while the transposed form means order 3 and inner
  // size 5.
  zelvar::FastBlas::syrk<Real>(transA, num_rows_, OpCols(A, transA), alpha,
                               A.Data(), A.Stride(), beta, data_, stride_);
}

// Same result as AddMatMat in exact arithmetic, but built column by column with gemv_sparsevec,
// which takes the column of op(B) as its sparse vector. Unlike AddMatMat this does not compare
// dimensions, so the caller must pass shapes that agree.
template <typename Real>
void MatrixBase<Real>::AddMatSmat(Real alpha, const MatrixBase<Real>& A,
                                  MatrixTransposeType transA,
                                  const MatrixBase<Real>& B,
                                  MatrixTransposeType transB, Real beta) {
  // Column j of this <- beta * column j + alpha * op(A) * (column j of op(B)).
  for (int32_t j = 0; j < num_cols_; ++j) {
    int incx;
    // The result column starts at data_ + j and is stepped by stride_, while x brings its own step
    // from OpCol; the two steps are independent of each other.
    const Real* x = OpCol(B, transB, j, &incx);
    zelvar::FastBlas::gemv_sparsevec<Real>(transA, A.NumRows(), A.NumCols(),
                                           alpha, A.Data(), A.Stride(), x, incx,
                                           beta, data_ + j, stride_, true);
  }
}

// The counterpart of AddMatSmat for a sparse left factor. It works by rows because row i of op(A)
// * op(B) depends on row i of op(A) alone. Dimensions are the caller's duty here too.
template <typename Real>
void MatrixBase<Real>::AddSmatMat(Real alpha, const MatrixBase<Real>& A,
                                  MatrixTransposeType transA,
                                  const MatrixBase<Real>& B,
                                  MatrixTransposeType transB, Real beta) {
  // Row i of this <- beta * row i + alpha * op(B)^T * (row i of op(A)).
  const MatrixTransposeType transBt = transB == kNoTrans ? kTrans : kNoTrans;
  // Taking the transpose of the row equation turns the row of op(A) into the vector operand, which
  // is why the flag for B is flipped: an untransposed B is passed as kTrans, and a transposed one
  // as kNoTrans.
  for (int32_t i = 0; i < num_rows_; ++i) {
    int incx;
    const Real* x = OpRow(A, transA, i, &incx);
    zelvar::FastBlas::gemv_sparsevec<Real>(transBt, B.NumRows(), B.NumCols(),
                                           alpha, B.Data(), B.Stride(), x, incx,
                                           beta, RowData(i), 1, true);
  }
}

// Expands the packed B to a full square matrix and leaves the product, the size check and the beta
// scaling to AddMatMat. The temporary takes n * n elements where the packed form holds n(n + 1)/2.
template <typename Real>
void MatrixBase<Real>::AddMatSp(Real alpha, const MatrixBase<Real>& A,
                                MatrixTransposeType transA,
                                const SpMatrix<Real>& B, Real beta) {
  Matrix<Real> full(B.NumRows(), B.NumRows(), kUndefined);
  ExpandSp(B, &full);
  AddMatMat(alpha, A, transA, full, kNoTrans, beta);
}

// As AddMatSp with the symmetric matrix on the left. No transposition flag is needed for it, since
// a symmetric matrix equals its transpose.
template <typename Real>
void MatrixBase<Real>::AddSpMat(Real alpha, const SpMatrix<Real>& A,
                                const MatrixBase<Real>& B,
                                MatrixTransposeType transB, Real beta) {
  Matrix<Real> full(A.NumRows(), A.NumRows(), kUndefined);
  ExpandSp(A, &full);
  AddMatMat(alpha, full, kNoTrans, B, transB, beta);
}

// Multiplies by a packed lower-triangular matrix after expanding it. In contrast to the symmetric
// products, transB matters, as the transpose is upper triangular, and it is passed on to AddMatMat
// instead of being applied during the expansion.
template <typename Real>
void MatrixBase<Real>::AddMatTp(Real alpha, const MatrixBase<Real>& A,
                                MatrixTransposeType transA,
                                const TpMatrix<Real>& B,
                                MatrixTransposeType transB, Real beta) {
  const int32_t n = B.NumRows();
  Matrix<Real> full(n, n, kUndefined);
  // CopyFromTp(B, kNoTrans), written out so that it serves every type.
  full.SetZero();
  // Only places with j <= i are written, so the zeros above the diagonal come from SetZero.
  // Without it the kUndefined storage would enter the product.
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) full(i, j) = PackedAt(B, i, j);
  }
  AddMatMat(alpha, A, transA, full, transB, beta);
}

// Works in two directions, depending on which matrix is larger. If A is at least one block in
// size, its blocks are summed into this; if it is smaller, copies of A are added in tiles over
// this. Equal sizes count as a single block in the first case.
template <typename Real>
void MatrixBase<Real>::AddMatBlocks(Real alpha, const MatrixBase<Real>& A,
                                    MatrixTransposeType transA) {
  // Returning on an empty destination also protects the divisions by h and w below.
  if (num_rows_ == 0 || num_cols_ == 0) return;
  // (h, w): the stored size of one block of A.
  const int32_t h = transA == kNoTrans ? num_rows_ : num_cols_;
  // Blocks are cut from the stored A, so for a transposed add their sides are swapped. A 2 x 3
  // destination takes 2 x 3 blocks with kNoTrans and 3 x 2 blocks otherwise.
  const int32_t w = transA == kNoTrans ? num_cols_ : num_rows_;
  if (A.NumRows() >= h && A.NumCols() >= w) {
    // The divisions round down, so rows or columns of A beyond the last whole block are not added.
    // With h = 2 and w = 3, a 4 x 6 A gives 2 x 2 = 4 blocks, and a 5 x 6 A gives the same 4.
    const int32_t row_blocks = A.NumRows() / h, col_blocks = A.NumCols() / w;
    for (int32_t k = 0; k < row_blocks; ++k) {
      for (int32_t l = 0; l < col_blocks; ++l) {
        // The view is built from row offset, row count, column offset and column count. Each
        // AddMat call adds to the whole of this, so the blocks accumulate.
        AddMat(alpha, SubMatrix<Real>(A, k * h, h, l * w, w), transA);
      }
    }
    return;
  }
  if (transA != kNoTrans) {
    KaldiErrorMessage("AddMatBlocks", __FILE__, __LINE__).stream()
        << "Transposed operation not supported currently.";
  }
  // The zero tests stand before the remainders because % by zero is undefined. They also keep the
  // loops below from advancing by a step of 0.
  if (A.NumRows() == 0 || A.NumCols() == 0 || num_rows_ % A.NumRows() != 0 ||
      num_cols_ % A.NumCols() != 0) {
    KaldiErrorMessage("AddMatBlocks", __FILE__, __LINE__).stream()
        << "Invalid sizes of arguments";
  }
  // Places a copy of A at each multiple of its size. A 2 x 3 A over a 4 x 6 destination is added
  // at (0, 0), (0, 3), (2, 0) and (2, 3). The divisibility test above ensures that the last tile
  // ends exactly at the edge.
  for (int32_t ro = 0; ro < num_rows_; ro += A.NumRows()) {
    for (int32_t co = 0; co < num_cols_; co += A.NumCols()) {
      for (int32_t r = 0; r < A.NumRows(); ++r) {
        axpy<Real>(A.NumCols(), alpha, A.RowData(r), 1, RowData(ro + r) + co, 1,
                   true);
      }
    }
  }
}

// Gets the trace of A * B, or of A * B^T with kTrans, from the diagonal alone: one dot product per
// row of A, without forming the product matrix. op(B) must have the transposed shape of A, which
// is not checked.
template <typename Real>
Real TraceMatMat(const MatrixBase<Real>& A, const MatrixBase<Real>& B,
                 MatrixTransposeType trans) {
  // Row i of A against column i of B (kNoTrans) or row i of B (kTrans).
  const int b_inc = trans == kNoTrans ? B.Stride() : 1;
  // b_step moves from one vector of B to the next, while b_inc moves inside a vector; the two swap
  // roles with trans. Being 64-bit, b_step also makes the offset i * b_step a 64-bit product.
  const int64_t b_step = trans == kNoTrans ? 1 : B.Stride();
  Real sum = 0;
  for (int32_t i = 0; i < A.NumRows(); ++i) {
    sum += zelvar::FastBlas::dot<Real>(A.NumCols(), A.RowData(i), 1,
                                       B.Data() + i * b_step, b_inc, true);
  }
  return sum;
}

// ---- Vector updates and scaling ----

template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::AddVecVec(Real alpha, const VectorBase<OtherReal>& a,
                                 const VectorBase<OtherReal>& b) {
  // The same-type form goes straight to ger. The mixed form, with vectors of the other floating
  // type, either converts the vectors first or converts inside the loop, depending on size.
  if constexpr (std::is_same_v<Real, OtherReal>) {
    // Nothing is read or written for alpha 0, so infinities or NaNs in the vectors cannot reach
    // the matrix.
    if (alpha == Real(0)) return;
    zelvar::FastBlas::ger<Real>(num_rows_, num_cols_, alpha, a.Data(), 1,
                                b.Data(), 1, data_, stride_, true);
  } else {
    // Above 100 elements, copying both vectors to the matrix type pays for itself and ger can be
    // used. A 10 x 10 matrix has exactly 100 and still takes the loops. The two paths round at
    // different points, so their last bits may differ for the same inputs. The size is computed in
    // 64 bits.
    if (static_cast<int64_t>(num_rows_) * num_cols_ > 100) {
      Vector<Real> ta(a.Dim(), kUndefined), tb(b.Dim(), kUndefined);
      ta.CopyFromVec(a);
      tb.CopyFromVec(b);
      zelvar::FastBlas::ger<Real>(num_rows_, num_cols_, alpha, ta.Data(), 1,
                                  tb.Data(), 1, data_, stride_, true);
      return;
    }
    for (int32_t i = 0; i < num_rows_; ++i) {
      // alpha * a_i in the wider type, rounded to single precision.
      const float s = static_cast<float>(alpha * a(i));
      Real* row = RowData(i);
      for (int32_t j = 0; j < num_cols_; ++j) {
        // The cases differ in which side is wider: a float matrix receives double vectors, a
        // double matrix float ones. In both, s is already rounded to single precision.
        if constexpr (std::is_same_v<Real, float>) {
          // Product and sum in double, rounded once.
          row[j] = static_cast<float>(static_cast<double>(row[j]) +
                                      static_cast<double>(s) * b(j));
        } else {
          // Product in single precision, sum in double.
          const float p = s * b(j);
          row[j] = row[j] + static_cast<double>(p);
        }
      }
    }
  }
}

// Adds the same alpha * v to every row, so v must hold at least num_cols_ elements. This is the
// row counterpart of AddVecToCols.
template <typename Real>
void MatrixBase<Real>::AddVecToRows(Real alpha, const VectorBase<Real>& v) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    axpy<Real>(num_cols_, alpha, v.Data(), 1, RowData(r), 1, true);
  }
}

// Adds alpha * v(i) to each element of row i, so v runs along the rows and needs num_rows_
// elements.
template <typename Real>
void MatrixBase<Real>::AddVecToCols(Real alpha, const VectorBase<Real>& v) {
  // From 65 rows on the update is written as the rank-one product alpha * v * ones^T, which has
  // alpha * v(i) in each place of row i. That turns the work into one ger call at the cost of a
  // vector of num_cols_ ones.
  if (num_rows_ > 64) {
    Vector<Real> ones(num_cols_);
    ones.Set(Real(1));
    AddVecVec(alpha, v, ones);
    return;
  }
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real s = alpha * v(i);
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) row[j] = row[j] + s;
  }
}

// Computes this <- beta * this + alpha * diag(v) * op(M). The diagonal matrix is not built:
// multiplying by it from the left scales row i of op(M) by v(i), so one axpy per row is enough.
template <typename Real>
void MatrixBase<Real>::AddDiagVecMat(Real alpha, const VectorBase<Real>& v,
                                     const MatrixBase<Real>& M,
                                     MatrixTransposeType transM, Real beta) {
  // Scaling must come before the additions, or beta would be applied to the new terms as well. It
  // also means that M should not share storage with this when beta is not 1, because its elements
  // would be read after scaling.
  if (beta != Real(1)) Scale(beta);
  for (int32_t i = 0; i < num_rows_; ++i) {
    int inc;
    const Real* src = OpRow(M, transM, i, &inc);
    axpy<Real>(num_cols_, Times(alpha, v(i)), src, inc, RowData(i), 1, true);
  }
}

// The right-hand version of AddDiagVecMat: a diagonal matrix on the right scales columns, so
// column j of op(M) is added with the factor alpha * v(j), and v needs num_cols_ elements.
template <typename Real>
void MatrixBase<Real>::AddMatDiagVec(Real alpha, const MatrixBase<Real>& M,
                                     MatrixTransposeType transM,
                                     const VectorBase<Real>& v, Real beta) {
  if (beta != Real(1)) Scale(beta);
  for (int32_t j = 0; j < num_cols_; ++j) {
    int inc;
    const Real* src = OpCol(M, transM, j, &inc);
    // Both sides may be strided here. The destination steps by stride_, and inc is the stride of M
    // or 1 depending on transM.
    axpy<Real>(num_rows_, Times(alpha, v(j)), src, inc, data_ + j, stride_,
               true);
  }
}

// Multiplies row r by s(r), the same as a product with diag(s) from the left, done in place.
template <typename Real>
void MatrixBase<Real>::MulRowsVec(const VectorBase<Real>& s) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    scal<Real>(num_cols_, s(r), RowData(r), 1, true);
  }
}

// Multiplies column c by s(c) in place. The column elements are stride_ apart, so the calls step
// over the rest of each row.
template <typename Real>
void MatrixBase<Real>::MulColsVec(const VectorBase<Real>& s) {
  for (int32_t c = 0; c < num_cols_; ++c) {
    scal<Real>(num_rows_, s(c), data_ + c, stride_, true);
  }
}

// Inverts a copy of d and hands it to MulRowsVec, leaving the caller's vector unchanged. For
// floating types the rows are multiplied by a rounded reciprocal, which may differ in the last bit
// from dividing each element directly.
template <typename Real>
void MatrixBase<Real>::DivRowsVec(const VectorBase<Real>& d) {
  Vector<Real> inverse(d);
  zelvar::FastBlas::inv<Real>(inverse.Dim(), inverse.Data(), 1, true);
  MulRowsVec(inverse);
}

// Splits each row into groups of g neighbouring columns and scales group k of row i by S(i, k).
// With 6 columns and a 3-column S, g is 2 and S(i, 1) scales columns 2 and 3. The column count of
// this must be a nonzero multiple of that of S, so that the group count equals the columns of S.
template <typename Real>
void MatrixBase<Real>::MulRowsGroupMat(const MatrixBase<Real>& S) {
  const int32_t g = num_cols_ / S.NumCols();
  const int32_t groups = num_cols_ / g;
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    for (int32_t k = 0; k < groups; ++k) {
      scal<Real>(g, S(i, k), row + static_cast<int64_t>(k) * g, 1, true);
    }
  }
}

// ---- Element-wise combinations and sparse additions ----

template <typename Real>
void MatrixBase<Real>::AddMatMatElements(Real alpha, const MatrixBase<Real>& A,
                                         const MatrixBase<Real>& B, Real beta) {
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* a = A.RowData(i);
    const Real* b = B.RowData(i);
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      // The order of operations is fixed as (a * alpha) * b plus row * beta, which settles
      // floating-point rounding. For integer types each step wraps: in int8_t, a = 100 with alpha
      // = 2 gives 200 - 256 = -56 before b is applied.
      row[j] = Plus(Times(Times(a[j], alpha), b[j]), Times(row[j], beta));
    }
  }
}

// Overwrites this with A * B / C, element by element, and takes A unchanged where C is 0. For a =
// 6, b = 2, c = 4 it gives 6 * 0.5 = 3; for c = 0 it gives 6. The loops follow the size of A, so
// this, B and C must be at least that large.
template <typename Real>
void MatrixBase<Real>::SetMatMatDivMat(const MatrixBase<Real>& A,
                                       const MatrixBase<Real>& B,
                                       const MatrixBase<Real>& C) {
  for (int32_t i = 0; i < A.NumRows(); ++i) {
    for (int32_t j = 0; j < A.NumCols(); ++j) {
      // The operands go through single precision for every element type, so a double matrix gets
      // results of float precision, and large int32_t values are rounded before the arithmetic.
      const float a = static_cast<float>(A(i, j));
      const float b = static_cast<float>(B(i, j));
      const float c = static_cast<float>(C(i, j));
      (*this)(i, j) = FromFloat<Real>(c != 0.0f ? a * (b / c) : a);
    }
  }
}

// Replaces this by A * B / C; the old contents are not added in. Unlike SetMatMatDivMat it has no
// special case for zeros in C, and it works in the element type of the matrix.
template <typename Real>
void MatrixBase<Real>::AddMatMatDivMat(const MatrixBase<Real>& A,
                                       const MatrixBase<Real>& B,
                                       const MatrixBase<Real>& C) {
  // The copy is skipped if A already starts at this storage, which makes the in-place form this *
  // B / C possible. B and C are read after the copy, so if they shared this storage they would be
  // seen with overwritten values.
  if (A.Data() != data_) CopyFromMat(A, kNoTrans);
  MulElements(B);
  DivElements(C);
}

// Adds weight * alpha at each listed position. A position that occurs twice receives both
// additions, in list order, and places not listed stay as they are. Rows and columns must lie
// inside this.
template <typename Real>
void MatrixBase<Real>::AddElements(
    Real alpha, const std::vector<MatrixElement<Real>>& input) {
  for (const MatrixElement<Real>& e : input) {
    Real& x = (*this)(e.row, e.column);
    x = e.weight * alpha + x;
  }
}

// ---- Row and column gathers and scatters ----

template <typename Real>
void MatrixBase<Real>::CopyRows(const MatrixBase<Real>& src,
                                const int32_t* indices) {
  // A negative index asks for a zero row rather than for an untouched one. Rows are written in
  // order, so src should not share storage with this for a permutation: a row overwritten early
  // could be read again later.
  for (int32_t r = 0; r < num_rows_; ++r) {
    if (indices[r] >= 0) {
      copy<Real>(num_cols_, src.RowData(indices[r]), 1, RowData(r), 1, true);
    } else {
      std::memset(RowData(r), 0, sizeof(Real) * num_cols_);
    }
  }
}

// Pointer form of CopyRows, for rows that may come from different matrices. nullptr takes the role
// of the negative index and clears the row; other pointers must lead to num_cols_ contiguous
// elements.
template <typename Real>
void MatrixBase<Real>::CopyRows(const Real* const* src) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    if (src[r] != nullptr) {
      copy<Real>(num_cols_, src[r], 1, RowData(r), 1, true);
    } else {
      std::memset(RowData(r), 0, sizeof(Real) * num_cols_);
    }
  }
}

// The scatter that mirrors the pointer form of CopyRows. Here nullptr means that the row is not
// copied anywhere, and each other target needs room for num_cols_ contiguous elements.
template <typename Real>
void MatrixBase<Real>::CopyToRows(Real* const* dst) const {
  for (int32_t r = 0; r < num_rows_; ++r) {
    if (dst[r] != nullptr) copy<Real>(num_cols_, RowData(r), 1, dst[r], 1, true);
  }
}

// Adds alpha times the chosen src row to each row. A row may be chosen more than once, since src
// is just read.
template <typename Real>
void MatrixBase<Real>::AddRows(Real alpha, const MatrixBase<Real>& src,
                               const int32_t* indexes) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    // The skip marker is exactly -1, not any negative number as in CopyRows, so callers must use
    // that value and otherwise pass valid row numbers of src.
    if (indexes[r] != -1) {
      axpy<Real>(num_cols_, alpha, src.RowData(indexes[r]), 1, RowData(r), 1,
                 true);
    }
  }
}

// Pointer form of AddRows. A nullptr leaves the row as it is, in contrast to CopyRows, where it
// clears the row.
template <typename Real>
void MatrixBase<Real>::AddRows(Real alpha, const Real* const* src) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    if (src[r] != nullptr) {
      axpy<Real>(num_cols_, alpha, src[r], 1, RowData(r), 1, true);
    }
  }
}

// Adds alpha times each row into external targets and leaves this unchanged. Targets are handled
// one after another, so if two entries point to the same buffer it accumulates both rows.
template <typename Real>
void MatrixBase<Real>::AddToRows(Real alpha, Real* const* dst) const {
  for (int32_t r = 0; r < num_rows_; ++r) {
    if (dst[r] != nullptr) {
      axpy<Real>(num_cols_, alpha, RowData(r), 1, dst[r], 1, true);
    }
  }
}

// Column counterpart of CopyRows: column c takes column indices[c] of src, and a negative index
// clears it. Source and destination steps are passed separately, as the two strides may differ.
template <typename Real>
void MatrixBase<Real>::CopyCols(const MatrixBase<Real>& src,
                                const int32_t* indices) {
  for (int32_t c = 0; c < num_cols_; ++c) {
    if (indices[c] >= 0) {
      copy<Real>(num_rows_, src.Data() + indices[c], src.Stride(), data_ + c,
                 stride_, true);
    } else {
      // The column is cleared element by element, since its elements are stride_ apart and a
      // single memset would overwrite neighbouring columns.
      for (int32_t r = 0; r < num_rows_; ++r) (*this)(r, c) = Real(0);
    }
  }
}

// Adds the chosen src columns, leaving a column unchanged if its index is negative. The loops go
// row by row, so memory is read along rows, with the index list scanned again for each row.
template <typename Real>
void MatrixBase<Real>::AddCols(const MatrixBase<Real>& src,
                               const int32_t* indices) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    const Real* in = src.RowData(r);
    Real* row = RowData(r);
    for (int32_t c = 0; c < num_cols_; ++c) {
      if (indices[c] >= 0) row[c] = Plus(row[c], in[indices[c]]);
    }
  }
}

// Multiplies row r element-wise by row indexes[r] of src. A negative index leaves the row
// unchanged, which equals multiplying by ones.
template <typename Real>
void MatrixBase<Real>::MulRows(const MatrixBase<Real>& src,
                               const int32_t* indexes, int32_t count) {
  for (int32_t r = 0; r < num_rows_; ++r) {
    if (indexes[r] >= 0) {
      zelvar::FastBlas::mul_elements<Real>(num_cols_, src.RowData(indexes[r]),
                                           1, RowData(r), 1, true);
    }
  }
}

// Vector form that passes its elements to the pointer form below; the vector needs one range per
// row of this.
template <typename Real>
void MatrixBase<Real>::AddRowRanges(const MatrixBase<Real>& src,
                                    const std::vector<Int32Pair>& ranges) {
  AddRowRanges(src, ranges.data(), static_cast<int32_t>(ranges.size()));
}

// Adds to row i the sum of the src rows in the half-open range ranges[i]. The range {1, 4} adds
// rows 1, 2 and 3, and an empty range such as {2, 2} adds 0. Ranges may overlap, as src is only
// read.
template <typename Real>
void MatrixBase<Real>::AddRowRanges(const MatrixBase<Real>& src,
                                    const Int32Pair* ranges, int32_t count) {
  for (int32_t i = 0; i < num_rows_; ++i) {
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      // The range is summed on its own and then added to the old value. Adding the rows directly
      // to row[j] would round in a different order and could change the last bits.
      Real sum = 0;
      for (int32_t k = ranges[i].first; k < ranges[i].second; ++k) {
        sum = sum + src(k, j);
      }
      row[j] = sum + row[j];
    }
  }
}

// Sets element (i, j) to the sum of src columns ranges[j].first up to, but not including,
// ranges[j].second, in row i. For a row 1, 2, 3, 4 and the range {1, 3} it is 2 + 3 = 5. The
// result replaces the old value, so an empty range leaves 0, unlike AddRowRanges. ranges needs one
// entry per column of this.
template <typename Real>
void MatrixBase<Real>::SumColumnRanges(const MatrixBase<Real>& src,
                                       const Int32Pair* ranges, int32_t count) {
  for (int32_t i = 0; i < num_rows_; ++i) {
    const Real* in = src.RowData(i);
    Real* row = RowData(i);
    for (int32_t j = 0; j < num_cols_; ++j) {
      Real sum = 0;
      for (int32_t k = ranges[j].first; k < ranges[j].second; ++k) {
        sum = sum + in[k];
      }
      row[j] = sum;
    }
  }
}

// ---- Filling from vectors and triangles ----

namespace {

// CopyRowsFromVec from the same element type: block copies.
template <typename Real>
void CopyRowsSameType(const VectorBase<Real>& v, MatrixBase<Real>* m) {
  const int32_t num_rows_ = m->NumRows(), num_cols_ = m->NumCols();
  const int64_t size = static_cast<int64_t>(num_rows_) * num_cols_;
  // The length of v selects the meaning. For a 2 x 3 matrix, 6 elements are taken as the rows in
  // order, so row 1 gets elements 3 to 5; 3 elements are one row to be repeated. With a single row
  // both readings give the same result.
  if (v.Dim() == size) {
    if (m->Stride() == num_cols_) {
      copy<Real>(static_cast<int>(size), v.Data(), 1, m->Data(), 1, true);
    } else {
      for (int32_t r = 0; r < num_rows_; ++r) {
        copy<Real>(num_cols_, v.Data() + static_cast<int64_t>(r) * num_cols_,
                   1, m->RowData(r), 1, true);
      }
    }
  } else if (v.Dim() == num_cols_) {
    for (int32_t r = 0; r < num_rows_; ++r) {
      copy<Real>(num_cols_, v.Data(), 1, m->RowData(r), 1, true);
    }
  } else {
    // A wrong size is the caller's fault; leaving the matrix stale would
    // hand old data on as if it were the copy, so this raises like the
    // converting form.
    KaldiErrorMessage("CopyRowsFromVec", __FILE__, __LINE__).stream()
        << "Wrong sized arguments.";
  }
}

// CopyRowsFromVec from the other floating type: element by element.
template <typename Real, typename OtherReal>
void CopyRowsConverting(const VectorBase<OtherReal>& v, MatrixBase<Real>* m) {
  const int32_t num_rows_ = m->NumRows(), num_cols_ = m->NumCols();
  const int64_t size = static_cast<int64_t>(num_rows_) * num_cols_;
  // Uses the same length rules as CopyRowsSameType, so both element type combinations interpret a
  // given v alike.
  if (v.Dim() == size) {
    const OtherReal* in = v.Data();
    for (int32_t r = 0; r < num_rows_; ++r) {
      Real* row = m->RowData(r);
      for (int32_t c = 0; c < num_cols_; ++c) row[c] = static_cast<Real>(*in++);
    }
  } else if (v.Dim() == num_cols_) {
    // With no rows there is no row 0 to serve as the source of the copies below.
    if (num_rows_ == 0) return;
    Real* first = m->RowData(0);
    for (int32_t c = 0; c < num_cols_; ++c) first[c] = static_cast<Real>(v(c));
    // The conversion is done once, in row 0, and the other rows are byte copies of it. Starting at
    // 1 keeps memcpy from copying row 0 onto itself, which overlapping ranges would make
    // undefined.
    for (int32_t r = 1; r < num_rows_; ++r) {
      std::memcpy(m->RowData(r), first, sizeof(Real) * num_cols_);
    }
  } else {
    KaldiErrorMessage("CopyRowsFromVec", __FILE__, __LINE__).stream()
        << "Wrong sized arguments.";
  }
}

}  // namespace

// Chooses the block-copy or the converting helper at compile time. The integer matrices are
// instantiated with their own element type, so they use the block copies.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyRowsFromVec(const VectorBase<OtherReal>& v) {
  if constexpr (std::is_same_v<Real, OtherReal>) {
    CopyRowsSameType(v, this);
  } else {
    CopyRowsConverting(v, this);
  }
}

// Reads v as columns in order, or as one column to repeat. For a 2 x 3 matrix and 6 elements,
// column 0 gets elements 0 and 1, and column 1 gets 2 and 3. The full-size test comes first; with
// a single column both cases agree.
template <typename Real>
void MatrixBase<Real>::CopyColsFromVec(const VectorBase<Real>& v) {
  if (v.Dim() == static_cast<int64_t>(num_rows_) * num_cols_) {
    for (int32_t c = 0; c < num_cols_; ++c) {
      copy<Real>(num_rows_, v.Data() + static_cast<int64_t>(c) * num_rows_, 1,
                 data_ + c, stride_, true);
    }
  } else if (v.Dim() == num_rows_) {
    for (int32_t c = 0; c < num_cols_; ++c) {
      copy<Real>(num_rows_, v.Data(), 1, data_ + c, stride_, true);
    }
  } else {
    KaldiErrorMessage("CopyColsFromVec", __FILE__, __LINE__).stream()
        << "Wrong sized arguments";
  }
}

// Copies num_cols_ elements whatever the length of v is, so v must hold at least that many and row
// must be a valid row number. Types are equal, so a byte copy is enough.
template <typename Real>
void MatrixBase<Real>::CopyRowFromVec(const VectorBase<Real>& v, int32_t row) {
  std::memcpy(RowData(row), v.Data(), sizeof(Real) * num_cols_);
}

// The count comes from v, not from the matrix: a v shorter than num_rows_ fills the top of the
// column and leaves the rest, and a longer one must not be passed.
template <typename Real>
void MatrixBase<Real>::CopyColFromVec(const VectorBase<Real>& v, int32_t col) {
  copy<Real>(v.Dim(), v.Data(), 1, data_ + col, stride_, true);
}

// Moving one row down and one column right is a step of stride_ + 1, so with stride 4 the diagonal
// lies at offsets 0, 5 and 10. Elements off the diagonal keep their values. v must not be longer
// than the diagonal.
template <typename Real>
void MatrixBase<Real>::CopyDiagFromVec(const VectorBase<Real>& v) {
  copy<Real>(v.Dim(), v.Data(), 1, data_, stride_ + 1, true);
}

// Expands a packed lower triangle, converting the element type if needed. With kNoTrans the values
// land below the diagonal, otherwise they are mirrored above it. this must be at least as large as
// P in both directions.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromTp(const TpMatrix<OtherReal>& P,
                                  MatrixTransposeType trans) {
  // Just one triangle is written by the loops, so the other one has to be cleared beforehand or it
  // would keep old values.
  SetZero();
  for (int32_t i = 0; i < P.NumRows(); ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      const Real x = static_cast<Real>(PackedAt(P, i, j));
      if (trans == kNoTrans) {
        (*this)(i, j) = x;
      } else {
        (*this)(j, i) = x;
      }
    }
  }
}

// Converts a packed symmetric matrix of another element type into full form. this must be square,
// and M at least as large, as the loop follows num_rows_.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromSp(const SpMatrix<OtherReal>& M) {
  if constexpr (std::is_same_v<Real, OtherReal>) {
    LOG("FATAL") << "CopyFromSp is not implementd";
  } else {
    // The diagonal element is written once and each stored element below it twice, at (k, j) and
    // (j, k), so the result is exactly symmetric.
    for (int32_t k = 0; k < num_rows_; ++k) {
      (*this)(k, k) = static_cast<Real>(PackedAt(M, k, k));
      for (int32_t j = 0; j < k; ++j) {
        (*this)(k, j) = (*this)(j, k) = static_cast<Real>(PackedAt(M, k, j));
      }
    }
  }
}

// Makes a square matrix symmetric from its lower triangle. The diagonal is not touched, and the
// old upper values are lost. Reads and writes are in different triangles, so the order of the
// loops does not affect the result.
template <typename Real>
void MatrixBase<Real>::CopyLowerToUpper() {
  for (int32_t i = 0; i < num_rows_; ++i) {
    for (int32_t j = 0; j < i; ++j) (*this)(j, i) = (*this)(i, j);
  }
}

// The reverse of CopyLowerToUpper: the upper triangle is kept and the lower one overwritten. this
// must be square, as the indices are swapped.
template <typename Real>
void MatrixBase<Real>::CopyUpperToLower() {
  for (int32_t i = 0; i < num_rows_; ++i) {
    for (int32_t j = 0; j < i; ++j) (*this)(i, j) = (*this)(j, i);
  }
}

// ---- Instantiations ----

// Members of float, double and the three integer types.
#define KALDI_PRODUCTS_ALL(T)                                                  \
  template void MatrixBase<T>::Scale(T);                                       \
  template void MatrixBase<T>::MulElements(const MatrixBase<T>&);              \
  template void MatrixBase<T>::DivElements(const MatrixBase<T>&);              \
  template void MatrixBase<T>::AddMat(T, const MatrixBase<T>&,                 \
                                      MatrixTransposeType);                    \
  template void MatrixBase<T>::AddMatMat(T, const MatrixBase<T>&,              \
                                         MatrixTransposeType,                  \
                                         const MatrixBase<T>&,                 \
                                         MatrixTransposeType, T);              \
  template void MatrixBase<T>::AddMatMatMat(                                   \
      T, const MatrixBase<T>&, MatrixTransposeType, const MatrixBase<T>&,      \
      MatrixTransposeType, const MatrixBase<T>&, MatrixTransposeType, T);      \
  template void MatrixBase<T>::SymAddMat2(T, const MatrixBase<T>&,             \
                                          MatrixTransposeType, T);             \
  template void MatrixBase<T>::AddMatSmat(T, const MatrixBase<T>&,             \
                                          MatrixTransposeType,                 \
                                          const MatrixBase<T>&,                \
                                          MatrixTransposeType, T);             \
  template void MatrixBase<T>::AddSmatMat(T, const MatrixBase<T>&,             \
                                          MatrixTransposeType,                 \
                                          const MatrixBase<T>&,                \
                                          MatrixTransposeType, T);             \
  template void MatrixBase<T>::AddMatSp(T, const MatrixBase<T>&,               \
                                        MatrixTransposeType,                   \
                                        const SpMatrix<T>&, T);                \
  template void MatrixBase<T>::AddSpMat(T, const SpMatrix<T>&,                 \
                                        const MatrixBase<T>&,                  \
                                        MatrixTransposeType, T);               \
  template void MatrixBase<T>::AddMatTp(T, const MatrixBase<T>&,               \
                                        MatrixTransposeType,                   \
                                        const TpMatrix<T>&,                    \
                                        MatrixTransposeType, T);               \
  template void MatrixBase<T>::AddVecToRows(T, const VectorBase<T>&);          \
  template void MatrixBase<T>::AddDiagVecMat(T, const VectorBase<T>&,          \
                                             const MatrixBase<T>&,             \
                                             MatrixTransposeType, T);          \
  template void MatrixBase<T>::AddMatDiagVec(T, const MatrixBase<T>&,          \
                                             MatrixTransposeType,              \
                                             const VectorBase<T>&, T);         \
  template void MatrixBase<T>::MulRowsVec(const VectorBase<T>&);               \
  template void MatrixBase<T>::MulColsVec(const VectorBase<T>&);               \
  template void MatrixBase<T>::DivRowsVec(const VectorBase<T>&);               \
  template void MatrixBase<T>::MulRowsGroupMat(const MatrixBase<T>&);          \
  template void MatrixBase<T>::AddMatMatElements(T, const MatrixBase<T>&,      \
                                                 const MatrixBase<T>&, T);     \
  template void MatrixBase<T>::SetMatMatDivMat(                                \
      const MatrixBase<T>&, const MatrixBase<T>&, const MatrixBase<T>&);       \
  template void MatrixBase<T>::AddMatMatDivMat(                                \
      const MatrixBase<T>&, const MatrixBase<T>&, const MatrixBase<T>&);       \
  template void MatrixBase<T>::CopyRows(const MatrixBase<T>&, const int32_t*); \
  template void MatrixBase<T>::CopyRows(const T* const*);                      \
  template void MatrixBase<T>::CopyToRows(T* const*) const;                    \
  template void MatrixBase<T>::AddRows(T, const MatrixBase<T>&,                \
                                       const int32_t*);                        \
  template void MatrixBase<T>::AddRows(T, const T* const*);                    \
  template void MatrixBase<T>::AddToRows(T, T* const*) const;                  \
  template void MatrixBase<T>::CopyCols(const MatrixBase<T>&, const int32_t*); \
  template void MatrixBase<T>::AddCols(const MatrixBase<T>&, const int32_t*);  \
  template void MatrixBase<T>::MulRows(const MatrixBase<T>&, const int32_t*,   \
                                       int32_t);                               \
  template void MatrixBase<T>::CopyRowsFromVec<T>(const VectorBase<T>&);       \
  template void MatrixBase<T>::CopyColsFromVec(const VectorBase<T>&);          \
  template void MatrixBase<T>::CopyColFromVec(const VectorBase<T>&, int32_t);  \
  template void MatrixBase<T>::CopyDiagFromVec(const VectorBase<T>&);          \
  template void MatrixBase<T>::CopyFromSp(const SpMatrix<T>&);                 \
  template void MatrixBase<T>::CopyLowerToUpper();                             \
  template void MatrixBase<T>::CopyUpperToLower();

// Members of float and double only; O is the other floating type.
#define KALDI_PRODUCTS_FLOATING(T, O)                                          \
  template void AddMatMatBatched<T>(                                           \
      T, std::vector<SubMatrix<T>*>&, const std::vector<SubMatrix<T>*>&,       \
      MatrixTransposeType, const std::vector<SubMatrix<T>*>&,                  \
      MatrixTransposeType, T);                                                 \
  template T TraceMatMat<T>(const MatrixBase<T>&, const MatrixBase<T>&,        \
                            MatrixTransposeType);                              \
  template void MatrixBase<T>::AddMatBlocks(T, const MatrixBase<T>&,           \
                                            MatrixTransposeType);              \
  template void MatrixBase<T>::SumColumnRanges(const MatrixBase<T>&,           \
                                               const Int32Pair*, int32_t);     \
  template void MatrixBase<T>::AddElements(                                    \
      T, const std::vector<MatrixElement<T>>&);                                \
  template void MatrixBase<T>::AddVecVec(T, const VectorBase<T>&,              \
                                         const VectorBase<T>&);                \
  template void MatrixBase<T>::AddVecVec(T, const VectorBase<O>&,              \
                                         const VectorBase<O>&);                \
  template void MatrixBase<T>::CopyRowsFromVec<O>(const VectorBase<O>&);       \
  template void MatrixBase<T>::CopyFromTp(const TpMatrix<T>&,                  \
                                          MatrixTransposeType);                \
  template void MatrixBase<T>::CopyFromTp(const TpMatrix<O>&,                  \
                                          MatrixTransposeType);                \
  template void MatrixBase<T>::CopyFromSp(const SpMatrix<O>&);

// The templates are defined in this source file, so other files can link just against what is
// instantiated here. The integer types get the first list alone; using AddMatBlocks or
// SumColumnRanges with them needs an added instantiation. The second list takes the types in both
// orders so that float and double each get the conversions from the other.
KALDI_PRODUCTS_ALL(float)
KALDI_PRODUCTS_ALL(double)
KALDI_PRODUCTS_ALL(int8_t)
KALDI_PRODUCTS_ALL(int16_t)
KALDI_PRODUCTS_ALL(int32_t)
KALDI_PRODUCTS_FLOATING(float, double)
KALDI_PRODUCTS_FLOATING(double, float)

template void MatrixBase<float>::AddRowRanges(const MatrixBase<float>&,
                                              const std::vector<Int32Pair>&);
// The range form with a pointer is instantiated for float, as is the vector form that calls it.
template void MatrixBase<float>::AddRowRanges(const MatrixBase<float>&,
                                              const Int32Pair*, int32_t);
// Instantiated for float alone. Its body uses plain * and + instead of Times and Plus, so adding
// an integer type would bring in ordinary integer promotion and narrowing rather than the wrapped
// helpers.
template void MatrixBase<float>::AddVecToCols(float, const VectorBase<float>&);
template void MatrixBase<float>::CopyRowFromVec(const VectorBase<float>&,
                                                int32_t);

#undef KALDI_PRODUCTS_ALL
#undef KALDI_PRODUCTS_FLOATING

}  // namespace kaldi

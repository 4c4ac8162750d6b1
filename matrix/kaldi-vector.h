// One-dimensional arrays of numbers: kaldi::VectorBase (a pointer and a
// dimension, on which every vector operation is defined), kaldi::Vector (owns
// its storage and knows its capacity) and kaldi::SubVector (borrows a range of
// a vector or a matrix row, never frees anything).
//
//   kaldi::Vector<float> v(10);            // ten zeros
//   kaldi::SubVector<float> head = v.Range(0, 3);
//   head.Set(1.0f);                        // writes into v
//
// Instantiated for float, double, int8_t, int16_t and int32_t; uint8_t has the
// views and the same-type CopyFromVec. Elements are contiguous. Indices,
// ranges and matching dimensions are preconditions kept by the callers and
// are not checked.
//
// Members are grouped by area; each area is defined in its own .cc file under
// matrix/ and instantiated there member by member for the element types it
// serves (never with a whole-class `template class`, which belongs to
// matrix/kaldi-vector.cc).
#ifndef MATRIX_KALDI_VECTOR_H_
#define MATRIX_KALDI_VECTOR_H_

#include <cstdint>
#include <iosfwd>

#include "matrix/matrix-common.h"

namespace kaldi {

template <typename Real>
class VectorBase {
 public:
  // ---- Accessors and views (inline) ----
  int32_t Dim() const { return dim_; }
  // Dimension times element size.
  int64_t SizeInBytes() const {
    return static_cast<int64_t>(dim_) * static_cast<int64_t>(sizeof(Real));
  }
  Real* Data() { return data_; }
  const Real* Data() const { return data_; }
  Real operator()(int32_t i) const { return data_[i]; }
  Real& operator()(int32_t i) { return data_[i]; }
  // The l elements starting at offset o.
  SubVector<Real> Range(int32_t o, int32_t l);
  const SubVector<Real> Range(int32_t o, int32_t l) const;
  // Lowers the dimension to n; a larger n does nothing.
  void ShrinkDim(int32_t n) {
    if (n <= dim_) dim_ = n;
  }

  // ---- Filling and copying (matrix/kaldi-vector.cc) ----
  // Every element 0 (all bytes zero).
  void SetZero();
  void Set(Real value);
  // Element k <- v(k) for k < Dim(). Same type: one block copy (nothing when
  // v is this vector); float from double rounds to nearest, double from float
  // is exact.
  template <typename OtherReal>
  void CopyFromVec(const VectorBase<OtherReal>& v);
  // Copies Dim() elements from p; n is not used.
  void CopyFromPtr(const Real* p, int32_t n);
  // As CopyFromPtr, but nothing happens when p is this vector's own data.
  void CopyFromBuffer(const Real* p, int32_t n);
  // Element k <- M(row, k).
  void CopyRowFromMat(const MatrixBase<Real>& M, int32_t row);
  // Element k <- M(k, col). float and double only.
  void CopyColFromMat(const MatrixBase<Real>& M, int32_t col);
  // The rows of M one after another; Dim() must be rows * cols.
  void CopyRowsFromMat(const MatrixBase<Real>& M);
  // The columns of M one after another; Dim() must be rows * cols.
  void CopyColsFromMat(const MatrixBase<Real>& M);
  // The diagonal of M. A dimension other than min(rows, cols) is fatal.
  void CopyDiagFromMat(const MatrixBase<Real>& M);
  // Element k <- packed element k * (k + 1) / 2 + k.
  void CopyDiagFromPacked(const PackedMatrix<Real>& M);
  void CopyDiagFromSp(const SpMatrix<Real>& M);

  // ---- File format (matrix/kaldi-vector-io.cc) ----
  // Writes the binary ("FV"/"DV" token) or text form.
  void Write(std::ostream& os, bool binary) const;
  // Reads a whole vector, which must have this vector's dimension.
  void Read(std::istream& is, bool binary, bool add = false);

  // ---- Arithmetic (matrix/kaldi-vector-arith.cc) ----
  // x is this vector, n its dimension; operands must match n (not checked).
  // Each operation runs the typed loop named here, or a plain loop in index
  // order; the operand order of every step is part of the result. Members
  // marked "float, double" exist only for those types; the others exist for
  // float, double, int8_t, int16_t and int32_t, the integer ones wrapping in
  // the element width (and ending the process where their loop is a stub).

  // Element-wise, in place.
  void Add(Real c);                 // x_k <- x_k + c (shift)
  void Scale(Real alpha);           // x_k <- x_k * alpha (scal)
  void ApplyLog();                  // x_k <- ln x_k
  void ApplyExp();                  // x_k <- e^x_k
  void ApplyAbs();                  // x_k <- |x_k|
  void ApplyPow(Real p);            // x_k <- x_k^p
  // include_sign false: |x_k|^p. include_sign true: sign(x_k) * |x_k|^p
  // (p = 2 and p = 0.5 exactly; negative p maps 0 to 0); a result of
  // +infinity throws the toolkit error "Could not raise element ...", leaving
  // the later elements as they were.
  void ApplyPowAbs(Real p, bool include_sign = false);
  void InvertElements();            // x_k <- 1 / x_k
  // Every x_k below f becomes f; *count (when not null) receives how many.
  void ApplyFloor(Real f, int32_t* count = nullptr);
  // Where v_k > x_k, x_k <- v_k; returns how many changed.
  int32_t ApplyFloor(const VectorBase<Real>& v);
  // Where x_k > c, x_k <- c; returns how many changed.
  int32_t ApplyCeiling(Real c);
  // Every x_k exactly equal to orig becomes changed.
  void ReplaceValue(Real orig, Real changed);
  // x <- softmax(x); returns 1. n >= 1.
  Real ApplySoftMax();
  // x_k <- x_k - max - ln sum_j e^(x_j - max); returns max + ln sum. n >= 1.
  Real ApplyLogSoftMax();
  // x <- v, then the element function.
  void Sigmoid(const VectorBase<Real>& v);
  void Tanh(const VectorBase<Real>& v);
  void ApplyLogAndCopy(const VectorBase<Real>& v);

  // With other vectors.
  // x_k <- alpha * v_k + x_k (axpy). From the other floating type (float,
  // double): computed in double and rounded.
  template <typename OtherReal>
  void AddVec(Real alpha, const VectorBase<OtherReal>& v);
  // x_k <- x_k + (alpha * v_k) * v_k.
  void AddVec2(Real alpha, const VectorBase<Real>& v);
  // x_k <- x_k * v_k. From the other floating type: computed in double.
  template <typename OtherReal>
  void MulElements(const VectorBase<OtherReal>& v);
  // x_k <- x_k / v_k.
  void DivElements(const VectorBase<Real>& v);
  // x_k <- beta * x_k + (v_k * alpha) * r_k; with alpha 0 only the scaling,
  // and alpha = beta = 0 clears x (NaN included).
  void AddVecVec(Real alpha, const VectorBase<Real>& v,
                 const VectorBase<Real>& r, Real beta);
  // x_k <- (v_k * alpha) / r_k + x_k * beta.
  void AddVecDivVec(Real alpha, const VectorBase<Real>& v,
                    const VectorBase<Real>& r, Real beta);

  // With matrices (R, C: M's rows and columns; op(M) is M or its transpose).
  // x <- beta * x + alpha * op(M) * v (gemv).
  void AddMatVec(Real alpha, const MatrixBase<Real>& M,
                 MatrixTransposeType trans, const VectorBase<Real>& v,
                 Real beta);
  // x_k <- beta * x_k + alpha * (op(M) op(M)^T)_kk, evaluated as
  // alpha * ((beta / alpha) * x_k + d_k).
  void AddDiagMat2(Real alpha, const MatrixBase<Real>& M,
                   MatrixTransposeType trans = kNoTrans, Real beta = 1.0);
  // x_k <- (op(M) op(N))_kk * alpha + beta * x_k.
  void AddDiagMatMat(Real alpha, const MatrixBase<Real>& M,
                     MatrixTransposeType transM, const MatrixBase<Real>& N,
                     MatrixTransposeType transN, Real beta = 1.0);
  // x_c <- beta * x_c + alpha * sum_r M(r, c) (n = C). Above 64 rows one
  // matrix-vector product with a temporary of ones, else row by row.
  void AddRowSumMat(Real alpha, const MatrixBase<Real>& M, Real beta = 1.0);
  // x_r <- beta * x_r + alpha * sum_c M(r, c) (n = R). Above 64 columns one
  // matrix-vector product with a temporary of ones, else row sums.
  void AddColSumMat(Real alpha, const MatrixBase<Real>& M, Real beta = 1.0);

  // Reductions and tests.
  Real Sum() const;
  // Sum of ln x_k through running products, so long vectors of small values
  // neither underflow nor lose the sum. 0 for an empty vector.
  Real SumLog() const;
  // Largest / smallest element (n >= 1); a NaN in position 0 is returned.
  Real Max() const;
  Real Min() const;
  // Largest / smallest element and, through index, its first position; NaN
  // never wins. Throws the toolkit error "Empty vector" for n = 0.
  Real Max(int32_t* index) const;
  Real Min(int32_t* index) const;
  // ln sum_k e^x_k over the elements not below max + ln(epsilon), or
  // max - prune when prune > 0 and that is higher. n >= 1.
  Real LogSumExp(Real prune = -1.0) const;
  // p-norm, p >= 0: p = 0 counts the non-zero elements, p = infinity is the
  // largest |x_k|; a general p whose powers overflow rescales by the largest
  // magnitude first.
  Real Norm(Real p) const;
  // Whether every |x_k| is at most cutoff.
  bool IsZero(Real cutoff = 1.0e-06) const;
  // tol 0: exact element equality. Otherwise ||x - other|| <= tol * ||x||.
  // Different dimensions throw the toolkit error "ApproxEqual: size
  // mismatch ...".
  bool ApproxEqual(const VectorBase<Real>& other, float tol = 0.01) const;

  // Random fills and draws, from the process-wide rand() sequence.
  // Standard normal values (Box-Muller, two draws per element).
  void SetRandn();
  // float, double. Uniform values in (0, 1], one draw per element.
  void SetRandUniform();
  // A random index k with probability x_k / Sum() (x_k >= 0).
  int32_t RandCategorical() const;

  // ---- Packed-matrix products (matrix/kaldi-vector-extra.cc) ----
  // Not supported: each ends the process with a FATAL "... not implemented"
  // line (AddTpVec through MulTp). float, double; AddSpVec double only.
  void MulTp(const TpMatrix<Real>& M, MatrixTransposeType trans);
  void AddTpVec(Real alpha, const TpMatrix<Real>& M, MatrixTransposeType trans,
                const VectorBase<Real>& v, Real beta);
  void AddSpVec(Real alpha, const SpMatrix<Real>& M, const VectorBase<Real>& v,
                Real beta);

  virtual ~VectorBase() {}

 protected:
  VectorBase() : data_(nullptr), dim_(0) {}

  Real* data_;
  int32_t dim_;
};

// A vector that owns its storage (malloc'ed, no padding). Capacity is the
// element count the storage was allocated for; Resize sets it to the new
// dimension, ResetDim moves the dimension within it.
template <typename Real>
class Vector : public VectorBase<Real> {
 public:
  Vector() : capacity_(0) {}
  explicit Vector(int32_t dim, MatrixResizeType resize_type = kSetZero);
  Vector(const Vector<Real>& v);
  explicit Vector(const VectorBase<Real>& v);
  ~Vector() override { Destroy(); }

  Vector<Real>& operator=(const Vector<Real>& v);
  Vector<Real>& operator=(const VectorBase<Real>& v);

  // kSetZero and kUndefined keep the storage when the dimension does not
  // change; kCopyData keeps the leading elements and zeroes new ones.
  // Throws std::bad_alloc when the allocation fails.
  void Resize(int32_t dim, MatrixResizeType resize_type = kSetZero);
  // Allocates dim elements for a vector without storage (nothing is freed
  // or zeroed); sets the capacity.
  void Init(int32_t dim);
  // Frees the storage: null data, dimension and capacity 0.
  void Destroy();
  // Exchanges storage, dimension and capacity; no element moves.
  void Swap(Vector<Real>* other);
  // Sets the dimension when dim <= capacity(); otherwise does nothing.
  void ResetDim(int32_t dim) {
    if (dim <= capacity_) this->dim_ = dim;
  }
  int32_t capacity() const { return capacity_; }
  // Removes element i; later elements move down; capacity unchanged.
  void RemoveElement(int32_t i);

  // ---- File format (matrix/kaldi-vector-io.cc) ----
  // Replaces size and contents with the vector in the stream.
  void Read(std::istream& is, bool binary, bool add = false);

 private:
  int32_t capacity_;
};

// A borrowed run of elements: a range of a vector or a matrix row. Must not
// outlive what it looks into.
template <typename Real>
class SubVector : public VectorBase<Real> {
 public:
  // Elements origin ... origin + length - 1 of t.
  SubVector(const VectorBase<Real>& t, int32_t origin, int32_t length) {
    this->data_ = const_cast<Real*>(t.Data()) + origin;
    this->dim_ = length;
  }
  // length elements at data.
  SubVector(const Real* data, int32_t length) {
    this->data_ = const_cast<Real*>(data);
    this->dim_ = length;
  }
  SubVector(const SubVector<Real>& other) : VectorBase<Real>() {
    this->data_ = other.data_;
    this->dim_ = other.dim_;
  }
  SubVector<Real>& operator=(const SubVector<Real>&) = delete;
  ~SubVector() override {}
};

// float, double. Sum of a_k * b_k over a's dimension (dot).
template <typename Real>
Real VecVec(const VectorBase<Real>& a, const VectorBase<Real>& b);

// float, double. Writes v in the text form (" [ 1 2.5 -3 ]\n").
template <typename Real>
std::ostream& operator<<(std::ostream& os, const VectorBase<Real>& v);

}  // namespace kaldi

#include "matrix/kaldi-vector-inl.h"

#endif  // MATRIX_KALDI_VECTOR_H_

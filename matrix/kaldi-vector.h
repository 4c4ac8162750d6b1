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

}  // namespace kaldi

#include "matrix/kaldi-vector-inl.h"

#endif  // MATRIX_KALDI_VECTOR_H_

// Storage of kaldi::Vector (malloc'ed, capacity, resize, swap, element
// removal), its copying constructors and assignments, and the fills and copies
// of kaldi::VectorBase from vectors, buffers, matrices and packed matrices;
// the whole-class instantiations of the vector templates.

#include "matrix/kaldi-vector.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "base/log_lite.h"
#include "matrix/fast_blas.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/packed-matrix.h"

namespace kaldi {

namespace {

// malloc'ed storage for n > 0 elements; std::bad_alloc when it fails. The
// byte count is formed in 64 bits.
template <typename Real>
Real* AllocateElements(int32_t n) {
  // A negative count would turn into a huge unsigned number in the cast below, so it is reported
  // as a failed allocation instead.
  if (n < 0) throw std::bad_alloc();
  void* p = malloc(static_cast<size_t>(n) * sizeof(Real));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<Real*>(p);
}

}  // namespace

// ---- VectorBase: filling and copying ----

template <typename Real>
void VectorBase<Real>::SetZero() {
  // An empty vector may have a null pointer, which memset must not be given even for zero bytes.
  if (dim_ > 0) std::memset(data_, 0, static_cast<size_t>(dim_) * sizeof(Real));
}

template <typename Real>
void VectorBase<Real>::Set(Real value) {
  for (int32_t i = 0; i < dim_; ++i) data_[i] = value;
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyFromVec(const VectorBase<OtherReal>& v) {
  if constexpr (std::is_same_v<Real, OtherReal>) {
    // FastBlas::copy skips a source that is this vector (self-assignment).
    zelvar::FastBlas::copy<Real>(dim_, v.Data(), 1, data_, 1, true);
  } else {
    // Each element is converted on its own, since the two types differ in width and a block copy
    // would misread the source. The count comes from this vector, so v must have at least Dim()
    // elements.
    const OtherReal* in = v.Data();
    for (int32_t i = 0; i < dim_; ++i) data_[i] = static_cast<Real>(in[i]);
  }
}

template <typename Real>
void VectorBase<Real>::CopyFromPtr(const Real* p, int32_t n) {
  // Only an identical pointer is recognised as self-copy. Ranges that overlap partly are not
  // allowed, because memcpy requires separate memory.
  if (dim_ > 0 && p != data_) {
    std::memcpy(data_, p, static_cast<size_t>(dim_) * sizeof(Real));
  }
}

template <typename Real>
void VectorBase<Real>::CopyFromBuffer(const Real* p, int32_t n) {
  if (p == data_) return;
  CopyFromPtr(p, n);
}

template <typename Real>
void VectorBase<Real>::CopyRowFromMat(const MatrixBase<Real>& M, int32_t row) {
  zelvar::FastBlas::copy<Real>(dim_, M.RowData(row), 1, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::CopyColFromMat(const MatrixBase<Real>& M, int32_t col) {
  // Elements of a column lie one stride apart. With stride 8 and col 2 the offsets read are 2, 10,
  // 18 and so on.
  zelvar::FastBlas::copy<Real>(dim_, M.Data() + col, M.Stride(), data_, 1,
                               true);
}

template <typename Real>
void VectorBase<Real>::CopyRowsFromMat(const MatrixBase<Real>& M) {
  const int32_t rows = M.NumRows(), cols = M.NumCols();
  // When the stride equals the column count there is no padding between rows, so the whole matrix
  // is one block. Otherwise each row is copied separately and the padding is left out: for 2 x 3
  // with stride 4, the rows at offsets 0 and 4 go to positions 0 and 3.
  if (M.Stride() == cols) {
    if (static_cast<int64_t>(rows) * cols > 0 && M.Data() != data_) {
      std::memcpy(data_, M.Data(), static_cast<size_t>(rows) * cols * sizeof(Real));
    }
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    zelvar::FastBlas::copy<Real>(cols, M.RowData(r), 1,
                                 data_ + static_cast<int64_t>(r) * cols, 1, true);
  }
}

template <typename Real>
void VectorBase<Real>::CopyColsFromMat(const MatrixBase<Real>& M) {
  const int32_t rows = M.NumRows(), cols = M.NumCols();
  for (int32_t c = 0; c < cols; ++c) {
    for (int32_t r = 0; r < rows; ++r) {
      // Column c fills a run of rows elements starting at c * rows. In a 2 x 3 matrix, M(1, 2)
      // goes to position 2 * 2 + 1 = 5. The product is formed in 64 bits so that it cannot
      // overflow.
      data_[static_cast<int64_t>(c) * rows + r] = M(r, c);
    }
  }
}

template <typename Real>
void VectorBase<Real>::CopyDiagFromMat(const MatrixBase<Real>& M) {
  const int32_t n = M.NumRows() < M.NumCols() ? M.NumRows() : M.NumCols();
  CHECK(dim_ == n);
  // One row down and one column right is a step of Stride() + 1: with stride 4 the offsets are 0,
  // 5, 10.
  zelvar::FastBlas::copy<Real>(dim_, M.Data(), M.Stride() + 1, data_, 1, true);
}

template <typename Real>
void VectorBase<Real>::CopyDiagFromPacked(const PackedMatrix<Real>& M) {
  const Real* p = M.Data();
  for (int32_t k = 0; k < dim_; ++k) {
    // Row k of the packed triangle starts at k * (k + 1) / 2 and its diagonal element is k places
    // further, giving offsets 0, 2, 5, 9. The 64-bit product is needed from k = 46341 on, where k
    // * (k + 1) exceeds int32_t.
    data_[k] = p[static_cast<int64_t>(k) * (k + 1) / 2 + k];
  }
}

template <typename Real>
void VectorBase<Real>::CopyDiagFromSp(const SpMatrix<Real>& M) {
  CopyDiagFromPacked(M);
}

// ---- Vector: construction and storage ----

template <typename Real>
Vector<Real>::Vector(int32_t dim, MatrixResizeType resize_type)
    : capacity_(0) {
  // The base constructor has already set a null pointer and dimension 0, so Resize finds no old
  // storage to free.
  Resize(dim, resize_type);
}

// The base is default-constructed on purpose. Copying it would take over v's pointer, Resize would
// keep that storage because the dimensions match, and both vectors would free it.
template <typename Real>
Vector<Real>::Vector(const Vector<Real>& v) : VectorBase<Real>(), capacity_(0) {
  Resize(v.Dim(), kUndefined);
  this->CopyFromVec(v);
}

template <typename Real>
Vector<Real>::Vector(const VectorBase<Real>& v) : capacity_(0) {
  Resize(v.Dim(), kUndefined);
  this->CopyFromVec(v);
}

template <typename Real>
Vector<Real>& Vector<Real>::operator=(const Vector<Real>& v) {
  // The cast selects the VectorBase overload; without it this operator would call itself without
  // end.
  return *this = static_cast<const VectorBase<Real>&>(v);
}

template <typename Real>
Vector<Real>& Vector<Real>::operator=(const VectorBase<Real>& v) {
  // The old values need not be kept or cleared, as each element is overwritten next. On
  // self-assignment the dimension is unchanged, so the storage stays and the copy is skipped.
  Resize(v.Dim(), kUndefined);
  this->CopyFromVec(v);
  return *this;
}

template <typename Real>
void Vector<Real>::Init(int32_t dim) {
  if (dim == 0) {
    this->data_ = nullptr;
    this->dim_ = 0;
    capacity_ = 0;
    return;
  }
  // The allocation comes first: if it throws, pointer, dimension and capacity are still as they
  // were.
  this->data_ = AllocateElements<Real>(dim);
  this->dim_ = dim;
  capacity_ = dim;
}

template <typename Real>
void Vector<Real>::Resize(int32_t dim, MatrixResizeType resize_type) {
  if (resize_type == kCopyData) {
    // With no old elements, or none wanted, there is nothing to carry over, so the request becomes
    // a zeroing resize and goes on below.
    if (this->data_ == nullptr || dim == 0) {
      resize_type = kSetZero;
    } else if (dim == this->dim_) {
      // The capacity is lowered to the dimension even if the block is larger. After RemoveElement
      // takes a vector from 4 to 3 elements, Resize(3) leaves capacity 3 and ResetDim(4) no longer
      // has an effect.
      capacity_ = dim;
      return;
    } else {
      // Allocate first: on std::bad_alloc the vector keeps everything.
      Real* fresh = AllocateElements<Real>(dim);
      // Growing from 3 to 5 copies three elements and zeroes two; shrinking from 5 to 2 copies two
      // and skips the memset.
      const int32_t keep = dim < this->dim_ ? dim : this->dim_;
      std::memcpy(fresh, this->data_, static_cast<size_t>(keep) * sizeof(Real));
      if (dim > keep) {
        std::memset(fresh + keep, 0, static_cast<size_t>(dim - keep) * sizeof(Real));
      }
      free(this->data_);
      this->data_ = fresh;
      this->dim_ = dim;
      capacity_ = dim;
      return;
    }
  }
  // The storage is reused here, so with kUndefined the old values remain visible.
  if (this->data_ != nullptr && dim == this->dim_) {
    capacity_ = dim;
    if (resize_type == kSetZero) this->SetZero();
    return;
  }
  // The old block is released before the new one is requested, so both never exist together. If
  // Init then throws, the vector is left empty, unlike in the kCopyData branch above.
  Destroy();
  Init(dim);
  if (resize_type == kSetZero) this->SetZero();
}

template <typename Real>
void Vector<Real>::Destroy() {
  if (this->data_ != nullptr) free(this->data_);
  // Resetting the members makes a second call harmless; the destructor may run after an explicit
  // Destroy.
  this->data_ = nullptr;
  this->dim_ = 0;
  capacity_ = 0;
}

template <typename Real>
void Vector<Real>::Swap(Vector<Real>* other) {
  // Views taken earlier hold plain pointers, so they follow the storage and afterwards look into
  // the other vector.
  std::swap(this->data_, other->data_);
  std::swap(this->dim_, other->dim_);
  std::swap(capacity_, other->capacity_);
}

template <typename Real>
void Vector<Real>::RemoveElement(int32_t i) {
  // Elements move in ascending order, so each is read before it is overwritten: removing index 1
  // from {5, 6, 7} gives {5, 7}. The index must be valid, because the dimension drops even if
  // nothing moves.
  for (int32_t j = i + 1; j < this->dim_; ++j) this->data_[j - 1] = this->data_[j];
  --this->dim_;
}

// These lines generate the members whose definitions are visible here; members defined in other
// .cc files have to be instantiated there.
template class VectorBase<float>;
template class VectorBase<double>;
template class VectorBase<int8_t>;
template class VectorBase<int16_t>;
template class VectorBase<int32_t>;
template class Vector<float>;
template class Vector<double>;
template class Vector<int8_t>;
template class Vector<int16_t>;
template class Vector<int32_t>;
template class SubVector<float>;
template class SubVector<double>;
template class SubVector<int8_t>;
template class SubVector<int16_t>;
template class SubVector<int32_t>;

// Instantiating a class does not cover its member templates, so every usable pair of types is
// listed. A conversion outside this list, such as int8_t to float, would fail at link time.
template void VectorBase<float>::CopyFromVec(const VectorBase<float>&);
template void VectorBase<double>::CopyFromVec(const VectorBase<double>&);
template void VectorBase<int8_t>::CopyFromVec(const VectorBase<int8_t>&);
template void VectorBase<int16_t>::CopyFromVec(const VectorBase<int16_t>&);
template void VectorBase<int32_t>::CopyFromVec(const VectorBase<int32_t>&);
template void VectorBase<uint8_t>::CopyFromVec(const VectorBase<uint8_t>&);
template void VectorBase<float>::CopyFromVec(const VectorBase<double>&);
template void VectorBase<double>::CopyFromVec(const VectorBase<float>&);

}  // namespace kaldi

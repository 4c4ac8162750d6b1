// Member definitions of kaldi::CuArray; included by cudamatrix/cu-array.h
// only.
#ifndef CUDAMATRIX_CU_ARRAY_INL_H_
#define CUDAMATRIX_CU_ARRAY_INL_H_

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log_lite.h"

namespace kaldi {

template <typename T>
void CuArray<T>::Resize(int32_t dim, MatrixResizeType resize_type) {
  if (dim != dim_) {
    // The old storage goes first, so its elements are not carried over to the new size. A dim of 0
    // or less stops here, leaving the array empty with dim_ at 0.
    Destroy();
    if (dim > 0) {
      // An allocation that reports failure by a null result, so that the
      // process ends with a message naming the size.
      T* data = static_cast<T*>(
          std::malloc(static_cast<size_t>(dim) * sizeof(T)));
      if (data == nullptr) {
        LOG("FATAL") << "Memory allocation failed when initializing CuVector "
                     << "with dimension " << dim
                     << " object size in bytes: " << sizeof(T);
      }
      data_ = data;
      dim_ = dim;
    }
  }
  if (resize_type == kSetZero) SetZero();
}

template <typename T>
void CuArray<T>::Destroy() {
  // free accepts null, so calling this on an empty array or twice in a row does no harm.
  std::free(data_);
  data_ = nullptr;
  dim_ = 0;
}

template <typename T>
void CuArray<T>::SetZero() {
  // The guard keeps the null pointer of an empty array away from memset.
  if (dim_ > 0) std::memset(static_cast<void*>(data_), 0, dim_ * sizeof(T));
}

template <typename T>
void CuArray<T>::CopyFromVec(const std::vector<T>& src) {
  // kUndefined skips a zeroing that the copy would overwrite at once.
  Resize(static_cast<int32_t>(src.size()), kUndefined);
  if (dim_ > 0) std::memcpy(static_cast<void*>(data_), src.data(), dim_ * sizeof(T));
}

template <typename T>
void CuArray<T>::CopyToVec(std::vector<T>* dst) const {
  // For an empty array both ends are null, which is an empty range, so dst is cleared.
  dst->assign(data_, data_ + dim_);
}

template <typename T>
void CuArray<T>::Swap(CuArray<T>* other) noexcept {
  // Only the pointer and dimension change hands, so after a move assignment the source owns the
  // target's former storage.
  std::swap(dim_, other->dim_);
  std::swap(data_, other->data_);
}

template <typename T>
void CuArray<T>::CopyFromArray(const CuArray<T>& other) {
  Resize(other.dim_, kUndefined);
  if (dim_ > 0) std::memcpy(static_cast<void*>(data_), other.data_, dim_ * sizeof(T));
}

}  // namespace kaldi

#endif  // CUDAMATRIX_CU_ARRAY_INL_H_

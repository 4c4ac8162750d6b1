// kaldi::CuArray: a resizable array of plain elements that owns its storage.
// The compiled nnet3 computation keeps copies of its row-index tables in
// such arrays; in this system they live in host memory.
//
//   kaldi::CuArray<int32_t> a;
//   a.CopyFromVec(std::vector<int32_t>{3, -1, 4});   // a.Dim() == 3
//   a.Resize(3, kaldi::kSetZero);                    // same storage, zeroed
#ifndef CUDAMATRIX_CU_ARRAY_H_
#define CUDAMATRIX_CU_ARRAY_H_

#include <cstdint>
#include <vector>

#include "matrix/matrix-common.h"

namespace kaldi {

// T is a trivially copyable element type: int32_t, Int32Pair, a pointer.
template <typename T>
class CuArray {
 public:
  CuArray() = default;
  explicit CuArray(const std::vector<T>& src) { CopyFromVec(src); }
  CuArray(const CuArray<T>& other) { CopyFromArray(other); }
  CuArray(CuArray<T>&& other) noexcept { Swap(&other); }
  CuArray<T>& operator=(const CuArray<T>& other) {
    if (this != &other) CopyFromArray(other);
    return *this;
  }
  CuArray<T>& operator=(CuArray<T>&& other) noexcept {
    Swap(&other);
    return *this;
  }
  ~CuArray() { Destroy(); }

  int32_t Dim() const { return dim_; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }

  // A new dimension frees the storage and, for dim > 0, allocates anew; the
  // same dimension keeps it. With kSetZero the elements are then zeroed
  // either way; other types leave them unset. A failed allocation ends the
  // process with a FATAL message.
  void Resize(int32_t dim, MatrixResizeType resize_type = kSetZero);
  // Frees the storage: dimension 0, null data.
  void Destroy();
  void SetZero();
  // Resizes to src.size() and copies the elements.
  void CopyFromVec(const std::vector<T>& src);
  void CopyToVec(std::vector<T>* dst) const;
  void Swap(CuArray<T>* other) noexcept;

 private:
  void CopyFromArray(const CuArray<T>& other);

  int32_t dim_ = 0;
  T* data_ = nullptr;
};

}  // namespace kaldi

#include "cudamatrix/cu-array-inl.h"

#endif  // CUDAMATRIX_CU_ARRAY_H_

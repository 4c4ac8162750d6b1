// A growable array whose size and capacity are kept in an integer type chosen
// per instance, so that a short array costs one pointer and two narrow
// counters. The CLG search keeps the arcs of its search states in
// Vector<SearchArc, size_t> and the token lists of its rescoring lattice in
// Vector<RescoringToken*, uint16_t>:
//
//   zelvar::C::Vector<int, uint16_t> v;   // data null, size 0, capacity 0
//   v.push_back(7);                       // capacity 1, then 2, 4, 8, ...
//
// Elements stay at fixed addresses until the next growth. With a 16-bit size
// type a request beyond the type's largest value logs an ERROR and throws
// the C string "Too small vector, need grow to size"; the vector is then
// unchanged.
#ifndef CONTAINER_VECTOR_H_
#define CONTAINER_VECTOR_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace zelvar {
namespace C {
namespace internal {

// WARNING "vector size is large, new size : " ...
void WarnLargeGrowth(size_t new_capacity, size_t element_size);
// ERROR "max value : " ... then throws the C string.
[[noreturn]] void RefuseGrowth(size_t max_value, size_t requested);

}  // namespace internal

template <class T, class SizeT = size_t, class Alloc = std::allocator<T>>
class Vector {
 public:
  typedef T value_type;
  typedef SizeT size_type;

  Vector() = default;
  ~Vector() { uncreate(); }
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;
  Vector(Vector&& other) noexcept
      : data(other.data), size(other.size), capacity(other.capacity) {
    other.data = nullptr;
    other.size = 0;
    other.capacity = 0;
  }
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      uncreate();
      std::swap(data, other.data);
      std::swap(size, other.size);
      std::swap(capacity, other.capacity);
    }
    return *this;
  }

  void push_back(const T& x) {
    if (size == capacity) {
      T copy(x);  // x may live in the storage that grow() releases
      grow();
      new (data + size) T(std::move(copy));
    } else {
      new (data + size) T(x);
    }
    ++size;
  }

  // Removes the last element (the vector must not be empty).
  void pop_back() {
    --size;
    data[size].~T();
  }

  // Destroys the elements and keeps the storage.
  void clear() {
    DestroyRange(data, size);
    size = 0;
  }

  // New capacity: twice the size (1 for an empty vector).
  void grow() {
    size_t wanted = size == 0 ? 1 : 2 * static_cast<size_t>(size);
    if (kNarrow && wanted > kMaxValue) internal::RefuseGrowth(kMaxValue, wanted);
    const SizeT new_capacity =
        size == 0 ? SizeT(1) : static_cast<SizeT>(size * SizeT(2));
    if (static_cast<size_t>(new_capacity) > 99999) {
      internal::WarnLargeGrowth(static_cast<size_t>(new_capacity), sizeof(T));
    }
    growToN(static_cast<size_t>(new_capacity));
  }

  // Reallocates the storage to exactly n elements (n >= size), copying the
  // elements in index order; on a throwing copy the vector is unchanged.
  void growToN(size_t n) {
    if (kNarrow && n > kMaxValue) internal::RefuseGrowth(kMaxValue, n);
    T* block = static_cast<T*>(std::malloc(n == 0 ? 1 : n * sizeof(T)));
    if (block == nullptr) throw std::bad_alloc();
    if constexpr (std::is_trivially_copyable<T>::value) {
      if (size > 0) std::memcpy(block, data, size * sizeof(T));
    } else {
      size_t made = 0;
      try {
        for (; made < static_cast<size_t>(size); ++made) {
          new (block + made) T(data[made]);
        }
      } catch (...) {
        DestroyRange(block, made);
        std::free(block);
        throw;
      }
    }
    DestroyRange(data, size);
    std::free(data);
    data = block;
    capacity = static_cast<SizeT>(n);
  }

  // Destroys the elements and releases the storage.
  void uncreate() {
    DestroyRange(data, size);
    std::free(data);
    data = nullptr;
    size = 0;
    capacity = 0;
  }

  T& operator[](size_t i) { return data[i]; }
  const T& operator[](size_t i) const { return data[i]; }
  T* begin() { return data; }
  T* end() { return data + size; }
  const T* begin() const { return data; }
  const T* end() const { return data + size; }
  bool empty() const { return size == 0; }

  T* data = nullptr;
  SizeT size = 0;
  SizeT capacity = 0;

 private:
  static constexpr bool kNarrow = sizeof(SizeT) <= 2;
  static constexpr size_t kMaxValue =
      static_cast<size_t>(std::numeric_limits<SizeT>::max());

  static void DestroyRange(T* first, size_t count) {
    if constexpr (!std::is_trivially_destructible<T>::value) {
      for (size_t i = 0; i < count; ++i) first[i].~T();
    }
  }
};

}  // namespace C
}  // namespace zelvar

#endif  // CONTAINER_VECTOR_H_

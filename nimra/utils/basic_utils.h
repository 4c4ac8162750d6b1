// Small string and memory helpers of the NN engine: raw copies, prefix tests,
// splitting on one separator and 64-byte aligned allocation (raw, or as the
// allocator of a std::vector).
#ifndef NIMRA_UTILS_BASIC_UTILS_H_
#define NIMRA_UTILS_BASIC_UTILS_H_

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {
namespace utils {

// Copies n bytes from src to dst, as memcpy does (the ranges must not
// overlap). n == 0 touches neither pointer.
void MemCopy(void* dst, const void* src, size_t n);

// True when s begins with prefix: exactly, or ignoring ASCII letter case
// when case_sensitive is false.
bool StartsWith(const std::string& s, const std::string& prefix,
                bool case_sensitive);

// Clears out, then appends every non-empty piece of s between separators.
void Split(const std::string& s, char sep, std::vector<std::string>* out);

// 64-byte aligned memory, released with free(). An allocation that fails ends
// the process through the engine check.
void* AlignedMalloc(size_t bytes);

// A std::vector allocator over AlignedMalloc: the elements start on a
// 64-byte boundary.
template <typename T>
class AlignedAllocator {
 public:
  using value_type = T;

  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) {
      throw std::length_error(
          "AlignedAllocator<T>::allocate() - Integer overflow.");
    }
    void* p = AlignedMalloc(n * sizeof(T));
    if (p == nullptr && n > 0) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { free(p); }

  template <typename U>
  bool operator==(const AlignedAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const AlignedAllocator<U>&) const {
    return false;
  }
};

template <typename T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

}  // namespace utils
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_UTILS_BASIC_UTILS_H_

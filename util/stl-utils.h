// Helpers over standard containers.
#ifndef UTIL_STL_UTILS_H_
#define UTIL_STL_UTILS_H_

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kaldi {

// Sorts ascending and removes repeated values, in place.
template <typename T>
void SortAndUniq(std::vector<T>* vec) {
  if (vec->empty()) return;
  std::sort(vec->begin(), vec->end());
  vec->erase(std::unique(vec->begin(), vec->end()), vec->end());
}

// Hash of a pair of integers for unordered containers: first + 7853 * second,
// in the arithmetic of size_t.
template <typename Int1, typename Int2 = Int1>
struct PairHasher {
  size_t operator()(const std::pair<Int1, Int2>& x) const noexcept {
    return static_cast<size_t>(x.first) +
           static_cast<size_t>(x.second) * size_t{7853};
  }
};

}  // namespace kaldi

#endif  // UTIL_STL_UTILS_H_

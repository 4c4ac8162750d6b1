// Helpers over standard containers.
#ifndef UTIL_STL_UTILS_H_
#define UTIL_STL_UTILS_H_

#include <algorithm>
#include <vector>

namespace kaldi {

// Sorts ascending and removes repeated values, in place.
template <typename T>
void SortAndUniq(std::vector<T>* vec) {
  if (vec->empty()) return;
  std::sort(vec->begin(), vec->end());
  vec->erase(std::unique(vec->begin(), vec->end()), vec->end());
}

}  // namespace kaldi

#endif  // UTIL_STL_UTILS_H_

// Test helpers of the box operators (Slice, Slice2): an input of values
// 0, 1, 2, ... and the box taken out of it by index arithmetic.
#ifndef NIMRA_OPS_SLICE_FOR_TEST_H_
#define NIMRA_OPS_SLICE_FOR_TEST_H_

#include <cstdint>
#include <numeric>
#include <vector>

#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {

// 0, 1, 2, ... for every element of dims.
inline std::vector<int32_t> BoxIota(const std::vector<int>& dims) {
  int n = 1;
  for (int d : dims) n *= d;
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// The elements of `x` (row-major, of `dims`) whose index on every axis a
// lies in [begin[a], begin[a] + size[a]), in row-major order.
template <typename T>
std::vector<T> BoxReference(const std::vector<int>& dims,
                            const std::vector<int>& begin,
                            const std::vector<int>& size,
                            const std::vector<T>& x) {
  std::vector<T> y;
  for (size_t flat = 0; flat < x.size(); ++flat) {
    size_t rest = flat;
    bool inside = true;
    for (size_t a = dims.size(); a-- > 0;) {
      const int at = static_cast<int>(rest % dims[a]);
      rest /= dims[a];
      inside = inside && at >= begin[a] && at < begin[a] + size[a];
    }
    if (inside) y.push_back(x[flat]);
  }
  return y;
}

inline std::vector<int32_t> BoxReference(const std::vector<int>& dims,
                                         const std::vector<int>& begin,
                                         const std::vector<int>& size) {
  return BoxReference(dims, begin, size, BoxIota(dims));
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SLICE_FOR_TEST_H_

// For the nnet3 tests only: an independent reference of the integer affine
// layers, written with plain int64 and double arithmetic: the saturating
// input quantiser and the 32-bit value that the integer kernels give for a
// row sum (int8 sums wrap in 32 bits; an int16 x int16 sum above 2^31 - 1 is
// limited to it and then keeps its low 32 bits).
#ifndef ENGINE_NNET3_INTEGER_AFFINE_REFERENCE_FOR_TEST_H_
#define ENGINE_NNET3_INTEGER_AFFINE_REFERENCE_FOR_TEST_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace nnet3 {
namespace integer_reference {

// round(scale * x) with halves away from zero, clamped to Q's range; NaN 0.
template <typename Q>
int64_t Quantize(float x, float scale) {
  const double v = static_cast<double>(scale) * static_cast<double>(x);
  if (std::isnan(v)) return 0;
  double r = std::trunc(v);
  if (std::fabs(v - r) >= 0.5) r += (v > 0 ? 1 : -1);
  if (r < std::numeric_limits<Q>::min()) return std::numeric_limits<Q>::min();
  if (r > std::numeric_limits<Q>::max()) return std::numeric_limits<Q>::max();
  return static_cast<int64_t>(r);
}

inline int32_t Low32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// The kernels' 32-bit value of sum over k of Quantize(in(r, k)) * W(u, k).
template <typename Q, typename W>
int32_t RowSum(const MatrixBase<float>& in, int32_t r, float scale,
               const MatrixBase<W>& weights, int32_t u) {
  int64_t sum = 0;
  for (int32_t k = 0; k < in.NumCols(); ++k) {
    sum += Quantize<Q>(in(r, k), scale) * static_cast<int64_t>(weights(u, k));
  }
  if (std::is_same<Q, int16_t>::value && std::is_same<W, int16_t>::value) {
    if (sum > std::numeric_limits<int32_t>::max()) {
      sum = std::numeric_limits<int32_t>::max();
    }
  }
  return Low32(sum);
}

// A 32-bit value plus an int32 bias, wrapping.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return Low32(static_cast<int64_t>(a) + b);
}

}  // namespace integer_reference
}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_INTEGER_AFFINE_REFERENCE_FOR_TEST_H_

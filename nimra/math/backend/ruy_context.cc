/*
 * Multiplies row-major matrices through the matrix library and adds the bias last. With
 * kAlwaysCache the first call for a weights address stores a copy and later calls read that copy,
 * so on a hit neither the contents of b nor the shape is compared again.
 */
#include "nimra/math/backend/ruy_context.h"

#include "matrix/fast_gemm.h"
#include "matrix/fast_matrix.h"
#include "nimra/math/math.h"

namespace zelvar {
namespace nimra {

void RuyContext::MulFloat(int m, int n, int k, const float* a, const float* b,
                          const float* bias, float* c, CachePolicy policy) {
  if (m <= 0 || n <= 0) return;
  const int depth = k > 0 ? k : 0;
  // The product scales C by 0 first: clear it so that stale NaN or infinite
  // values cannot show through.
  VectorZero(m * n, c);
  if (policy == CachePolicy::kAlwaysCache) {
    auto found = float_cache_.find(b);
    if (found == float_cache_.end()) {
      std::vector<float> transposed(static_cast<size_t>(depth) * n);
      for (int j = 0; j < n; ++j) {
        for (int t = 0; t < depth; ++t) {
          // Turns B (n x k) into k x n. With n = 2 and depth = 3, the rows 1 2 3 and 4 5 6 are
          // stored as 1 4 2 5 3 6, which the call below reads untransposed with stride n.
          transposed[static_cast<size_t>(t) * n + j] =
              b[static_cast<size_t>(j) * depth + t];
        }
      }
      found = float_cache_.emplace(b, std::move(transposed)).first;
    }
    fast_gemm::Gemm<float>(1.0f, kaldi::kNoTrans, a, m, depth, depth,
                           kaldi::kNoTrans, found->second.data(), n, 0.0f, c, m,
                           n, n);
  } else {
    fast_gemm::Gemm<float>(1.0f, kaldi::kNoTrans, a, m, depth, depth,
                           kaldi::kTrans, b, depth, 0.0f, c, m, n, n);
  }
  if (bias != nullptr) MatrixAddVector<float, void>(m, n, c, bias, c, false);
}

void RuyContext::MulInt8(int m, int n, int k, const int8_t* a, const int8_t* b,
                         const int32_t* bias, int32_t* c, CachePolicy policy) {
  if (m <= 0 || n <= 0) return;
  const int depth = k > 0 ? k : 0;
  const int8_t* weights = b;
  if (policy == CachePolicy::kAlwaysCache) {
    auto found = int8_cache_.find(b);
    if (found == int8_cache_.end()) {
      // The copy holds depth * n values, so a later call at this address must have the same shape;
      // a larger one would read past the stored vector.
      found = int8_cache_
                  .emplace(b, std::vector<int8_t>(
                                  b, b + static_cast<size_t>(depth) * n))
                  .first;
    }
    weights = found->second.data();
  }
  FastMatrix::Int8ProductInt32(m, n, depth, a, weights, c);
  if (bias != nullptr) MatrixAddVector<int32_t, void>(m, n, c, bias, c, false);
}

void RuyContext::ClearPrepackedCache() {
  if (keep_entries_on_clear_) return;
  float_cache_.clear();
  int8_cache_.clear();
}

}  // namespace nimra
}  // namespace zelvar

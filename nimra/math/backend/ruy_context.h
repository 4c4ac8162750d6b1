// The project's own small stand-in for an external matrix-multiplication
// context: float and int8 products of a weights matrix (left-hand side) with
// activations, and a cache of prepared weights keyed by the weights'
// address. Only calls with the always-cache policy fill or read the cache;
// the cached form is then used for every later call with the same address,
// so cached weights must not change while they are cached.
//
// Products: C (m x n, row-major) = A (m x k) * B (n x k)^T + bias (n values,
// or null), C overwritten. The float product runs on the matrix library's
// exact gemm; the int8 product gives the wrapped int32 sums.
//
// Not thread-safe: its owner serialises every use.
#ifndef NIMRA_MATH_BACKEND_RUY_CONTEXT_H_
#define NIMRA_MATH_BACKEND_RUY_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zelvar {
namespace nimra {

class RuyContext {
 public:
  enum class CachePolicy { kNeverCache, kAlwaysCache };

  void MulFloat(int m, int n, int k, const float* a, const float* b,
                const float* bias, float* c, CachePolicy policy);
  void MulInt8(int m, int n, int k, const int8_t* a, const int8_t* b,
               const int32_t* bias, int32_t* c, CachePolicy policy);

  // Drops every cached weights matrix.
  void ClearPrepackedCache();
  // Cached weights matrices.
  size_t CacheSize() const { return float_cache_.size() + int8_cache_.size(); }

  // Test hook: clearing keeps the entries, as a cache that failed to empty.
  void KeepEntriesOnClearForTest() { keep_entries_on_clear_ = true; }

 private:
  // Float weights are kept transposed (k x n), int8 weights as given.
  std::unordered_map<const void*, std::vector<float>> float_cache_;
  std::unordered_map<const void*, std::vector<int8_t>> int8_cache_;
  bool keep_entries_on_clear_ = false;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_BACKEND_RUY_CONTEXT_H_

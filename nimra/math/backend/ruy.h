// The backend on the project's matrix-multiplication context (RuyContext):
// float and int8 products, with constant weights kept in the context's
// cache. Every use of the context, Init included, is serialised by a mutex
// of its own. Sparse products and Select are the base's.
#ifndef NIMRA_MATH_BACKEND_RUY_H_
#define NIMRA_MATH_BACKEND_RUY_H_

#include <cstdint>
#include <mutex>

#include "nimra/math/backend/backend.h"
#include "nimra/math/backend/ruy_context.h"

namespace zelvar {
namespace nimra {

class Ruy : public Backend {
 public:
  Ruy() = default;
  // Empties the cache (through Init) first.
  ~Ruy() override;

  // Clears the context's cache; a cache that is not empty afterwards ends
  // the process through the engine check.
  void Init() override;
  void MatMul(int m, int n, int k, const float* a, const float* b,
              const float* bias, float* c, bool accumulate) override;
  // B itself: the context caches its prepared form on first use.
  const void* PrepackWeights(int m, int n, int k, const float* b,
                             int key) override;
  void MatMulPrepacked(int m, int n, int k, const float* a,
                       const void* packed_b, const float* bias, float* c,
                       bool accumulate) override;
  void MatMulInt8(int m, int n, int k, const int8_t* a, const int8_t* b,
                  const int32_t* bias, int32_t* c, bool accumulate) override;
  const void* PrepackWeightsInt8(int m, int n, int k, const int8_t* b,
                                 int key) override;
  void MatMulPrepackedInt8(int m, int n, int k, const int8_t* a,
                           const void* packed_b, const int32_t* bias,
                           int32_t* c, bool accumulate) override;

  // Entries in the context's cache.
  size_t cache_size();
  // Test hook: the context's cache keeps its entries when cleared.
  void KeepCacheEntriesForTest();

 private:
  template <typename T, typename Acc, typename Mul>
  void Run(int m, int n, Acc* c, bool accumulate, Mul mul);

  RuyContext context_;
  std::mutex context_mutex_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_BACKEND_RUY_H_

/*
 * Wraps each product in Run, which saves C when accumulating, holds the context mutex for the
 * product and adds the saved values back. The plain calls pass kNeverCache and the prepacked ones
 * kAlwaysCache. The prepack calls hand the weight pointer back as the handle; the context looks up
 * its cache by that address, and the key argument is not used.
 */
#include "nimra/math/backend/ruy.h"

#include <cstdlib>
#include <cstring>

#include "nimra/math/math.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

using Policy = RuyContext::CachePolicy;

Ruy::~Ruy() { Init(); }

void Ruy::Init() {
  std::lock_guard<std::mutex> lock(context_mutex_);
  context_.ClearPrepackedCache();
  NIMRA_CHECK(context_.CacheSize() == 0)
      << context_.CacheSize() << " cached weights left after clearing";
}

size_t Ruy::cache_size() {
  std::lock_guard<std::mutex> lock(context_mutex_);
  return context_.CacheSize();
}

void Ruy::KeepCacheEntriesForTest() {
  std::lock_guard<std::mutex> lock(context_mutex_);
  context_.KeepEntriesOnClearForTest();
}

// The context overwrites C; with accumulate the earlier contents are saved
// in an aligned temporary first and added back afterwards.
template <typename T, typename Acc, typename Mul>
void Ruy::Run(int m, int n, Acc* c, bool accumulate, Mul mul) {
  if (m <= 0 || n <= 0) return;
  const size_t count = static_cast<size_t>(m) * n;
  Acc* saved = nullptr;
  if (accumulate) {
    saved = static_cast<Acc*>(utils::AlignedMalloc(count * sizeof(Acc)));
    memcpy(saved, c, count * sizeof(Acc));
  }
  {
    // The lock covers the context call alone; the copy and the add-back touch just the caller's C
    // and the local temporary, so they need not hold up other threads.
    std::lock_guard<std::mutex> lock(context_mutex_);
    mul();
  }
  if (saved != nullptr) {
    VectorAddVector<Acc, void>(static_cast<int>(count), c, saved, c, false);
    free(saved);
  }
}

void Ruy::MatMul(int m, int n, int k, const float* a, const float* b,
                 const float* bias, float* c, bool accumulate) {
  Run<float>(m, n, c, accumulate, [&] {
    // With kNeverCache the cache is neither read nor filled, so these weights may change between
    // calls.
    context_.MulFloat(m, n, k, a, b, bias, c, Policy::kNeverCache);
  });
}

const void* Ruy::PrepackWeights(int, int, int, const float* b, int) {
  return b;
}

void Ruy::MatMulPrepacked(int m, int n, int k, const float* a,
                          const void* packed_b, const float* bias, float* c,
                          bool accumulate) {
  Run<float>(m, n, c, accumulate, [&] {
    // packed_b is the original weight pointer and the cache key at once; the array must stay
    // unchanged while its entry lives, because a later call with the same address gets the stored
    // form.
    context_.MulFloat(m, n, k, a, static_cast<const float*>(packed_b), bias, c,
                      Policy::kAlwaysCache);
  });
}

void Ruy::MatMulInt8(int m, int n, int k, const int8_t* a, const int8_t* b,
                     const int32_t* bias, int32_t* c, bool accumulate) {
  Run<int8_t>(m, n, c, accumulate, [&] {
    context_.MulInt8(m, n, k, a, b, bias, c, Policy::kNeverCache);
  });
}

const void* Ruy::PrepackWeightsInt8(int, int, int, const int8_t* b, int) {
  return b;
}

void Ruy::MatMulPrepackedInt8(int m, int n, int k, const int8_t* a,
                              const void* packed_b, const int32_t* bias,
                              int32_t* c, bool accumulate) {
  Run<int8_t>(m, n, c, accumulate, [&] {
    context_.MulInt8(m, n, k, a, static_cast<const int8_t*>(packed_b), bias, c,
                     Policy::kAlwaysCache);
  });
}

}  // namespace nimra
}  // namespace zelvar

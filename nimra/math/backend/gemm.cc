/*
 * Packs int8 weights into buffers held in a map by key, and multiplies from such a buffer later.
 * The map owns the buffers: a pointer returned by PrepackWeightsInt8 stays valid until Init or the
 * destructor frees it, so no product may still be running on it then.
 */
#include "nimra/math/backend/gemm.h"

#include <cstdlib>
#include <cstring>

#include "gemm/multiply.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

GEMM::GEMM() : cache_(32) {
  // dense_hash_map needs an empty key set before the first insert and a deleted key before any
  // erase; neither value may be used as a weight key.
  cache_.set_empty_key(-9999);
  cache_.set_deleted_key(-9998);
  cache_.set_resizing_parameters(0.2f, 0.5f);
}

GEMM::~GEMM() { Init(); }

void GEMM::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : cache_) free(entry.second);
  cache_.clear();
}

size_t GEMM::cache_size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.size();
}

const void* GEMM::PrepackWeightsInt8(int m, int n, int k, const int8_t* b,
                                     int key) {
  // Held across lookup, packing and insertion, so two threads asking for the same new key cannot
  // both pack it.
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = cache_.find(key);
  // A hit is returned without comparing shape or data, so a key must stand for one weight matrix
  // until Init clears the cache.
  if (found != cache_.end()) return found->second;
  gemm::Matrix am(gemm::kLeft, gemm::kInt8, m, k);
  gemm::Matrix bm(gemm::kRight, gemm::kInt8, n, k, const_cast<int8_t*>(b));
  gemm::Matrix cm(gemm::kResult, gemm::kInt32, m, n);
  gemm::Setup(&am, &bm, &cm);
  void* buffer = gemm::Allocate(&bm, true);
  NIMRA_CHECK(buffer != nullptr) << "no buffer for packed weights " << key;
  bm.target_ptr = buffer;
  gemm::Pack(&bm);
  ++num_packs_;
  void*& slot = cache_[key];
  free(slot);  // null for a new key
  slot = buffer;
  return buffer;
}

void GEMM::MatMulPrepackedInt8(int m, int n, int k, const int8_t* a,
                               const void* packed_b, const int32_t* bias,
                               int32_t* c, bool accumulate) {
  if (m <= 0 || n <= 0) return;
  const size_t count = static_cast<size_t>(m) * n;
  void* saved = nullptr;
  // The old values are set aside before Multiply writes C, and are added after the bias: old 5,
  // product 7 and bias 1 give 7, then 8, then 13.
  if (accumulate) {
    NIMRA_CHECK(posix_memalign(&saved, 64, count * sizeof(int32_t)) == 0 &&
                saved != nullptr)
        << "cannot save " << m << " x " << n << " outputs";
    memcpy(saved, c, count * sizeof(int32_t));
  }
  gemm::Matrix am(gemm::kLeft, gemm::kInt8, m, k, const_cast<int8_t*>(a));
  gemm::Matrix bm(gemm::kRight, gemm::kInt8, n, k, nullptr,
                  const_cast<void*>(packed_b));
  gemm::Matrix cm(gemm::kResult, gemm::kInt32, m, n, nullptr, c);
  gemm::Multiply(&am, &bm, &cm, true, {});
  if (bias != nullptr) MatrixAddVector<int32_t, void>(m, n, c, bias, c, false);
  if (saved != nullptr) {
    VectorAddVector<int32_t, void>(static_cast<int>(count), c,
                                   static_cast<const int32_t*>(saved), c,
                                   false);
    free(saved);
  }
}

}  // namespace nimra
}  // namespace zelvar

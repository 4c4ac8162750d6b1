// The backend on the in-house packed int8 product: constant int8 weights are
// packed once per key and kept in a cache guarded by the base mutex; the
// packed product itself runs unlocked on the immutable packed data. Every
// other slot is the base's.
#ifndef NIMRA_MATH_BACKEND_GEMM_H_
#define NIMRA_MATH_BACKEND_GEMM_H_

#include <cstdint>
#include <sparsehash/dense_hash_map>

#include "nimra/math/backend/backend.h"

namespace zelvar {
namespace nimra {

class GEMM : public Backend {
 public:
  GEMM();
  // Frees every packed buffer (through Init).
  ~GEMM() override;

  // Frees every cached buffer and empties the cache.
  void Init() override;
  // The packed form of B (n x k) under `key`: looked up, or packed and
  // stored, all under the lock.
  const void* PrepackWeightsInt8(int m, int n, int k, const int8_t* b,
                                 int key) override;
  // C = A * B^T from the packed handle, then the bias and, with accumulate,
  // the earlier contents of C.
  void MatMulPrepackedInt8(int m, int n, int k, const int8_t* a,
                           const void* packed_b, const int32_t* bias,
                           int32_t* c, bool accumulate) override;

  // Times weights were packed since construction.
  int64_t num_packs() const { return num_packs_; }
  // Entries in the cache.
  size_t cache_size();

 private:
  google::dense_hash_map<int, void*> cache_;
  int64_t num_packs_ = 0;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_BACKEND_GEMM_H_

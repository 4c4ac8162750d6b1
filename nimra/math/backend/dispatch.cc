/*
 * Routes dense products to one chosen backend. Select makes the choice for the plain, packing and
 * packed calls alike, so the handle from a packing call goes back to the backend that made it.
 */
#include "nimra/math/backend/dispatch.h"

namespace zelvar {
namespace nimra {

void Dispatch::Init() {
  eigen_.Init();
  gemm_.Init();
  ruy_.Init();
}

void Dispatch::MatMul(int m, int n, int k, const float* a, const float* b,
                      const float* bias, float* c, bool accumulate) {
  Select(m, n, true)->MatMul(m, n, k, a, b, bias, c, accumulate);
}

const void* Dispatch::PrepackWeights(int m, int n, int k, const float* b,
                                     int key) {
  // The handle comes from the backend that Select picks, which for float weights is Eigen's null;
  // MatMulT reads null as a sign to run the plain product.
  return Select(m, n, true)->PrepackWeights(m, n, k, b, key);
}

void Dispatch::MatMulPrepacked(int m, int n, int k, const float* a,
                               const void* packed_b, const float* bias,
                               float* c, bool accumulate) {
  Select(m, n, true)
      ->MatMulPrepacked(m, n, k, a, packed_b, bias, c, accumulate);
}

void Dispatch::MatMulInt8(int m, int n, int k, const int8_t* a, const int8_t* b,
                          const int32_t* bias, int32_t* c, bool accumulate) {
  Select(m, n, false)->MatMulInt8(m, n, k, a, b, bias, c, accumulate);
}

const void* Dispatch::PrepackWeightsInt8(int m, int n, int k, const int8_t* b,
                                         int key) {
  return Select(m, n, false)->PrepackWeightsInt8(m, n, k, b, key);
}

void Dispatch::MatMulPrepackedInt8(int m, int n, int k, const int8_t* a,
                                   const void* packed_b, const int32_t* bias,
                                   int32_t* c, bool accumulate) {
  Select(m, n, false)
      ->MatMulPrepackedInt8(m, n, k, a, packed_b, bias, c, accumulate);
}

// Packing and packed product must get the same answer here for the same weights, since one
// backend's handle means nothing to another: Ruy returns the raw weights, GEMM a packed buffer.
Backend* Dispatch::Select(int, int, bool) { return &eigen_; }

}  // namespace nimra
}  // namespace zelvar

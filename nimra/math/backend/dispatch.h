// The backend handed to every product of a graph: it owns one Eigen, one
// GEMM and one Ruy backend (in that order) and forwards each dense product to
// the backend its Select picks, which is always the Eigen member; the
// block-sparse products are the base's.
#ifndef NIMRA_MATH_BACKEND_DISPATCH_H_
#define NIMRA_MATH_BACKEND_DISPATCH_H_

#include "nimra/math/backend/backend.h"
#include "nimra/math/backend/eigen.h"
#include "nimra/math/backend/gemm.h"
#include "nimra/math/backend/ruy.h"

namespace zelvar {
namespace nimra {

class Dispatch : public Backend {
 public:
  // Init of the Eigen, GEMM and Ruy members, in that order.
  void Init() override;
  void MatMul(int m, int n, int k, const float* a, const float* b,
              const float* bias, float* c, bool accumulate) override;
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
  // The Eigen member, whatever the shape and type.
  Backend* Select(int m, int n, bool is_float) override;

  Eigen* eigen() { return &eigen_; }
  GEMM* gemm() { return &gemm_; }
  Ruy* ruy() { return &ruy_; }

 private:
  // Destroyed in reverse: Ruy, then GEMM, then Eigen.
  Eigen eigen_;
  GEMM gemm_;
  Ruy ruy_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_BACKEND_DISPATCH_H_

// The interface behind every matrix product of the NN engine, and its
// reference arithmetic. A is m x k and B is n x k, both row-major (weights
// hold one row per output), C is m x n: C = (accumulate ? old C : 0) +
// A * B^T + bias, the bias (n values, or null) added to every row. The int8
// products sum int8 x int8 products in int32 (wrapping) into int32 C.
//
// Block-sparse weights: for each row block of 16 output rows, the index
// array holds its count of kept columns and then those columns; the blocks
// hold 16 values (one per output row of the block) per kept column.
//
// Constant weights may be prepacked: a backend that returns a handle from a
// prepack slot runs the matching prepacked product with it; null means "use
// the plain product".
#ifndef NIMRA_MATH_BACKEND_BACKEND_H_
#define NIMRA_MATH_BACKEND_BACKEND_H_

#include <cstdint>
#include <mutex>

namespace zelvar {
namespace nimra {

// Prepares C before the product terms are added: zeros (no bias, no
// accumulate), unchanged (no bias, accumulate), the bias in every row (bias,
// no accumulate) or the bias added to every row (both).
void InitOutput(int m, int n, const float* bias, float* c, bool accumulate);
void InitOutput(int m, int n, const int32_t* bias, int32_t* c, bool accumulate);

class Backend {
 public:
  Backend() = default;
  virtual ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Brings the backend to its starting state (empties its caches).
  virtual void Init();
  // Reference: InitOutput, then for every output the terms a[i][t] * b[j][t]
  // added with t ascending, each product rounded before its addition.
  virtual void MatMul(int m, int n, int k, const float* a, const float* b,
                      const float* bias, float* c, bool accumulate);
  // Base: null (no prepacking).
  virtual const void* PrepackWeights(int m, int n, int k, const float* b,
                                     int key);
  // Base: does nothing.
  virtual void MatMulPrepacked(int m, int n, int k, const float* a,
                               const void* packed_b, const float* bias,
                               float* c, bool accumulate);
  // Reference: InitOutput, then the wrapped int32 sums of the products.
  virtual void MatMulInt8(int m, int n, int k, const int8_t* a, const int8_t* b,
                          const int32_t* bias, int32_t* c, bool accumulate);
  virtual const void* PrepackWeightsInt8(int m, int n, int k, const int8_t* b,
                                         int key);
  virtual void MatMulPrepackedInt8(int m, int n, int k, const int8_t* a,
                                   const void* packed_b, const int32_t* bias,
                                   int32_t* c, bool accumulate);
  // Reference: InitOutput, then for every row of A the walk over the index
  // array, adding block[u] * a[i][col] to c[i][16 r + u]. Only the n / 16
  // whole row blocks that C holds are walked.
  virtual void SparseMatMul(int m, int n, int k, const float* a,
                            const int32_t* indices, const float* blocks,
                            const float* bias, float* c, bool accumulate);
  virtual void SparseMatMulInt8(int m, int n, int k, const int8_t* a,
                                const int32_t* indices, const int8_t* blocks,
                                const int32_t* bias, int32_t* c,
                                bool accumulate);
  // The backend that is to run a product of that shape and type; the base
  // returns itself.
  virtual Backend* Select(int m, int n, bool is_float);

 protected:
  std::mutex mutex_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_BACKEND_BACKEND_H_

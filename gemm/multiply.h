// The packed int8 matrix product C = A * B^T with int32 results, computed
// band by band of result rows; callbacks run after each band is in C's
// target.
//
//   gemm::Matrix a(gemm::kLeft, gemm::kInt8, m, k, activations);
//   gemm::Matrix b(gemm::kRight, gemm::kInt8, n, k, weights);
//   gemm::Matrix c(gemm::kResult, gemm::kInt32, m, n, nullptr, out);
//   gemm::Multiply(&a, &b, &c, false, {});
//
// Products of int8 values are summed in int32 with wrap-around, so every
// result equals the 32-bit wrapped exact sum.
#ifndef GEMM_MULTIPLY_H_
#define GEMM_MULTIPLY_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "gemm/matrix.h"

namespace zelvar {
namespace gemm {

using Callback = std::function<void(const Matrix*)>;

// SetBlock of A with (mc, kc), B with (nc, kc) and C with (mc, nc).
void Setup(Matrix* a, Matrix* b, Matrix* c);

// C = A * B^T. Buffers that A or C lack are allocated for the call and
// released after it; a B without target gets a packed buffer that stays
// attached to it. With b_prepacked true, B's target must already hold B in
// packed layout.
void Multiply(Matrix* a, Matrix* b, Matrix* c, bool b_prepacked,
              const std::vector<Callback>& callbacks);

// The tile kernel: for depth / kr steps, adds an mr x kr A tile times the
// transpose of an nr x kr B tile into the mr x nr C tile (row-major), moving
// A and B on by one tile per step.
void TileKernel(const int8_t* a, const int8_t* b, int32_t* c, int depth);
// The same as a plain loop, element by element.
void PlainTileKernel(const int8_t* a, const int8_t* b, int32_t* c, int depth);

}  // namespace gemm
}  // namespace zelvar

#endif  // GEMM_MULTIPLY_H_

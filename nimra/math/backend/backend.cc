/*
 * Holds the plain products of the base backend, which derived backends may override. Apart from
 * one int8 shortcut, a product first brings C to its starting values and then adds the product
 * terms on top, so the preparation has to come first. The dense float loop and the block-sparse
 * walk do their sums here, while the dense int8 sums come from FastMatrix. Nothing is kept between
 * calls.
 */
#include "nimra/math/backend/backend.h"

#include <immintrin.h>

#include <memory>

#include "matrix/fast_matrix.h"
#include "nimra/math/math.h"

namespace zelvar {
namespace nimra {
namespace {

template <typename T>
void InitOutputOf(int m, int n, const T* bias, T* c, bool accumulate) {
  if (m <= 0 || n <= 0) return;
  if (bias == nullptr) {
    if (!accumulate) {
      // The cast widens m before the multiplication, so the element count is computed in size_t
      // and not in int.
      std::fill(c, c + static_cast<size_t>(m) * n, T(0));
    }
  } else if (accumulate) {
    // C is both input and output here, so the bias is added in place.
    MatrixAddVector<T, void>(m, n, c, bias, c, false);
  } else {
    BroadcastRows(m, n, bias, c);
  }
}

// c[0..16) += block[0..16) * v, in float: one product and one addition per
// output.
inline void AddBlock(const float* block, float v, float* c) {
  // Multiply and add stay two separate operations, so each output is rounded twice, as in the
  // dense loop of MatMul. A fused multiply-add could change the last bits.
  const __m256 vv = _mm256_set1_ps(v);
  for (int h = 0; h < 16; h += 8) {
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(block + h), vv);
    _mm256_storeu_ps(c + h, _mm256_add_ps(_mm256_loadu_ps(c + h), p));
  }
}

// The same in int32 with wrap-around.
inline void AddBlock(const int8_t* block, int8_t v, int32_t* c) {
  const __m256i vv = _mm256_set1_epi32(v);
  for (int h = 0; h < 16; h += 8) {
    // Loads 8 bytes and sign-extends them to eight int32 lanes before multiplying: -128 * -128
    // gives 16384, which would not fit in int8.
    const __m256i b = _mm256_cvtepi8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + h)));
    __m256i* out = reinterpret_cast<__m256i*>(c + h);
    _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out),
                                              _mm256_mullo_epi32(b, vv)));
  }
}

template <typename T, typename Acc>
void SparseProduct(int m, int n, int k, const T* a, const int32_t* indices,
                   const T* blocks, const Acc* bias, Acc* c, bool accumulate) {
  InitOutputOf(m, n, bias, c, accumulate);
  if (m <= 0 || n <= 0) return;
  // The division drops a partial row block: n = 20 gives 1, and outputs 16 to 19 keep what
  // InitOutputOf left there.
  const int row_blocks = n / 16;
  for (int i = 0; i < m; ++i) {
    const T* a_row = a + static_cast<size_t>(i) * k;
    Acc* c_row = c + static_cast<size_t>(i) * n;
    // Both cursors restart for each row of A, because the whole weight is walked once per row.
    const int32_t* index = indices;
    const T* block = blocks;
    for (int r = 0; r < row_blocks; ++r) {
      const int count = *index++;
      for (int q = 0; q < count; ++q) {
        AddBlock(block, a_row[*index++], c_row + 16 * r);
        // Blocks lie back to back in index order, so this cursor moves once per kept column. A row
        // block with count 0 consumes no values.
        block += 16;
      }
    }
  }
}

}  // namespace

void InitOutput(int m, int n, const float* bias, float* c, bool accumulate) {
  InitOutputOf(m, n, bias, c, accumulate);
}

void InitOutput(int m, int n, const int32_t* bias, int32_t* c,
                bool accumulate) {
  InitOutputOf(m, n, bias, c, accumulate);
}

Backend::~Backend() = default;

void Backend::Init() {}

void Backend::MatMul(int m, int n, int k, const float* a, const float* b,
                     const float* bias, float* c, bool accumulate) {
  InitOutput(m, n, bias, c, accumulate);
  if (m <= 0 || n <= 0) return;
  for (int i = 0; i < m; ++i) {
    const float* a_row = a + static_cast<size_t>(i) * k;
    for (int j = 0; j < n; ++j) {
      const float* b_row = b + static_cast<size_t>(j) * k;
      // The sum continues from the prepared C, which already holds the bias and any old value;
      // with k = 0 that is the result.
      float s = c[static_cast<size_t>(i) * n + j];
      for (int t = 0; t < k; ++t) s = s + a_row[t] * b_row[t];
      c[static_cast<size_t>(i) * n + j] = s;
    }
  }
}

const void* Backend::PrepackWeights(int, int, int, const float*, int) {
  return nullptr;
}

void Backend::MatMulPrepacked(int, int, int, const float*, const void*,
                              const float*, float*, bool) {}

void Backend::MatMulInt8(int m, int n, int k, const int8_t* a, const int8_t* b,
                         const int32_t* bias, int32_t* c, bool accumulate) {
  if (m <= 0 || n <= 0) return;
  const size_t count = static_cast<size_t>(m) * n;
  // With neither bias nor old values to add, the product goes straight into C and needs no
  // temporary buffer.
  if (bias == nullptr && !accumulate) {
    FastMatrix::Int8ProductInt32(m, n, k, a, b, c);
    return;
  }
  // Wrapped 32-bit sums do not depend on their order, so the products are
  // summed apart and added to the prepared output afterwards.
  InitOutput(m, n, bias, c, accumulate);
  // The buffer starts uninitialised, so Int8ProductInt32 has to write all m * n sums before they
  // are added to C.
  std::unique_ptr<int32_t[]> sums(new int32_t[count]);
  FastMatrix::Int8ProductInt32(m, n, k, a, b, sums.get());
  VectorAddVector<int32_t, void>(static_cast<int>(count), c, sums.get(), c,
                                 false);
}

const void* Backend::PrepackWeightsInt8(int, int, int, const int8_t*, int) {
  return nullptr;
}

void Backend::MatMulPrepackedInt8(int, int, int, const int8_t*, const void*,
                                  const int32_t*, int32_t*, bool) {}

void Backend::SparseMatMul(int m, int n, int k, const float* a,
                           const int32_t* indices, const float* blocks,
                           const float* bias, float* c, bool accumulate) {
  SparseProduct(m, n, k, a, indices, blocks, bias, c, accumulate);
}

void Backend::SparseMatMulInt8(int m, int n, int k, const int8_t* a,
                               const int32_t* indices, const int8_t* blocks,
                               const int32_t* bias, int32_t* c,
                               bool accumulate) {
  SparseProduct(m, n, k, a, indices, blocks, bias, c, accumulate);
}

Backend* Backend::Select(int, int, bool) { return this; }

}  // namespace nimra
}  // namespace zelvar

/*
 * Multiplies block by block: Multiply gives the three matrices matching block sizes, packs B or
 * reuses its packed form, then for each band of C's rows packs one block of A at a time and runs
 * TileKernel over the pairs of A and B tiles. The kernel adds onto packed C, so a band is complete
 * only after the loop over depth blocks; then UnpackRowBlock moves it to C's target and the
 * callbacks run. Buffers allocated here for A and C are released at the end, while B's stays for
 * the caller to free.
 */
#include "gemm/multiply.h"

#include <immintrin.h>

#include <cstdlib>

#include "nimra/utils/logging.h"

namespace zelvar {
namespace gemm {
namespace {

// Needs a >= 0 and b > 0: 1 with b = 4 gives (1 + 3) / 4 * 4 = 4, and 8 stays 8.
int RoundUp(int a, int b) { return (a + b - 1) / b * b; }

// Goes through uint32_t because signed overflow is undefined in C++, while unsigned sums wrap
// modulo 2^32.
int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}

}  // namespace

void TileKernel(const int8_t* a, const int8_t* b, int32_t* c, int depth) {
  static_assert(kTileSizes.mr == 4 && kTileSizes.nr == 4 && kTileSizes.kr == 4,
                "the kernel is written for 4 x 4 tiles");
  // Sign-extended to int16, A's four rows lie in the four 64-bit lanes; B's
  // row j is broadcast to every lane, and vpmaddwd gives for each row of A
  // two int32 sums of two products (exact: |a b| <= 2^14). Adds wrap.
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int step = 0; step < depth; step += 4) {
    const __m256i av = _mm256_cvtepi8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m256i bv = _mm256_cvtepi8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    acc[0] = _mm256_add_epi32(
        acc[0], _mm256_madd_epi16(av, _mm256_permute4x64_epi64(bv, 0x00)));
    // 0x55 picks 64-bit lane 1 four times, so row 1 of the B tile meets all four A rows; acc[j]
    // thus gathers column j of the C tile.
    acc[1] = _mm256_add_epi32(
        acc[1], _mm256_madd_epi16(av, _mm256_permute4x64_epi64(bv, 0x55)));
    acc[2] = _mm256_add_epi32(
        acc[2], _mm256_madd_epi16(av, _mm256_permute4x64_epi64(bv, 0xAA)));
    acc[3] = _mm256_add_epi32(
        acc[3], _mm256_madd_epi16(av, _mm256_permute4x64_epi64(bv, 0xFF)));
    a += 16;
    b += 16;
  }
  for (int j = 0; j < 4; ++j) {
    int32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc[j]);
    for (int i = 0; i < 4; ++i) {
      // Row i still has two partial sums, from t = 0, 1 and from t = 2, 3 of the steps; they are
      // joined only here, once per call.
      c[i * 4 + j] = WrappingAdd(c[i * 4 + j],
                                 WrappingAdd(lanes[2 * i], lanes[2 * i + 1]));
    }
  }
}

void PlainTileKernel(const int8_t* a, const int8_t* b, int32_t* c, int depth) {
  const int mr = kTileSizes.mr, nr = kTileSizes.nr, kr = kTileSizes.kr;
  for (int step = 0; step < depth; step += kr) {
    for (int i = 0; i < mr; ++i) {
      for (int j = 0; j < nr; ++j) {
        int32_t sum = c[i * nr + j];
        for (int t = 0; t < kr; ++t) {
          sum = WrappingAdd(sum, int32_t{a[i * kr + t]} * b[j * kr + t]);
        }
        c[i * nr + j] = sum;
      }
    }
    a += mr * kr;
    b += nr * kr;
  }
}

void Setup(Matrix* a, Matrix* b, Matrix* c) {
  const int mc = kBlockSizes[0], nc = kBlockSizes[1], kc = kBlockSizes[2];
  // A and B share kc, so depth block j spans the same columns in both. C takes its rows from A's
  // mc and its columns from B's nc, so block (i, bi) of C belongs to band i of A and row block bi
  // of B.
  SetBlock(a, mc, kc);
  SetBlock(b, nc, kc);
  SetBlock(c, mc, nc);
}

void Multiply(Matrix* a, Matrix* b, Matrix* c, bool b_prepacked,
              const std::vector<Callback>& callbacks) {
  NIMRA_CHECK(a->rows == c->rows)
      << "A rows " << a->rows << " != C rows " << c->rows;
  NIMRA_CHECK(a->cols == b->cols)
      << "A cols " << a->cols << " != B cols " << b->cols;
  NIMRA_CHECK(b->rows == c->cols)
      << "B rows " << b->rows << " != C cols " << c->cols;
  NIMRA_CHECK(!a->prepacked) << "A is marked as prepacked";
  Setup(a, b, c);

  // Buffers of this call only.
  void* own_a_target = nullptr;
  void* own_c_data = nullptr;
  void* own_c_target = nullptr;
  if (a->target_ptr == nullptr)
    a->target_ptr = own_a_target = Allocate(a, true);
  if (c->data_ptr == nullptr) c->data_ptr = own_c_data = Allocate(c, true);
  if (c->target_ptr == nullptr) {
    c->target_ptr = own_c_target = Allocate(c, false);
  }

  if (b->target_ptr == nullptr) {
    if (b_prepacked) {
      NIMRA_LOG("FATAL")
          << "matrix b is marked as prepacked but b->target<void>() is nullptr";
    }
    b->target_ptr = Allocate(b, true);
    Pack(b);
  } else {
    b->prepacked = b_prepacked;
    if (!b_prepacked) Pack(b);
  }

  const int mr = kTileSizes.mr, nr = kTileSizes.nr, kr = kTileSizes.kr;
  const int8_t* a_block = a->target<int8_t>();
  const int8_t* b_packed = b->target<int8_t>();
  int32_t* c_packed = c->data<int32_t>();
  for (int i = 0; i < a->row_blocks; ++i) {
    const int band_rows =
        i == a->row_blocks - 1 ? a->last_block_rows : a->block_rows;
    const int a_tiles = CeilDiv(band_rows, mr);
    for (int j = 0; j < a->col_blocks; ++j) {
      const int block_cols =
          j == a->col_blocks - 1 ? a->last_block_cols : a->block_cols;
      // The kernel takes whole steps of kr: a last block of 1 column gives depth 4, and the packed
      // zeros add nothing to the sums.
      const int depth = RoundUp(block_cols, kr);
      // Overwrites the block packed before it, which is why a_block never moves and the loop over
      // B's blocks must finish first.
      PackBlock(a, i * a->block_rows, band_rows, j * a->block_cols, block_cols);
      for (int bi = 0; bi < b->row_blocks; ++bi) {
        const int b_rows =
            bi == b->row_blocks - 1 ? b->last_block_rows : b->block_rows;
        const int b_tiles = CeilDiv(b_rows, nr);
        // B's blocks lie depth block by depth block, with all row blocks of depth j next to each
        // other.
        const int8_t* b_block =
            b_packed + (int64_t{j} * b->row_blocks + bi) * b->block_size;
        int32_t* c_block =
            c_packed + (int64_t{i} * c->col_blocks + bi) * c->block_size;
        for (int tb = 0; tb < b_tiles; ++tb) {
          const int8_t* b_row =
              b_block + int64_t{tb} * b->block_tile_row_stride;
          for (int ta = 0; ta < a_tiles; ++ta) {
            TileKernel(a_block + int64_t{ta} * a->block_tile_row_stride, b_row,
                       c_block + int64_t{ta} * c->block_tile_row_stride +
                           int64_t{tb} * c->tile_size,
                       depth);
          }
        }
      }
    }
    UnpackRowBlock(c, i);
    c->first_row = i * a->block_rows;
    for (const Callback& callback : callbacks) callback(c);
  }

  // The matrices outlive this call, so pointers to buffers freed below are cleared; a caller's own
  // buffers stay set. free accepts the null ones.
  if (own_a_target != nullptr) a->target_ptr = nullptr;
  if (own_c_data != nullptr) c->data_ptr = nullptr;
  if (own_c_target != nullptr) c->target_ptr = nullptr;
  free(own_a_target);
  free(own_c_data);
  free(own_c_target);
}

}  // namespace gemm
}  // namespace zelvar

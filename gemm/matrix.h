// Operand descriptors of the packed int8 matrix product C = A * B^T, and the
// packing between row-major data and the packed layout.
//
// Packed layout: a matrix is cut into blocks of block rows x block cols; every
// block takes a full block of elements (zeros beyond the matrix' right and
// bottom edges). Inside a block, tiles of tile rows x tile cols elements
// (each row-major) are stored by tile row and, within a tile row, by tile
// column, so the depth tiles of one tile row follow each other. B's blocks
// are stored column block by column block (depth) and within that row block
// by row block; C's accumulation buffer stores its blocks row block by row
// block. A is packed one block at a time into a buffer of one block.
//
//   gemm::Matrix b(gemm::kRight, gemm::kInt8, n, k, weights);
//   gemm::SetBlock(&b, gemm::kBlockSizes[1], gemm::kBlockSizes[2]);
//   b.target = gemm::Allocate(&b, true);
//   gemm::Pack(&b);                       // b.prepacked is now true
#ifndef GEMM_MATRIX_H_
#define GEMM_MATRIX_H_

#include <cstdint>
#include <vector>

namespace zelvar {
namespace gemm {

enum Role : int32_t { kLeft = 0, kRight = 1, kResult = 2 };
enum ElementType : int32_t { kInt8 = 0, kInt32 = 1, kFloat = 2 };

// The engine's blocking list; its first three values are the block sizes
// (mc, nc, kc): A uses blocks of mc x kc, B of nc x kc and C of mc x nc.
extern const std::vector<int> kBlockSizes;

// The number of b-sized pieces that cover a (a >= 0, b > 0).
inline int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// Register tiles: A tiles are mr x kr, B tiles nr x kr, C tiles mr x nr.
struct TileSizes {
  int mr, nr, kr;
};
inline constexpr TileSizes kTileSizes = {4, 4, 4};

// Bytes per element of an element type.
int ElementSize(int element_type);

// One operand of a product. The constructor sets the tiles of the role;
// SetBlock derives the blocking.
struct Matrix {
  Matrix(int role, int element_type, int rows, int cols, void* data = nullptr,
         void* target = nullptr);

  template <typename T>
  T* data() const {
    return static_cast<T*>(data_ptr);
  }
  template <typename T>
  T* target() const {
    return static_cast<T*>(target_ptr);
  }

  int32_t role;
  int32_t element_type;
  int32_t rows, cols;
  // A and B: the row-major source; C: the packed accumulation buffer.
  void* data_ptr;
  // A and B: the packed buffer; C: the row-major result.
  void* target_ptr;
  // B's packed buffer already holds B.
  bool prepacked = false;

  // Blocking, set by SetBlock.
  int32_t block_rows = 0, block_cols = 0;
  int32_t block_size = 0;  // elements
  int32_t row_blocks = 0, col_blocks = 0;
  // Rows of the last row block and columns of the last column block.
  int32_t last_block_rows = 0, last_block_cols = 0;
  // Tiles along the rows and the columns of a full block.
  int32_t tiles_per_block_row = 0, tiles_per_block_col = 0;
  // The same in the last row block and the last column block.
  int32_t last_row_block_tiles = 0, last_col_block_tiles = 0;
  int32_t last_tile_rows = 0, last_tile_cols = 0;
  // Element distance between tile rows inside a block and in the source.
  int32_t block_tile_row_stride = 0, source_tile_row_stride = 0;
  int32_t element_size;
  int32_t tile_rows, tile_cols, tile_size;
  // C: the first row of the band of rows last finished.
  int32_t first_row = 0;
  int64_t packed_size = 0;  // bytes
  int64_t full_size = 0;    // bytes
  bool is_setup = false;
};

// Checks block rows and cols (not 0, multiples of the tile) and derives the
// blocking; the packed size is one block for A and every block otherwise.
void SetBlock(Matrix* m, int block_rows, int block_cols);

// A 64-byte aligned buffer of the packed size (packed true) or the full size,
// released with free(); a packed result buffer is zero-filled.
void* Allocate(Matrix* m, bool packed);

// The whole matrix from its data into its target in packed layout (zeroed
// first); sets prepacked. The target must hold every block (not role A with
// more than one block).
void Pack(Matrix* m);

// The region of `row_count` rows from `first_row` and `col_count` columns
// from `first_col` (on block boundaries, at most one block) into the one-block
// target, zeroed first.
void PackBlock(Matrix* m, int first_row, int row_count, int first_col,
               int col_count);

// Copies band `row_block` of C from the accumulation buffer into the
// row-major target, clipped to the real rows and columns; clears prepacked.
void UnpackRowBlock(Matrix* c, int row_block);

}  // namespace gemm
}  // namespace zelvar

#endif  // GEMM_MATRIX_H_

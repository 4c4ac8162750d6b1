/*
 * Copies row-major operands into zero-padded blocks of tiles and brings finished result bands back
 * to row-major order. SetBlock has to run first, because it derives the counts and strides from
 * which BlockOffset and InBlockOffset compute positions; Allocate and the copying functions check
 * is_setup for that reason. Pack and PackBlock share CopyRegion, which fills one block, and
 * UnpackRowBlock walks the same offsets the other way. Offsets count elements and turn into bytes
 * only through element_size, so the same loops serve one-byte and four-byte types.
 */
#include "gemm/matrix.h"

#include <cstdlib>
#include <cstring>

#include "nimra/utils/logging.h"

namespace zelvar {
namespace gemm {

// Position matters here, since callers pick sizes by index. Each value is a multiple of the tile
// size 4, as SetBlock demands.
const std::vector<int> kBlockSizes = {16, 48, 512, 32, 96, 256, 64, 192, 128};

namespace {

// a mod b, or b when that is 0.
int LastPart(int a, int b) { return a % b == 0 ? b : a % b; }

// Element offset of block (bi, bj) in a buffer holding every block.
int64_t BlockOffset(const Matrix& m, int bi, int bj) {
  // With 2 x 2 blocks, block (0, 1) is number 1 * 2 + 0 = 2 for kRight but number 0 * 2 + 1 = 1
  // for the other roles.
  if (m.role == kRight) {
    return (int64_t{bj} * m.row_blocks + bi) * m.block_size;
  }
  return (int64_t{bi} * m.col_blocks + bj) * m.block_size;
}

// Element offset of (r, c) inside a block, r and c relative to the block.
int64_t InBlockOffset(const Matrix& m, int r, int c) {
  // Skips whole tile rows, then whole tiles, then rows and columns inside the tile. With 4 x 4
  // tiles and 512 block columns, (5, 6) lies at 2048 + 16 + 4 + 2 = 2070.
  return int64_t{r / m.tile_rows} * m.block_tile_row_stride +
         int64_t{c / m.tile_cols} * m.tile_size +
         (r % m.tile_rows) * m.tile_cols + c % m.tile_cols;
}

// Copies the region's rows from the row-major source into `block` (one
// block, already zeroed), one run of at most a tile's columns at a time.
void CopyRegion(const Matrix& m, int first_row, int row_count, int first_col,
                int col_count, char* block) {
  const int es = m.element_size;
  const char* source = static_cast<const char*>(m.data_ptr);
  for (int r = 0; r < row_count; ++r) {
    const char* row =
        source + (int64_t{first_row + r} * m.cols + first_col) * es;
    // Neighbouring columns are adjacent in the block only within one tile, so a run ends at the
    // tile's edge. Six columns become runs of 4 and 2, and the last tile's other two columns keep
    // their zeros.
    for (int c = 0; c < col_count; c += m.tile_cols) {
      const int run = col_count - c < m.tile_cols ? col_count - c : m.tile_cols;
      memcpy(block + InBlockOffset(m, r, c) * es, row + int64_t{c} * es,
             int64_t{run} * es);
    }
  }
}

}  // namespace

int ElementSize(int element_type) { return element_type == kInt8 ? 1 : 4; }

Matrix::Matrix(int role, int element_type, int rows, int cols, void* data,
               void* target)
    : role(role),
      element_type(element_type),
      rows(rows),
      cols(cols),
      data_ptr(data),
      target_ptr(target),
      element_size(ElementSize(element_type)) {
  tile_rows = role == kRight ? kTileSizes.nr : kTileSizes.mr;
  tile_cols = role == kResult ? kTileSizes.nr : kTileSizes.kr;
  tile_size = tile_rows * tile_cols;
}

void SetBlock(Matrix* m, int block_rows, int block_cols) {
  // Zero needs its own check: it would pass the multiple-of-tile tests and then be a divisor in
  // CeilDiv and LastPart.
  NIMRA_CHECK(block_rows != 0) << "block rows 0";
  NIMRA_CHECK(block_cols != 0) << "block cols 0";
  NIMRA_CHECK(block_rows % m->tile_rows == 0)
      << "block rows " << block_rows << " not a multiple of tile rows "
      << m->tile_rows;
  NIMRA_CHECK(block_cols % m->tile_cols == 0)
      << "block cols " << block_cols << " not a multiple of tile cols "
      << m->tile_cols;
  m->block_rows = block_rows;
  m->block_cols = block_cols;
  m->block_size = block_rows * block_cols;
  m->row_blocks = CeilDiv(m->rows, block_rows);
  m->col_blocks = CeilDiv(m->cols, block_cols);
  // An exact fit counts as a full last block: 48 rows in blocks of 16 give 16, while 50 rows in
  // blocks of 48 give 2.
  m->last_block_rows = LastPart(m->rows, block_rows);
  m->last_block_cols = LastPart(m->cols, block_cols);
  m->tiles_per_block_row = block_rows / m->tile_rows;
  m->tiles_per_block_col = block_cols / m->tile_cols;
  m->last_row_block_tiles = CeilDiv(m->last_block_rows, m->tile_rows);
  m->last_col_block_tiles = CeilDiv(m->last_block_cols, m->tile_cols);
  m->last_tile_rows = LastPart(m->rows, m->tile_rows);
  m->last_tile_cols = LastPart(m->cols, m->tile_cols);
  m->block_tile_row_stride = block_cols * m->tile_rows;
  m->source_tile_row_stride = m->tile_rows * m->cols;
  // Widening the first factor keeps the block count and the byte size after it in 64 bits.
  const int64_t blocks =
      m->role == kLeft ? 1 : int64_t{m->row_blocks} * m->col_blocks;
  m->packed_size = blocks * m->block_size * m->element_size;
  m->full_size = int64_t{m->rows} * m->cols * m->element_size;
  m->is_setup = true;
}

void* Allocate(Matrix* m, bool packed) {
  NIMRA_CHECK(m->is_setup) << "matrix not set up";
  const int64_t size = packed ? m->packed_size : m->full_size;
  void* buffer = nullptr;
  // At least one line, so that an empty matrix still gets a buffer to free.
  const size_t bytes = size > 64 ? static_cast<size_t>(size) : 64;
  NIMRA_CHECK(posix_memalign(&buffer, 64, bytes) == 0 && buffer != nullptr)
      << "cannot allocate " << bytes << " bytes";
  // posix_memalign leaves the memory uninitialised. Operand buffers are cleared by Pack and
  // PackBlock, but nothing here clears a result buffer later.
  if (packed && m->role == kResult) memset(buffer, 0, bytes);
  return buffer;
}

void Pack(Matrix* m) {
  NIMRA_CHECK(m->is_setup) << "matrix not set up";
  // The loops below write each block at its own offset, so a second block would land past a left
  // operand's buffer. Such operands go through PackBlock, one block at a time.
  NIMRA_CHECK(m->role != kLeft || int64_t{m->row_blocks} * m->col_blocks <= 1)
      << "a left operand of " << m->row_blocks << " x " << m->col_blocks
      << " blocks does not fit its one-block buffer";
  char* target = static_cast<char*>(m->target_ptr);
  // CopyRegion writes real elements only, so the edge padding gets its zeros here.
  memset(target, 0, m->packed_size);
  for (int bi = 0; bi < m->row_blocks; ++bi) {
    const int row_count =
        bi == m->row_blocks - 1 ? m->last_block_rows : m->block_rows;
    for (int bj = 0; bj < m->col_blocks; ++bj) {
      const int col_count =
          bj == m->col_blocks - 1 ? m->last_block_cols : m->block_cols;
      CopyRegion(*m, bi * m->block_rows, row_count, bj * m->block_cols,
                 col_count, target + BlockOffset(*m, bi, bj) * m->element_size);
    }
  }
  m->prepacked = true;
}

void PackBlock(Matrix* m, int first_row, int row_count, int first_col,
               int col_count) {
  // Set up first: the block sizes below are 0 before.
  NIMRA_CHECK(m->is_setup) << "matrix not set up";
  NIMRA_CHECK(first_row % m->block_rows == 0)
      << "first row " << first_row << " not on a block boundary";
  NIMRA_CHECK(first_col % m->block_cols == 0)
      << "first column " << first_col << " not on a block boundary";
  // The counts are compared with the block, not with the matrix, so the caller clips them at the
  // edges: with 40 rows in blocks of 16, the region from row 32 has 8 rows.
  NIMRA_CHECK(row_count <= m->block_rows)
      << "row count " << row_count << " beyond the block";
  NIMRA_CHECK(col_count <= m->block_cols)
      << "column count " << col_count << " beyond the block";
  char* target = static_cast<char*>(m->target_ptr);
  // The target is reused from block to block; without clearing, a short edge region would keep
  // values of the block before it.
  memset(target, 0, int64_t{m->block_size} * m->element_size);
  CopyRegion(*m, first_row, row_count, first_col, col_count, target);
}

void UnpackRowBlock(Matrix* c, int row_block) {
  NIMRA_CHECK(c->is_setup) << "matrix not set up";
  const int es = c->element_size;
  const char* packed = static_cast<const char*>(c->data_ptr);
  char* target = static_cast<char*>(c->target_ptr);
  const int first = row_block * c->block_rows;
  // Band 1 of 20 rows in blocks of 16 covers rows 16 to 19. Rows of other bands stay untouched, so
  // bands can be unpacked one at a time.
  const int last =
      first + c->block_rows < c->rows ? first + c->block_rows : c->rows;
  for (int r = first; r < last; ++r) {
    char* out = target + int64_t{r} * c->cols * es;
    for (int bj = 0; bj < c->col_blocks; ++bj) {
      const char* block = packed + BlockOffset(*c, row_block, bj) * es;
      const int col0 = bj * c->block_cols;
      const int count =
          bj == c->col_blocks - 1 ? c->last_block_cols : c->block_cols;
      // The output position uses the absolute row and column, while InBlockOffset takes both
      // relative to the block, hence r - first and col without col0.
      for (int col = 0; col < count; col += c->tile_cols) {
        const int run = count - col < c->tile_cols ? count - col : c->tile_cols;
        memcpy(out + int64_t{col0 + col} * es,
               block + InBlockOffset(*c, r - first, col) * es,
               int64_t{run} * es);
      }
    }
  }
  c->prepacked = false;
}

}  // namespace gemm
}  // namespace zelvar

/*
 * Pins the blocking numbers and the packed layout with operands whose edges leave blocks and tiles
 * partly filled, and checks that broken preconditions end the process with a message. The layout
 * tests compute expected positions with their own arithmetic instead of calling the
 * implementation's offsets, so a layout change has to be made in both places. Buffers are
 * prefilled with recognisable values, which makes a missing zero fill or a stray write visible.
 */
#include "gemm/matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelvar {
namespace gemm {
namespace {

// Start of the regular expression matched against the dying process's output; the digits are left
// open so that checks may move within the source.
const char kMatrixCheck[] = "FATAL  Check failed at gemm/matrix:[0-9]+ ";

TEST(GemmMatrixTest, SetBlockDerivesTheCounts) {
  // One block of 48 x 512 leaves 2 rows and 1 column over, so the full and the last counts differ
  // in both directions.
  Matrix m(kRight, kInt8, 50, 513);
  SetBlock(&m, 48, 512);
  EXPECT_EQ(m.tile_rows, 4);
  EXPECT_EQ(m.tile_cols, 4);
  EXPECT_EQ(m.block_size, 48 * 512);
  EXPECT_EQ(m.row_blocks, 2);
  EXPECT_EQ(m.col_blocks, 2);
  EXPECT_EQ(m.last_block_rows, 2);
  EXPECT_EQ(m.last_block_cols, 1);
  EXPECT_EQ(m.tiles_per_block_row, 12);
  EXPECT_EQ(m.tiles_per_block_col, 128);
  EXPECT_EQ(m.last_row_block_tiles, 1);
  EXPECT_EQ(m.last_col_block_tiles, 1);
  EXPECT_EQ(m.last_tile_rows, 2);
  EXPECT_EQ(m.last_tile_cols, 1);
  EXPECT_EQ(m.block_tile_row_stride, 512 * 4);
  EXPECT_EQ(m.source_tile_row_stride, 4 * 513);
  EXPECT_EQ(m.element_size, 1);
  // Four blocks are counted at full size although three of them are partly padding.
  EXPECT_EQ(m.packed_size, 4 * 48 * 512);
  EXPECT_EQ(m.full_size, 50 * 513);
  EXPECT_TRUE(m.is_setup);
}

TEST(GemmMatrixTest, LeftOperandPacksOneBlockAndResultTilesAreMrByNr) {
  Matrix a(kLeft, kInt8, 40, 1030);
  SetBlock(&a, 16, 512);
  // The matrix spans 3 x 3 blocks, yet the size stays at one block because the role is kLeft.
  EXPECT_EQ(a.packed_size, 16 * 512);
  EXPECT_EQ(a.row_blocks, 3);
  EXPECT_EQ(a.col_blocks, 3);
  EXPECT_EQ(a.last_block_rows, 8);
  EXPECT_EQ(a.last_block_cols, 6);
  EXPECT_EQ(a.last_col_block_tiles, 2);
  Matrix c(kResult, kInt32, 40, 50);
  SetBlock(&c, 16, 48);
  EXPECT_EQ(c.tile_rows, 4);
  EXPECT_EQ(c.tile_cols, 4);
  EXPECT_EQ(c.element_size, 4);
  EXPECT_EQ(c.packed_size, 3 * 2 * 16 * 48 * 4);
  EXPECT_EQ(c.full_size, 40 * 50 * 4);
  EXPECT_EQ(c.last_tile_cols, 2);
}

TEST(GemmMatrixDeathTest, SetBlockChecks) {
  Matrix m(kRight, kInt8, 8, 8);
  // EXPECT_EXIT runs its statement in a child process, so the failing check ends only the child
  // and m can be used again.
  EXPECT_EXIT(SetBlock(&m, 0, 8), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "block rows 0");
  EXPECT_EXIT(SetBlock(&m, 8, 0), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "block cols 0");
  EXPECT_EXIT(SetBlock(&m, 6, 8), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "block rows 6 not a multiple");
  EXPECT_EXIT(SetBlock(&m, 8, 10), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "block cols 10 not a multiple");
}

TEST(GemmMatrixDeathTest, PackBlockAndUnpackChecks) {
  std::vector<int8_t> source(64 * 64);
  Matrix a(kLeft, kInt8, 64, 64, source.data());
  // Has to come before SetBlock, which would make this check pass.
  EXPECT_EXIT(PackBlock(&a, 0, 16, 0, 16), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "matrix not set up");
  SetBlock(&a, 16, 32);
  std::vector<int8_t> block(16 * 32);
  a.target_ptr = block.data();
  EXPECT_EXIT(PackBlock(&a, 8, 8, 0, 32), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "first row 8 not on a block");
  // Each call satisfies the checks that precede the one under test; here row 16 is on a boundary,
  // so the column check is the first to fail.
  EXPECT_EXIT(PackBlock(&a, 16, 8, 4, 28), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "first column 4 not on a block");
  EXPECT_EXIT(PackBlock(&a, 16, 17, 0, 32), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "row count 17 beyond the block");
  EXPECT_EXIT(PackBlock(&a, 16, 16, 32, 33), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "column count 33 beyond the block");
  Matrix c(kResult, kInt32, 4, 4);
  EXPECT_EXIT(UnpackRowBlock(&c, 0), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "matrix not set up");
  EXPECT_EXIT(Allocate(&c, true), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "matrix not set up");
  // 64 x 64 in blocks of 16 x 32 makes 4 x 2 blocks, while the target holds one. The check fires
  // before anything is written.
  EXPECT_EXIT(Pack(&a), testing::ExitedWithCode(1),
              std::string(kMatrixCheck) + "a left operand of 4 x 2 blocks");
}

TEST(GemmMatrixTest, PackedResultBufferIsZeroFilled) {
  Matrix c(kResult, kInt32, 37, 91);
  SetBlock(&c, 16, 48);
  // Dirty a buffer of the same size first, so that reused memory shows.
  void* dirty = Allocate(&c, false);
  memset(dirty, 0xA5, c.full_size);
  free(dirty);
  for (int round = 0; round < 3; ++round) {
    uint8_t* buffer = static_cast<uint8_t*>(Allocate(&c, true));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 64, 0u);
    for (int64_t i = 0; i < c.packed_size; ++i) ASSERT_EQ(buffer[i], 0) << i;
    // Leaves nonzero bytes behind, so that a later round given the same memory would expose a
    // missing zero fill.
    memset(buffer, 0x5A, c.packed_size);
    free(buffer);
  }
}

// The packed position of element (r, c) of B (n x k, blocks 48 x 512).
int64_t PackedIndexOfB(const Matrix& b, int r, int c) {
  // Written out for 4 x 4 tiles of 16 elements, so it must follow any change of kTileSizes. For n
  // = 50 and k = 513, element (48, 512) is the start of block 1 * 2 + 1 = 3, at 3 * 24576 = 73728.
  const int bi = r / b.block_rows, bj = c / b.block_cols;
  const int rr = r % b.block_rows, cc = c % b.block_cols;
  return (int64_t{bj} * b.row_blocks + bi) * b.block_size +
         (rr / 4) * int64_t{b.block_cols} * 4 + (cc / 4) * 16 + (rr % 4) * 4 +
         cc % 4;
}

TEST(GemmMatrixTest, PackPlacesEveryElementAndZeroPadsTheEdges) {
  const int n = 50, k = 513;
  std::vector<int8_t> source(n * k);
  // Values run from -125 to 125 and fit int8_t. Vertical neighbours differ too, since 513 % 251 is
  // 11, so a shift by one row or column shows.
  for (int i = 0; i < n * k; ++i)
    source[i] = static_cast<int8_t>(i % 251 - 125);
  Matrix b(kRight, kInt8, n, k, source.data());
  SetBlock(&b, 48, 512);
  // The filler 99 reveals padding that Pack fails to clear.
  std::vector<int8_t> packed(b.packed_size, 99);
  b.target_ptr = packed.data();
  Pack(&b);
  EXPECT_TRUE(b.prepacked);
  // Marks the positions that belong to elements: 50 * 513 = 25650 of 98304. The remaining ones are
  // padding and must be zero.
  std::vector<bool> used(packed.size(), false);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < k; ++c) {
      const int64_t at = PackedIndexOfB(b, r, c);
      ASSERT_EQ(packed[at], source[r * k + c]) << r << " " << c;
      used[at] = true;
    }
  }
  for (size_t i = 0; i < packed.size(); ++i) {
    if (!used[i]) {
      ASSERT_EQ(packed[i], 0) << i;
    }
  }
  // The second row block of B holds rows 48 and 49, padded with zero rows
  // 50 and 51 of its first tile; the second column block one column.
  EXPECT_EQ(packed[PackedIndexOfB(b, 48, 512)], source[48 * k + 512]);
  // One step further in the tile is column 513, past the last column; four steps, as below, are
  // one row down.
  EXPECT_EQ(packed[PackedIndexOfB(b, 48, 512) + 1], 0);
  EXPECT_EQ(packed[PackedIndexOfB(b, 49, 512) + 4], 0);  // row 50
}

TEST(GemmMatrixTest, UnpackRowBlockClipsToTheMatrixAndClearsPrepacked) {
  const int m = 20, n = 50;
  Matrix c(kResult, kInt32, m, n);
  SetBlock(&c, 16, 48);
  std::vector<int32_t> packed(c.packed_size / 4);
  // Each packed element holds its own index, so a wrong result tells which position was read.
  for (size_t i = 0; i < packed.size(); ++i)
    packed[i] = static_cast<int32_t>(i);
  // The extra element at the end catches a write past the result; -1 occurs nowhere in the packed
  // data.
  std::vector<int32_t> out(m * n + 1, -1);
  c.data_ptr = packed.data();
  c.target_ptr = out.data();
  c.prepacked = true;
  UnpackRowBlock(&c, 1);
  EXPECT_FALSE(c.prepacked);
  for (int r = 0; r < m; ++r) {
    for (int col = 0; col < n; ++col) {
      const int32_t got = out[r * n + col];
      // Rows 0 to 15 belong to band 0, which was not unpacked.
      if (r < 16) {
        ASSERT_EQ(got, -1);
        continue;
      }
      const int bj = col / 48, rr = r - 16, cc = col % 48;
      // Result blocks are stored row block by row block, so (16, 48) is in block 1 * 2 + 1 = 3 and
      // starts at 3 * 768 = 2304.
      const int64_t at = (int64_t{1} * c.col_blocks + bj) * c.block_size +
                         (rr / 4) * 48 * 4 + (cc / 4) * 16 + (rr % 4) * 4 +
                         cc % 4;
      ASSERT_EQ(got, packed[at]) << r << " " << col;
    }
  }
  EXPECT_EQ(out[m * n], -1);
}

}  // namespace
}  // namespace gemm
}  // namespace zelvar

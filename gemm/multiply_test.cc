/*
 * Checks the vector kernel against the plain loop, and Multiply against Reference, a direct triple
 * loop over unpacked data. Product wraps one Multiply call and also checks which buffers the call
 * leaves attached. Random inputs come from fixed seeds, so a failure repeats. B's packed buffer
 * outlives each Multiply call that allocates it, so the tests free it themselves.
 */
#include "gemm/multiply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace zelvar {
namespace gemm {
namespace {

// The same n and seed give the same values. gen() % 256 - 128 covers the whole int8 range, -128
// included.
std::vector<int8_t> RandomInt8(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int8_t> v(n);
  for (int8_t& x : v)
    x = static_cast<int8_t>(static_cast<int>(gen() % 256) - 128);
  return v;
}

// C = A * B^T with int64 sums wrapped to 32 bits.
std::vector<int32_t> Reference(int m, int n, int k, const int8_t* a,
                               const int8_t* b) {
  std::vector<int32_t> c(int64_t{m} * n);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      // Exact in 64 bits, as each product is at most 2^14 in size; the cast below then keeps the
      // low 32 bits, which is what wrapping at every addition gives too.
      int64_t sum = 0;
      for (int t = 0; t < k; ++t) {
        sum += int64_t{a[int64_t{i} * k + t]} * b[int64_t{j} * k + t];
      }
      c[int64_t{i} * n + j] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    }
  }
  return c;
}

// Runs one product with a fresh A and C. C gets only a target, so Multiply has to allocate A's
// block and C's packed data, and the null checks below show that it detached both again. A buffer
// that Multiply packs for b is left to the caller.
std::vector<int32_t> Product(int m, int n, int k, const int8_t* a_data,
                             Matrix* b, bool b_prepacked) {
  // One element more than C needs, as a guard behind the last row; it is checked and removed
  // before the result is returned.
  std::vector<int32_t> out(int64_t{m} * n + 1, 0x7777);
  Matrix a(kLeft, kInt8, m, k, const_cast<int8_t*>(a_data));
  Matrix c(kResult, kInt32, m, n, nullptr, out.data());
  Multiply(&a, b, &c, b_prepacked, {});
  EXPECT_EQ(a.target_ptr, nullptr);
  EXPECT_EQ(c.data_ptr, nullptr);
  EXPECT_EQ(c.target_ptr, out.data());
  EXPECT_EQ(out.back(), 0x7777) << "written past C";
  out.pop_back();
  return out;
}

TEST(GemmKernelTest, VectorTileKernelEqualsThePlainLoop) {
  for (int depth : {4, 8, 12, 128, 512}) {
    // Four rows of depth values make depth / 4 tiles of 16 bytes, already in the order the kernel
    // reads.
    const std::vector<int8_t> a = RandomInt8(4 * depth, depth);
    const std::vector<int8_t> b = RandomInt8(4 * depth, depth + 1);
    std::vector<int32_t> fast(16), plain(16);
    // The start values differ from zero, so a kernel that overwrote C instead of adding to it
    // would fail.
    for (int i = 0; i < 16; ++i) fast[i] = plain[i] = i * 1000003 - 7;
    fast[3] = plain[3] = INT32_MAX;  // the add onto C wraps
    TileKernel(a.data(), b.data(), fast.data(), depth);
    PlainTileKernel(a.data(), b.data(), plain.data(), depth);
    EXPECT_EQ(fast, plain) << depth;
  }
  // Extremes of int8: -128 * -128 summed over a tile.
  std::vector<int8_t> low(16, -128);
  std::vector<int32_t> c(16, 0);
  TileKernel(low.data(), low.data(), c.data(), 4);
  // Each element is four products of 16384, so 65536; the pair sums of 32768 already exceed int16.
  EXPECT_EQ(c, std::vector<int32_t>(16, 4 * 16384));
}

struct Shape {
  int m, n, k;
};

TEST(GemmMultiplyTest, ShapesAcrossEveryBlockAndTileEdgeEqualTheReference) {
  // With bands of 16 rows and depth blocks of 512, the first shape has bands of 16, 16 and 1 rows
  // and depths of 512, 512 and 6, the last padded to 8. Others sit at a block size or one to
  // either side of it.
  std::vector<Shape> shapes = {{33, 97, 1030}, {1, 1, 1},     {16, 48, 512},
                               {17, 49, 513},  {15, 47, 511}, {70, 70, 70},
                               {2, 3, 5},      {4, 4, 4},     {1, 50, 3}};
  // Adds 8 * 7 * 6 = 336 small shapes to the 9 above, many of them with partly filled tiles.
  for (int m : {1, 3, 5, 16, 17, 31, 33, 70}) {
    for (int n : {1, 2, 4, 7, 48, 50, 70}) {
      for (int k : {1, 3, 4, 9, 64, 70}) shapes.push_back({m, n, k});
    }
  }
  for (const Shape& s : shapes) {
    const std::vector<int8_t> a = RandomInt8(s.m * s.k, s.m * 131 + s.k);
    const std::vector<int8_t> b_data = RandomInt8(s.n * s.k, s.n * 7 + s.k);
    const std::vector<int32_t> want =
        Reference(s.m, s.n, s.k, a.data(), b_data.data());
    Matrix b(kRight, kInt8, s.n, s.k, const_cast<int8_t*>(b_data.data()));
    ASSERT_EQ(Product(s.m, s.n, s.k, a.data(), &b, false), want)
        << s.m << " x " << s.n << " x " << s.k;
    // B packed by that call stays attached to it.
    ASSERT_NE(b.target_ptr, nullptr);
    EXPECT_TRUE(b.prepacked);
    free(b.target_ptr);
  }
}

TEST(GemmMultiplyTest, PrepackedWeightsServeSeveralLeftOperands) {
  for (const Shape& s :
       {Shape{33, 97, 1030}, Shape{5, 50, 513}, Shape{1, 1, 1}}) {
    const std::vector<int8_t> b_data = RandomInt8(s.n * s.k, 3);
    Matrix b(kRight, kInt8, s.n, s.k, const_cast<int8_t*>(b_data.data()));
    // The same block sizes that Setup gives B. Multiply finds the packed blocks by them, so
    // packing ahead with others would not match its indexing.
    SetBlock(&b, kBlockSizes[1], kBlockSizes[2]);
    b.target_ptr = Allocate(&b, true);
    Pack(&b);
    // The packed weights alone: the source is gone.
    b.data_ptr = nullptr;
    // The same packed B serves three products, so a call that changed or released it would show in
    // the next one.
    for (uint32_t seed : {10u, 11u, 12u}) {
      const std::vector<int8_t> a = RandomInt8(s.m * s.k, seed);
      ASSERT_EQ(Product(s.m, s.n, s.k, a.data(), &b, true),
                Reference(s.m, s.n, s.k, a.data(), b_data.data()))
          << s.m << " x " << s.n << " x " << s.k << " seed " << seed;
    }
    free(b.target_ptr);
  }
}

TEST(GemmMultiplyTest, SumsWrapAroundIn32Bits) {
  // 16129 * 140000 = 2258060000, which wraps to -2036907296. The row of -128 goes the other way:
  // -16256 * 140000 = -2275840000 wraps to 2019127296. The sums also build up over 274 depth
  // blocks.
  const int k = 140000;  // 127 * 127 * k exceeds 2^31
  std::vector<int8_t> a(k, 127), b(2 * k, 127);
  for (int t = 0; t < k; ++t) b[k + t] = -128;
  Matrix bm(kRight, kInt8, 2, k, b.data());
  const std::vector<int32_t> got = Product(1, 2, k, a.data(), &bm, false);
  EXPECT_EQ(got, Reference(1, 2, k, a.data(), b.data()));
  EXPECT_LT(got[0], 0);  // wrapped
  free(bm.target_ptr);
}

TEST(GemmMultiplyTest, SingleProductWritesExactlyOneValue) {
  const int8_t a = -7, b = 9;
  // C has one element, though the kernel computes a whole 4 x 4 tile; the other values must keep
  // their 555.
  std::vector<int32_t> out(8, 555);
  Matrix am(kLeft, kInt8, 1, 1, const_cast<int8_t*>(&a));
  Matrix bm(kRight, kInt8, 1, 1, const_cast<int8_t*>(&b));
  Matrix cm(kResult, kInt32, 1, 1, nullptr, out.data());
  Multiply(&am, &bm, &cm, false, {});
  EXPECT_EQ(out,
            (std::vector<int32_t>{-63, 555, 555, 555, 555, 555, 555, 555}));
  // B's packed block: the value, then padding zeros.
  const int8_t* packed = bm.target<int8_t>();
  EXPECT_EQ(packed[0], 9);
  // One B tile is 4 rows of 4 values, 16 bytes, of which only the first comes from the matrix.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(packed[i], 0) << i;
  free(bm.target_ptr);
}

TEST(GemmMultiplyTest, SecondDepthBlockHoldsOneValueAndThreeZeros) {
  const int m = 2, n = 3, k = 513;
  const std::vector<int8_t> a_data = RandomInt8(m * k, 5);
  Matrix a(kLeft, kInt8, m, k, const_cast<int8_t*>(a_data.data()));
  SetBlock(&a, kBlockSizes[0], kBlockSizes[2]);
  EXPECT_EQ(a.col_blocks, 2);
  EXPECT_EQ(a.last_block_cols, 1);
  // Filled with 99, so the zeros expected below must have been written by PackBlock.
  std::vector<int8_t> block(a.packed_size, 99);
  a.target_ptr = block.data();
  // Rows 0 and 1 from column 512 on, one column wide. The block goes to the start of the target
  // although it is the second in depth.
  PackBlock(&a, 0, m, 512, 1);
  // Tile row 0, first tile: row 0 (k 512..515) then row 1.
  EXPECT_EQ(block[0], a_data[512]);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(block[2], 0);
  EXPECT_EQ(block[3], 0);
  // Each row takes 4 bytes in a tile, so row 1 starts at byte 4.
  EXPECT_EQ(block[4], a_data[k + 512]);
  for (size_t i = 5; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;
  // And the product over both depth blocks.
  a.target_ptr = nullptr;
  const std::vector<int8_t> b_data = RandomInt8(n * k, 6);
  Matrix b(kRight, kInt8, n, k, const_cast<int8_t*>(b_data.data()));
  EXPECT_EQ(Product(m, n, k, a_data.data(), &b, false),
            Reference(m, n, k, a_data.data(), b_data.data()));
  free(b.target_ptr);
}

TEST(GemmMultiplyTest, CallbacksRunPerBandAfterItIsWritten) {
  const int m = 40, n = 7, k = 30;
  const std::vector<int8_t> a = RandomInt8(m * k, 21);
  const std::vector<int8_t> b_data = RandomInt8(n * k, 22);
  const std::vector<int32_t> want = Reference(m, n, k, a.data(), b_data.data());
  // Zeros at the start let the callback see whether the next band has been touched.
  std::vector<int32_t> out(m * n, 0);
  std::vector<int> first_rows, second_order;
  // Runs inside Multiply, when the target holds this band and those before it. The 16 is the band
  // height, so 40 rows give bands starting at 0, 16 and 32, the last with 8 rows.
  auto check_band = [&](const Matrix* c) {
    first_rows.push_back(c->first_row);
    const int last = std::min(c->first_row + 16, m);
    for (int r = c->first_row; r < last; ++r) {
      for (int j = 0; j < n; ++j) {
        ASSERT_EQ(c->target<int32_t>()[r * n + j], want[r * n + j]) << r;
      }
    }
    if (last < m) {
      EXPECT_EQ(out[last * n], 0) << "next band written early";
    }
  };
  auto second = [&](const Matrix* c) { second_order.push_back(c->first_row); };
  Matrix am(kLeft, kInt8, m, k, const_cast<int8_t*>(a.data()));
  Matrix bm(kRight, kInt8, n, k, const_cast<int8_t*>(b_data.data()));
  Matrix cm(kResult, kInt32, m, n, nullptr, out.data());
  Multiply(&am, &bm, &cm, false, {check_band, second});
  EXPECT_EQ(first_rows, (std::vector<int>{0, 16, 32}));
  EXPECT_EQ(second_order, first_rows);
  EXPECT_EQ(out, want);
  free(bm.target_ptr);
}

TEST(GemmMultiplyDeathTest, ShapeChecksAndPrepackedWeightsWithoutTarget) {
  // A regular expression for the log prefix of a failed check; the line number is left open so
  // that edits to the source don't break the test.
  const char kMultiplyCheck[] = "FATAL  Check failed at gemm/multiply:[0-9]+ ";
  std::vector<int8_t> data(64);
  std::vector<int32_t> out(64);
  // Each call runs in the child process of EXPECT_EXIT, so the exit with code 1 doesn't end the
  // test program. Each case breaks one condition and meets the checks before it, so the message
  // shows which check fired.
  auto run = [&](int am, int ak, int bn, int bk, int cm, int cn,
                 bool a_prepacked) {
    Matrix a(kLeft, kInt8, am, ak, data.data());
    a.prepacked = a_prepacked;
    Matrix b(kRight, kInt8, bn, bk, data.data());
    Matrix c(kResult, kInt32, cm, cn, nullptr, out.data());
    Multiply(&a, &b, &c, false, {});
  };
  EXPECT_EXIT(run(2, 3, 4, 3, 5, 4, false), testing::ExitedWithCode(1),
              std::string(kMultiplyCheck) + "A rows 2 != C rows 5");
  EXPECT_EXIT(run(2, 3, 4, 5, 2, 4, false), testing::ExitedWithCode(1),
              std::string(kMultiplyCheck) + "A cols 3 != B cols 5");
  EXPECT_EXIT(run(2, 3, 4, 3, 2, 6, false), testing::ExitedWithCode(1),
              std::string(kMultiplyCheck) + "B rows 4 != C cols 6");
  EXPECT_EXIT(run(2, 3, 4, 3, 2, 4, true), testing::ExitedWithCode(1),
              std::string(kMultiplyCheck) + "A is marked as prepacked");
  // This one is a direct FATAL log, not a check, so its message has no "Check failed" part.
  EXPECT_EXIT(
      {
        Matrix a(kLeft, kInt8, 2, 3, data.data());
        Matrix b(kRight, kInt8, 4, 3, data.data());
        Matrix c(kResult, kInt32, 2, 4, nullptr, out.data());
        Multiply(&a, &b, &c, true, {});
      },
      testing::ExitedWithCode(1),
      "\\] FATAL  matrix b is marked as prepacked but "
      "b->target<void>\\(\\) is nullptr\n$");
}

}  // namespace
}  // namespace gemm
}  // namespace zelvar

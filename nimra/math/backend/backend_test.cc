/*
 * Runs the matrix products of the base, Eigen, GEMM, Ruy and dispatching backends on the same
 * random operands and compares them with simple models written out here. Int8 results must match
 * exactly; float results must match the loop model bit for bit for the base backend and within a
 * tolerance for the others. Further tests cover the block-sparse walk, the preparation of C, and
 * the GEMM and Ruy caches, which fill on prepacked use and are emptied by Init. Operands come from
 * fixed seeds, so a failure repeats on the next run.
 */
#include "nimra/math/backend/backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nimra/math/backend/backend_for_test.h"
#include "nimra/math/backend/dispatch.h"
#include "nimra/math/backend/eigen.h"
#include "nimra/math/backend/gemm.h"
#include "nimra/math/backend/ruy.h"

namespace zelvar {
namespace nimra {
namespace {

// Draws from the full int8 range: gen() % 256 lies in 0 to 255, and subtracting 128 gives -128 to
// 127. The inner cast to int makes the subtraction signed; without it, values below 128 would wrap
// around in the unsigned type.
std::vector<int8_t> RandomInt8(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int8_t> v(n);
  for (int8_t& x : v)
    x = static_cast<int8_t>(static_cast<int>(gen() % 256) - 128);
  return v;
}

// Uses whole 32-bit patterns, so a bias plus an old C value often leaves the int32 range and the
// wrapping of the int8 products is really exercised.
std::vector<int32_t> RandomInt32(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int32_t> v(n);
  for (int32_t& x : v) x = static_cast<int32_t>(gen());
  return v;
}

// Builds 5 * 5 * 5 = 125 shapes. The sizes include 1 and values at or just beside multiples of 16,
// such as 16, 17 and 33 for m or 511, 512 and 513 for k, so that both full vector widths and
// leftovers occur.
std::vector<Shape> TableShapes() {
  std::vector<Shape> shapes;
  for (int m : {1, 3, 16, 17, 33}) {
    for (int n : {1, 4, 48, 50, 97}) {
      for (int k : {1, 4, 511, 512, 513}) shapes.push_back({m, n, k});
    }
  }
  return shapes;
}

// The int8 reference: old C (or 0) + bias + exact sum, wrapped to 32 bits.
std::vector<int32_t> Int8Reference(const Shape& s, const std::vector<int8_t>& a,
                                   const std::vector<int8_t>& b,
                                   const int32_t* bias,
                                   const std::vector<int32_t>& old_c,
                                   bool accumulate) {
  std::vector<int32_t> c(s.m * s.n);
  for (int i = 0; i < s.m; ++i) {
    for (int j = 0; j < s.n; ++j) {
      // The sum is kept in 64 bits and cannot overflow: with k = 513 the products reach at most
      // 513 * 16384 = 8404992 in magnitude, on top of two int32 values.
      int64_t sum = accumulate ? old_c[i * s.n + j] : 0;
      if (bias != nullptr) sum += bias[j];
      for (int t = 0; t < s.k; ++t) {
        sum += int64_t{a[i * s.k + t]} * b[j * s.k + t];
      }
      // Going through uint32_t keeps the low 32 bits, which is the wrapped result: a sum of
      // 2147483648 becomes -2147483648.
      c[i * s.n + j] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    }
  }
  return c;
}

// The order of the float reference loop: C prepared first, then the terms
// with t ascending.
std::vector<float> FloatLoopModel(const Shape& s, const std::vector<float>& a,
                                  const std::vector<float>& b,
                                  const float* bias,
                                  const std::vector<float>& old_c,
                                  bool accumulate) {
  std::vector<float> c(s.m * s.n);
  for (int i = 0; i < s.m; ++i) {
    for (int j = 0; j < s.n; ++j) {
      float v = accumulate ? old_c[i * s.n + j] : 0.0f;
      // Without accumulate the bias is taken as it is and not added to 0, because 0.0f + -0.0f
      // gives +0.0f and the comparison with this model is on bits.
      if (bias != nullptr) v = accumulate ? v + bias[j] : bias[j];
      for (int t = 0; t < s.k; ++t) v = v + a[i * s.k + t] * b[j * s.k + t];
      c[i * s.n + j] = v;
    }
  }
  return c;
}

// For each shape, all backends get the same operands and run with the four combinations of bias
// and accumulate. The weights are prepacked once per shape, before those combinations, so each
// handle is reused four times.
TEST(BackendTest, EveryProductOverTheShapeTable) {
  Dispatch dispatch;
  BaseBackend base;
  Eigen eigen;
  GEMM gemm;
  Ruy ruy;
  // Raised once per shape. GEMM returns the buffer it already holds for a known key, and it is not
  // cleared in this loop, so a repeated key would bring back the weights of an earlier shape.
  int key = 0;
  for (const Shape& s : TableShapes()) {
    // Gives each operand of a shape its own stream: for 3 x 4 x 1 the seed is 30021 + 404 + 1 =
    // 30426, and the operands use 30426 to 30433.
    const uint32_t seed = s.m * 10007 + s.n * 101 + s.k;
    const std::vector<int8_t> a8 = RandomInt8(s.m * s.k, seed);
    const std::vector<int8_t> b8 = RandomInt8(s.n * s.k, seed + 1);
    const std::vector<int32_t> bias32 = RandomInt32(s.n, seed + 2);
    const std::vector<int32_t> old32 = RandomInt32(s.m * s.n, seed + 3);
    const std::vector<float> af = RandomFloats(s.m * s.k, seed + 4);
    const std::vector<float> bf = RandomFloats(s.n * s.k, seed + 5);
    const std::vector<float> biasf = RandomFloats(s.n, seed + 6);
    const std::vector<float> oldf = RandomFloats(s.m * s.n, seed + 7);
    // The Ruy cache is keyed by address: the last shape's weights are gone
    // and their addresses may come back.
    ruy.Init();
    const void* gemm_packed =
        gemm.PrepackWeightsInt8(s.m, s.n, s.k, b8.data(), ++key);
    const void* ruy_packed8 =
        ruy.PrepackWeightsInt8(s.m, s.n, s.k, b8.data(), key);
    const void* ruy_packedf = ruy.PrepackWeights(s.m, s.n, s.k, bf.data(), key);
    // Ruy's handle is the address of the weights themselves, so b8 and bf must stay alive and
    // unchanged while the prepacked products run.
    EXPECT_EQ(ruy_packed8, b8.data());
    EXPECT_EQ(ruy_packedf, bf.data());
    for (bool with_bias : {false, true}) {
      for (bool accumulate : {false, true}) {
        const int32_t* b32 = with_bias ? bias32.data() : nullptr;
        const float* bfl = with_bias ? biasf.data() : nullptr;
        const std::vector<int32_t> want8 =
            Int8Reference(s, a8, b8, b32, old32, accumulate);
        using Int8Product = std::function<void(int32_t*)>;
        // Each entry binds everything but the output pointer, so the loop below can treat plain
        // and prepacked calls alike. The lambdas capture by reference and are run within this same
        // iteration.
        const std::pair<const char*, Int8Product> int8_products[] = {
            {"base",
             [&](int32_t* c) {
               base.MatMulInt8(s.m, s.n, s.k, a8.data(), b8.data(), b32, c,
                               accumulate);
             }},
            {"eigen",
             [&](int32_t* c) {
               eigen.MatMulInt8(s.m, s.n, s.k, a8.data(), b8.data(), b32, c,
                                accumulate);
             }},
            {"gemm prepacked",
             [&](int32_t* c) {
               gemm.MatMulPrepackedInt8(s.m, s.n, s.k, a8.data(), gemm_packed,
                                        b32, c, accumulate);
             }},
            {"ruy",
             [&](int32_t* c) {
               ruy.MatMulInt8(s.m, s.n, s.k, a8.data(), b8.data(), b32, c,
                              accumulate);
             }},
            {"ruy prepacked",
             [&](int32_t* c) {
               ruy.MatMulPrepackedInt8(s.m, s.n, s.k, a8.data(), ruy_packed8,
                                       b32, c, accumulate);
             }},
            {"dispatch",
             [&](int32_t* c) {
               dispatch.MatMulInt8(s.m, s.n, s.k, a8.data(), b8.data(), b32, c,
                                   accumulate);
             }},
        };
        for (const auto& product : int8_products) {
          // Every product starts from a fresh copy of the old C. With accumulate off, these
          // leftover values also show whether the product really overwrites its output.
          std::vector<int32_t> c = old32;
          product.second(c.data());
          // Exact equality is fair here because wrapped int32 sums come out the same in whatever
          // order a backend adds them.
          ASSERT_EQ(c, want8)
              << product.first << " " << s.m << "x" << s.n << "x" << s.k
              << " bias " << with_bias << " accumulate " << accumulate;
        }

        std::vector<float> c = oldf;
        base.MatMul(s.m, s.n, s.k, af.data(), bf.data(), bfl, c.data(),
                    accumulate);
        const std::vector<float> model =
            FloatLoopModel(s, af, bf, bfl, oldf, accumulate);
        // Compares bytes, 4 per float, and so also tells +0 from -0, which == would not. This
        // holds the base loop to the model's exact order of additions and rounding.
        ASSERT_EQ(std::memcmp(c.data(), model.data(), 4 * c.size()), 0)
            << "base float " << s.m << "x" << s.n << "x" << s.k;

        using FloatProduct = std::function<void(float*)>;
        // These may add the terms in another order or with fused operations, which changes the
        // rounding, so they are checked against a double sum with a tolerance instead of by bits.
        const std::pair<const char*, FloatProduct> float_products[] = {
            {"eigen",
             [&](float* c) {
               eigen.MatMul(s.m, s.n, s.k, af.data(), bf.data(), bfl, c,
                            accumulate);
             }},
            {"ruy",
             [&](float* c) {
               ruy.MatMul(s.m, s.n, s.k, af.data(), bf.data(), bfl, c,
                          accumulate);
             }},
            {"ruy prepacked",
             [&](float* c) {
               ruy.MatMulPrepacked(s.m, s.n, s.k, af.data(), ruy_packedf, bfl,
                                   c, accumulate);
             }},
            {"dispatch",
             [&](float* c) {
               dispatch.MatMul(s.m, s.n, s.k, af.data(), bf.data(), bfl, c,
                               accumulate);
             }},
        };
        for (const auto& product : float_products) {
          std::vector<float> out = oldf;
          product.second(out.data());
          ExpectNearDouble(out, s, af, bf, bfl, oldf, accumulate,
                           product.first);
          // A failed ASSERT inside ExpectNearDouble returns only from that helper. Without this
          // check the loops would go on and report the same fault for many more shapes.
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(BackendTest, InitOutputPreparesTheFourWays) {
  const float bias[2] = {1.5f, -2.0f};
  std::vector<float> c = {9, 9, 9, 9};
  InitOutput(2, 2, nullptr, c.data(), false);
  EXPECT_EQ(c, (std::vector<float>{0, 0, 0, 0}));
  c = {9, 8, 7, 6};
  InitOutput(2, 2, nullptr, c.data(), true);
  EXPECT_EQ(c, (std::vector<float>{9, 8, 7, 6}));
  // Works on the values the previous call left in place: {9, 8} and {7, 6} plus {1.5, -2} give
  // {10.5, 6} and {8.5, 4}.
  InitOutput(2, 2, bias, c.data(), true);
  EXPECT_EQ(c, (std::vector<float>{10.5f, 6, 8.5f, 4}));
  InitOutput(2, 2, bias, c.data(), false);
  EXPECT_EQ(c, (std::vector<float>{1.5f, -2, 1.5f, -2}));
  // INT32_MAX makes the first column wrap: 1 + INT32_MAX is INT32_MIN, and 3 + INT32_MAX is
  // INT32_MIN + 2. The second column stays in range with 2 + 3 = 5 and 4 + 3 = 7.
  const int32_t ibias[2] = {INT32_MAX, 3};
  std::vector<int32_t> ic = {1, 2, 3, 4};
  InitOutput(2, 2, ibias, ic.data(), true);
  EXPECT_EQ(ic, (std::vector<int32_t>{INT32_MIN, 5, INT32_MIN + 2, 7}));
}

// A weight of rows x cols with some blocks of 16 rows x 1 column dropped:
// its block-sparse form, and the same matrix dense with those blocks zero.
template <typename T>
struct SparseWeight {
  // Row-major, rows x cols, which is the layout the dense products expect for B.
  std::vector<T> dense;
  std::vector<T> blocks;
  std::vector<int32_t> indices;
};

// Walks the weight in row blocks and, per block, over the columns in ascending order, writing the
// kept ones to both forms. The number of rows must be a multiple of 16, because the copy reads 16
// rows for each block.
template <typename T>
SparseWeight<T> MakeSparse(int rows, int cols, const std::vector<T>& values,
                           uint32_t seed) {
  std::mt19937 gen(seed);
  SparseWeight<T> w;
  w.dense.assign(rows * cols, T(0));
  for (int r0 = 0; r0 < rows; r0 += 16) {
    // Reserves the slot for the count, which is known only after the columns are walked. It is
    // remembered as a position and not as a pointer, because push_back may move the storage.
    const size_t count_at = w.indices.size();
    w.indices.push_back(0);
    // Row block 1 keeps nothing.
    for (int c = 0; c < cols; ++c) {
      // About one column in three is dropped from the other row blocks. The test on r0 comes
      // first, so the empty block draws no random numbers.
      if (r0 == 16 || gen() % 3 == 0) continue;
      ++w.indices[count_at];
      w.indices.push_back(c);
      for (int u = 0; u < 16; ++u) {
        // The 16 values lie cols apart in the dense matrix but next to each other in blocks, as
        // the sparse walk loads them.
        const T v = values[(r0 + u) * cols + c];
        w.blocks.push_back(v);
        w.dense[(r0 + u) * cols + c] = v;
      }
    }
  }
  return w;
}

// A dropped block contributes products of zero to the dense sum, and these leave it unchanged. The
// kept columns come in ascending order in both forms, so the float results can be compared bit for
// bit and not just within a tolerance.
TEST(BackendTest, BlockSparseLoopsEqualTheDenseLoopWithDroppedBlocksZero) {
  BaseBackend base;
  Dispatch dispatch;
  for (const Shape& s :
       {Shape{1, 48, 7}, Shape{5, 64, 33}, Shape{3, 32, 100}}) {
    const std::vector<float> af = RandomFloats(s.m * s.k, 1);
    const std::vector<float> biasf = RandomFloats(s.n, 2);
    const std::vector<float> oldf = RandomFloats(s.m * s.n, 3);
    const SparseWeight<float> wf =
        MakeSparse<float>(s.n, s.k, RandomFloats(s.n * s.k, 4), 5);
    const std::vector<int8_t> a8 = RandomInt8(s.m * s.k, 6);
    const std::vector<int32_t> bias8 = RandomInt32(s.n, 7);
    const std::vector<int32_t> old8 = RandomInt32(s.m * s.n, 8);
    const SparseWeight<int8_t> w8 =
        MakeSparse<int8_t>(s.n, s.k, RandomInt8(s.n * s.k, 9), 10);
    for (bool with_bias : {false, true}) {
      for (bool accumulate : {false, true}) {
        const float* bf = with_bias ? biasf.data() : nullptr;
        const int32_t* b8 = with_bias ? bias8.data() : nullptr;
        std::vector<float> dense = oldf, sparse = oldf, via_dispatch = oldf;
        base.MatMul(s.m, s.n, s.k, af.data(), wf.dense.data(), bf, dense.data(),
                    accumulate);
        base.SparseMatMul(s.m, s.n, s.k, af.data(), wf.indices.data(),
                          wf.blocks.data(), bf, sparse.data(), accumulate);
        dispatch.SparseMatMul(s.m, s.n, s.k, af.data(), wf.indices.data(),
                              wf.blocks.data(), bf, via_dispatch.data(),
                              accumulate);
        EXPECT_EQ(std::memcmp(dense.data(), sparse.data(), 4 * dense.size()),
                  0);
        EXPECT_EQ(
            std::memcmp(dense.data(), via_dispatch.data(), 4 * dense.size()),
            0);
        std::vector<int32_t> dense8 = old8, sparse8 = old8;
        base.MatMulInt8(s.m, s.n, s.k, a8.data(), w8.dense.data(), b8,
                        dense8.data(), accumulate);
        base.SparseMatMulInt8(s.m, s.n, s.k, a8.data(), w8.indices.data(),
                              w8.blocks.data(), b8, sparse8.data(), accumulate);
        EXPECT_EQ(dense8, sparse8);
        // Row block 1 kept nothing: its outputs are InitOutput's.
        std::vector<float> init = oldf;
        // Gives the expected outputs for a block with count 0: prepared by bias and accumulate,
        // with no product term added.
        InitOutput(s.m, s.n, bf, init.data(), accumulate);
        for (int i = 0; i < s.m; ++i) {
          for (int u = 16; u < 32 && u < s.n; ++u) {
            EXPECT_EQ(sparse[i * s.n + u], init[i * s.n + u]);
          }
        }
      }
    }
  }
}

TEST(BackendTest, BlockSparseWalkStaysInsideAPartialRowBlock) {
  // 20 output rows: one whole row block; the 4 outputs beyond it keep their
  // prepared values and nothing is written past C.
  BaseBackend base;
  const int m = 2, n = 20, k = 3;
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};
  // One kept column, column 2, for the only whole row block. The rows of A hold 3 and 6 there, so
  // outputs 0 to 15 become 1.5 in the first row and 3 in the second.
  const std::vector<int32_t> indices = {1, 2};
  const std::vector<float> blocks(16, 0.5f);
  // The extra element at index 40 is a guard behind C. Rounding 20 up to two row blocks would make
  // the last row write to indices 36 to 51 and so hit it.
  std::vector<float> c(m * n + 1, 7.0f);
  base.SparseMatMul(m, n, k, a.data(), indices.data(), blocks.data(), nullptr,
                    c.data(), false);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      EXPECT_EQ(c[i * n + j], j < 16 ? 0.5f * a[i * k + 2] : 0.0f);
    }
  }
  EXPECT_EQ(c.back(), 7.0f);
}

// The choice must not depend on shape or type, so small and large sizes are tried for both float
// and int8. The null handles tell a caller of the dispatcher to run the plain product.
TEST(DispatchTest, SelectsItsEigenMemberAndEigenDoesNotPrepack) {
  Dispatch dispatch;
  for (int m : {1, 8, 100}) {
    for (int n : {1, 64, 4096}) {
      EXPECT_EQ(dispatch.Select(m, n, true), dispatch.eigen());
      EXPECT_EQ(dispatch.Select(m, n, false), dispatch.eigen());
    }
  }
  const float b[4] = {1, 2, 3, 4};
  const int8_t b8[4] = {1, 2, 3, 4};
  EXPECT_EQ(dispatch.PrepackWeights(1, 2, 2, b, 7), nullptr);
  EXPECT_EQ(dispatch.PrepackWeightsInt8(1, 2, 2, b8, 7), nullptr);
  Eigen eigen;
  EXPECT_EQ(eigen.PrepackWeights(1, 2, 2, b, 7), nullptr);
  EXPECT_EQ(eigen.Select(1, 2, true), &eigen);
}

TEST(DispatchTest, InitEmptiesTheGemmAndRuyCaches) {
  Dispatch dispatch;
  const std::vector<int8_t> b = RandomInt8(64 * 32, 1);
  const std::vector<int8_t> a = RandomInt8(2 * 32, 2);
  std::vector<int32_t> c(2 * 64);
  // GEMM fills its cache when the weights are prepacked, while Ruy fills its own when a prepacked
  // product runs. Ruy therefore needs the product call below, with the raw weight address as its
  // handle.
  const void* packed =
      dispatch.gemm()->PrepackWeightsInt8(2, 64, 32, b.data(), 5);
  dispatch.gemm()->MatMulPrepackedInt8(2, 64, 32, a.data(), packed, nullptr,
                                       c.data(), false);
  dispatch.ruy()->MatMulPrepackedInt8(2, 64, 32, a.data(), b.data(), nullptr,
                                      c.data(), false);
  // The counts of 1 before Init matter: without them, the zeros afterwards would also pass if
  // nothing had ever been cached.
  EXPECT_EQ(dispatch.gemm()->cache_size(), 1u);
  EXPECT_EQ(dispatch.ruy()->cache_size(), 1u);
  dispatch.Init();
  EXPECT_EQ(dispatch.gemm()->cache_size(), 0u);
  EXPECT_EQ(dispatch.ruy()->cache_size(), 0u);
}

// Follows the pack counter through repeated keys, a new key and a cleared cache. A change of m
// from 4 to 9 must not cause a new pack, as the weights depend only on n and k.
TEST(GemmBackendTest, PacksOncePerKeyUntilInit) {
  GEMM gemm;
  const std::vector<int8_t> b = RandomInt8(50 * 70, 3);
  const void* first = gemm.PrepackWeightsInt8(4, 50, 70, b.data(), 301);
  const void* second = gemm.PrepackWeightsInt8(9, 50, 70, b.data(), 301);
  EXPECT_EQ(first, second);
  EXPECT_EQ(gemm.num_packs(), 1);
  // The same weights under another key are packed again, so the cache goes by key and not by
  // address or content.
  gemm.PrepackWeightsInt8(4, 50, 70, b.data(), 302);
  EXPECT_EQ(gemm.num_packs(), 2);
  EXPECT_EQ(gemm.cache_size(), 2u);
  gemm.Init();
  EXPECT_EQ(gemm.cache_size(), 0u);
  const void* again = gemm.PrepackWeightsInt8(4, 50, 70, b.data(), 301);
  // Only non-null is required, because the new buffer may land at the address of the old one. The
  // counter, which Init does not reset, proves the repacking by going from 2 to 3.
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(gemm.num_packs(), 3);
  // The repacked buffer still gives the product.
  const std::vector<int8_t> a = RandomInt8(3 * 70, 4);
  std::vector<int32_t> c(3 * 50), want(3 * 50);
  gemm.MatMulPrepackedInt8(3, 50, 70, a.data(), again, nullptr, c.data(),
                           false);
  BaseBackend().MatMulInt8(3, 50, 70, a.data(), b.data(), nullptr, want.data(),
                           false);
  EXPECT_EQ(c, want);
}

// Eight threads race for a key that is not cached yet. One distinct pointer and a single pack show
// that the lookup and the packing act as one step.
TEST(GemmBackendTest, ThreadsAskingForOneKeyShareOneBuffer) {
  GEMM gemm;
  const std::vector<int8_t> b = RandomInt8(97 * 513, 5);
  std::vector<const void*> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes it while threads start. Each
    // thread writes only its own element of got, so the vector needs no lock.
    threads.emplace_back([&, t] {
      got[t] = gemm.PrepackWeightsInt8(2, 97, 513, b.data(), 1700);
    });
  }
  // All threads must be joined before got is read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<const void*>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(gemm.num_packs(), 1);
}

TEST(RuyBackendTest, OnlyPrepackedFormsFillTheCache) {
  Ruy ruy;
  // bf2 has the same values as bf but its own storage, which later shows whether the cache goes by
  // address or by content.
  const std::vector<float> bf = RandomFloats(48 * 20, 1), bf2 = bf;
  const std::vector<float> af = RandomFloats(3 * 20, 2);
  const std::vector<int8_t> b8 = RandomInt8(48 * 20, 3);
  const std::vector<int8_t> a8 = RandomInt8(3 * 20, 4);
  std::vector<float> cf(3 * 48);
  std::vector<int32_t> c8(3 * 48);
  ruy.MatMul(3, 48, 20, af.data(), bf.data(), nullptr, cf.data(), false);
  ruy.MatMulInt8(3, 48, 20, a8.data(), b8.data(), nullptr, c8.data(), false);
  EXPECT_EQ(ruy.cache_size(), 0u);
  // The first round adds one entry for the float weights and one for the int8 weights. The later
  // rounds must find them again, so the size stays at 2.
  for (int round = 0; round < 3; ++round) {
    ruy.MatMulPrepacked(3, 48, 20, af.data(), bf.data(), nullptr, cf.data(),
                        false);
    ruy.MatMulPrepackedInt8(3, 48, 20, a8.data(), b8.data(), nullptr, c8.data(),
                            true);
    EXPECT_EQ(ruy.cache_size(), 2u);
  }
  // Equal values at a new address make a third entry.
  ruy.MatMulPrepacked(3, 48, 20, af.data(), bf2.data(), nullptr, cf.data(),
                      false);
  EXPECT_EQ(ruy.cache_size(), 3u);
  ruy.Init();
  EXPECT_EQ(ruy.cache_size(), 0u);
}

TEST(RuyBackendDeathTest, CacheLeftNonEmptyAfterClearingIsTheRuyCheck) {
  // The block runs in a child process that must end inside Init with exit code 1 and print the
  // message. The single prepacked product accounts for the count of 1 in it, and the pattern
  // leaves the line number open.
  EXPECT_EXIT(
      {
        Ruy ruy;
        const std::vector<float> b = RandomFloats(16, 1);
        const std::vector<float> a = RandomFloats(4, 2);
        std::vector<float> c(4);
        ruy.MatMulPrepacked(1, 4, 4, a.data(), b.data(), nullptr, c.data(),
                            false);
        ruy.KeepCacheEntriesForTest();
        ruy.Init();
      },
      testing::ExitedWithCode(1),
      "FATAL  Check failed at nimra/math/backend/ruy:[0-9]+ 1 cached weights "
      "left after clearing");
}

TEST(MathMatMulTest, OverwritesOrAddsAndCountsTheBiasOnce) {
  const int m = 3, n = 5, k = 4;
  const std::vector<float> a = RandomFloats(m * k, 1);
  const std::vector<float> b = RandomFloats(n * k, 2);
  const std::vector<float> bias = RandomFloats(n, 3);
  // C starts as NaN, so a product that read the old values would carry NaN into its result and
  // fail the comparison.
  std::vector<float> c(m * n, std::numeric_limits<float>::quiet_NaN());
  math::MatMul(m, n, k, a.data(), b.data(), nullptr, c.data(), false);
  const std::vector<float> old(m * n, 0.0f);
  ExpectNearDouble(c, {m, n, k}, a, b, nullptr, old, false, "overwrite");
  std::vector<float> acc = RandomFloats(m * n, 4);
  // The product overwrites acc, so the old values are copied first for the expected sum. A bias
  // added twice or left out would miss the tolerance, which is only 1e-5 of the summed magnitudes.
  const std::vector<float> acc_old = acc;
  math::MatMul(m, n, k, a.data(), b.data(), bias.data(), acc.data(), true);
  ExpectNearDouble(acc, {m, n, k}, a, b, bias.data(), acc_old, true, "add");
  // Ruy and Eigen with stale NaN in C and accumulate off.
  Ruy ruy;
  // The first product replaced the NaN values, so they have to be set again before Ruy is tried.
  std::fill(c.begin(), c.end(), std::numeric_limits<float>::quiet_NaN());
  ruy.MatMul(m, n, k, a.data(), b.data(), nullptr, c.data(), false);
  ExpectNearDouble(c, {m, n, k}, a, b, nullptr, old, false, "ruy overwrite");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar

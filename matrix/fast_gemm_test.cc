/*
 * Checks the SIMD products against the plain loops, and the packed products against the unpacked
 * ones, by comparing output bytes, not values within a tolerance. The Check helpers build seeded
 * operands, run both paths on copies of one output buffer and compare the whole buffers, so a
 * stray write beside the result also fails. The typed tests sweep shapes, transposes, scalars and
 * increments for float and double over the instruction sets this processor supports. Further tests
 * cover the FastBlas entry points, concurrent callers, and the life of a lazily packed operand:
 * first use, reset, a moved matrix and a copy.
 */
#include "matrix/fast_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "matrix/fast_blas.h"

namespace zelvar {
namespace fast_gemm {
namespace {

using kaldi::kNoTrans;
using kaldi::kTrans;
using kaldi::MatrixTransposeType;

// Values of mixed sign and magnitude, so that the order of the terms shows
// in the rounded sums.
template <typename T>
std::vector<T> RandomValues(std::size_t n, unsigned seed) {
  // A fixed seed makes a failing case repeatable.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-6, 6);
  std::vector<T> v(n);
  // Each value is a fraction in [-1, 1) times a power of two from 1/64 to 64.
  for (T& x : v) x = static_cast<T>(std::ldexp(mant(gen), expo(gen)));
  return v;
}

// Compares representations: a NaN equals a NaN with the same bits, while +0 and -0 differ, unlike
// with operator==.
template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The instruction sets with kernels that this processor can run.
std::vector<Isa> FastIsas() {
  // Empty on a processor without AVX2; the tests that need a SIMD kernel skip themselves then.
  std::vector<Isa> out;
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512})
    if (IsaSupported(isa)) out.push_back(isa);
  return out;
}

// Sizes are those of the product: C is m x n and each sum has k terms. The stored shapes of A and
// B follow from ta and tb.
struct GemmShape {
  int m, n, k;
  MatrixTransposeType ta, tb;
  int pad;  // extra elements at the end of every stored row
};

// The operands of one product of shape `s`: A and B with padded rows, C
// inside a larger block, each with one spare element before and after (so
// an unaligned start).
template <typename T>
struct GemmOperands {
  // The initializers build on one another, so the members must stay declared in this order: stored
  // shapes, then strides, then buffers. C has a spare row above and below: with m = 2, n = 3, pad
  // = 1 the stride is 4, the buffer has 4 * 4 + 2 = 18 elements and C(0, 0) sits at index 1 + 4 =
  // 5.
  GemmOperands(const GemmShape& s, unsigned seed)
      : a_rows(s.ta == kNoTrans ? s.m : s.k),
        a_cols(s.ta == kNoTrans ? s.k : s.m),
        b_rows(s.tb == kNoTrans ? s.k : s.n),
        b_cols(s.tb == kNoTrans ? s.n : s.k),
        as(a_cols + s.pad),
        bs(b_cols + s.pad),
        cs(s.n + s.pad),
        a(RandomValues<T>(static_cast<std::size_t>(a_rows) * as + 2, seed)),
        b(RandomValues<T>(static_cast<std::size_t>(b_rows) * bs + 2, seed + 1)),
        c(RandomValues<T>(static_cast<std::size_t>(s.m + 2) * cs + 2,
                          seed + 2)) {}
  int a_rows, a_cols, b_rows, b_cols, as, bs, cs;
  std::vector<T> a, b, c;
};

// Runs one product on the reference loop and on `isa` over identical
// buffers and compares every byte of the output buffers.
template <typename T>
void CheckGemm(Isa isa, const GemmShape& s, T alpha, T beta, unsigned seed,
               bool nan_in_c) {
  GemmOperands<T> o(s, seed);
  const int a_rows = o.a_rows, a_cols = o.a_cols;
  const int as = o.as, bs = o.bs, cs = o.cs;
  std::vector<T>& a = o.a;
  std::vector<T>& b = o.b;
  std::vector<T>& c = o.c;
  if (nan_in_c) {
    // Index 1 + cs is C(0, 0), and the infinity goes to the middle of the first row. For n = 37
    // and pad = 1 the stride is 38, so it lands in column 19.
    c[1 + cs] = std::numeric_limits<T>::quiet_NaN();
    c[1 + cs + cs / 2] = std::numeric_limits<T>::infinity();
  }
  // Both runs start from the same bytes, so row padding and spare rows must also come out
  // unchanged.
  std::vector<T> want = c, got = c;
  GemmWith<T>(Isa::kReference, alpha, s.ta, a.data() + 1, a_rows, a_cols, as,
              s.tb, b.data() + 1, bs, beta, want.data() + 1 + cs, s.m, s.n, cs);
  GemmWith<T>(isa, alpha, s.ta, a.data() + 1, a_rows, a_cols, as, s.tb,
              b.data() + 1, bs, beta, got.data() + 1 + cs, s.m, s.n, cs);
  // A failed ASSERT returns from this helper alone, which is why the calling loops test
  // HasFatalFailure to stop.
  ASSERT_TRUE(SameBits(got, want))
      << IsaName(isa) << " m " << s.m << " n " << s.n << " k " << s.k
      << " ta " << s.ta << " tb " << s.tb << " pad " << s.pad << " alpha "
      << alpha << " beta " << beta;
}

template <typename T>
class FastGemmTest : public ::testing::Test {};
using FloatingTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FastGemmTest, FloatingTypes);

// Sizes sit on and around the kernels' block sizes, so full blocks and remainders both occur.
TYPED_TEST(FastGemmTest, EqualsThePlainLoopOnAwkwardShapes) {
  using T = TypeParam;
  if (FastIsas().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
  // The AVX2 kernels take 5 rows at a time and the AVX-512 ones 8: m = 17 is 3 * 5 + 2 or 2 * 8 +
  // 1.
  const int ms[] = {1, 2, 5, 6, 7, 9, 13, 17};
  // Column counts around whole panels: with 16 columns per panel, 15 is a partial one, 16 is
  // exact, and 17, 33 and 65 leave one column over.
  const int ns[] = {1, 3, 8, 15, 16, 17, 33, 49, 65};
  // k = 0 covers the empty sum, where C must still be scaled by beta.
  const int ks[] = {0, 1, 2, 7, 31};
  unsigned seed = 1;
  for (Isa isa : FastIsas()) {
    for (MatrixTransposeType ta : {kNoTrans, kTrans}) {
      for (MatrixTransposeType tb : {kNoTrans, kTrans}) {
        for (int m : ms) {
          for (int n : ns) {
            for (int k : ks) {
              // The padding cycles through 0, 1 and 2, so dense and padded rows both occur. A
              // fresh seed per case gives each its own data.
              const GemmShape s{m, n, k, ta, tb, (m + n + k) % 3};
              CheckGemm<T>(isa, s, T(1), T(1), seed++, false);
              if (::testing::Test::HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

// Guards against shortcuts for special scalars: skipping the work for alpha or beta equal to 0
// could change signed zeros or lose a NaN.
TYPED_TEST(FastGemmTest, EqualsThePlainLoopForEveryAlphaAndBeta) {
  using T = TypeParam;
  if (FastIsas().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
  const T values[] = {T(0), T(1), T(-0.75), T(3)};
  unsigned seed = 100;
  for (Isa isa : FastIsas()) {
    for (MatrixTransposeType ta : {kNoTrans, kTrans}) {
      for (MatrixTransposeType tb : {kNoTrans, kTrans}) {
        for (T alpha : values) {
          for (T beta : values) {
            for (bool nan_in_c : {false, true}) {
              // 11 rows leave a remainder for blocks of 5 and of 8, and 37 columns do not fill
              // whole panels of 8, 16, 24 or 48.
              CheckGemm<T>(isa, {11, 37, 19, ta, tb, 1}, alpha, beta, seed++,
                           nan_in_c);
              if (::testing::Test::HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

TYPED_TEST(FastGemmTest, EqualsThePlainLoopOnLayerShapes) {
  using T = TypeParam;
  if (FastIsas().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
  // The layers' call: out += in * W^T, with padded rows as matrices have.
  unsigned seed = 500;
  for (Isa isa : FastIsas()) {
    // Long sums and many panels. The three calls differ in row padding, and the last one uses an
    // untransposed B with beta = 0.
    CheckGemm<T>(isa, {32, 130, 257, kNoTrans, kTrans, 3}, T(1), T(1), seed++, false);
    CheckGemm<T>(isa, {8, 512, 256, kNoTrans, kTrans, 0}, T(1), T(1), seed++, false);
    CheckGemm<T>(isa, {40, 96, 300, kNoTrans, kNoTrans, 4}, T(1), T(0), seed++, false);
  }
}

// States the beta rule directly, without a reference run, so it also holds where there are no SIMD
// kernels.
TYPED_TEST(FastGemmTest, BetaZeroTurnsNaNAndInfinityInTheOutputIntoNaN) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  const T a[] = {1, 2}, b[] = {3, 4};
  T c[] = {nan, inf};
  // K is 1 here: the products are 3 and 4, but 0 * NaN and 0 * inf are both NaN, and adding a
  // finite number keeps them so.
  Gemm<T>(T(1), kNoTrans, a, 1, 1, 1, kNoTrans, b, 2, T(0), c, 1, 2, 2);
  EXPECT_TRUE(std::isnan(c[0]));
  EXPECT_TRUE(std::isnan(c[1]));
  T d[] = {nan};
  // The same with a transposed B and K = 2: the finite part is 2 * (1 * 3 + 2 * 4) = 22, and the
  // result is still NaN.
  Gemm<T>(T(2), kNoTrans, a, 1, 2, 2, kTrans, b, 2, T(0), d, 1, 1, 1);
  EXPECT_TRUE(std::isnan(d[0]));
}

// Goes through the public entry point. The reference result is the right expectation whichever
// kernel is active, because every kernel must match it.
TYPED_TEST(FastGemmTest, FastBlasGemmRunsTheActiveKernel) {
  using T = TypeParam;
  const int m = 9, n = 21, k = 13;
  std::vector<T> a = RandomValues<T>(m * k, 7), b = RandomValues<T>(n * k, 8);
  std::vector<T> want = RandomValues<T>(m * n, 9), got = want;
  GemmWith<T>(Isa::kReference, T(0.5), kNoTrans, a.data(), m, k, k, kTrans,
              b.data(), k, T(1), want.data(), m, n, n);
  FastBlas::gemm<T>(T(0.5), kNoTrans, a.data(), m, k, k, kTrans, b.data(), k,
                    T(1), got.data(), m, n, n);
  EXPECT_TRUE(SameBits(got, want)) << IsaName(ActiveIsa());
}

// Four threads multiply at once with different data and different k, from 300 to 303. If they
// shared a packing buffer, one would overwrite panels another was reading.
TYPED_TEST(FastGemmTest, ThreadsUseTheirOwnPackingBuffers) {
  using T = TypeParam;
  const int m = 7, n = 40, k = 300;
  // Sized before the threads start, so each thread writes its own slot and the outer vectors do
  // not move.
  std::vector<std::vector<T>> got(4), want(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<T> a = RandomValues<T>(m * (k + t), 20 + t);
      const std::vector<T> b = RandomValues<T>(n * (k + t), 30 + t);
      want[t] = got[t] = RandomValues<T>(m * n, 40 + t);
      // beta = 0.5 feeds each result into the next product, so an error in an early repetition
      // carries on towards the final comparison.
      for (int rep = 0; rep < 20; ++rep) {
        Gemm<T>(T(1), kNoTrans, a.data(), m, k + t, k + t, kTrans, b.data(),
                k + t, T(0.5), got[t].data(), m, n, n);
        GemmWith<T>(Isa::kReference, T(1), kNoTrans, a.data(), m, k + t,
                    k + t, kTrans, b.data(), k + t, T(0.5), want[t].data(), m,
                    n, n);
      }
    });
  }
  // The results are read after every thread has finished.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(SameBits(got[t], want[t])) << t;
}

// ---- gemv ----

struct GemvShape {
  // Stored shape of A; `trans` decides which dimension x and y take. Negative increments are
  // allowed.
  int rows, cols;
  MatrixTransposeType trans;
  int pad, incx, incy;
};

template <typename T>
void CheckGemv(Isa isa, const GemvShape& s, T alpha, T beta, unsigned seed,
               bool nan_in_y) {
  const int as = s.cols + s.pad;
  // op(A) has ny rows and nx columns: x is as long as the stored rows for kNoTrans and as the
  // stored columns for kTrans.
  const int nx = s.trans == kNoTrans ? s.cols : s.rows;
  const int ny = s.trans == kNoTrans ? s.rows : s.cols;
  std::vector<T> a = RandomValues<T>(static_cast<std::size_t>(s.rows) * as + 1, seed);
  // Buffer sizes need the distance between elements, not the direction, hence the absolute values.
  const int ax = std::abs(s.incx), ay = std::abs(s.incy);
  std::vector<T> x = RandomValues<T>(static_cast<std::size_t>(nx) * ax + 2, seed + 1);
  std::vector<T> y = RandomValues<T>(static_cast<std::size_t>(ny) * ay + 2, seed + 2);
  // Index 1 is the lowest used element of y: y_0 for a positive increment, the last output for a
  // negative one.
  if (nan_in_y && ny > 0) y[1] = std::numeric_limits<T>::quiet_NaN();
  // A negative increment walks down from the given pointer.
  const T* xp = x.data() + 1 + (s.incx < 0 ? (nx - 1) * ax : 0);
  // With ny = 18 and incy = -2 the pointer starts at 1 + 17 * 2 = 35 and the last output lands at
  // 35 - 34 = 1, inside the buffer.
  const std::size_t y_off = 1 + (s.incy < 0 ? (ny - 1) * ay : 0);
  std::vector<T> want = y, got = y;
  GemvWith<T>(Isa::kReference, s.trans, s.rows, s.cols, alpha, a.data() + 1,
              as, xp, s.incx, beta, want.data() + y_off, s.incy);
  GemvWith<T>(isa, s.trans, s.rows, s.cols, alpha, a.data() + 1, as, xp,
              s.incx, beta, got.data() + y_off, s.incy);
  // The whole of y is compared, so the gaps between elements of a strided y must stay untouched.
  ASSERT_TRUE(SameBits(got, want))
      << IsaName(isa) << " rows " << s.rows << " cols " << s.cols << " trans "
      << s.trans << " incx " << s.incx << " incy " << s.incy << " alpha "
      << alpha << " beta " << beta;
}

TYPED_TEST(FastGemmTest, GemvEqualsThePlainLoop) {
  using T = TypeParam;
  if (FastIsas().empty()) GTEST_SKIP() << "no SIMD kernels on this processor";
  // Multiples of the 4 and 8 lanes, and sizes just off them such as 9 and 67, so that the leftover
  // outputs are tested too.
  const int sizes[] = {1, 3, 4, 8, 9, 16, 17, 31, 64, 67, 130};
  const T values[] = {T(0), T(1), T(-1.5)};
  unsigned seed = 900;
  // If kAvx512 is in the list, its cases run the AVX2 gemv kernel again, since RunGemv has no
  // other SIMD path.
  for (Isa isa : FastIsas()) {
    for (MatrixTransposeType trans : {kNoTrans, kTrans}) {
      for (int rows : sizes) {
        for (int cols : sizes) {
          CheckGemv<T>(isa, {rows, cols, trans, rows % 3, 1, 1}, T(1), T(1),
                       seed++, false);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
      for (T alpha : values) {
        for (T beta : values) {
          // With beta = 0 a NaN is planted in y, which must come out as NaN and not be cleared.
          CheckGemv<T>(isa, {37, 45, trans, 2, 1, 1}, alpha, beta, seed++,
                       beta == T(0));
          // Increments of 3 and 2 cover non-contiguous vectors; the next call covers negative
          // ones.
          CheckGemv<T>(isa, {37, 45, trans, 2, 3, 2}, alpha, beta, seed++,
                       false);
          CheckGemv<T>(isa, {20, 18, trans, 0, -1, -2}, alpha, beta, seed++,
                       false);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TYPED_TEST(FastGemmTest, FastBlasGemvRunsTheActiveKernel) {
  using T = TypeParam;
  const int rows = 33, cols = 70;
  std::vector<T> a = RandomValues<T>(rows * cols, 3), x = RandomValues<T>(cols, 4);
  std::vector<T> want = RandomValues<T>(rows, 5), got = want;
  GemvWith<T>(Isa::kReference, kNoTrans, rows, cols, T(1), a.data(), cols,
              x.data(), 1, T(1), want.data(), 1);
  FastBlas::gemv<T>(kNoTrans, rows, cols, T(1), a.data(), cols, x.data(), 1,
                    T(1), got.data(), 1, true);
  EXPECT_TRUE(SameBits(got, want));
}

// The product over a packed op(B) against Gemm over B on the same
// instruction set, byte for byte over the whole output buffer (C inside a
// larger block, operands with padded rows and unaligned starts).
template <typename T>
void CheckPacked(Isa isa, const GemmShape& s, T alpha, T beta, unsigned seed) {
  GemmOperands<T> o(s, seed);
  const int a_rows = o.a_rows, a_cols = o.a_cols;
  const int as = o.as, bs = o.bs, cs = o.cs;
  std::vector<T>& a = o.a;
  std::vector<T>& b = o.b;
  std::vector<T>& c = o.c;
  // With beta = 0 this must still give NaN. When C has no rows the index falls in a spare row,
  // which both products have to leave alone.
  c[1 + cs] = std::numeric_limits<T>::quiet_NaN();
  std::vector<T> want = c, got = c;
  // The expected result comes from the same instruction set, not the plain loops; CheckGemm ties
  // each set to those.
  GemmWith<T>(isa, alpha, s.ta, a.data() + 1, a_rows, a_cols, as, s.tb,
              b.data() + 1, bs, beta, want.data() + 1 + cs, s.m, s.n, cs);
  // Packed from the same unaligned, padded B that the direct product reads.
  const PackedOperand<T> packed(isa, s.tb, b.data() + 1, s.k, s.n, bs);
  ASSERT_EQ(packed.rows(), s.k);
  ASSERT_EQ(packed.cols(), s.n);
  GemmPacked<T>(alpha, s.ta, a.data() + 1, a_rows, a_cols, as, packed, beta,
                got.data() + 1 + cs, s.m, s.n, cs);
  ASSERT_TRUE(SameBits(got, want))
      << IsaName(isa) << " m " << s.m << " n " << s.n << " k " << s.k
      << " ta " << s.ta << " tb " << s.tb << " pad " << s.pad << " alpha "
      << alpha << " beta " << beta;
}

TYPED_TEST(FastGemmTest, PackedOperandGivesGemmsResultBitForBit) {
  using T = TypeParam;
  std::vector<Isa> isas = FastIsas();
  // The plain path has its own storage form, a dense copy of op(B), so it is tested as well. It
  // also gives the test something to run without SIMD support.
  isas.push_back(Isa::kReference);
  unsigned seed = 500;
  for (Isa isa : isas) {
    for (MatrixTransposeType ta : {kNoTrans, kTrans}) {
      for (MatrixTransposeType tb : {kNoTrans, kTrans}) {
        // Panel remainders of every kernel width (8 to 48), a layer shape
        // and the empty cases.
        for (const auto& mnk : std::vector<std::vector<int>>{
                 {1, 1, 1}, {7, 17, 9}, {9, 49, 31}, {13, 65, 2},
                 {40, 384, 253}, {5, 24, 0}, {0, 16, 5}}) {
          const GemmShape shape{mnk[0], mnk[1], mnk[2], ta, tb, mnk[2] % 3};
          // The planted NaN makes beta = 0 a real case here; the call after this loop uses scalars
          // that are neither 0 nor 1.
          for (T beta : {T(1), T(0)}) {
            CheckPacked<T>(isa, shape, T(1), beta, seed++);
          }
          CheckPacked<T>(isa, shape, T(-0.75), T(3), seed++);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(FastGemmPackedTest, ShapeMismatchIsRefused) {
  const std::vector<float> b(6, 1.0f), a(6, 1.0f);
  std::vector<float> c(4, 0.0f);
  // The operand is 3 x 2 and C has 2 columns, so the column counts agree and only op(A)'s 2
  // columns against 3 rows can trigger the check.
  const PackedOperand<float> packed(kNoTrans, b.data(), 3, 2, 2);
  // The statement runs in a child process that must die with this message. The text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(GemmPacked<float>(1.0f, kNoTrans, a.data(), 2, 2, 2, packed,
                                 0.0f, c.data(), 2, 2, 2),
               "packed product: op\\(A\\) has 2 columns and C 2, the packed "
               "operand is 3 x 2");
}

// Eight threads ask for the packed weights at once: one form is made, all
// of them get it, and their products equal the unpacked product.
TEST(FastGemmPackedTest, LazyFormIsMadeOnceAndSharedByThreads) {
  const int k = 37, n = 50, m = 6;
  const std::vector<float> w = RandomValues<float>(n * k, 7);  // n x k
  const std::vector<float> a = RandomValues<float>(m * k, 8);
  std::vector<float> want(m * n, 0.0f);
  Gemm<float>(1.0f, kNoTrans, a.data(), m, k, k, kTrans, w.data(), k, 0.0f,
              want.data(), m, n, n);
  // A const object is enough: Get is const and changes mutable members under a mutex, so a const
  // layer can still pack on first use.
  const LazyPackedOperand<float> lazy;
  EXPECT_EQ(lazy.bytes(), 0u);
  // Both vectors have their eight slots before the threads start, and each thread writes its own
  // slot.
  std::vector<const PackedOperand<float>*> seen(8, nullptr);
  std::vector<std::vector<float>> got(8, std::vector<float>(m * n, 0.0f));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const PackedOperand<float>& packed =
          lazy.Get(kTrans, w.data(), k, n, k);
      seen[t] = &packed;
      GemmPacked<float>(1.0f, kNoTrans, a.data(), m, k, k, packed, 0.0f,
                        got[t].data(), m, n, n);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    // Equal addresses show that the threads were given one shared form, not equal copies.
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_TRUE(SameBits(got[t], want)) << "thread " << t;
  }
  // At least, not exactly, since the last panel may be padded: at 16 columns per panel, 50 columns
  // take 64, which is 64 * 37 * 4 = 9472 bytes against 7400.
  EXPECT_GE(lazy.bytes(), static_cast<std::size_t>(n) * k * sizeof(float));
}

TEST(FastGemmPackedTest, LazyFormFollowsTheOwnersMatrix) {
  const int k = 5, n = 20;
  std::vector<float> w = RandomValues<float>(n * k, 9);
  LazyPackedOperand<float> lazy;
  const std::vector<float> a = RandomValues<float>(k, 10);
  // Multiplies one row by the current weights, directly and through the packed form. A form left
  // over from older weights would give different bits.
  auto product = [&](const float* weights, const PackedOperand<float>& p) {
    std::vector<float> want(n, 0.0f), got(n, 0.0f);
    Gemm<float>(1.0f, kNoTrans, a.data(), 1, k, k, kTrans, weights, k, 0.0f,
                want.data(), 1, n, n);
    GemmPacked<float>(1.0f, kNoTrans, a.data(), 1, k, k, p, 0.0f, got.data(),
                      1, n, n);
    return SameBits(got, want);
  };
  // Kept to compare addresses before the Reset below; the object it points to is freed there.
  const PackedOperand<float>* first = &lazy.Get(kTrans, w.data(), k, n, k);
  EXPECT_EQ(&lazy.Get(kTrans, w.data(), k, n, k), first);
  // Changed values in place: the owner resets, and the next use repacks.
  for (float& x : w) x = -x;
  // Address and shape are unchanged, so without this call Get would return the panels with the old
  // signs.
  lazy.Reset();
  EXPECT_EQ(lazy.bytes(), 0u);
  EXPECT_TRUE(product(w.data(), lazy.Get(kTrans, w.data(), k, n, k)));
  // Another matrix (a reallocation) or another shape packs anew.
  const std::vector<float> moved = RandomValues<float>(n * k, 11);
  // No Reset is needed: w is still alive, so `moved` has another address and the lookup fails.
  EXPECT_TRUE(product(moved.data(), lazy.Get(kTrans, moved.data(), k, n, k)));
  // A copy starts without a packed form.
  const LazyPackedOperand<float> copy(lazy);
  // Copying leaves the source's form in place, while the copy will pack on its own first Get.
  EXPECT_GT(lazy.bytes(), 0u);
  EXPECT_EQ(copy.bytes(), 0u);
}

}  // namespace
}  // namespace fast_gemm
}  // namespace zelvar

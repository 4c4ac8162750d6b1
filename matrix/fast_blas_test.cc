/*
 * Checks the strided loops of zelvar::FastBlas against plain reference loops written out in the
 * tests, and its integer members against worked values. The floating-point tests run once for
 * float and once for double; most fill arrays from a fixed seed, run the loop on one copy and the
 * reference on another, and compare the results bit by bit. A reference therefore has to repeat
 * the operand order and the rounding steps of the loop it checks, and a change to either side must
 * be made in both. The integer tests cover wrap-around, truncation and the stubs that end the
 * process.
 */
#include "matrix/fast_blas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "matrix/slow_blas.h"

namespace zelvar {
namespace {

using kaldi::kNoTrans;
using kaldi::kTrans;

// A fixed seed gives the same data on each call, so a failure can be repeated. Values are drawn in
// double and then rounded to T, so float and double runs see the same numbers up to rounding.
template <typename T>
std::vector<T> RandomData(int n, uint32_t seed, T lo = -2, T hi = 2) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

// Bitwise equality, so that NaNs and signed zeros count.
template <typename T>
void ExpectSameBits(const std::vector<T>& a, const std::vector<T>& b) {
  // ASSERT_EQ returns from this helper on a mismatch, which keeps the loop below from reading past
  // the end of the shorter vector.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // A plain == would call a NaN different from itself and +0 equal to -0; comparing the bytes
    // avoids both.
    EXPECT_EQ(0, std::memcmp(&a[i], &b[i], sizeof(T))) << "at " << i << ": "
                                                       << a[i] << " vs " << b[i];
  }
}

// The scalar form, for results returned by value. Vector arguments go to the more specialised
// overload above.
template <typename T>
void ExpectSameBits(T a, T b) {
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(T))) << a << " vs " << b;
}

template <typename T>
class FloatLoopsTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
// Each TYPED_TEST below is compiled and run once per listed type, with TypeParam naming it.
TYPED_TEST_SUITE(FloatLoopsTest, FloatTypes);

// Every element-wise loop equals a plain scalar loop applying the same
// operation in the same operand order, for unit and non-unit increments.
TYPED_TEST(FloatLoopsTest, ElementLoopsMatchScalarReference) {
  using T = TypeParam;
  // 0.37 has no exact binary form, so arithmetic in another precision than T would show in the low
  // bits.
  const T alpha = static_cast<T>(0.37);
  // Increment 1 takes the short branch of Map and 3 takes the strided one.
  for (int inc : {1, 3}) {
    const int n = 37;
    const auto x = RandomData<T>(n * inc, 1);
    // log, sqrt and a fractional power give NaN for negative inputs, so those cases draw from 0.01
    // to 3.
    auto positive = RandomData<T>(n * inc, 2, T(0.01), T(3));
    auto y0 = RandomData<T>(n * inc, 3);

    struct Case {
      std::string name;
      std::function<void(int, T*, int)> loop;
      std::function<T(T)> ref;
      bool positive_input;
    };
    // Each row pairs a loop with its one-element reference. The lambdas hold alpha by reference,
    // which is valid because the table dies before alpha does.
    std::vector<Case> cases = {
        {"shift", [&](int n, T* p, int i) { FastBlas::shift<T>(n, alpha, p, i, true); },
         [&](T v) { return v + alpha; }, false},
        {"scal", [&](int n, T* p, int i) { FastBlas::scal<T>(n, alpha, p, i, true); },
         [&](T v) { return v * alpha; }, false},
        {"pow", [&](int n, T* p, int i) { FastBlas::pow<T>(n, alpha, p, i, true); },
         [&](T v) { return std::pow(v, alpha); }, true},
        {"log", [](int n, T* p, int i) { FastBlas::log<T>(n, p, i, true); },
         [](T v) { return std::log(v); }, true},
        {"exp", [](int n, T* p, int i) { FastBlas::exp<T>(n, p, i, true); },
         [](T v) { return std::exp(v); }, false},
        {"inv", [](int n, T* p, int i) { FastBlas::inv<T>(n, p, i, true); },
         [](T v) { return T(1) / v; }, false},
        {"tanh", [](int n, T* p, int i) { FastBlas::tanh<T>(n, p, i, true); },
         [](T v) { return std::tanh(v); }, false},
        {"sqrt", [](int n, T* p, int i) { FastBlas::sqrt<T>(n, p, i, true); },
         [](T v) { return std::sqrt(v); }, true},
        {"abs", [](int n, T* p, int i) { FastBlas::abs<T>(n, p, i, true); },
         [](T v) { return std::fabs(v); }, false},
        {"sigmoid", [](int n, T* p, int i) { FastBlas::sigmoid<T>(n, p, i, true); },
         [](T v) {
           // The reference keeps the four steps of sigmoid apart: times -1, exp, plus 1,
           // reciprocal. A shorter formula could round differently.
           T e = std::exp(v * T(-1));
           return T(1) / (e + T(1));
         },
         false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " inc " + std::to_string(inc));
      auto got = c.positive_input ? positive : x;
      auto want = got;
      c.loop(n, got.data(), inc);
      // The reference changes every inc-th element. The comparison after it covers the whole
      // array, so a stray write into the gaps fails as well.
      for (int k = 0; k < n; ++k) want[k * inc] = c.ref(want[k * inc]);
      ExpectSameBits(got, want);
    }
  }
}

TYPED_TEST(FloatLoopsTest, TwoArrayLoopsMatchScalarReference) {
  using T = TypeParam;
  const int n = 41;
  const T alpha = static_cast<T>(-1.3);
  // Just one of the four combinations, both increments 1, takes the short branch of Map2; the
  // others go through the strided one.
  for (int incx : {1, 2}) {
    for (int incy : {1, 3}) {
      SCOPED_TRACE("incx " + std::to_string(incx) + " incy " + std::to_string(incy));
      const auto x = RandomData<T>(n * incx, 4);
      const auto y = RandomData<T>(n * incy, 5);

      auto got = y, want = y;
      FastBlas::axpy<T>(n, alpha, x.data(), incx, got.data(), incy, true);
      // The product is rounded before the sum, as in axpy. A fused multiply-add on either side
      // would break the bitwise match.
      for (int k = 0; k < n; ++k) want[k * incy] = (x[k * incx] * alpha) + want[k * incy];
      ExpectSameBits(got, want);

      got = y, want = y;
      FastBlas::mul_elements<T>(n, x.data(), incx, got.data(), incy, true);
      for (int k = 0; k < n; ++k) want[k * incy] = want[k * incy] * x[k * incx];
      ExpectSameBits(got, want);

      got = y, want = y;
      FastBlas::div_elements<T>(n, x.data(), incx, got.data(), incy, true);
      for (int k = 0; k < n; ++k) want[k * incy] = want[k * incy] / x[k * incx];
      ExpectSameBits(got, want);

      auto gx = x, gy = y, wx = x, wy = y;
      const T c = static_cast<T>(0.8), s = static_cast<T>(0.6);
      FastBlas::rot<T>(n, gx.data(), incx, gy.data(), incy, c, s, true);
      for (int k = 0; k < n; ++k) {
        // The old pair is saved first, because both new values depend on both old ones.
        T ox = wx[k * incx], oy = wy[k * incy];
        wx[k * incx] = c * ox + s * oy;
        wy[k * incy] = c * oy - s * ox;
      }
      ExpectSameBits(gx, wx);
      ExpectSameBits(gy, wy);

      T d = 0;
      // y comes first in each product and the sum starts at 0, matching the documented order of
      // dot.
      for (int k = 0; k < n; ++k) d = d + y[k * incy] * x[k * incx];
      ExpectSameBits(FastBlas::dot<T>(n, x.data(), incx, y.data(), incy, true), d);
    }
  }
}

// Reductions add in index order from 0, in T, with no wider accumulator.
TYPED_TEST(FloatLoopsTest, ReductionsAddInIndexOrder) {
  using T = TypeParam;
  const int n = 1000;
  auto x = RandomData<T>(n * 2, 6, T(-1e3), T(1e3));
  // Index 10 is visited with both increments, as k = 10 and as k = 5. In double, neighbouring
  // values near 1e20 lie 16384 apart, so adding terms of at most 1000 one at a time afterwards
  // changes nothing, while adding them up separately first could.
  x[10] = static_cast<T>(1e20);  // makes the order visible in the result
  for (int inc : {1, 2}) {
    T s = 0, a = 0, q = 0;
    for (int k = 0; k < n; ++k) {
      s = s + x[k * inc];
      a = a + std::fabs(x[k * inc]);
      // For float the square of 1e20 overflows to infinity, and nrm2 has to return that infinity
      // too.
      q = q + x[k * inc] * x[k * inc];
    }
    ExpectSameBits(FastBlas::sum<T>(n, x.data(), inc, true), s);
    ExpectSameBits(FastBlas::asum<T>(n, x.data(), inc, true), a);
    ExpectSameBits(FastBlas::nrm2<T>(n, x.data(), inc, true), std::sqrt(q));
  }
  // A count of 0 or below runs no iteration, so the starting value 0 comes back.
  EXPECT_EQ(FastBlas::sum<T>(0, x.data(), 1, true), T(0));
  EXPECT_EQ(FastBlas::dot<T>(-3, x.data(), 1, x.data(), 1, true), T(0));
}

TYPED_TEST(FloatLoopsTest, MaxMinAndFloorTreatNaNAsSpecified) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // The arrays differ in where the NaN stands. In first place it becomes the running result and
  // stays; later it loses each comparison and is passed over. The single element covers the case
  // where the loop body does not run.
  std::vector<T> a = {nan, 1, 2}, b = {1, nan, 2}, c = {3, nan, 1}, one = {7};
  EXPECT_TRUE(std::isnan(FastBlas::max<T>(3, a.data(), 1, true)));
  EXPECT_EQ(FastBlas::max<T>(3, b.data(), 1, true), T(2));
  EXPECT_EQ(FastBlas::min<T>(3, c.data(), 1, true), T(1));
  EXPECT_EQ(FastBlas::max<T>(1, one.data(), 1, true), T(7));
  EXPECT_EQ(FastBlas::min<T>(1, one.data(), 1, true), T(7));

  // Of these, -3 alone lies below the limit 0, so the count is 1. The NaN compares false and
  // stays.
  std::vector<T> f = {1, nan, -3};
  EXPECT_EQ(FastBlas::floor<T>(3, T(0), f.data(), 1, true), 1);
  EXPECT_EQ(f[0], T(1));
  EXPECT_TRUE(std::isnan(f[1]));
  EXPECT_EQ(f[2], T(0));

  // Both values carry a sign bit that has to be cleared. An implementation that negates when v < 0
  // would fail here, since neither -0 nor a NaN is below zero.
  std::vector<T> z = {T(-0.0), -nan};
  FastBlas::abs<T>(2, z.data(), 1, true);
  EXPECT_FALSE(std::signbit(z[0]));
  EXPECT_TRUE(std::isnan(z[1]));
  EXPECT_FALSE(std::signbit(z[1]));
}

TYPED_TEST(FloatLoopsTest, SoftmaxAndSigmoidEdgeValues) {
  using T = TypeParam;
  // Equal inputs shift to 0 and become e^0 = 1 each, with sum 2. Normalising halves them and
  // returns 1; the second call stops earlier and returns the sum 2.
  std::vector<T> x = {0, 0};
  EXPECT_EQ(FastBlas::softmax<T>(2, x.data(), 1, true, true), T(1));
  EXPECT_EQ(x, (std::vector<T>{0.5, 0.5}));
  x = {0, 0};
  EXPECT_EQ(FastBlas::softmax<T>(2, x.data(), 1, false, true), T(2));
  EXPECT_EQ(x, (std::vector<T>{1, 1}));

  // The steps of softmax with a stride, against the documented sequence.
  auto y = RandomData<T>(12, 7, T(-5), T(5));
  // Twelve elements with increment 2 hold six inputs. The odd positions have to come through
  // unchanged, because the whole vector is compared.
  auto want = y;
  const T r = FastBlas::softmax<T>(6, y.data(), 2, true, true);
  T m = want[0];
  for (int k = 1; k < 6; ++k) if (want[2 * k] > m) m = want[2 * k];
  T s = 0;
  for (int k = 0; k < 6; ++k) {
    // The maximum is negated first and then added, as softmax does through shift.
    want[2 * k] = std::exp(want[2 * k] + (-m));
    s = s + want[2 * k];
  }
  // One reciprocal is formed and multiplied in; dividing by s could differ in the last bit.
  const T inv = T(1) / s;
  for (int k = 0; k < 6; ++k) want[2 * k] = want[2 * k] * inv;
  EXPECT_EQ(r, T(1));
  ExpectSameBits(y, want);

  // exp overflows to infinity for large negative inputs: float at -100,
  // double at -1000.
  std::vector<T> g = {std::is_same_v<T, float> ? T(-100) : T(-1000), 0};
  FastBlas::sigmoid<T>(2, g.data(), 1, true);
  // The infinite denominator yields exactly 0, and the input 0 yields 1 / (1 + 1) = 0.5.
  EXPECT_EQ(g[0], T(0));
  EXPECT_EQ(g[1], T(0.5));
}

TYPED_TEST(FloatLoopsTest, CopyFollowsIncrements) {
  using T = TypeParam;
  std::vector<T> x = {1, 2, 3, 4, 5, 6};
  std::vector<T> y(3, T(-1));
  // A count of 0 has to leave the -1 markers in place.
  FastBlas::copy<T>(0, x.data(), 1, y.data(), 1, true);
  EXPECT_EQ(y, (std::vector<T>{-1, -1, -1}));
  // Increment 2 on the source picks elements 0, 2 and 4, that is 1, 3 and 5.
  FastBlas::copy<T>(3, x.data(), 2, y.data(), 1, true);
  EXPECT_EQ(y, (std::vector<T>{1, 3, 5}));
  // With a destination increment of 0 the three writes share y[0], and the last value, 3, remains.
  FastBlas::copy<T>(3, x.data(), 1, y.data(), 0, true);
  EXPECT_EQ(y[0], T(3));
  // A negative increment walks backwards from the given pointer.
  FastBlas::copy<T>(3, x.data() + 5, -1, y.data(), 1, true);
  EXPECT_EQ(y, (std::vector<T>{6, 5, 4}));
  // A unit-increment copy onto itself leaves the data alone.
  FastBlas::copy<T>(6, x.data(), 1, x.data(), 1, true);
  EXPECT_EQ(x, (std::vector<T>{1, 2, 3, 4, 5, 6}));
}

// Reference products written straight from the definitions, in the same
// order: C <- c + alpha * t with t summed over k ascending.
template <typename T>
void RefGemm(T alpha, kaldi::MatrixTransposeType ta, const std::vector<T>& A,
             int a_stride, kaldi::MatrixTransposeType tb, const std::vector<T>& B,
             int b_stride, T beta, std::vector<T>* C, int m, int n, int K,
             int c_stride) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      // C(i, j) is scaled before the sum starts, and the product sum is collected in its own
      // variable, so alpha is applied once and not per term.
      T c = beta * (*C)[i * c_stride + j];
      T t = 0;
      for (int k = 0; k < K; ++k) {
        // A transposed operand is read with its two indices swapped; the data itself stays as
        // stored.
        T a = ta == kNoTrans ? A[i * a_stride + k] : A[k * a_stride + i];
        T b = tb == kNoTrans ? B[k * b_stride + j] : B[j * b_stride + k];
        t = t + b * a;
      }
      (*C)[i * c_stride + j] = c + alpha * t;
    }
  }
}

TYPED_TEST(FloatLoopsTest, GemmMatchesReferenceForEveryTransposeCombination) {
  using T = TypeParam;
  // Three different sizes make a mix-up of rows, columns and the summed dimension visible.
  const int m = 5, n = 7, K = 9;
  for (auto ta : {kNoTrans, kTrans}) {
    for (auto tb : {kNoTrans, kTrans}) {
      // These are the stored shapes. op(A) is m x K and op(B) is K x n, so a transposed operand is
      // stored the other way round.
      const int a_rows = ta == kNoTrans ? m : K, a_cols = ta == kNoTrans ? K : m;
      const int b_rows = tb == kNoTrans ? K : n, b_cols = tb == kNoTrans ? n : K;
      // Strides wider than the rows leave padding. The comparison of C covers its two padding
      // columns, so a write into them fails the test.
      const int a_stride = a_cols + 3, b_stride = b_cols + 1, c_stride = n + 2;
      auto A = RandomData<T>(a_rows * a_stride, 8);
      auto B = RandomData<T>(b_rows * b_stride, 9);
      auto C = RandomData<T>(m * c_stride, 10);
      auto want = C;
      const T alpha = static_cast<T>(0.7), beta = static_cast<T>(-1.1);
      FastBlas::gemm<T>(alpha, ta, A.data(), a_rows, a_cols, a_stride, tb, B.data(),
                        b_stride, beta, C.data(), m, n, c_stride);
      RefGemm<T>(alpha, ta, A, a_stride, tb, B, b_stride, beta, &want, m, n, K,
                 c_stride);
      ExpectSameBits(C, want);
    }
  }
}

TYPED_TEST(FloatLoopsTest, GemmScalesByBetaEvenWhenZero) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  std::vector<T> A = {1, 2, 3, 4}, B = {1, 0, 0, 1};
  // B is the identity, so the product is A itself, and beta 0 clears the finite elements of C.
  // C[0] starts as NaN, and 0 * NaN is NaN, which shows that beta = 0 is not treated as a plain
  // overwrite.
  std::vector<T> C = {nan, 1, 1, 1};
  FastBlas::gemm<T>(1, kNoTrans, A.data(), 2, 2, 2, kNoTrans, B.data(), 2, 0,
                    C.data(), 2, 2, 2);
  EXPECT_TRUE(std::isnan(C[0]));
  EXPECT_EQ(C[1], T(2));
  EXPECT_EQ(C[3], T(4));
  // K = 0: only beta * C remains.
  std::vector<T> D = {1, 2, 3, 4};
  // a_cols is 0, so there are no terms to sum and alpha = 5 multiplies 0. Each element is just
  // tripled by beta.
  FastBlas::gemm<T>(5, kNoTrans, A.data(), 2, 0, 2, kNoTrans, B.data(), 2, 3,
                    D.data(), 2, 2, 2);
  EXPECT_EQ(D, (std::vector<T>{3, 6, 9, 12}));
  // kTrans on A multiplies by the transpose of the stored A.
  std::vector<T> E(4, 0);
  // The stored rows are {1, 2} and {3, 4}, so the transpose times the identity reads {1, 3, 2, 4}.
  FastBlas::gemm<T>(1, kTrans, A.data(), 2, 2, 2, kNoTrans, B.data(), 2, 0,
                    E.data(), 2, 2, 2);
  EXPECT_EQ(E, (std::vector<T>{1, 3, 2, 4}));
}

TYPED_TEST(FloatLoopsTest, GemvSyrkAndGerMatchReference) {
  using T = TypeParam;
  // The stride of 5 exceeds the 4 columns, so code that confuses the two reads wrong elements.
  const int rows = 6, cols = 4, stride = 5;
  const auto A = RandomData<T>(rows * stride, 11);
  const T alpha = static_cast<T>(1.5), beta = static_cast<T>(0.25);
  for (auto trans : {kNoTrans, kTrans}) {
    // The output length follows the rows of op(A) and the input length its columns, so kTrans
    // swaps them.
    const int out = trans == kNoTrans ? rows : cols, len = trans == kNoTrans ? cols : rows;
    const auto x = RandomData<T>(len * 2, 12);
    auto y = RandomData<T>(out * 3, 13);
    auto want = y;
    FastBlas::gemv<T>(trans, rows, cols, alpha, A.data(), stride, x.data(), 2, beta,
                      y.data(), 3, true);
    for (int i = 0; i < out; ++i) {
      T c = beta * want[i * 3];
      T t = 0;
      for (int k = 0; k < len; ++k) {
        T a = trans == kNoTrans ? A[i * stride + k] : A[k * stride + i];
        t = t + x[k * 2] * a;
      }
      // The scaled sum is added to beta * y after the loop, unlike gemv_sparsevec below, which
      // adds each term to y directly.
      want[i * 3] = alpha * t + c;
    }
    ExpectSameBits(y, want);

    auto sx = x;
    // With increment 2 these are the first two elements of the vector, one +0 and one -0. Both
    // count as zero and are skipped.
    sx[0] = 0;
    sx[2] = T(-0.0);
    auto ys = RandomData<T>(out * 3, 14);
    auto wants = ys;
    FastBlas::gemv_sparsevec<T>(trans, rows, cols, alpha, A.data(), stride, sx.data(),
                                2, beta, ys.data(), 3, true);
    for (int i = 0; i < out; ++i) {
      T v = beta * wants[i * 3];
      for (int k = 0; k < len; ++k) {
        if (sx[k * 2] == T(0)) continue;
        T a = trans == kNoTrans ? A[i * stride + k] : A[k * stride + i];
        // alpha multiplies the matrix element first, then x. Applying it to the finished sum, as
        // gemv does, would round differently.
        v = v + sx[k * 2] * (alpha * a);
      }
      wants[i * 3] = v;
    }
    ExpectSameBits(ys, wants);
  }

  // syrk: lower triangle only; above the diagonal stays.
  for (auto trans : {kNoTrans, kTrans}) {
    // n is the order of C and k the length of the sum, so both swap with the transpose.
    const int n = trans == kNoTrans ? rows : cols, k = trans == kNoTrans ? cols : rows;
    auto C = RandomData<T>(n * n, 15);
    auto want = C;
    FastBlas::syrk<T>(trans, n, k, alpha, A.data(), stride, beta, C.data(), n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) {
        T c = beta * want[i * n + j];
        T t = 0;
        for (int l = 0; l < k; ++l) {
          // Row j of op(A) is column j of A when transposed. The factor from row j comes first in
          // the product, as in syrk.
          T aj = trans == kNoTrans ? A[j * stride + l] : A[l * stride + j];
          T ai = trans == kNoTrans ? A[i * stride + l] : A[l * stride + i];
          t = t + aj * ai;
        }
        want[i * n + j] = c + alpha * t;
      }
    }
    // The whole square is compared. The reference does not write above the diagonal, so a write by
    // syrk there shows up.
    ExpectSameBits(C, want);
  }

  const auto gx = RandomData<T>(3, 16), gy = RandomData<T>(4 * 2, 17);
  auto G = RandomData<T>(3 * 5, 18);
  auto wantg = G;
  // G has 3 rows of stride 5 but 4 columns are updated, so the fifth element of each row has to
  // stay.
  FastBlas::ger<T>(3, 4, alpha, gx.data(), 1, gy.data(), 2, G.data(), 5, true);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) wantg[i * 5 + j] = ((gx[i] * alpha) * gy[j * 2]) + wantg[i * 5 + j];
  ExpectSameBits(G, wantg);
}

TYPED_TEST(FloatLoopsTest, GemvSparsevecKeepsNaNTerms) {
  using T = TypeParam;
  // The zeros add nothing and the NaN must survive: NaN != 0 is true, so its term is added and y
  // becomes NaN.
  std::vector<T> A = {1, 1, 1}, x = {0, T(-0.0), std::numeric_limits<T>::quiet_NaN()};
  std::vector<T> y = {2};
  FastBlas::gemv_sparsevec<T>(kNoTrans, 1, 3, 1, A.data(), 3, x.data(), 1, 1, y.data(),
                              1, true);
  EXPECT_TRUE(std::isnan(y[0]));
}

TYPED_TEST(FloatLoopsTest, GbmvComputesTheDiagonalBand) {
  using T = TypeParam;
  std::vector<T> a = {1, 2, 3}, x = {4, 5, 6}, y = {1, 1, 1};
  const T alpha = 2, beta = 3;
  FastBlas::gbmv<T>(kNoTrans, 3, 3, 0, 0, alpha, a.data(), 1, x.data(), 1, beta,
                    y.data(), 1, true);
  // Each element is beta * y + alpha * a * x; the second is 3 * 1 + 2 * 2 * 5 = 23.
  EXPECT_EQ(y, (std::vector<T>{3 + 8, 3 + 20, 3 + 36}));
  // One band above the diagonal (ku = 1) is not supported, and the call ends the process with
  // status 1. EXPECT_EXIT runs it in a child process, so the test program itself goes on.
  EXPECT_EXIT(FastBlas::gbmv<T>(kNoTrans, 3, 3, 0, 1, alpha, a.data(), 1, x.data(), 1,
                                beta, y.data(), 1, true),
              ::testing::ExitedWithCode(1), "SlowBlas::gbmv\\(\\) is not implemented yet");
}

// ---- Integer members ----

TEST(IntegerLoopsTest, ArithmeticWrapsInTheElementWidth) {
  // 100 + 100 = 200 does not fit in int8_t, and 200 - 256 = -56.
  std::vector<int8_t> a = {100, 100};
  EXPECT_EQ(FastBlas::sum<int8_t>(2, a.data(), 1, true), -56);
  std::vector<int8_t> b = {64};
  FastBlas::scal<int8_t>(1, 2, b.data(), 1, true);
  EXPECT_EQ(b[0], -128);
  std::vector<int16_t> c = {32767};
  FastBlas::shift<int16_t>(1, 1, c.data(), 1, true);
  EXPECT_EQ(c[0], -32768);
  std::vector<int8_t> x = {100}, y = {0};
  FastBlas::axpy<int8_t>(1, 2, x.data(), 1, y.data(), 1, true);
  EXPECT_EQ(y[0], -56);
  // The unsigned type wraps modulo 256: 200 + 100 = 300 leaves 44.
  std::vector<uint8_t> ux = {200}, uy = {100};
  FastBlas::axpy<uint8_t>(1, 1, ux.data(), 1, uy.data(), 1, true);
  EXPECT_EQ(uy[0], 44);
  std::vector<int32_t> big = {INT32_MAX, 1};
  EXPECT_EQ(FastBlas::sum<int32_t>(2, big.data(), 1, true), INT32_MIN);
  // The square of 65536 is 2^32, whose low 32 bits are zero. Passing one array as both operands is
  // allowed, because each element is read before it is written.
  std::vector<int32_t> m = {65536};
  FastBlas::mul_elements<int32_t>(1, m.data(), 1, m.data(), 1, true);
  EXPECT_EQ(m[0], 0);
}

TEST(IntegerLoopsTest, DivisionTruncatesTowardZeroAndWraps) {
  // 7 / -2 is -3.5, cut to -3; rounding down would give -4.
  std::vector<int32_t> d = {-2}, n = {7};
  FastBlas::div_elements<int32_t>(1, d.data(), 1, n.data(), 1, true);
  EXPECT_EQ(n[0], -3);
  // The quotient 128 is one above the int8_t range and wraps back to -128.
  std::vector<int8_t> d8 = {-1}, n8 = {-128};
  FastBlas::div_elements<int8_t>(1, d8.data(), 1, n8.data(), 1, true);
  EXPECT_EQ(n8[0], -128);
  std::vector<int32_t> d32 = {-1, 0}, n32 = {INT32_MIN, 5};
  FastBlas::div_elements<int32_t>(2, d32.data(), 1, n32.data(), 1, true);
  EXPECT_EQ(n32[0], INT32_MIN);
  EXPECT_EQ(n32[1], 5);  // a zero divisor leaves the element alone
}

TEST(IntegerLoopsTest, DoubleFunctionsTruncateAndKeepLowBits) {
  // The result -128 is the lowest int8_t and still fits.
  std::vector<int8_t> p = {-2};
  FastBlas::pow<int8_t>(1, 7, p.data(), 1, true);
  EXPECT_EQ(p[0], -128);
  // e^5 is about 148.4; truncated to 148 it becomes 148 - 256 = -108.
  std::vector<int8_t> e = {5};
  FastBlas::exp<int8_t>(1, e.data(), 1, true);
  EXPECT_EQ(e[0], -108);
  // log(0) is minus infinity, which FromDouble maps to -2147483648; its low 16 bits are 0. ln(100)
  // = 4.6 is cut to 4.
  std::vector<int16_t> l16 = {0, 100};
  FastBlas::log<int16_t>(2, l16.data(), 1, true);
  EXPECT_EQ(l16[0], 0);
  EXPECT_EQ(l16[1], 4);
  std::vector<int32_t> l32 = {0, -5};
  FastBlas::log<int32_t>(2, l32.data(), 1, true);
  EXPECT_EQ(l32[0], INT32_MIN);
  EXPECT_EQ(l32[1], INT32_MIN);
}

TEST(IntegerLoopsTest, AbsAsumAndNrm2) {
  // The magnitude 128 does not fit in int8_t, so both asum and abs give -128 back. The second
  // element shows the ordinary case.
  std::vector<int8_t> a = {-128, -5};
  EXPECT_EQ(FastBlas::asum<int8_t>(1, a.data(), 1, true), -128);
  FastBlas::abs<int8_t>(2, a.data(), 1, true);
  EXPECT_EQ(a[0], -128);
  EXPECT_EQ(a[1], 5);
  struct Case { std::vector<int8_t> x; int8_t want; };
  // The sums of squares are 25, 288 and 200. In int8_t they become 25, 32 and -56, so the roots
  // are 5, 5.66 cut to 5, and NaN, which ends up as 0.
  for (const Case& c : {Case{{3, 4}, 5}, Case{{12, 12}, 5}, Case{{10, 10}, 0}}) {
    EXPECT_EQ(FastBlas::nrm2<int8_t>(2, c.x.data(), 1, true), c.want);
  }
  // 46341 squared is 2147488281, just above the 32-bit limit, and wraps to -2147479015.
  std::vector<int32_t> w = {46341};  // the square wraps negative: NaN root
  EXPECT_EQ(FastBlas::nrm2<int32_t>(1, w.data(), 1, true), INT32_MIN);
}

TEST(IntegerLoopsTest, CompareAsSignedIntegers) {
  // Read as unsigned bytes, -128 would be 128 and -1 would be 255, which would upset each of the
  // three results.
  std::vector<int8_t> x = {-1, 100, -128, 5};
  EXPECT_EQ(FastBlas::max<int8_t>(4, x.data(), 1, true), 100);
  EXPECT_EQ(FastBlas::min<int8_t>(4, x.data(), 1, true), -128);
  EXPECT_EQ(FastBlas::floor<int8_t>(4, 0, x.data(), 1, true), 2);
  EXPECT_EQ(x, (std::vector<int8_t>{0, 100, 0, 5}));
}

TEST(IntegerLoopsTest, DotIntLimitsAboveOnly) {
  // Each product is 900000000 in size, so three of them reach 2700000000, beyond the 32-bit range
  // in either direction. The positive sum is limited to INT32_MAX; the negative one wraps to
  // 1594967296, hence the check for a result above 0.
  std::vector<int16_t> p = {30000, 30000, 30000}, q = {-30000, -30000, -30000};
  EXPECT_EQ((FastBlas::dot_int<int16_t, int16_t>(3, p.data(), 1, p.data(), 1, true)),
            INT32_MAX);
  const int64_t sum = -2700000000LL;
  EXPECT_EQ((FastBlas::dot_int<int16_t, int16_t>(3, q.data(), 1, p.data(), 1, true)),
            static_cast<int32_t>(static_cast<uint32_t>(sum)));
  EXPECT_GT((FastBlas::dot_int<int16_t, int16_t>(3, q.data(), 1, p.data(), 1, true)), 0);
  std::vector<int8_t> a = {-128, 127, 3}, b = {-128, 2, -1};
  EXPECT_EQ((FastBlas::dot_int<int8_t, int8_t>(3, a.data(), 1, b.data(), 1, true)),
            16384 + 254 - 3);
  // Increment 2 on b picks -128 and -1, so this also covers a stride and mixed element widths.
  EXPECT_EQ((FastBlas::dot_int<int16_t, int8_t>(2, p.data(), 1, b.data(), 2, true)),
            30000 * -128 + 30000 * -1);
  EXPECT_EQ((FastBlas::dot_int<int8_t, int8_t>(0, a.data(), 1, b.data(), 1, true)), 0);
}

TEST(IntegerLoopsTest, TypeNames) {
  EXPECT_EQ(type<int8_t>(), "int8");
  EXPECT_EQ(type<int16_t>(), "int16");
  EXPECT_EQ(type<int32_t>(), "int32");
}

// The integer stubs print their message and end the process with status 1.
TEST(IntegerLoopsDeathTest, StubsExitWithTheirMessages) {
  // The stubs touch no data, but real arrays keep the arguments valid.
  int8_t b8[4] = {1, 2, 3, 4};
  int16_t b16[4] = {1, 2, 3, 4};
  int32_t b32[4] = {1, 2, 3, 4};
  struct Case {
    // Wrapping each call in a std::function lets one table hold calls with different element
    // types.
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { FastBlas::gemm<int16_t>(1, kNoTrans, b16, 2, 2, 2, kNoTrans, b16, 2, 0, b16, 2, 2, 2); },
       "gemm\\(\\) for int16 is not implemented yet\\."},
      {[&] { FastBlas::dot<int32_t>(2, b32, 1, b32, 1, true); },
       "Please call dot_int\\(\\) instead of dot\\(\\) for int32\\."},
      {[&] { FastBlas::gemv<int8_t>(kNoTrans, 2, 2, 1, b8, 2, b8, 1, 0, b8, 1, true); },
       "gemv\\(\\) for int8 is not implemented yet\\."},
      {[&] { FastBlas::gemv_sparsevec<int32_t>(kNoTrans, 2, 2, 1, b32, 2, b32, 1, 0, b32, 1, true); },
       "gemv_sparsevec\\(\\) for int32 is not implemented yet\\."},
      {[&] { FastBlas::gbmv<int16_t>(kNoTrans, 2, 2, 0, 0, 1, b16, 1, b16, 1, 0, b16, 1, true); },
       "gbmv\\(\\) for int16 is not implemented yet\\."},
      {[&] { FastBlas::syrk<int8_t>(kNoTrans, 2, 2, 1, b8, 2, 0, b8, 2); },
       "syrk\\(\\) for int8 is not implemented yet\\."},
      {[&] { FastBlas::tanh<int32_t>(2, b32, 1, true); }, "tanh\\(\\) for int32 is not implemented yet\\."},
      {[&] { FastBlas::inv<int16_t>(2, b16, 1, true); }, "inv\\(\\) for int16 is not implemented yet\\."},
      {[&] { FastBlas::sigmoid<int8_t>(2, b8, 1, true); }, "sigmoid\\(\\) for int8 is not implemented yet\\."},
      {[&] { FastBlas::softmax<int32_t>(2, b32, 1, true, true); }, "softmax\\(\\) for int32 is not implemented yet\\."},
  };
  for (const Case& c : cases) {
    // Each call runs in a child process, which has to exit with status 1 and print text matching
    // the pattern. The messages are regular expressions, so their parentheses and dots are
    // escaped.
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
}  // namespace zelvar

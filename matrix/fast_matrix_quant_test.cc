/*
 * Checks the FastMatrix kernels (affine transforms on integers and floats, dot products, magnitude
 * scans and quantisers) against plain loops or hand-worked numbers. In the integer transform
 * tests, Problem supplies random operands, ReferenceSum adds the products exactly in 64 bits and
 * narrows them, WithInt32Bias or WithFloatBias turns the sum into the expected float, and
 * ExpectBitExact compares bit patterns. Output shared by successive calls is refilled with NaN
 * where a stale result could pass for a new one. The quantiser tests use ReferenceSaturate or
 * tables of cases. Random data comes from fixed seeds, so a failure repeats.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/allocation_counter_for_test.h"
#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace {

using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::SubMatrix;
using kaldi::Vector;

// Serves both as the "not written" marker for outputs and as an input for the scans and
// quantisers. The expected values of the transforms are finite, so a leftover NaN cannot match
// one.
constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatInf = std::numeric_limits<float>::infinity();

// ---- Reference: exact sums in int64 and the narrowing rules. ----

// How a form narrows its exact sum to 32 bits.
enum class Narrowing { kLow32, kLimitedLow32 };

// Keeps the sum modulo 2^32 and reads it as signed: 2147745792 becomes 2147745792 - 4294967296 =
// -2147221504. Going through uint32_t makes the reduction well defined.
int32_t Low32(int64_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s)); }

// Sum of products of input row r and weight row u. A product is at most 2^30 in magnitude, so even
// 300000 columns stay near 2^48 and the 64-bit sum is exact. With no columns the sum is 0.
template <typename A, typename B>
int32_t ReferenceSum(const MatrixBase<A>& in, int32_t r, const MatrixBase<B>& W,
                     int32_t u, Narrowing narrowing) {
  int64_t s = 0;
  for (int32_t c = 0; c < in.NumCols(); ++c) {
    s += static_cast<int64_t>(in(r, c)) * static_cast<int64_t>(W(u, c));
  }
  // The limit applies to the finished sum, before narrowing, and only from above. A sum of
  // 3000000000 becomes 2147483647, while a very negative one goes on to Low32 and wraps.
  if (narrowing == Narrowing::kLimitedLow32 && s > 2147483647) s = 2147483647;
  return Low32(s);
}

// The bias joins the sum before the division, so it is scaled too. The addition is done in 64 bits
// and then wrapped, because a 32-bit signed overflow would be undefined: 2147483647 + 1 gives
// -2147483648.
float WithInt32Bias(int32_t s, int32_t bias, float scale) {
  return static_cast<float>(Low32(static_cast<int64_t>(s) + bias)) / scale;
}
// Here the bias is added after the division and is not scaled: sum -17, scale 4 and bias 0.5 give
// -4.25 + 0.5 = -3.75. Since results are compared bit for bit, the order of the two float
// operations matters.
float WithFloatBias(int32_t s, float bias, float scale) {
  return static_cast<float>(s) / scale + bias;
}

// ---- Data ----

// Values of T: uniform over the whole range, or picked from the extremes
// (the limits, their neighbours, -1, 0, 1), or all equal to one value.
enum class Fill { kUniform, kExtremes };

// Meant for types narrower than int: the values are drawn as int and then cast, since the standard
// integer distribution does not take 8-bit types and lo + 1 and hi - 1 need int arithmetic.
template <typename T>
void FillMatrix(Fill fill, std::mt19937* gen, MatrixBase<T>* m) {
  constexpr int lo = std::numeric_limits<T>::min();
  constexpr int hi = std::numeric_limits<T>::max();
  // The two limits are listed twice, so 4 of the 9 equally likely picks are a limit. The bounds of
  // pick below must follow the length of this array.
  const int extremes[] = {lo, lo + 1, -1, 0, 1, hi - 1, hi, lo, hi};
  std::uniform_int_distribution<int> uniform(lo, hi);
  std::uniform_int_distribution<int> pick(0, 8);
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    for (int32_t c = 0; c < m->NumCols(); ++c) {
      (*m)(r, c) = static_cast<T>(fill == Fill::kUniform ? uniform(*gen)
                                                         : extremes[pick(*gen)]);
    }
  }
}

template <typename T>
void SetAll(T value, MatrixBase<T>* m) {
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    for (int32_t c = 0; c < m->NumCols(); ++c) (*m)(r, c) = value;
  }
}

// Copies the representation, so that 0.0 and -0.0 count as different and two NaNs with the same
// pattern count as equal, unlike with ==.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Compares every element bit for bit; out was filled with NaN beforehand, so
// an element left unwritten shows up too.
void ExpectBitExact(const MatrixBase<float>& got,
                    const std::function<float(int32_t, int32_t)>& want,
                    const std::string& what) {
  // The loops run over the shape of got, so an empty output passes without a single call to want.
  for (int32_t r = 0; r < got.NumRows(); ++r) {
    for (int32_t u = 0; u < got.NumCols(); ++u) {
      const float w = want(r, u);
      if (Bits(got(r, u)) != Bits(w)) {
        ADD_FAILURE() << what << ": out(" << r << ", " << u << ") is "
                      << got(r, u) << ", expected " << w;
        // Stops at the first mismatch, so a broken kernel gives one message per call rather than
        // one per element.
        return;
      }
    }
  }
}

// One integer problem: in (a view with padding), W, both bias kinds and
// scales, out pre-filled with NaN.
template <typename A, typename B>
struct Problem {
  // The view begins at row 1, column 3 of a storage one row and five columns larger, leaving 3
  // padding columns before each row and 2 after it. A kernel that ignored the stride or the offset
  // would pick up the wrong elements.
  Problem(int32_t rows, int32_t cols, int32_t units, Fill fill, uint32_t seed)
      : in_storage(rows + 1, cols + 5),
        in(in_storage, 1, rows, 3, cols),
        W(units, cols),
        int_bias(units),
        float_bias(units),
        scales(units),
        out(rows, units) {
    std::mt19937 gen(seed);
    // Fills the padding as well as the view, so that elements read by mistake bring in arbitrary
    // values instead of harmless zeros.
    FillMatrix(fill, &gen, &in_storage);
    FillMatrix(fill, &gen, &W);
    // Biases span all of int32, so adding one to a sum often wraps and exercises that rule in
    // WithInt32Bias.
    std::uniform_int_distribution<int32_t> bias_dist(
        std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    std::uniform_real_distribution<float> real(-100.0f, 100.0f);
    std::uniform_real_distribution<float> magnitude(0.01f, 1000.0f);
    for (int32_t u = 0; u < units; ++u) {
      int_bias(u) = bias_dist(gen);
      float_bias(u) = real(gen);
      // Magnitudes start at 0.01, so no unit divides by zero, and both signs occur.
      scales(u) = (gen() % 2 ? 1.0f : -1.0f) * magnitude(gen);
    }
    // 0.37 has no exact binary form, so the quotients are rounded, and a kernel that multiplied by
    // a rounded reciprocal could differ in the last bit.
    scale = 0.37f;
    ResetOut();
  }
  // Call this between two transforms on the same Problem. Otherwise elements the second one
  // skipped would still hold plausible numbers from the first.
  void ResetOut() { out.Set(kFloatNaN); }

  // Must be declared before in: members are initialised in declaration order, and the view is
  // built on this storage.
  Matrix<A> in_storage;
  SubMatrix<A> in;
  Matrix<B> W;
  Vector<int32_t> int_bias;
  Vector<float> float_bias;
  Vector<float> scales;
  float scale;
  Matrix<float> out;
};

// Any of the three sizes may be 0. With no columns but some rows and units, the expected output
// comes from the biases alone.
struct Shape {
  int32_t rows, cols, units;
};

// Around the 16-lane steps and the register blocks (2 x 4 and 2 x 2), and
// rows too long for the stack panel of widened int8 weights (4096 columns).
const Shape kShapes[] = {
    {0, 5, 3},   {3, 0, 4},    {1, 1, 1},    {1, 16, 1},   {2, 15, 2},
    {3, 17, 3},  {4, 32, 3},   {5, 33, 4},   {7, 31, 5},   {8, 48, 6},
    {9, 100, 7}, {4, 513, 9},  {6, 64, 0},   {13, 257, 11}, {3, 4096, 5},
    {3, 4103, 5},
};

// ---- Integer affine transforms against the int64 reference ----

TEST(QuantizedAffineTest, Int8Int8FormsAreBitExact) {
  // Each problem gets its own seed. The 16 shapes and 2 fills use seeds 1 to 32 here, and the
  // int16 tests start at 100 and 200, so no two of these problems share one.
  uint32_t seed = 1;
  for (Fill fill : {Fill::kUniform, Fill::kExtremes}) {
    for (const Shape& s : kShapes) {
      Problem<int8_t, int8_t> p(s.rows, s.cols, s.units, fill, seed++);
      const std::string what = "int8 x int8 " + std::to_string(s.rows) + "x" +
                                std::to_string(s.cols) + "x" +
                                std::to_string(s.units);
      // The four forms below share this wrapped sum and differ only in the kind of bias and in
      // whether the scale is common or per unit. A failure in just one of them therefore points at
      // the bias or scale step, not at the products.
      auto sum = [&](int32_t r, int32_t u) {
        return ReferenceSum(p.in, r, p.W, u, Narrowing::kLow32);
      };
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.int_bias, p.scale, &p.out);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithInt32Bias(sum(r, u), p.int_bias(u), p.scale);
      }, what + " int32 bias, one scale");
      p.ResetOut();
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.float_bias, p.scale, &p.out);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithFloatBias(sum(r, u), p.float_bias(u), p.scale);
      }, what + " float bias, one scale");
      p.ResetOut();
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.int_bias, p.scales, &p.out,
                                       nullptr);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithInt32Bias(sum(r, u), p.int_bias(u), p.scales(u));
      }, what + " int32 bias, scales");
      p.ResetOut();
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.float_bias, p.scales,
                                       &p.out, nullptr);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithFloatBias(sum(r, u), p.float_bias(u), p.scales(u));
      }, what + " float bias, scales");
    }
  }
}

// The raw int32 form: the plain loop of wrapped 32-bit sums, over shapes
// that cross the sweep's row and unit groups and the 16-column steps, with
// sums that wrap (long rows of extreme values).
TEST(QuantizedAffineTest, Int8ProductInt32EqualsThePlainLoop) {
  // Hides the outer Shape inside this test: m rows of a, n rows of b, and k columns in both.
  struct Shape {
    int m, n, k;
  };
  const Shape shapes[] = {{1, 1, 1},      {3, 5, 17},     {2, 4, 16},
                          {33, 97, 1030}, {1, 3, 140000}, {5, 7, 0},
                          {17, 50, 4097}};
  std::mt19937 gen(41);
  for (const Shape& s : shapes) {
    std::vector<int8_t> a(size_t(s.m) * s.k), b(size_t(s.n) * s.k);
    // The cast to int comes before the subtraction because gen() is unsigned: 0 - 128 would
    // otherwise be a huge number instead of -128.
    for (int8_t& v : a) v = static_cast<int8_t>(int(gen() % 256) - 128);
    for (int8_t& v : b) v = static_cast<int8_t>(int(gen() % 256) - 128);
    // Random products largely cancel, so the long shape is set to one extreme to force a wrap:
    // 140000 x 16384 = 2293760000, which becomes -2001207296.
    if (s.k == 140000) {
      std::fill(a.begin(), a.end(), int8_t{-128});
      std::fill(b.begin(), b.end(), int8_t{-128});
    }
    // One element more than the m x n results serves as a guard against writing past the end. The
    // filler also shows up when k is 0, where each result has to be written as 0.
    std::vector<int32_t> c(size_t(s.m) * s.n + 1, 12345);
    FastMatrix::Int8ProductInt32(s.m, s.n, s.k, a.data(), b.data(), c.data());
    for (int i = 0; i < s.m; ++i) {
      for (int j = 0; j < s.n; ++j) {
        // Accumulates in unsigned arithmetic, which wraps by definition, while a signed sum that
        // overflowed would be undefined. A single product is at most 16384 and fits easily.
        uint32_t sum = 0;
        for (int t = 0; t < s.k; ++t) {
          sum += static_cast<uint32_t>(int32_t{a[size_t(i) * s.k + t]} *
                                       b[size_t(j) * s.k + t]);
        }
        ASSERT_EQ(c[size_t(i) * s.n + j], static_cast<int32_t>(sum))
            << s.m << "x" << s.n << "x" << s.k << " at " << i << "," << j;
      }
    }
    EXPECT_EQ(c.back(), 12345);
  }
  // With m = 0 there is nothing to compute, so null operands are accepted and the output must stay
  // as it was.
  int32_t untouched = 7;
  FastMatrix::Int8ProductInt32(0, 3, 4, nullptr, nullptr, &untouched);
  EXPECT_EQ(untouched, 7);
}

// Uses the plain wrapping rule, like int8 x int8 and unlike int16 x int16, which has the upper
// limit.
TEST(QuantizedAffineTest, Int16Int8FormIsBitExact) {
  uint32_t seed = 100;
  for (Fill fill : {Fill::kUniform, Fill::kExtremes}) {
    for (const Shape& s : kShapes) {
      Problem<int16_t, int8_t> p(s.rows, s.cols, s.units, fill, seed++);
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.int_bias, p.scale, &p.out);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithInt32Bias(ReferenceSum(p.in, r, p.W, u, Narrowing::kLow32),
                             p.int_bias(u), p.scale);
      }, "int16 x int8 " + std::to_string(s.cols) + " columns");
    }
  }
}

TEST(QuantizedAffineTest, Int16Int16FormsAreBitExact) {
  uint32_t seed = 200;
  for (Fill fill : {Fill::kUniform, Fill::kExtremes}) {
    for (const Shape& s : kShapes) {
      Problem<int16_t, int16_t> p(s.rows, s.cols, s.units, fill, seed++);
      const std::string what =
          "int16 x int16 " + std::to_string(s.cols) + " columns";
      // The limit acts on the sum alone. Adding the bias afterwards may still wrap, so a limited
      // sum of 2147483647 with bias 1 gives -2147483648.
      auto sum = [&](int32_t r, int32_t u) {
        return ReferenceSum(p.in, r, p.W, u, Narrowing::kLimitedLow32);
      };
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.int_bias, p.scale, &p.out);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithInt32Bias(sum(r, u), p.int_bias(u), p.scale);
      }, what + " int32 bias, one scale");
      p.ResetOut();
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.int_bias, p.scales, &p.out,
                                       nullptr);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithInt32Bias(sum(r, u), p.int_bias(u), p.scales(u));
      }, what + " int32 bias, scales");
      p.ResetOut();
      FastMatrix::ApplyAffineTransform(p.in, p.W, p.float_bias, p.scales,
                                       &p.out, nullptr);
      ExpectBitExact(p.out, [&](int32_t r, int32_t u) {
        return WithFloatBias(sum(r, u), p.float_bias(u), p.scales(u));
      }, what + " float bias, scales");
    }
  }
}

// Sums far outside the 32-bit range, where the wrapping and limiting rules
// decide the result: all operands at one extreme over many columns.
TEST(QuantizedAffineTest, LongSumsAtTheExtremesFollowTheNarrowingRules) {
  struct Case {
    int32_t cols;
    int16_t in_value, w_value;
  };
  // int16 x int16: far above the limit, far below (no lower limit, wraps),
  // and pairs of (-32768)^2 whose pair sum is exactly 2^31.
  const Case int16_cases[] = {
      {5000, 32767, 32767},   {5000, -32768, -32768}, {5000, -32768, 32767},
      {70000, -32768, 32767}, {70000, -32768, -32768}, {16, -32768, -32768},
      {3, 32767, 32767}};
  for (const Case& c : int16_cases) {
    Matrix<int16_t> in(2, c.cols), W(3, c.cols);
    SetAll(c.in_value, &in);
    SetAll(c.w_value, &W);
    Vector<int32_t> bias(3);
    // For a sum limited to 2147483647 the three biases give 2147483647, 0 and -2, the last because
    // 4294967294 wraps. Together they show the limit being applied before the bias and the wrap
    // after it.
    bias(0) = 0;
    bias(1) = -2147483647;
    bias(2) = 2147483647;
    Matrix<float> out(2, 3);
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    // Example for 5000 columns of -32768 x 32767: the sum is -5000 x 2^30 + 5000 x 32768. The
    // first part is a multiple of 2^32 and vanishes, leaving 163840000, a positive result from a
    // very negative sum.
    ExpectBitExact(out, [&](int32_t r, int32_t u) {
      return WithInt32Bias(ReferenceSum(in, r, W, u, Narrowing::kLimitedLow32),
                           bias(u), 1.0f);
    }, "int16 x int16 at " + std::to_string(c.in_value) + " x " +
           std::to_string(c.w_value) + " over " + std::to_string(c.cols));
  }
  // int16 x int16 over 300000 columns of random values: long enough for the
  // kernel's low 16-bit parts alone to overflow 32 bits.
  {
    std::mt19937 gen(31);
    Matrix<int16_t> in(1, 300000), W(2, 300000);
    FillMatrix(Fill::kUniform, &gen, &in);
    FillMatrix(Fill::kUniform, &gen, &W);
    // Left at its initial zeros, which is why the reference below passes 0 as the bias.
    Vector<int32_t> bias(2);
    Matrix<float> out(1, 2);
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    ExpectBitExact(out, [&](int32_t r, int32_t u) {
      return WithInt32Bias(ReferenceSum(in, r, W, u, Narrowing::kLimitedLow32),
                           0, 1.0f);
    }, "int16 x int16 over 300000 random columns");
  }
  // int16 x int8 over 1024 columns of (-32768) x (-128): exactly 2^32, whose
  // low 32 bits are 0.
  {
    Matrix<int16_t> in(1, 1024);
    Matrix<int8_t> W(1, 1024);
    SetAll<int16_t>(-32768, &in);
    SetAll<int8_t>(-128, &W);
    Vector<int32_t> bias(1);
    // The expected 5 also rules out an upper limit on this form: a sum limited to 2147483647 plus
    // 5 would wrap to -2147483644.
    bias(0) = 5;
    Matrix<float> out(1, 1);
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    EXPECT_EQ(out(0, 0), 5.0f);
  }
  // int8 x int8 over 131088 columns of (-128) x (-128): 2147745792, which
  // wraps to -2147221504.
  {
    // 131072 columns of 16384 make exactly 2^31, so 16 columns more push the sum just over the
    // edge. The wrapped value is a multiple of 128 and so has an exact float form, which lets the
    // test compare with ==.
    Matrix<int8_t> in(1, 131088), W(1, 131088);
    SetAll<int8_t>(-128, &in);
    SetAll<int8_t>(-128, &W);
    Vector<int32_t> bias(1);
    Matrix<float> out(1, 1);
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    EXPECT_EQ(out(0, 0), -2147221504.0f);
  }
}

TEST(QuantizedAffineTest, Int16Int16SumIsLimitedFromAboveOnly) {
  // The bias of -2147483647 tells the limited sum (result 0) from the plain
  // low 32 bits (-2147483648 + -2147483647 wraps to 1).
  Vector<int32_t> bias(1);
  // It also brings the expected results down to 0, where float can tell neighbouring integers
  // apart. Near 2^31 it cannot: 2147483646 and 2147483647 both convert to 2147483648.
  bias(0) = -2147483647;
  Matrix<float> out(1, 1);
  {
    // Two products of (-32768)^2 in one pair of lanes: 2^31.
    Matrix<int16_t> in(1, 16), W(1, 16);
    // The other 14 columns keep their initial zeros, so these two products are the whole sum.
    in(0, 0) = in(0, 1) = W(0, 0) = W(0, 1) = -32768;
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    EXPECT_EQ(out(0, 0), 0.0f);
  }
  {
    // Exactly 2147483647 stays as it is; one more is limited to it.
    Matrix<int16_t> in(1, 20), W(1, 20);
    // 1073741824 + 1073676289 + 65534 = 2147483647. Column 17 lies beyond the first 16, so the
    // total is right only if the leading step and the remaining columns are added together before
    // the limit is applied.
    in(0, 0) = -32768;
    W(0, 0) = -32768;  // 2^30
    in(0, 17) = 32767;
    W(0, 17) = 32767;  // 1073676289
    in(0, 3) = 2;
    W(0, 3) = 32767;  // 65534: the sum is 2147483647
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    EXPECT_EQ(out(0, 0), 0.0f);
    // Adds a product of 1, for a sum of 2^31. Without the limit it would wrap to -2147483648 and
    // the result would be 1 instead of 0.
    in(0, 4) = 1;
    W(0, 4) = 1;
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    EXPECT_EQ(out(0, 0), 0.0f);
  }
  {
    // 2^31 again, now followed by 299984 columns whose pairs of products
    // alternate between 32767 and -32767 and so add up to 0: a long sum that
    // ends just above the limit.
    const int32_t cols = 300000;
    Matrix<int16_t> in(1, cols), W(1, cols);
    in(0, 0) = in(0, 1) = W(0, 0) = W(0, 1) = -32768;
    // Only the final sum may be limited. If the running total were limited after each product, it
    // would go 2147483647, then 2147450880 after each -32767, and end there, giving -32767 instead
    // of 0.
    const int16_t pattern[4] = {1, 0, -1, 0};
    for (int32_t c = 16; c < cols; ++c) {
      in(0, c) = 32767;
      W(0, c) = pattern[c % 4];
    }
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    EXPECT_EQ(out(0, 0), 0.0f);
  }
  {
    // Below -2^31 nothing is limited: 16 x (-32768 x 32767) =
    // -17179344896 = -4 x 2^32 + 524288, whose low 32 bits are 524288.
    Matrix<int16_t> in(1, 16), W(1, 16);
    SetAll<int16_t>(-32768, &in);
    SetAll<int16_t>(32767, &W);
    // The bias is cleared so that the output is the narrowed sum itself.
    bias(0) = 0;
    FastMatrix::ApplyAffineTransform(in, W, bias, 1.0f, &out);
    EXPECT_EQ(out(0, 0), 524288.0f);
  }
}

// The sums are 1 x 3 - 2 x 4 = -5 and 1 x -5 - 2 x 6 = -17. With an int32 bias of 10 and scale 2
// the first output is (-5 + 10) / 2 = 2.5. Unit 1 keeps its initial bias of 0, and unit 0 has
// scale 1 in the per-unit calls, so both kinds of bias give the same numbers there.
TEST(QuantizedAffineTest, SmallExamples) {
  Matrix<int8_t> in(1, 2), W(2, 2);
  in(0, 0) = 1;
  in(0, 1) = -2;
  W(0, 0) = 3;
  W(0, 1) = 4;
  W(1, 0) = -5;
  W(1, 1) = 6;
  Vector<int32_t> int_bias(2);
  int_bias(0) = 10;
  Vector<float> float_bias(2);
  float_bias(0) = 10;
  Vector<float> scales(2);
  scales(0) = 1;
  scales(1) = 4;
  Matrix<float> out(1, 2);
  FastMatrix::ApplyAffineTransform(in, W, int_bias, 2.0f, &out);
  EXPECT_EQ(out(0, 0), 2.5f);
  EXPECT_EQ(out(0, 1), -8.5f);
  FastMatrix::ApplyAffineTransform(in, W, int_bias, scales, &out, nullptr);
  EXPECT_EQ(out(0, 0), 5.0f);
  EXPECT_EQ(out(0, 1), -4.25f);
  FastMatrix::ApplyAffineTransform(in, W, float_bias, scales, &out, nullptr);
  EXPECT_EQ(out(0, 0), 5.0f);
  EXPECT_EQ(out(0, 1), -4.25f);

  // 100 products of 30000 x 1000 = 3000000000, limited to 2147483647.
  Matrix<int16_t> in16(1, 100), W16(1, 100);
  SetAll<int16_t>(30000, &in16);
  SetAll<int16_t>(1000, &W16);
  Vector<int32_t> zero(1);
  Matrix<float> out16(1, 1);
  FastMatrix::ApplyAffineTransform(in16, W16, zero, 1.0f, &out16);
  // 2147483647 has no exact float form and rounds up to 2147483648. A wrapped sum would have given
  // -1294967296 instead.
  EXPECT_EQ(out16(0, 0), 2147483648.0f);
}

TEST(QuantizedAffineTest, NoColumnsGivesTheBias) {
  Matrix<int8_t> in(2, 0), W(3, 0);
  Vector<int32_t> int_bias(3);
  Vector<float> float_bias(3), scales(3);
  // For unit 2 the int32 bias gives 21 / 4, while the float bias gives 0 / 2 + 1 = 1, showing
  // again that only the int32 bias is divided.
  for (int u = 0; u < 3; ++u) {
    int_bias(u) = 7 * (u + 1);
    float_bias(u) = 0.5f * u;
    scales(u) = 2.0f;
  }
  // A matrix without columns is stored as 0 x 0; the sums are all 0.
  Matrix<int16_t> in16(2, 0), W16(3, 0);
  // With the operands stored as 0 x 0, the row count of 2 survives only here, so the transforms
  // have to fill the output by its own shape.
  Matrix<float> out(2, 3);
  FastMatrix::ApplyAffineTransform(in, W, int_bias, 4.0f, &out);
  EXPECT_EQ(out(1, 2), 21.0f / 4.0f);
  FastMatrix::ApplyAffineTransform(in, W, float_bias, scales, &out, nullptr);
  EXPECT_EQ(out(1, 2), 1.0f);
  // The int16 calls expect the same numbers the int8 calls have just written, so without this
  // reset a call that wrote nothing would pass.
  out.Set(kFloatNaN);
  FastMatrix::ApplyAffineTransform(in16, W16, int_bias, 4.0f, &out);
  EXPECT_EQ(out(1, 2), 21.0f / 4.0f);
  EXPECT_EQ(out(0, 0), 7.0f / 4.0f);
  out.Set(kFloatNaN);
  FastMatrix::ApplyAffineTransform(in16, W16, float_bias, scales, &out,
                                   nullptr);
  EXPECT_EQ(out(1, 2), 1.0f);
  EXPECT_EQ(out(0, 1), 0.5f);
}

// Input rows and columns fit, and the biases and scales match the 3 weight rows. The one mismatch
// is that out has 2 columns, so that is what the check must catch. EXPECT_EXIT runs each call in a
// child process, so the exit does not end the test run.
TEST(QuantizedAffineDeathTest, Int16Int16ChecksWeightRowsAgainstOutput) {
  Matrix<int16_t> in(2, 4), W(3, 4);
  Vector<int32_t> int_bias(3);
  Vector<float> float_bias(3), scales(3);
  Matrix<float> out(2, 2);
  EXPECT_EXIT(FastMatrix::ApplyAffineTransform(in, W, int_bias, 1.0f, &out),
              ::testing::ExitedWithCode(1), "Check failed at .*fast_matrix");
  EXPECT_EXIT(
      FastMatrix::ApplyAffineTransform(in, W, int_bias, scales, &out, nullptr),
      ::testing::ExitedWithCode(1), "Check failed at");
  EXPECT_EXIT(FastMatrix::ApplyAffineTransform(in, W, float_bias, scales, &out,
                                               nullptr),
              ::testing::ExitedWithCode(1), "Check failed at");
}

TEST(QuantizedAffineTest, IntegerFormsAllocateNothing) {
  // The problems are built before the counter is read, since their own matrices allocate. Rows of
  // 96 columns stay well under the 4096-column limit of the stack panel.
  Problem<int8_t, int8_t> p8(8, 96, 7, Fill::kUniform, 5);
  Problem<int16_t, int8_t> p168(8, 96, 7, Fill::kUniform, 6);
  Problem<int16_t, int16_t> p16(8, 96, 7, Fill::kUniform, 7);
  // Keep assertions and string building out of the stretch between the two readings, because they
  // may allocate and would be counted.
  const long long before = test_support::g_allocations.load();
  FastMatrix::ApplyAffineTransform(p8.in, p8.W, p8.int_bias, p8.scale, &p8.out);
  FastMatrix::ApplyAffineTransform(p8.in, p8.W, p8.float_bias, p8.scales,
                                   &p8.out, nullptr);
  FastMatrix::ApplyAffineTransform(p168.in, p168.W, p168.int_bias, p168.scale,
                                   &p168.out);
  FastMatrix::ApplyAffineTransform(p16.in, p16.W, p16.int_bias, p16.scale,
                                   &p16.out);
  FastMatrix::ApplyAffineTransform(p16.in, p16.W, p16.float_bias, p16.scales,
                                   &p16.out, nullptr);
  EXPECT_EQ(test_support::g_allocations.load(), before);
}

// ---- Integer dot product ----

TEST(DotProductInt16Int8Test, IsExactIn64Bits) {
  // 32767 x 127 - 32768 x 127 = 4161409 - 4161536 = -127: two large products that nearly cancel,
  // so a small error in either one shows.
  const int16_t a[] = {32767, -32768};
  const int8_t b[] = {127, 127};
  EXPECT_EQ(FastMatrix::DotProductInt16Int8(a, b, 2), -127);
  EXPECT_EQ(FastMatrix::DotProductInt16Int8(a, b, 0), 0);

  std::mt19937 gen(11);
  // The lengths sit on and beside multiples of 16 and around 2048, so full steps, tails and both
  // sides of those boundaries are covered.
  for (size_t n : {1, 15, 16, 17, 31, 32, 33, 100, 2047, 2048, 2049, 5000,
                   100003}) {
    for (Fill fill : {Fill::kUniform, Fill::kExtremes}) {
      Matrix<int16_t> x(1, static_cast<int32_t>(n));
      Matrix<int8_t> y(1, static_cast<int32_t>(n));
      FillMatrix(fill, &gen, &x);
      FillMatrix(fill, &gen, &y);
      int64_t want = 0;
      for (size_t i = 0; i < n; ++i) want += int64_t{x(0, i)} * y(0, i);
      EXPECT_EQ(FastMatrix::DotProductInt16Int8(x.Data(), y.Data(), n), want)
          << n << " elements";
    }
  }
  // 100003 products of 2^22: far beyond 32 bits.
  std::vector<int16_t> big_a(100003, -32768);
  // The total is 100003 x 4194304 = 419442982912, all of one sign, so nothing cancels and a 32-bit
  // accumulator would be lost many times over.
  std::vector<int8_t> big_b(100003, -128);
  EXPECT_EQ(FastMatrix::DotProductInt16Int8(big_a.data(), big_b.data(),
                                            big_a.size()),
            int64_t{100003} << 22);
}

// ---- Float affine transform ----

TEST(FloatAffineTest, MatchesDoubleReferenceAndSlowTwin) {
  std::mt19937 gen(21);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const Shape& s : kShapes) {
    Matrix<float> in(s.rows, s.cols), W(s.units, s.cols);
    Vector<float> bias(s.units);
    for (int32_t r = 0; r < s.rows; ++r)
      for (int32_t c = 0; c < s.cols; ++c) in(r, c) = dist(gen);
    for (int32_t u = 0; u < s.units; ++u) {
      bias(u) = dist(gen);
      for (int32_t c = 0; c < s.cols; ++c) W(u, c) = dist(gen);
    }
    // Unlike in the integer tests, where the output already has its final shape, both results here
    // take their shape from the call; slow starts out empty.
    Matrix<float> fast(2, 9), slow;  // the wrong shape: it is resized
    fast.Set(kFloatNaN);
    FastMatrix::ApplyAffineTransform(in, W, bias, &fast);
    FastMatrix::ApplySlowAffineTransform(in, W, bias, &slow);
    // A matrix without rows or columns is stored as 0 x 0: an input
    // without columns has no rows either, and the result is 0 x 0.
    const bool empty = s.rows == 0 || s.units == 0 || s.cols == 0;
    // ASSERT rather than EXPECT, because the loops below index both results by the shape of fast.
    ASSERT_EQ(fast.NumRows(), empty ? 0 : s.rows);
    ASSERT_EQ(fast.NumCols(), empty ? 0 : s.units);
    ASSERT_EQ(slow.NumRows(), fast.NumRows());
    ASSERT_EQ(slow.NumCols(), fast.NumCols());
    for (int32_t r = 0; r < fast.NumRows(); ++r) {
      for (int32_t u = 0; u < fast.NumCols(); ++u) {
        double want = bias(u);
        for (int32_t c = 0; c < s.cols; ++c) want += double{in(r, c)} * W(u, c);
        // The tolerance grows with the row length because float rounding errors add up: about
        // 1.7e-4 for 16 columns. The constant 1 keeps it above zero.
        EXPECT_NEAR(fast(r, u), want, 1e-5 * (s.cols + 1));
        // Both versions must round identically, which in practice means adding the products in the
        // same grouping. Changing the summation order in one of them calls for the same change in
        // the other.
        EXPECT_EQ(Bits(fast(r, u)), Bits(slow(r, u)));
      }
    }
  }
}

// ---- Absolute-maximum scans ----

TEST(AbsMaxTest, ScansGiveTheLargestMagnitude) {
  // The largest magnitude belongs to a negative element, so a scan that forgot the sign would
  // answer 2.
  Matrix<float> m(2, 2);
  m(0, 0) = -3;
  m(0, 1) = 2;
  m(1, 0) = 1;
  m(1, 1) = -0.5f;
  EXPECT_EQ(FastMatrix::MaxAbs(m), 3.0f);
  EXPECT_EQ(FastMatrix::LargestAbsElem(&m), 3.0f);
  EXPECT_EQ(m(0, 0), -3.0f);  // not modified
  Matrix<float> empty;
  EXPECT_EQ(FastMatrix::LargestAbsElem(&empty), 0.0f);
  EXPECT_EQ(FastMatrix::MaxAbs(empty), 0.0f);
  // A null pointer is accepted when the length is 0.
  EXPECT_EQ(FastMatrix::MaxAbs(nullptr, 0), 0.0f);

  // The existing 9 must survive: Absolute appends the magnitudes, row by row, and does not replace
  // the contents.
  std::vector<float> abs = {9.0f};
  FastMatrix::Absolute(m, &abs);
  EXPECT_EQ(abs, (std::vector<float>{9.0f, 3.0f, 2.0f, 1.0f, 0.5f}));
}

TEST(AbsMaxTest, ViewsScanOnlyTheirOwnElements) {
  // The largest magnitude lies outside the view, in the padding columns of
  // its rows and in the row below it.
  Matrix<float> m(4, 20);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 20; ++c) m(r, c) = dist(gen);
  // The view covers rows 0 to 2 and columns 0 to 12. This element is in the padding of row 1 and
  // the 60 is in the row below, while -7.5 at (2, 11) is inside. Everything else is at most 1 in
  // magnitude, so each possible answer shows which region was scanned.
  m(1, 15) = -50.0f;
  m(3, 2) = 60.0f;
  m(2, 11) = -7.5f;
  SubMatrix<float> view(m, 0, 3, 0, 13);
  EXPECT_EQ(FastMatrix::LargestAbsElem<float>(&view), 7.5f);
  EXPECT_EQ(FastMatrix::MaxAbs(view), 7.5f);
  // The pointer form knows nothing of rows or views. It takes 80 = 4 x 20 consecutive floats and
  // so reaches the 60 that the view leaves out.
  EXPECT_EQ(FastMatrix::MaxAbs(m.Data(), 80), 60.0f);
}

TEST(AbsMaxTest, ArrayScanAgreesWithAPlainLoop) {
  std::mt19937 gen(4);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  for (size_t n : {1, 7, 8, 9, 16, 17, 100}) {
    std::vector<float> x(n);
    for (float& v : x) v = dist(gen);
    // A NaN must be skipped, not returned, and must not hide its neighbours. For n = 1 it is the
    // only element and the answer is 0.
    x[n / 2] = kFloatNaN;
    float want = 0;
    // Comparing with NaN is false, so the running maximum is kept when one turns up.
    for (float v : x) want = std::fabs(v) > want ? std::fabs(v) : want;
    EXPECT_EQ(FastMatrix::MaxAbs(x.data(), n), want) << n << " elements";
  }
}

// ---- Quantisation ----

TEST(QuantizationTest, ApplyQuantizationRoundsHalvesAwayFromZero) {
  const float x[] = {0.5f, -0.5f, 1.49f, 2.5f, 3e9f, -3e9f};
  const float s[] = {1, 1, 1, -1, 1, 1};
  int32_t out[6];
  // The expected values are the rounded products of x and s alone, so the 123 must leave the
  // results unaffected.
  FastMatrix::ApplyQuantization(x, s, 123.0f, 6, out);
  // Rounding halves to even would give 0 here and -2 for the fourth element, so these cases tell
  // the two rules apart.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], -3);
  // Beyond the int32 range the result is clamped rather than undefined.
  EXPECT_EQ(out[4], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(out[5], std::numeric_limits<int32_t>::min());
}

TEST(QuantizationTest, SaturatingQuantizerCases) {
  struct Case {
    float x, scale;
    int8_t want8;
    int16_t want16;
  };
  // The two expected columns differ only where the rounded product leaves the int8 range. Rounding
  // comes before clamping: -128.49 rounds to -128 and fits, while -128.5 rounds to -129, which
  // int16 keeps and int8 clamps. NaN becomes 0, and infinities go to the limits.
  const Case cases[] = {
      {0.5f, 1, 1, 1},
      {-0.5f, 1, -1, -1},
      {1.49f, 1, 1, 1},
      {2.5f, 1, 3, 3},
      {-2.5f, 1, -3, -3},
      {1.5f, 127, 127, 191},  // 190.5: does not wrap to -65
      {-1.5f, 127, -128, -191},
      {127.49f, 1, 127, 127},
      {127.5f, 1, 127, 128},
      {-128.49f, 1, -128, -128},
      {-128.5f, 1, -128, -129},
      {32767.5f, 1, 127, 32767},
      {-32768.5f, 1, -128, -32768},
      {1e30f, 1e30f, 127, 32767},  // beyond float: the product is in double
      {kFloatInf, 1, 127, 32767},
      {-kFloatInf, 1, -128, -32768},
      {kFloatNaN, 1, 0, 0},
      {0.25f, 2, 1, 1},  // 0.5 exactly
      {3.0f, -2, -6, -6},
  };
  for (const Case& c : cases) {
    // Padded out to a full vector step and a tail, so both paths see it.
    for (size_t n : {1, 8, 9, 17}) {
      std::vector<float> x(n, c.x);
      std::vector<int8_t> q8(n);
      std::vector<int16_t> q16(n);
      FastMatrix::SaturatingQuantize(x.data(), c.scale, n, q8.data());
      FastMatrix::SaturatingQuantize(x.data(), c.scale, n, q16.data());
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(q8[i], c.want8) << c.x << " x " << c.scale << " at " << i;
        EXPECT_EQ(q16[i], c.want16) << c.x << " x " << c.scale << " at " << i;
      }
    }
  }
}

// Scalar model of SaturatingQuantize: multiply, round halves away from zero, then clamp. For x =
// 1.5 and scale 127, 190.5 rounds to 191, which int8 clamps to 127 and int16 keeps.
template <typename Q>
Q ReferenceSaturate(float x, float scale) {
  // The product of two 24-bit significands fits in the 53 bits of a double, so it is exact and a
  // half is recognised as such. In float the product itself could round onto or off a half.
  const double v = double{scale} * double{x};
  // Must come before the clamps: comparisons with NaN are false, so it would fall through to the
  // cast, which is undefined for NaN.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r < std::numeric_limits<Q>::min()) return std::numeric_limits<Q>::min();
  if (r > std::numeric_limits<Q>::max()) return std::numeric_limits<Q>::max();
  return static_cast<Q>(r);
}

TEST(QuantizationTest, SaturatingQuantizerMatchesScalarRoundingOnRandomData) {
  std::mt19937 gen(8);
  // 1.3 x 127 is about 165 and 1.3 x 32767 about 42597, so both output types see clamped values as
  // well as ordinary ones.
  std::uniform_real_distribution<float> dist(-1.3f, 1.3f);
  // The quotient is rounded to float, so multiplying it by 127 in double lands on a half or very
  // close to it on either side, where a less precise product could round the other way. Numerators
  // up to 600.5 also run past the int8 range.
  std::uniform_int_distribution<int> halves(-600, 600);
  for (size_t n : {0, 3, 8, 15, 16, 33, 1000}) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
      // Every third value is an exact half after scaling by 127 or 32767.
      x[i] = (i % 3 == 0) ? (halves(gen) + 0.5f) / 127.0f : dist(gen);
    }
    std::vector<int8_t> q8(n);
    std::vector<int16_t> q16(n);
    FastMatrix::SaturatingQuantize(x.data(), 127.0f, n, q8.data());
    FastMatrix::SaturatingQuantize(x.data(), 32767.0f, n, q16.data());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(q8[i], ReferenceSaturate<int8_t>(x[i], 127.0f)) << x[i];
      ASSERT_EQ(q16[i], ReferenceSaturate<int16_t>(x[i], 32767.0f)) << x[i];
    }
  }
}

TEST(QuantizationTest, SaturatingQuantizerFillsAMatrixView) {
  Matrix<float> in(3, 21);
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 21; ++c) in(r, c) = dist(gen);
  Matrix<int8_t> storage(3, 40);
  // 99 marks the columns outside the view. They must still hold it afterwards, which shows that a
  // row's tail is not written as a full vector.
  SetAll<int8_t>(99, &storage);
  SubMatrix<int8_t> out(storage, 0, 3, 5, 21);
  FastMatrix::SaturatingQuantize(in, 127.0f, &out);
  for (int32_t r = 0; r < 3; ++r) {
    // Walks the whole storage, not just the view. Columns 5 to 25 correspond to input columns 0 to
    // 20, hence the c - 5.
    for (int32_t c = 0; c < 40; ++c) {
      const int8_t want = (c >= 5 && c < 26)
                              ? ReferenceSaturate<int8_t>(in(r, c - 5), 127.0f)
                              : 99;
      EXPECT_EQ(storage(r, c), want) << r << ", " << c;
    }
  }
}

TEST(QuantizationDeathTest, SaturatingQuantizerChecksTheShape) {
  // 2 x 3 and 3 x 2 hold the same number of elements, so a check on the total size alone would let
  // this pair through.
  Matrix<float> in(2, 3);
  Matrix<int16_t> out(3, 2);
  EXPECT_EXIT(FastMatrix::SaturatingQuantize(in, 1.0f, &out),
              ::testing::ExitedWithCode(1), "Check failed at");
}

// The type of the output pointer selects the overload, and each has its own message. Matching the
// text, not just the exit code, proves that the intended overload was reached.
TEST(QuantizationDeathTest, QuantizeNeonEndsTheProcess) {
  const float x[1] = {1.0f};
  int8_t q8[1];
  int16_t q16[1];
  int32_t q32[1];
  EXPECT_EXIT(FastMatrix::QuantizeNeon(x, 1.0f, 0.0f, 1, q8),
              ::testing::ExitedWithCode(1),
              "There is no neon implementation for QuantizeToInt8Neon");
  EXPECT_EXIT(FastMatrix::QuantizeNeon(x, 1.0f, 0.0f, 1, q16),
              ::testing::ExitedWithCode(1),
              "There is no neon implementation for QuantizeToInt16Neon");
  EXPECT_EXIT(FastMatrix::QuantizeNeon(x, 1.0f, 0.0f, 1, q32),
              ::testing::ExitedWithCode(1),
              "There is no neon implementation for QuantizeToInt32Neon");
}

}  // namespace
}  // namespace zelvar

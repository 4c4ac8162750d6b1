/*
 * Exercises the matrix members for element-wise maths, soft-max, back-propagation, pooling,
 * reductions, comparisons and random fills by recomputing their results here. Typed tests run once
 * for float and once for double, with inputs built from rows of doubles or by the seeded Fill.
 * Results are compared bit for bit where two routes must do the same arithmetic, with EXPECT_EQ
 * where the rounding steps are replayed, and within a tolerance where the reference is computed in
 * double. Several tests repeat a call with the destination as its own source and expect the same
 * bits. The random tests share the global rand() state, so the order of srand, the member call and
 * the replayed draws matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::ExpectSameBits;

using matrix_test::FromDoubleRows;
using matrix_test::Rows;
using matrix_test::ToDoubleRows;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Uniform values in [lo, hi) from a fixed seed.
template <typename T>
void Fill(MatrixBase<T>* m, unsigned seed, double lo = -1, double hi = 1) {
  // Reseeding the global generator makes the contents depend only on the seed, the size and the
  // bounds. Elements are drawn row by row, so float and double matrices get the same sequence
  // apart from rounding.
  srand(seed);
  for (int32_t r = 0; r < m->NumRows(); ++r)
    for (int32_t c = 0; c < m->NumCols(); ++c)
      (*m)(r, c) = static_cast<T>(lo + (hi - lo) * (rand() / (RAND_MAX + 1.0)));
}

// Relative agreement with a double-precision reference, for the precision
// of T (a few units in the last place).
template <typename T>
void ExpectNear(double expected, double actual, const std::string& what) {
  // NaN compares false with everything, so EXPECT_NEAR could not accept a NaN that is expected; it
  // needs its own branch.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what;
    return;
  }
  // An infinite expectation would also make the tolerance below infinite, and any finite result
  // would then pass. Exact comparison checks the sign of the infinity too.
  if (std::isinf(expected)) {
    EXPECT_EQ(expected, actual) << what;
    return;
  }
  // The tolerance is relative above 1 and absolute below it. For float, an expected 40 allows
  // about 1.9e-5, while 0.001 allows about 4.8e-7, so very small results are checked only loosely
  // here.
  const double eps = std::numeric_limits<T>::epsilon();
  EXPECT_NEAR(expected, actual, 4 * eps * std::max(1.0, std::fabs(expected)))
      << what;
}

// A padded view: an r x c block at (1, 2) inside a larger matrix, so the
// stride differs from the column count.
template <typename T>
struct Padded {
  // The extra rows and columns leave one row above and one below the block, two columns to its
  // left and three to its right. The tests rely on this margin starting out as zero.
  Padded(int32_t r, int32_t c) : storage(r + 2, c + 5) {}
  // Pass the sizes given to the constructor, or the margins no longer surround the block. The view
  // refers to storage, so the Padded object must outlive it.
  SubMatrix<T> View(int32_t r, int32_t c) { return storage.Range(1, r, 2, c); }
  Matrix<T> storage;
};

// The fixture holds no state; it exists to carry the element type, which the tests read as
// TypeParam.
template <typename T>
class MatrixFunctionsTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixFunctionsTest, FloatTypes);

// ---- Element-wise functions against a double-precision reference ----

struct ElementCase {
  const char* name;
  // Applies the member to m (a source copy is passed for the source forms).
  std::function<void(MatrixBase<float>*)> apply_float;
  // A std::function cannot be a template, so each case stores one callable per element type and
  // Apply selects between them.
  std::function<void(MatrixBase<double>*)> apply_double;
  // Receives the input after it has been rounded to the tested type, and returns the unrounded
  // double result.
  std::function<double(double)> reference;
};

// The general form has no body; only the two specialisations below can be used, so another element
// type would fail to link.
template <typename T>
void Apply(const ElementCase& c, MatrixBase<T>* m);
template <>
void Apply<float>(const ElementCase& c, MatrixBase<float>* m) {
  c.apply_float(m);
}
template <>
void Apply<double>(const ElementCase& c, MatrixBase<double>* m) {
  c.apply_double(m);
}

// Both element types run the same member through a generic lambda.
#define BOTH(expr)                                      \
  [](MatrixBase<float>* m) { auto& M = *m; expr; },     \
      [](MatrixBase<double>* m) { auto& M = *m; expr; }

std::vector<ElementCase> ElementCases() {
  // The references also fix the edge behaviour. In the floor, 0 > NaN is false, so NaN is returned
  // unchanged, while x > 0 sends NaN to 0 in Heaviside. The power 0.5 uses pow because pow(-inf,
  // 0.5) is +inf where sqrt would give NaN. Sigmoid(M) and its neighbours pass the matrix as its
  // own source, so these cases run in place.
  return {
      {"ApplyFloor(0)", BOTH(M.ApplyFloor(0)),
       [](double x) { return 0 > x ? 0.0 : x; }},
      {"ApplyCeiling(0)", BOTH(M.ApplyCeiling(0)),
       [](double x) { return 0 < x ? 0.0 : x; }},
      {"ApplyLog", BOTH(M.ApplyLog()), [](double x) { return std::log(x); }},
      {"ApplyExp", BOTH(M.ApplyExp()), [](double x) { return std::exp(x); }},
      {"ApplyPow(3)", BOTH(M.ApplyPow(3)),
       [](double x) { return std::pow(x, 3.0); }},
      {"ApplyPow(0.5)", BOTH(M.ApplyPow(0.5)),
       [](double x) { return std::pow(x, 0.5); }},
      {"ApplyHeaviside", BOTH(M.ApplyHeaviside()),
       [](double x) { return x > 0 ? 1.0 : 0.0; }},
      {"InvertElements", BOTH(M.InvertElements()),
       [](double x) { return 1 / x; }},
      {"Add(2.5)", BOTH(M.Add(2.5)), [](double x) { return x + 2.5; }},
      {"Sigmoid", BOTH(M.Sigmoid(M)),
       [](double x) { return 1 / (1 + std::exp(-x)); }},
      {"Tanh", BOTH(M.Tanh(M)), [](double x) { return std::tanh(x); }},
      {"SoftHinge", BOTH(M.SoftHinge(M)),
       [](double x) { return x > 10 ? x : std::log1p(std::exp(x)); }},
      {"Heaviside", BOTH(M.Heaviside(M)),
       [](double x) { return x > 0 ? 1.0 : 0.0; }},
  };
}
#undef BOTH

TYPED_TEST(MatrixFunctionsTest, ElementFunctionsAgreeWithDoubleReference) {
  using T = TypeParam;
  // Row 1 of the test matrix holds the negated values, so each magnitude is tried with both signs.
  // 10 and 10.5 lie on either side of the point where the SoftHinge reference switches to
  // returning x.
  const std::vector<double> inputs = {-100, -20, -1.5, -0.25, -0.0, 0,
                                      1e-3, 0.5,  1,    3,     10,  10.5,
                                      40,   kNaN, kInf, -kInf};
  for (const ElementCase& c : ElementCases()) {
    Padded<T> p(2, inputs.size());
    SubMatrix<T> m = p.View(2, inputs.size());
    for (size_t j = 0; j < inputs.size(); ++j) {
      m(0, j) = static_cast<T>(inputs[j]);
      m(1, j) = static_cast<T>(-inputs[j]);
    }
    Apply<T>(c, &m);
    for (int32_t r = 0; r < 2; ++r) {
      for (size_t j = 0; j < inputs.size(); ++j) {
        // The input is rounded to T first, so the reference starts from the value the member
        // really read; 1e-3 as a float is not the double 1e-3.
        const double x = static_cast<T>(r == 0 ? inputs[j] : -inputs[j]);
        // The reference in double, rounded to T like the stored result.
        const double want = static_cast<T>(c.reference(x));
        // For float, e^100 is about 2.7e43 and out of range, so the wanted value becomes infinity
        // and ExpectNear compares it exactly.
        ExpectNear<T>(want, m(r, j),
                      std::string(c.name) + " of " + std::to_string(x));
      }
    }
    // Columns outside the view are untouched.
    EXPECT_EQ(p.storage(1, 0), T(0)) << c.name;
    // The view covers columns 2 to 17, so column 18 is the first padding on the right. A loop that
    // ran over the stride would change it; ApplyExp, for example, would turn its 0 into 1.
    EXPECT_EQ(p.storage(1, inputs.size() + 2), T(0)) << c.name;
  }
}

TEST(MatrixFunctionsFloatTest, SigmoidAndTanhFollowTheSinglePrecisionLoops) {
  // scal by -1, expf, shift by 1, reciprocal: one float step at a time.
  Matrix<float> src(3, 7);
  Fill(&src, 11, -30, 30);
  Matrix<float> sig(3, 7), th(3, 7);
  sig.Sigmoid(src);
  th.Tanh(src);
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 7; ++j) {
      // Exact equality depends on rounding to float after each step, in this order. Evaluating the
      // formula in double and rounding once could differ in the last bit.
      const float e = ::expf(src(i, j) * -1.0f);
      EXPECT_EQ(sig(i, j), 1.0f / (e + 1.0f));
      EXPECT_EQ(th(i, j), ::tanhf(src(i, j)));
    }
  }
}

TYPED_TEST(MatrixFunctionsTest, SigmoidSaturatesExactlyWithoutNaN) {
  using T = TypeParam;
  // e^1000 overflows in both types (e^100 already in float): the result is
  // exactly 0 or 1, never NaN.
  Matrix<T> src = FromDoubleRows<T>({{-1000, 1000, -kInf, kInf}});
  Matrix<T> out(1, 4);
  out.Sigmoid(src);
  // For -1000 the exponential is infinite and 1 / (inf + 1) is 0; for 1000 it is 0 and the result
  // is 1. Writing the function as e^x / (1 + e^x) would give inf / inf, a NaN.
  EXPECT_EQ(ToDoubleRows(out), (Rows<double>{{0, 1, 0, 1}}));
}

// This holds for float alone: in double e^100 is finite, and the sigmoid of -100 is about 3.7e-44
// rather than 0.
TEST(MatrixFunctionsFloatTest, SigmoidOfHundredIsExactlyZeroOrOne) {
  Matrix<float> src = FromDoubleRows<float>({{-100, 100}});
  Matrix<float> out(1, 2);
  out.Sigmoid(src);
  EXPECT_EQ(out(0, 0), 0.0f);
  EXPECT_EQ(out(0, 1), 1.0f);
}

TYPED_TEST(MatrixFunctionsTest, SigmoidAndTanhGiveTheSameValuesForEveryLayout) {
  using T = TypeParam;
  Matrix<T> packed(4, 5, kSetZero, kStrideEqualNumCols);
  Fill(&packed, 3, -8, 8);
  // A packed source wider than the destination: rows must be matched one by
  // one, not as one run of elements.
  Matrix<T> wide(4, 7, kSetZero, kStrideEqualNumCols);
  // Columns 5 and 6 of the wide source stay zero. Reading it as one run of 20 elements would put
  // sigmoid(0) = 0.5 at the start of row 1 and show up in the comparison.
  wide.Range(0, 4, 0, 5).CopyFromMat(packed);
  Padded<T> p(4, 5);
  SubMatrix<T> padded = p.View(4, 5);

  for (int which = 0; which < 2; ++which) {
    auto run = [which](MatrixBase<T>* dst, const MatrixBase<T>& src) {
      if (which == 0) dst->Sigmoid(src); else dst->Tanh(src);
    };
    Matrix<T> want(4, 5);
    run(&want, packed);  // default stride: per row
    Matrix<T> one_pass(4, 5, kSetZero, kStrideEqualNumCols);
    run(&one_pass, packed);
    ExpectSameBits(want, one_pass);
    Matrix<T> from_wide(4, 5, kSetZero, kStrideEqualNumCols);
    run(&from_wide, wide);
    ExpectSameBits(want, from_wide);
    // The in-place call overwrites its input, so the view is reloaded for each of the two
    // functions.
    padded.CopyFromMat(packed);
    run(&padded, padded);  // in place on a view
    ExpectSameBits(want, padded);
  }
}

TEST(MatrixFunctionsFloatTest, SoftHingeEdgeValues) {
  Matrix<float> src = FromDoubleRows<float>({{10, 10.5, -100, kNaN}});
  Matrix<float> out(1, 4);
  out.SoftHinge(src);
  // 10 is not above the threshold, so it still takes the log1p path, whereas 10.5 must come back
  // unchanged although log1p(e^10.5) is about 10.5000275.
  EXPECT_EQ(out(0, 0), ::log1pf(::expf(10.0f)));
  EXPECT_NEAR(out(0, 0), 10.0000454, 1e-5);
  EXPECT_EQ(out(0, 1), 10.5f);
  EXPECT_GT(out(0, 2), 0.0f);  // about 3.8e-44, a denormal, not 0
  EXPECT_NEAR(out(0, 2), 3.8e-44, 0.2e-44);
  EXPECT_TRUE(std::isnan(out(0, 3)));
}

TYPED_TEST(MatrixFunctionsTest, FloorAndCeilingKeepNaN) {
  using T = TypeParam;
  Matrix<T> m = FromDoubleRows<T>({{-1, 0.5, kNaN}});
  // The copy must be taken before ApplyFloor changes m, so that both functions start from the same
  // values.
  Matrix<T> c(m);
  m.ApplyFloor(0);
  EXPECT_EQ(m(0, 0), T(0));
  EXPECT_EQ(m(0, 1), T(0.5));
  EXPECT_TRUE(std::isnan(m(0, 2)));
  c.ApplyCeiling(0);
  EXPECT_EQ(c(0, 0), T(-1));
  EXPECT_EQ(c(0, 1), T(0));
  EXPECT_TRUE(std::isnan(c(0, 2)));
}

TYPED_TEST(MatrixFunctionsTest, InvertElementsAndAddToDiag) {
  using T = TypeParam;
  Matrix<T> m = FromDoubleRows<T>({{1, 2}, {4, -0.5}, {0, -0.0}});
  m.InvertElements();
  // The sign of a zero survives the division: 1 / 0 is +inf and 1 / -0.0 is -inf.
  EXPECT_EQ(ToDoubleRows(m), (Rows<double>{{1, 0.5}, {0.25, -2}, {kInf, -kInf}}));
  Matrix<T> d(2, 3);
  // A 2 x 3 matrix has min(2, 3) = 2 diagonal elements, so the third column stays zero.
  d.AddToDiag(3);
  EXPECT_EQ(ToDoubleRows(d), (Rows<double>{{3, 0, 0}, {0, 3, 0}}));
}

TYPED_TEST(MatrixFunctionsTest, ApplyPowAbsWorksRowByRowWithTheSign) {
  using T = TypeParam;
  Matrix<T> m = FromDoubleRows<T>({{-2, 3}, {4, -0.5}});
  m.ApplyPowAbs(2, true);
  // The power is taken of the absolute value and the sign put back: -2 becomes -(2^2) = -4 and
  // -0.5 becomes -0.25.
  EXPECT_EQ(ToDoubleRows(m), (Rows<double>{{-4, 9}, {16, -0.25}}));
}

// ---- Soft-max ----

TYPED_TEST(MatrixFunctionsTest, ApplySoftMaxNormalisesTheWholeMatrix) {
  using T = TypeParam;
  Matrix<T> m(1, 2);
  const T r = m.ApplySoftMax();
  EXPECT_EQ(m(0, 0), T(0.5));
  EXPECT_EQ(m(0, 1), T(0.5));
  ExpectNear<T>(std::log(2.0), r, "ln 2");

  Matrix<T> big = FromDoubleRows<T>({{1, 2, 3}, {0, -1, 4}});
  const T lse = big.ApplySoftMax();
  double total = 0;
  for (double v : {1, 2, 3, 0, -1, 4}) total += std::exp(v);
  ExpectNear<T>(std::log(total), lse, "log normaliser");
  // The exponentials of all six elements total about 86.16, so the share of e^4 is about 0.634.
  // Normalising row 1 by itself would give about 0.976.
  ExpectNear<T>(std::exp(4) / total, big(1, 2), "largest share");
  EXPECT_NEAR(1.0, big.Sum(), 1e-6);  // Sum totals in single precision
}

TYPED_TEST(MatrixFunctionsTest, SoftMaxPerRowCopiesOrWorksInPlace) {
  using T = TypeParam;
  Matrix<T> src = FromDoubleRows<T>({{0, 0}, {1, 3}});
  Matrix<T> out(2, 2);
  out.ApplySoftMaxPerRow(src);
  EXPECT_EQ(out(0, 0), T(0.5));
  EXPECT_EQ(out(0, 1), T(0.5));
  // For the row {1, 3} the first share is e / (e + e^3) = 1 / (1 + e^2), about 0.119.
  ExpectNear<T>(1 / (1 + std::exp(2.0)), out(1, 0), "row 1");
  Matrix<T> in_place(src);
  in_place.ApplySoftMaxPerRow(in_place);
  ExpectSameBits(out, in_place);
  EXPECT_EQ(ToDoubleRows(src), (Rows<double>{{0, 0}, {1, 3}}));
}

TYPED_TEST(MatrixFunctionsTest, LogSoftMaxPerRow) {
  using T = TypeParam;
  Matrix<T> src = FromDoubleRows<T>({{7, 7, 7}, {1, 2, 3}});
  Matrix<T> out(2, 3);
  out.ApplyLogSoftMaxPerRow(src);
  // The double member takes the log of each row sum in single precision.
  for (int32_t j = 0; j < 3; ++j) EXPECT_NEAR(-std::log(3.0), out(0, j), 1e-6);
  // The sum is about 30.19 and its log about 3.408, so row 1 should be near -2.408, -1.408 and
  // -0.408. Row 0 shows that a common offset such as 7 cancels out.
  const double lse = std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0));
  for (int32_t j = 0; j < 3; ++j) {
    // The double member takes the log of its row sum in single precision.
    EXPECT_NEAR(j + 1 - lse, out(1, j), 1e-6);
  }
  // The source is still intact, and the same storage as the destination
  // gives the same numbers.
  EXPECT_EQ(src(1, 2), T(3));
  Matrix<T> in_place(src);
  in_place.ApplyLogSoftMaxPerRow(in_place);
  ExpectSameBits(out, in_place);
}

TEST(MatrixFunctionsDoubleTest, LogSoftMaxPerRowTakesTheLogInSinglePrecision) {
  Matrix<double> src = FromDoubleRows<double>({{0.1, 0.7, -1.3}});
  Matrix<double> out(1, 3);
  out.ApplyLogSoftMaxPerRow(src);
  double sum = 0;
  // 0.7 is the row maximum. Subtracting it makes the largest exponential exactly 1, and the sum
  // here is e^-0.6 + 1 + e^-2, about 1.684.
  for (int32_t j = 0; j < 3; ++j) sum = sum + std::exp(src(0, j) + -0.7);
  // The sum is narrowed before logf, and EXPECT_EQ below depends on that; a double logarithm would
  // already differ around the eighth decimal.
  const double l = ::logf(static_cast<float>(sum));
  for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(out(0, j), src(0, j) + -(0.7 + l));
}

// ---- Back-propagation ----

TYPED_TEST(MatrixFunctionsTest, DiffSigmoidAndDiffTanhFollowTheirFormulas) {
  using T = TypeParam;
  Matrix<T> value(3, 4), diff(3, 4);
  Fill(&value, 5, 0, 1);
  Fill(&diff, 6, -2, 2);
  Matrix<T> ds(3, 4), dt(3, 4);
  ds.DiffSigmoid(value, diff);
  dt.DiffTanh(value, diff);
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 4; ++j) {
      const T v = value(i, j), d = diff(i, j);
      // The grouping repeats the member's order of operations in T, which the exact comparison
      // needs. With v = 0.5 and d = 1 the two lines give 0.25 and 0.75.
      EXPECT_EQ(ds(i, j), ((v * T(-1) + T(1)) * v) * d);
      EXPECT_EQ(dt(i, j), ((v * v) * T(-1) + T(1)) * d);
      ExpectNear<T>(double(d) * v * (1 - double(v)), ds(i, j), "sigmoid'");
    }
  }
  // Written over the diff matrix itself.
  Matrix<T> in_place(diff);
  in_place.DiffSigmoid(value, in_place);
  ExpectSameBits(ds, in_place);
  // The sigmoid result has replaced the contents, so diff is restored before the second in-place
  // call.
  in_place.CopyFromMat(diff);
  in_place.DiffTanh(value, in_place);
  ExpectSameBits(dt, in_place);
}

TYPED_TEST(MatrixFunctionsTest, DiffSoftmaxPerRowMatchesTheJacobianProduct) {
  using T = TypeParam;
  Matrix<T> value(2, 5), diff(2, 5);
  Fill(&value, 8, -1, 1);
  // The formula checked below assumes each row of value is a soft-max output, so the random
  // numbers are normalised first.
  value.ApplySoftMaxPerRow(value);
  Fill(&diff, 9, -1, 1);
  Matrix<T> out(2, 5);
  out.DiffSoftmaxPerRow(value, diff);
  for (int32_t i = 0; i < 2; ++i) {
    double dot = 0;
    // The Jacobian product reduces to p_j * (d_j - sum of p_k * d_k). For p = {0.5, 0.5} and d =
    // {1, 0} the dot product is 0.5 and the result {0.25, -0.25}.
    for (int32_t k = 0; k < 5; ++k) dot += double(value(i, k)) * diff(i, k);
    for (int32_t j = 0; j < 5; ++j) {
      EXPECT_NEAR(double(value(i, j)) * (diff(i, j) - dot), out(i, j),
                  16 * std::numeric_limits<T>::epsilon());
    }
  }
  Matrix<T> in_place(diff);
  in_place.DiffSoftmaxPerRow(value, in_place);
  ExpectSameBits(out, in_place);
}

TYPED_TEST(MatrixFunctionsTest, DiffLogSoftmaxPerRowAllowsTheDerivativeAsOutput) {
  using T = TypeParam;
  // 70 columns: the row sums then go through the matrix-vector product.
  for (int32_t cols : {4, 70}) {
    Matrix<T> value(3, cols), deriv(3, cols);
    Fill(&value, 10, -3, 1);
    value.ApplyLogSoftMaxPerRow(Matrix<T>(value));
    Fill(&deriv, 12, -1, 1);
    Matrix<T> out(3, cols);
    out.DiffLogSoftmaxPerRow(value, deriv);
    for (int32_t i = 0; i < 3; ++i) {
      // Here value holds logarithms, so the expected result is d_j - e^(value_j) * s with s the
      // plain row sum. For probabilities {0.5, 0.5} and d = {1, 0}, s is 1 and the result {0.5,
      // -0.5}.
      double s = 0;
      for (int32_t k = 0; k < cols; ++k) s += deriv(i, k);
      for (int32_t j = 0; j < cols; ++j) {
        EXPECT_NEAR(deriv(i, j) - std::exp(double(value(i, j))) * s, out(i, j),
                    sizeof(T) == 4 ? 1e-4 : 1e-12);
      }
    }
    Matrix<T> same(deriv);
    // Each output element needs the sum of the whole original row, so an implementation that wrote
    // elements before summing would give other numbers here.
    same.DiffLogSoftmaxPerRow(value, same);
    ExpectSameBits(out, same);
    // A separate view of the derivative's storage is handled alike.
    Matrix<T> shared(deriv);
    // The view is a different object over the same memory, so comparing object addresses alone
    // would not reveal the overlap.
    SubMatrix<T> view = shared.RowRange(0, 3);
    view.DiffLogSoftmaxPerRow(value, shared);
    ExpectSameBits(out, shared);
  }
}

// ---- Group pooling ----

TYPED_TEST(MatrixFunctionsTest, GroupPnormForTheSpecialPowers) {
  using T = TypeParam;
  Matrix<T> src = FromDoubleRows<T>({{3, 4, 0, 0}, {-3, kNaN, 0, -0.0}});
  // Four source columns pooled into two give groups of two. For p = 0 the norm counts elements
  // that are not zero, and NaN counts, so {-3, NaN} gives 2. For infinite p the largest absolute
  // value is taken and NaN passed over, giving 3. For p = 3, 27 + 64 = 91.
  const struct {
    double p;
    Rows<double> want;
  } cases[] = {
      {2, {{5, 0}, {kNaN, 0}}},
      {0, {{2, 0}, {2, 0}}},
      {1, {{7, 0}, {kNaN, 0}}},
      {kInf, {{4, 0}, {3, 0}}},
      {3, {{std::cbrt(91.0), 0}, {kNaN, 0}}},
  };
  for (const auto& c : cases) {
    Matrix<T> out(2, 2);
    out.GroupPnorm(src, static_cast<T>(c.p));
    for (int32_t i = 0; i < 2; ++i)
      for (int32_t j = 0; j < 2; ++j)
        ExpectNear<T>(static_cast<T>(c.want[i][j]), out(i, j),
                      "p = " + std::to_string(c.p));
  }
}

TEST(MatrixFunctionsFloatTest, GroupPnormRescalesWhenPowersOverflow) {
  // Cubes of 1e20 overflow float; the rescaled path keeps the norm finite.
  Matrix<float> src = FromDoubleRows<float>({{1e20, -2e20, 3e20}});
  Matrix<float> out(1, 1);
  out.GroupPnorm(src, 3);
  // Factoring out 1e20 leaves 1 + 8 + 27 = 36, whose cube root is about 3.302. The norm of 3.3e20
  // fits in a float although the sum of cubes, 3.6e61, does not.
  const double want = 1e20 * std::cbrt(1.0 + 8.0 + 27.0);
  EXPECT_TRUE(std::isfinite(out(0, 0)));
  EXPECT_NEAR(want, out(0, 0), want * 1e-6);
}

TYPED_TEST(MatrixFunctionsTest, GroupPnormDerivativeForP1AndP2) {
  using T = TypeParam;
  Matrix<T> input = FromDoubleRows<T>({{-4, 0, 9, kNaN}});
  Matrix<T> garbage = FromDoubleRows<T>({{kNaN, kNaN}});
  Matrix<T> d(1, 4);
  d.GroupPnormDeriv(input, garbage, 1);  // p = 1 does not read the output
  // For p = 1 the derivative is the sign of the element, with 0 for 0. A NaN is expected to give
  // -1. NaN in the pooled argument would spread into the result if it were used.
  EXPECT_EQ(ToDoubleRows(d), (Rows<double>{{-1, 0, 1, -1}}));

  Matrix<T> in2 = FromDoubleRows<T>({{3, -4, 0, 0}});
  Matrix<T> out2(1, 2);
  out2.GroupPnorm(in2, 2);
  d.GroupPnormDeriv(in2, out2, 2);  // x / norm, 0 where the norm is 0
  const double want[] = {0.6, -0.8, 0, 0};
  for (int32_t j = 0; j < 4; ++j) ExpectNear<T>(want[j], d(0, j), "p = 2");

  // DiffGroupPnorm scales each group by the output derivative.
  Matrix<T> out_deriv = FromDoubleRows<T>({{10, 5}});
  // The first group becomes {6, -8}. The second has norm 0 and stays zero whatever its factor,
  // which is why the loop can multiply all four wanted values by 10.
  d.DiffGroupPnorm(in2, out2, out_deriv, 2);
  for (int32_t j = 0; j < 4; ++j) {
    ExpectNear<T>(want[j] * 10, d(0, j), "times the output derivative");
  }
}

TYPED_TEST(MatrixFunctionsTest, GroupMaxAndItsDerivative) {
  using T = TypeParam;
  Matrix<T> src = FromDoubleRows<T>({{1, 5, 5, kNaN}, {kNaN, kNaN, -3e20, 2}});
  Matrix<T> out(2, 2);
  out.GroupMax(src);
  EXPECT_EQ(out(0, 0), T(5));
  EXPECT_EQ(out(0, 1), T(5));
  EXPECT_EQ(out(1, 0), static_cast<T>(-1e20));  // a group of NaN
  EXPECT_EQ(out(1, 1), T(2));
  Matrix<T> d(2, 4);
  d.GroupMaxDeriv(src, out);
  // An element gets 1 where it equals the pooled value. NaN equals nothing, so the group of two
  // NaNs, pooled to -1e20, gets 0 in both places.
  EXPECT_EQ(ToDoubleRows(d), (Rows<double>{{0, 1, 1, 0}, {0, 0, 0, 1}}));
}

// ---- Reductions ----

TYPED_TEST(MatrixFunctionsTest, ReductionsOfAPaddedView) {
  using T = TypeParam;
  Padded<T> p(2, 3);
  SubMatrix<T> m = p.View(2, 3);
  // This must come before the values are written through the view, since Set covers the block as
  // well as the margin.
  p.storage.Set(100);  // the padding must not be read
  const double vals[2][3] = {{1, -7, 2}, {3, 0.5, -2}};
  for (int32_t i = 0; i < 2; ++i)
    for (int32_t j = 0; j < 3; ++j) m(i, j) = static_cast<T>(vals[i][j]);
  EXPECT_EQ(m.Sum(), T(-2.5));
  // The diagonal of the 2 x 3 view is 1 and 0.5, so the trace is defined without the matrix being
  // square.
  EXPECT_EQ(m.Trace(), T(1.5));
  EXPECT_EQ(m.Trace(false), T(1.5));
  EXPECT_EQ(m.Max(), T(3));
  EXPECT_EQ(m.Min(), T(-7));
  EXPECT_EQ(m.LargestAbsElem(), T(7));
  ExpectNear<T>(std::sqrt(1 + 49 + 4 + 9 + 0.25 + 4.0), m.FrobeniusNorm(),
                "Frobenius");
}

TYPED_TEST(MatrixFunctionsTest, MaxAndMinAreSeededWithTheFirstElement) {
  using T = TypeParam;
  Matrix<T> first_nan = FromDoubleRows<T>({{kNaN, 1}, {2, 3}});
  // With a NaN as the starting value every later comparison is false, so it is never replaced.
  EXPECT_TRUE(std::isnan(first_nan.Max()));
  // A NaN later in a row is passed over.
  Matrix<T> later_nan = FromDoubleRows<T>({{1, kNaN}, {-3, kNaN}});
  EXPECT_EQ(later_nan.Max(), T(1));
  EXPECT_EQ(later_nan.Min(), T(-3));
  EXPECT_EQ(later_nan.LargestAbsElem(), T(3));
  // An empty matrix gives the neutral value of each reduction: 0 for sums and absolute values,
  // -inf for the maximum and log-sum, +inf for the minimum.
  Matrix<T> empty;
  EXPECT_EQ(empty.LargestAbsElem(), T(0));
  EXPECT_EQ(empty.Max(), -std::numeric_limits<T>::infinity());
  EXPECT_EQ(empty.Min(), std::numeric_limits<T>::infinity());
  EXPECT_EQ(empty.LogSumExp(), -std::numeric_limits<T>::infinity());
  EXPECT_EQ(empty.Sum(), T(0));
}

TEST(MatrixFunctionsDoubleTest, SumAccumulatesRowsInSinglePrecision) {
  // Neighbouring floats just above 1 are about 1.2e-7 apart, so adding 1e-10 is lost, both across
  // rows here and within one row below. A double total would have kept it.
  EXPECT_EQ(FromDoubleRows<double>({{1}, {1e-10}}).Sum(), 1.0);
  EXPECT_EQ(FromDoubleRows<double>({{1, 1e-10}}).Sum(), 1.0);
  EXPECT_EQ(FromDoubleRows<double>({{0.1}}).Sum(), static_cast<double>(0.1f));
}

TYPED_TEST(MatrixFunctionsTest, LogSumExpPrunesSmallTerms) {
  using T = TypeParam;
  Matrix<T> m = FromDoubleRows<T>({{0, -4, -6}});
  // The maximum is 0, so a prune width of 5 keeps -4 and drops -6.
  ExpectNear<T>(std::log(1 + std::exp(-4.0)), m.LogSumExp(5), "prune 5");
  ExpectNear<T>(std::log(1 + std::exp(-4.0) + std::exp(-6.0)), m.LogSumExp(),
                "no prune");
  Matrix<T> nan = FromDoubleRows<T>({{0, kNaN, -1}});
  ExpectNear<T>(std::log(1 + std::exp(-1.0)), nan.LogSumExp(), "NaN skipped");
}

TEST(MatrixFunctionsFloatTest, LogSumExpCutsOffBelowEpsilon) {
  // e^-20 lies below the cut-off at about -15.94 and is not added.
  EXPECT_EQ(FromDoubleRows<float>({{0, -20}}).LogSumExp(0), 0.0f);
  // e^-15 is about 3.1e-7, above the float epsilon, so it still changes the sum. Passing 0
  // therefore means no pruning beyond the built-in cut-off, not a width of zero.
  EXPECT_GT(FromDoubleRows<float>({{0, -15}}).LogSumExp(0), 0.0f);
}

TEST(MatrixFunctionsDoubleTest, LogSumExpRoundsElementsToSinglePrecision) {
  // The element 0.1 becomes the float nearest to it before the exponential,
  // while the maximum stays 0.1: the result is that float's value.
  const double r = FromDoubleRows<double>({{0.1}}).LogSumExp();
  EXPECT_NE(r, 0.1);
  // The nearest float to 0.1 is about 1.5e-9 larger, far more than this tolerance, so the two
  // possible results are clearly told apart.
  EXPECT_NEAR(r, static_cast<double>(0.1f), 1e-15);
  // e^-20 is kept in double (the cut-off is about -36).
  ExpectNear<double>(std::log1p(std::exp(-20.0)),
                     FromDoubleRows<double>({{0, -20}}).LogSumExp(0), "double");
}

// ---- Tests and comparisons ----

TYPED_TEST(MatrixFunctionsTest, StructureTests) {
  using T = TypeParam;
  // The tests differ in what they accept: an empty matrix passes all four, and a 2 x 3 matrix can
  // be diagonal and unit but not symmetric. The pair 2 and 2.1 shows the effect of the cut-off,
  // failing at 1e-5 and passing at 0.1.
  const struct {
    Rows<double> m;
    double cutoff;
    bool symmetric, diagonal, unit, zero;
  } cases[] = {
      {{}, 1e-5, true, true, true, true},
      {{{1, 2}, {2, 1}}, 1e-5, true, false, false, false},
      {{{1, 2}, {2.1, 1}}, 1e-5, false, false, false, false},
      {{{1, 2}, {2.1, 1}}, 0.1, true, false, false, false},
      {{{1, 0}, {0, 1}}, 0, true, true, true, false},
      {{{1, 0, 0}, {0, 1, 0}}, 0, false, true, true, false},
      {{{1, 0}, {0, 1.001}}, 1e-2, true, true, true, false},
      {{{0, 0}, {0, 0}}, 0, true, true, false, true},
      {{{0, 0}, {0, 1e-6}}, 1e-5, true, true, false, true},
      {{{0, 0.5}, {0, 0}}, 0.4, false, false, false, false},
  };
  for (const auto& c : cases) {
    const Matrix<T> m = FromDoubleRows<T>(c.m);
    const T cutoff = static_cast<T>(c.cutoff);
    // c must be a reference into the array for this pointer difference to give the index of the
    // case.
    const std::string what = "case " + std::to_string(&c - cases);
    EXPECT_EQ(c.symmetric, m.IsSymmetric(cutoff)) << what;
    EXPECT_EQ(c.diagonal, m.IsDiagonal(cutoff)) << what;
    EXPECT_EQ(c.unit, m.IsUnit(cutoff)) << what;
    EXPECT_EQ(c.zero, m.IsZero(cutoff)) << what;
  }
  // A zero matrix is diagonal whatever the cut-off.
  EXPECT_TRUE(Matrix<T>(3, 3).IsDiagonal(-1));
  // A NaN makes the relative tests unordered, hence true.
  EXPECT_TRUE(FromDoubleRows<T>({{1, kNaN}, {0, 1}}).IsSymmetric(0));
}

TYPED_TEST(MatrixFunctionsTest, EqualAndApproxEqual) {
  using T = TypeParam;
  Matrix<T> a = FromDoubleRows<T>({{1, kNaN}}), b = FromDoubleRows<T>({{1, kNaN}});
  // The contents match, but NaN is unequal to itself, so such matrices are never Equal.
  EXPECT_FALSE(a.Equal(b));
  Matrix<T> c = FromDoubleRows<T>({{1, 2}, {3, 4}});
  Matrix<T> d(c);
  EXPECT_TRUE(c.Equal(d));
  d(1, 1) = T(4.001);
  EXPECT_FALSE(c.Equal(d));
  // The change of 0.001 is about 1.8e-4 of the norm, sqrt(30), and so lies between the two
  // tolerances tried here.
  EXPECT_TRUE(c.ApproxEqual(d, 0.01f));
  EXPECT_FALSE(c.ApproxEqual(d, 1e-5f));
  EXPECT_TRUE(Matrix<T>(2, 2).ApproxEqual(Matrix<T>(2, 2), 0.0f));
}

TYPED_TEST(MatrixFunctionsTest, SizeMismatchRaisesTheToolkitError) {
  using T = TypeParam;
  // Each of the other two matrices differs from a in one dimension only, so the row check and the
  // column check are tested separately.
  Matrix<T> a(2, 3), rows(3, 3), cols(2, 2);
  for (const Matrix<T>* other : {&rows, &cols}) {
    try {
      a.Equal(*other);
      ADD_FAILURE() << "Equal did not throw";
    } catch (const std::runtime_error& e) {
      // Looking for the text ties the exception to the size check, since other errors could also
      // arrive as runtime_error.
      EXPECT_NE(std::string(e.what()).find("Equal: size mismatch."),
                std::string::npos) << e.what();
    }
    try {
      a.ApproxEqual(*other);
      ADD_FAILURE() << "ApproxEqual did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("ApproxEqual: size mismatch."),
                std::string::npos) << e.what();
    }
  }
}

TYPED_TEST(MatrixFunctionsTest, EqualElementMaskComparesExactly) {
  using T = TypeParam;
  Matrix<T> a = FromDoubleRows<T>({{0, kNaN, 1}, {2, 3, 4}});
  Matrix<T> b = FromDoubleRows<T>({{-0.0, kNaN, 1}, {2, 3.5, 4}});
  // The mask starts with the wrong size and old contents, so the 2 x 3 result shows that it is
  // resized and fully overwritten.
  Matrix<T> mask(5, 5);
  mask.Set(7);
  a.EqualElementMask(b, &mask);
  // 0 and -0.0 count as equal, while two NaNs do not.
  EXPECT_EQ(ToDoubleRows(mask), (Rows<double>{{1, 0, 1}, {1, 0, 1}}));
  a.TestUninitialized();  // reads, changes nothing
  EXPECT_EQ(a(1, 2), T(4));
}

// ---- Random fills ----

TYPED_TEST(MatrixFunctionsTest, SetRandnDrawsTwicePerElementInSinglePrecision) {
  using T = TypeParam;
  Padded<T> p(2, 3);
  SubMatrix<T> m = p.View(2, 3);
  srand(42);
  m.SetRandn();
  // Taken straight after the fill, this value is compared with the draw that follows the replay.
  // They agree only if the member used exactly two draws per element, and none for the padding.
  const int next = rand();
  srand(42);
  for (int32_t i = 0; i < 2; ++i) {
    for (int32_t j = 0; j < 3; ++j) {
      // Adding 1 keeps u1 above zero, so its logarithm is finite. The first draw must feed the
      // logarithm and the second the angle of this Box-Muller transform; swapping them gives other
      // values.
      const float u1 = static_cast<float>((rand() + 1.0) / 2147483649.0);
      const float u2 = static_cast<float>((rand() + 1.0) / 2147483649.0);
      const double a = std::sqrt(static_cast<double>(::logf(u1) * -2.0f));
      // The product is narrowed to float before being stored, so a double matrix also holds values
      // of single precision.
      const float g = static_cast<float>(std::cos(u2 * 6.283185307179586) * a);
      EXPECT_EQ(m(i, j), static_cast<T>(g));
    }
  }
  EXPECT_EQ(next, rand());
  EXPECT_EQ(p.storage(1, 1), T(0));  // outside the view
}

TYPED_TEST(MatrixFunctionsTest, SetRandnLooksStandardNormal) {
  using T = TypeParam;
  Matrix<T> m(100, 100);
  srand(7);
  m.SetRandn();
  const double mean = m.Sum() / 1e4;
  Matrix<T> sq(m);
  sq.MulElements(m);
  const double var = sq.Sum() / 1e4 - mean * mean;
  // With 10000 samples the standard error is about 0.01 for the mean and 0.014 for the variance,
  // so 0.05 leaves room for chance while still catching a wrong scale. The fixed seed keeps the
  // outcome repeatable with a given C library.
  EXPECT_NEAR(mean, 0, 0.05);
  EXPECT_NEAR(var, 1, 0.05);
}

TYPED_TEST(MatrixFunctionsTest, SetRandUniformDrawsOncePerElementPlusOne) {
  using T = TypeParam;
  Matrix<T> m(3, 4);
  srand(5);
  m.SetRandUniform();
  const int next = rand();
  srand(5);
  // The extra draw comes before the elements; without it each replayed value would be shifted by
  // one.
  rand();  // the RandomState
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 4; ++j) {
      const float u = static_cast<float>((rand() + 1.0) / 2147483649.0);
      EXPECT_EQ(m(i, j), static_cast<T>(u));
      EXPECT_GT(m(i, j), T(0));
      // The upper bound is included because a draw close to the maximum rounds up to 1 when
      // narrowed to float; the added 1 in the numerator rules out 0.
      EXPECT_LE(m(i, j), T(1));
    }
  }
  EXPECT_EQ(next, rand());
}

}  // namespace
}  // namespace kaldi

/*
 * Checks the arithmetic of Vector, first for float and double, then for int8_t, int16_t and
 * int32_t. The main floating-point tests hold a result to two references: a scalar loop in T that
 * repeats the same operations in the same order and must agree bit for bit, and a double-precision
 * formula that must agree within a tolerance. The first pins rounding and evaluation order, the
 * second shows that the scalar recipe itself is right. Inputs come from seeded generators, so a
 * failure repeats. Tests of random fills replay the std::rand stream from the same seed and then
 * compare the next draw, which also pins how many draws were used. The integer tests compare with
 * values reduced to the element width.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::Make;
using matrix_test::Values;

// Both constants are double and are narrowed with T(...) where a test needs them; infinity and NaN
// survive the conversion to float.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// n values drawn evenly from [lo, hi], the same for every run.
template <typename T>
std::vector<T> RandomValues(int n, double lo, double hi, unsigned seed) {
  // Draws are made in double and then narrowed, so the float and double instances see the same
  // sequence up to rounding.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<T> out(n);
  for (auto& x : out) x = static_cast<T>(dist(gen));
  return out;
}

// Elements are set through m(r, c) from a row-major list, so the result does not depend on how the
// matrix spaces its rows in memory. With 7 columns, element (2, 3) takes v[17].
template <typename T>
Matrix<T> RandomMatrix(int rows, int cols, unsigned seed) {
  Matrix<T> m(rows, cols);
  std::vector<T> v = RandomValues<T>(rows * cols, -2, 2, seed);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m(r, c) = v[r * cols + c];
  return m;
}

// Bit-for-bit equality (a NaN equals a NaN with the same bits).
template <typename T>
::testing::AssertionResult SameBits(const std::vector<T>& got,
                                    const std::vector<T>& want) {
  // The size has to be settled first, because the loop below indexes want by the length of got.
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << "size " << got.size() << " vs " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, although they compare equal
    // as numbers.
    if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0) {
      // The unary plus promotes a narrow integer type to int, so that an int8_t element would
      // print as a number and not as a character.
      return ::testing::AssertionFailure()
             << "element " << i << ": " << +got[i] << " vs " << +want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// |got - want| <= tol * (1 + |want|) element by element.
template <typename T>
::testing::AssertionResult Near(const std::vector<T>& got,
                                const std::vector<double>& want, double tol) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << "size " << got.size() << " vs " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(static_cast<double>(got[i]) - want[i]);
    // The test is written as a negated <= so that a NaN on either side fails; with err > limit a
    // NaN would pass unnoticed.
    if (!(err <= tol * (1 + std::fabs(want[i])))) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << got[i] << " vs " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Tolerance against a double-precision reference.
template <typename T>
double Tol() {
  // The float bound is scaled by Near: for a reference value of 3 it allows an error of 2e-5 * 4 =
  // 8e-5.
  return std::is_same_v<T, float> ? 2e-5 : 1e-12;
}

// The text of the toolkit error that f raises ("" when none).
std::string ErrorText(const std::function<void()>& f) {
  // An exception that does not derive from std::runtime_error passes through and fails the calling
  // test. An error whose text is empty cannot be told from no error.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Lengths cover the empty vector, a single element and different remainders against blocks of
// four: 3 leaves three, 4 and 100 leave none, 17 leaves one.
const int kDims[] = {0, 1, 3, 4, 17, 100};

template <typename T>
class VectorArithTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
// Each TYPED_TEST of this suite is instantiated once per listed type, with the type available as
// TypeParam.
TYPED_TEST_SUITE(VectorArithTest, FloatTypes);

// ---- Element-wise, in place ----

TYPED_TEST(VectorArithTest, ElementFunctionsMatchScalarLoopAndReference) {
  using T = TypeParam;
  // One operation in three forms: on the whole vector, on one element in T with the rounding steps
  // spelled out, and on one element in double.
  struct Case {
    const char* name;
    double lo, hi;
    std::function<void(Vector<T>*)> op;
    std::function<T(T)> same_order;
    std::function<double(double)> exact;
  };
  // The constants are rounded to T here and the double formulas widen these rounded values. Using
  // the literal 0.3 there would mix the rounding of the constant into the measured error of the
  // operation.
  const T c = static_cast<T>(0.3), a = static_cast<T>(-1.7),
          p = static_cast<T>(1.5);
  // Each range keeps its function in its domain: logarithms and the fractional power get positive
  // inputs, and InvertElements stays at 0.5 or above, away from a division by zero.
  const std::vector<Case> cases = {
      {"Add", -3, 3, [&](Vector<T>* v) { v->Add(c); },
       [&](T x) { return x + c; }, [&](double x) { return x + double(c); }},
      {"Scale", -3, 3, [&](Vector<T>* v) { v->Scale(a); },
       [&](T x) { return x * a; }, [&](double x) { return x * double(a); }},
      {"ApplyLog", 0.01, 10, [](Vector<T>* v) { v->ApplyLog(); },
       [](T x) { return std::log(x); }, [](double x) { return std::log(x); }},
      {"ApplyExp", -5, 5, [](Vector<T>* v) { v->ApplyExp(); },
       [](T x) { return std::exp(x); }, [](double x) { return std::exp(x); }},
      {"ApplyAbs", -5, 5, [](Vector<T>* v) { v->ApplyAbs(); },
       [](T x) { return std::fabs(x); }, [](double x) { return std::fabs(x); }},
      {"ApplyPow", 0.1, 4, [&](Vector<T>* v) { v->ApplyPow(p); },
       [&](T x) { return std::pow(x, p); },
       [&](double x) { return std::pow(x, double(p)); }},
      {"InvertElements", 0.5, 4, [](Vector<T>* v) { v->InvertElements(); },
       [](T x) { return T(1) / x; }, [](double x) { return 1 / x; }},
      {"Sigmoid", -8, 8,
       [](Vector<T>* v) {
         Vector<T> in(*v);
         // The operation writes its result from another vector, so the target is first filled with
         // 99. An element that the operation skipped, or a result that depended on the old
         // contents, would then show up.
         v->Set(T(99));
         v->Sigmoid(in);
       },
       [](T x) { return T(1) / (std::exp(x * T(-1)) + T(1)); },
       [](double x) { return 1 / (1 + std::exp(-x)); }},
      {"Tanh", -4, 4,
       [](Vector<T>* v) {
         Vector<T> in(*v);
         v->Set(T(99));
         v->Tanh(in);
       },
       [](T x) { return std::tanh(x); }, [](double x) { return std::tanh(x); }},
      {"ApplyLogAndCopy", 0.01, 10,
       [](Vector<T>* v) {
         Vector<T> in(*v);
         v->Set(T(99));
         v->ApplyLogAndCopy(in);
       },
       [](T x) { return std::log(x); }, [](double x) { return std::log(x); }},
  };
  for (const Case& k : cases) {
    for (int n : kDims) {
      SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n));
      // The seed depends on n, so the shorter vectors are not just prefixes of the longer ones.
      const std::vector<T> in = RandomValues<T>(n, k.lo, k.hi, 7 + n);
      Vector<T> v = Make(in);
      k.op(&v);
      std::vector<T> same(n);
      std::vector<double> exact(n);
      for (int i = 0; i < n; ++i) {
        same[i] = k.same_order(in[i]);
        exact[i] = k.exact(in[i]);
      }
      // This demands the very rounding of the scalar loop. A change that regroups the arithmetic
      // or uses another approximation of exp or log can fail here while still passing the
      // tolerance check below.
      EXPECT_TRUE(SameBits(Values(v), same));
      EXPECT_TRUE(Near(Values(v), exact, Tol<T>()));
    }
  }
}

TYPED_TEST(VectorArithTest, FloorCeilingAndReplaceCountChangedElements) {
  using T = TypeParam;
  Vector<T> v = Make<T>({0.5, 2, 3});
  // The return value is the number of elements that were lowered: 2 and 3 exceed the ceiling of 1,
  // while 0.5 stays.
  EXPECT_EQ(v.ApplyCeiling(1), 2);
  EXPECT_EQ(Values(v), (std::vector<T>{0.5, 1, 1}));

  Vector<T> w = Make<T>({0, 2, 1});
  EXPECT_EQ(w.ApplyFloor(Make<T>({1, 1, 1})), 1);  // equal elements do not count
  EXPECT_EQ(Values(w), (std::vector<T>{1, 2, 1}));

  Vector<T> f = Make<T>({1, T(kNaN), -3, -0.5});
  // The start value of -1 cannot be a real count, so a call that failed to write the count would
  // be noticed.
  int32_t count = -1;
  f.ApplyFloor(0, &count);
  // Only -3 and -0.5 lie below the floor. A comparison with NaN is false, so the NaN is neither
  // replaced nor counted.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(f(0), 1);
  EXPECT_TRUE(std::isnan(f(1)));
  EXPECT_EQ(f(2), 0);
  EXPECT_EQ(f(3), 0);
  f.ApplyFloor(5, nullptr);  // a null count is allowed
  EXPECT_EQ(f(0), 5);

  Vector<T> r = Make<T>({1, 2, 1, -1});
  r.ReplaceValue(1, 7);
  EXPECT_EQ(Values(r), (std::vector<T>{7, 2, 7, -1}));
}

TYPED_TEST(VectorArithTest, SoftMaxAndLogSoftMax) {
  using T = TypeParam;
  const double tol = Tol<T>();
  Vector<T> v = Make<T>({0, T(std::log(3.0))});
  EXPECT_EQ(v.ApplySoftMax(), 1);
  // The exponentials of 0 and ln 3 are 1 and 3 with sum 4, which gives 1/4 and 3/4.
  EXPECT_TRUE(Near(Values(v), {0.25, 0.75}, tol));

  Vector<T> w = Make<T>({0, T(std::log(3.0))});
  // The return value is the logarithm of the sum of exponentials, ln(1 + 3), the same amount that
  // was subtracted from each element.
  EXPECT_NEAR(w.ApplyLogSoftMax(), std::log(4.0), tol);
  EXPECT_TRUE(Near(Values(w), {-std::log(4.0), std::log(3.0) - std::log(4.0)},
                   tol));

  // The same steps as a scalar loop: max, shift, sum of exponentials in T,
  // log in T, subtract.
  const std::vector<T> in = RandomValues<T>(37, -20, 20, 3);
  Vector<T> x = Make(in);
  const T got = x.ApplyLogSoftMax();
  // Shifting by the maximum makes the largest exponent 0, so every exponential is at most 1 and
  // the sum cannot overflow for large inputs.
  T m = in[0];
  for (T e : in) if (e > m) m = e;
  std::vector<T> want(in);
  T s = 0;
  for (T& e : want) {
    e = e + (-m);
    s = s + std::exp(e);
  }
  const T l = std::log(s);
  for (T& e : want) e = e - l;
  EXPECT_TRUE(SameBits(Values(x), want));
  // The returned normalizer adds the maximum back to the logarithm of the shifted sum, since
  // log(sum e^x) = m + log(sum e^(x - m)).
  EXPECT_TRUE(SameBits(std::vector<T>{got}, std::vector<T>{m + l}));
}

TYPED_TEST(VectorArithTest, ApplyPowAbsKeepsOrDropsTheSign) {
  using T = TypeParam;
  struct Case {
    std::vector<T> in;
    T p;
    bool include_sign;
    std::vector<T> want;
  };
  // With include_sign the sign of the input is put back after raising |x|, so -3 squared gives -9
  // and the root of -4 gives -2. Zero maps to zero even for a negative power, where a plain pow
  // would give infinity.
  const std::vector<Case> cases = {
      {{-3, 2}, 2, true, {-9, 4}},
      {{-4, 9}, 0.5, true, {-2, 3}},
      {{-2, 0, 4}, -1, true, {-0.5, 0, 0.25}},
      {{-3, 2}, 2, false, {9, 4}},
      {{-8, 27, 0}, 1, true, {-8, 27, 0}},
      {{-2, 3}, 3, true, {-8, 27}},
      {{-0.0, 0}, -2, true, {0, 0}},
  };
  for (const Case& c : cases) {
    Vector<T> v = Make(c.in);
    v.ApplyPowAbs(c.p, c.include_sign);
    // Vector equality uses ==, so a result of -0.0 is accepted where the table says 0.
    EXPECT_EQ(Values(v), c.want) << "p=" << c.p;
  }
  // The general case: the double power of |x|, times the sign in double,
  // rounded to T.
  const std::vector<T> in = RandomValues<T>(50, -5, 5, 11);
  Vector<T> v = Make(in);
  v.ApplyPowAbs(T(1.7), true);
  std::vector<T> want(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const double s = in[i] < 0 ? -1.0 : 1.0;
    // The exponent is T(1.7) widened to double, not the literal 1.7; for float the two differ, and
    // the literal could change the last bit. Rounding to T happens once, at the end.
    want[i] = T(s * std::pow(std::fabs(double(in[i])), double(T(1.7))));
  }
  EXPECT_TRUE(SameBits(Values(v), want));
}

// Elements are handled in index order and the error comes at the first infinite result, here 1e20
// cubed, which is far above the largest float of about 3.4e38.
TEST(VectorArithErrors, ApplyPowAbsRaisesOnInfiniteResult) {
  Vector<float> v = Make<float>({2, 1e20f, 5});
  const std::string text = ErrorText([&] { v.ApplyPowAbs(3, true); });
  // The 1 is the index of the failing element, not its value. The text is matched to the letter,
  // with no space after the index.
  EXPECT_NE(text.find("Could not raise element 1to power 3: returned value = "
                      "inf"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ApplyPowAbs()"), std::string::npos) << text;
  // The vector is changed in place with no rollback, so a caller that catches the error holds a
  // partly updated vector: 2 cubed is stored, the infinity is stored, and the rest is untouched.
  EXPECT_EQ(v(0), 8);         // changed before the error
  EXPECT_TRUE(std::isinf(v(1)));
  EXPECT_EQ(v(2), 5);         // left as it was
  // p = 2 is not tested for overflow; without the sign nothing is.
  Vector<float> w = Make<float>({1e20f});
  w.ApplyPowAbs(2, true);
  EXPECT_TRUE(std::isinf(w(0)));
  Vector<float> u = Make<float>({-1e20f});
  u.ApplyPowAbs(3, false);
  EXPECT_TRUE(std::isinf(u(0)));
  // A negative power of a tiny value overflows too.
  Vector<float> t = Make<float>({1e-30f});
  // The power is (1e-30)^-2 = 1e60, again beyond float, so this path raises as well.
  EXPECT_NE(ErrorText([&] { t.ApplyPowAbs(-2, true); }), "");
}

// ---- With other vectors ----

TYPED_TEST(VectorArithTest, VectorOperationsMatchScalarLoopAndReference) {
  using T = TypeParam;
  const T alpha = T(0.7), beta = T(-1.3);
  // As in the element-wise table, but each operation may read two further operands. An entry that
  // needs just one of them ignores the other.
  struct Case {
    const char* name;
    std::function<void(Vector<T>*, const Vector<T>&, const Vector<T>&)> op;
    std::function<T(T, T, T)> same_order;  // (x, v, r)
    std::function<double(double, double, double)> exact;
  };
  // The brackets in the scalar forms matter: (alpha * v) * v and alpha * (v * v) are equal on
  // paper but can round differently, and the comparison is bit for bit.
  const std::vector<Case> cases = {
      {"AddVec", [&](Vector<T>* x, const Vector<T>& v, const Vector<T>&) { x->AddVec(alpha, v); },
       [&](T x, T v, T) { return (v * alpha) + x; },
       [&](double x, double v, double) { return x + double(alpha) * v; }},
      {"AddVec2", [&](Vector<T>* x, const Vector<T>& v, const Vector<T>&) { x->AddVec2(alpha, v); },
       [&](T x, T v, T) { return x + (alpha * v) * v; },
       [&](double x, double v, double) { return x + double(alpha) * v * v; }},
      {"MulElements", [](Vector<T>* x, const Vector<T>& v, const Vector<T>&) { x->MulElements(v); },
       [](T x, T v, T) { return x * v; },
       [](double x, double v, double) { return x * v; }},
      {"DivElements", [](Vector<T>* x, const Vector<T>&, const Vector<T>& r) { x->DivElements(r); },
       [](T x, T, T r) { return x / r; },
       [](double x, double, double r) { return x / r; }},
      {"AddVecVec", [&](Vector<T>* x, const Vector<T>& v, const Vector<T>& r) { x->AddVecVec(alpha, v, r, beta); },
       [&](T x, T v, T r) { return beta * x + (v * alpha) * r; },
       [&](double x, double v, double r) { return double(beta) * x + double(alpha) * v * r; }},
      {"AddVecVecBetaOne", [&](Vector<T>* x, const Vector<T>& v, const Vector<T>& r) { x->AddVecVec(alpha, v, r, 1); },
       [&](T x, T v, T r) { return T(1) * x + (v * alpha) * r; },
       [&](double x, double v, double r) { return x + double(alpha) * v * r; }},
      {"AddVecDivVec", [&](Vector<T>* x, const Vector<T>& v, const Vector<T>& r) { x->AddVecDivVec(alpha, v, r, beta); },
       [&](T x, T v, T r) { return (v * alpha) / r + x * beta; },
       [&](double x, double v, double r) { return double(alpha) * v / r + double(beta) * x; }},
  };
  for (const Case& c : cases) {
    for (int n : kDims) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
      const std::vector<T> xs = RandomValues<T>(n, -2, 2, 1 + n);
      const std::vector<T> vs = RandomValues<T>(n, -2, 2, 2 + n);
      // These values serve as divisors in DivElements and AddVecDivVec, so their range stays clear
      // of zero.
      const std::vector<T> rs = RandomValues<T>(n, 0.5, 2, 3 + n);
      Vector<T> x = Make(xs);
      c.op(&x, Make(vs), Make(rs));
      std::vector<T> same(n);
      std::vector<double> exact(n);
      for (int i = 0; i < n; ++i) {
        same[i] = c.same_order(xs[i], vs[i], rs[i]);
        exact[i] = c.exact(xs[i], vs[i], rs[i]);
      }
      EXPECT_TRUE(SameBits(Values(x), same));
      // The bound is wider than for single functions because errors add up: AddVecDivVec rounds
      // after two products, a quotient and a sum.
      EXPECT_TRUE(Near(Values(x), exact, 4 * Tol<T>()));
    }
  }
}

// When the operand has the other floating type, the arithmetic runs in double and the result is
// rounded to T once per element. Computing in float would round the intermediate product as well
// and could change the last bit.
TYPED_TEST(VectorArithTest, MixedTypeAddVecAndMulElementsComputeInDouble) {
  using T = TypeParam;
  using O = std::conditional_t<std::is_same_v<T, float>, double, float>;
  const std::vector<T> xs = RandomValues<T>(41, -2, 2, 5);
  const std::vector<O> vs = RandomValues<O>(41, -2, 2, 6);
  for (T alpha : {T(1), T(0.3)}) {
    Vector<T> x = Make(xs);
    x.AddVec(alpha, Make(vs));
    std::vector<T> want(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
      want[i] = T(double(xs[i]) + double(alpha) * double(vs[i]));
    EXPECT_TRUE(SameBits(Values(x), want)) << "alpha " << alpha;
  }
  Vector<T> y = Make(xs);
  y.MulElements(Make(vs));
  std::vector<T> want(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) want[i] = T(double(xs[i]) * double(vs[i]));
  EXPECT_TRUE(SameBits(Values(y), want));
}

TYPED_TEST(VectorArithTest, AddVecVecWithAlphaZeroOnlyScales) {
  using T = TypeParam;
  const Vector<T> v = Make<T>({1, 2, 3}), r = Make<T>({4, 5, 6});
  // Clearing removes NaN and infinities, which a scaling by 0 would keep.
  Vector<T> x = Make<T>({T(kNaN), T(kInf), 3});
  // With alpha and beta both zero the vector is set to zero. Multiplying instead would keep the
  // first two elements as NaN, because NaN * 0 and infinity * 0 are both NaN.
  x.AddVecVec(0, v, r, 0);
  EXPECT_EQ(Values(x), (std::vector<T>{0, 0, 0}));
  Vector<T> y = Make<T>({T(kNaN), 2, 3});
  y.AddVecVec(0, v, r, 1);
  EXPECT_TRUE(std::isnan(y(0)));
  EXPECT_EQ(y(1), 2);
  Vector<T> z = Make<T>({1, 2, 3});
  z.AddVecVec(0, v, r, 2);
  EXPECT_EQ(Values(z), (std::vector<T>{2, 4, 6}));
  // With alpha non-zero, beta = 0 multiplies, so NaN stays.
  Vector<T> w = Make<T>({T(kNaN), 1, 1});
  w.AddVecVec(1, v, r, 0);
  EXPECT_TRUE(std::isnan(w(0)));
  // The second element is 0 * 1 + 1 * 2 * 5 = 10.
  EXPECT_EQ(w(1), 10);
}

TYPED_TEST(VectorArithTest, VecVecIsTheDotProductInIndexOrder) {
  using T = TypeParam;
  for (int n : kDims) {
    const std::vector<T> a = RandomValues<T>(n, -2, 2, 30 + n);
    const std::vector<T> b = RandomValues<T>(n, -2, 2, 40 + n);
    T same = 0;
    double exact = 0;
    for (int i = 0; i < n; ++i) {
      // Floating-point addition is not associative, so a sum split over several accumulators would
      // generally differ in the last bits. For n = 0 the result is the start value 0.
      same = same + b[i] * a[i];
      exact += double(a[i]) * double(b[i]);
    }
    const T got = VecVec(Make(a), Make(b));
    EXPECT_TRUE(SameBits(std::vector<T>{got}, std::vector<T>{same}));
    // The bound is absolute and grows with n, since terms of opposite sign can cancel to nearly
    // zero while the rounding errors of all additions remain.
    EXPECT_NEAR(got, exact, 10 * Tol<T>() * (1 + n));
  }
}

// ---- With matrices ----

// op(M)(i, k).
template <typename T>
T OpAt(const Matrix<T>& M, MatrixTransposeType t, int i, int k) {
  return t == kNoTrans ? M(i, k) : M(k, i);
}

TYPED_TEST(VectorArithTest, AddMatVecIsOneGemvInBothOrientations) {
  using T = TypeParam;
  const T alpha = T(0.6), beta = T(-0.4);
  for (MatrixTransposeType t : {kNoTrans, kTrans}) {
    for (auto [rows, cols] : {std::pair{5, 7}, std::pair{1, 1}, std::pair{9, 3}}) {
      const Matrix<T> M = RandomMatrix<T>(rows, cols, rows * 10 + cols);
      // The result has as many elements as op(M) has rows, and the operand as many as it has
      // columns. A 5 x 7 matrix maps 7 values to 5 untransposed, and 5 values to 7 transposed.
      const int out = t == kNoTrans ? rows : cols, len = t == kNoTrans ? cols : rows;
      const std::vector<T> vs = RandomValues<T>(len, -2, 2, 4);
      const std::vector<T> xs = RandomValues<T>(out, -2, 2, 5);
      Vector<T> x = Make(xs);
      x.AddMatVec(alpha, M, t, Make(vs), beta);
      std::vector<T> same(out);
      std::vector<double> exact(out);
      for (int i = 0; i < out; ++i) {
        // The old value is scaled on its own and added last, while alpha multiplies the finished
        // sum once. Applying alpha to each term would give other roundings.
        const T c = beta * xs[i];
        T s = 0;
        double e = 0;
        for (int k = 0; k < len; ++k) {
          s = s + vs[k] * OpAt(M, t, i, k);
          e += double(vs[k]) * double(OpAt(M, t, i, k));
        }
        same[i] = alpha * s + c;
        exact[i] = double(beta) * xs[i] + double(alpha) * e;
      }
      EXPECT_TRUE(SameBits(Values(x), same)) << "trans " << t;
      EXPECT_TRUE(Near(Values(x), exact, 10 * Tol<T>())) << "trans " << t;
    }
  }
}

// The operation adds alpha times the diagonal of op(M) * op(M)^T, that is, the sum of squares of
// each row of op(M), to beta times the vector.
TYPED_TEST(VectorArithTest, AddDiagMat2ScalesByBetaOverAlphaFirst) {
  using T = TypeParam;
  const Matrix<T> M = RandomMatrix<T>(6, 4, 77);
  struct Case {
    T alpha, beta;
  };
  // The pairs reach each branch of the scalar model: {2, 2} has ratio 1 and skips the first
  // scaling, {1.5, 0} wipes out the old value, and the last two have alpha 0 with and without a
  // scaling by beta.
  const std::vector<Case> cases = {{0.5, 2}, {2, 2}, {-3, 0.7}, {1.5, 0}, {0, 1}, {0, 3}};
  for (MatrixTransposeType t : {kNoTrans, kTrans}) {
    const int n = t == kNoTrans ? 6 : 4, len = t == kNoTrans ? 4 : 6;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "trans " << t << " alpha " << c.alpha
                                        << " beta " << c.beta);
      const std::vector<T> xs = RandomValues<T>(n, -2, 2, 8);
      Vector<T> x = Make(xs);
      x.AddDiagMat2(c.alpha, M, t, c.beta);
      std::vector<T> same(xs);
      std::vector<double> exact(n);
      for (int k = 0; k < n; ++k) {
        T d = 0;
        double e = 0;
        for (int l = 0; l < len; ++l) {
          const T m = OpAt(M, t, k, l);
          d = d + m * m;
          e += double(m) * double(m);
        }
        // Alpha 0 needs its own branch because the ratio would divide by zero. With alpha 0.5 and
        // beta 2 the ratio is 4, and (d + 4x) * 0.5 equals 2x + 0.5d.
        if (c.alpha != 0) {
          const T ratio = c.beta / c.alpha;
          if (ratio != 1) same[k] = same[k] * ratio;
          same[k] = (d + same[k]) * c.alpha;
        } else if (c.beta != 1) {
          same[k] = same[k] * c.beta;
        }
        exact[k] = double(c.beta) * xs[k] + double(c.alpha) * e;
      }
      EXPECT_TRUE(SameBits(Values(x), same));
      EXPECT_TRUE(Near(Values(x), exact, 10 * Tol<T>()));
    }
  }
  // alpha 0 and beta 1 leave even NaN alone.
  Vector<T> x = Make<T>({T(kNaN), 1, 2, 3, 4, 5});
  // The vector has six elements to match the six rows of M, since op(M) is M itself here.
  x.AddDiagMat2(0, M, kNoTrans, 1);
  EXPECT_TRUE(std::isnan(x(0)));
  EXPECT_EQ(x(5), 5);
}

TEST(VectorArithOrder, AddDiagMat2IsNotTheDirectFormula) {
  // alpha * ((beta / alpha) * x + d) rounds differently from
  // beta * x + alpha * d: here beta / alpha = 1/3 is inexact, and the result
  // is 1.7500001 rather than 1.75.
  Matrix<float> M(1, 1);
  M(0, 0) = 0.5f;
  Vector<float> x = Make<float>({1});
  x.AddDiagMat2(3, M, kNoTrans, 1);
  const float ratio = 1.0f / 3.0f;
  // The 0.25 is the square of the single matrix element. The whole expression is in float, because
  // a double subexpression would hide the rounding under test.
  EXPECT_EQ(x(0), (0.25f + (1.0f * ratio)) * 3.0f);
  EXPECT_NE(x(0), 1.75f);
}

TYPED_TEST(VectorArithTest, AddDiagMatMatTakesRowOfMAgainstColumnOfN) {
  using T = TypeParam;
  const T alpha = T(0.8), beta = T(1.5);
  const int n = 5, len = 3;
  // The stored shapes change with the flags so that op(M) and op(N) keep their sizes. All four
  // combinations therefore have the same result length, and mixing up rows and columns would read
  // the wrong elements.
  for (MatrixTransposeType tm : {kNoTrans, kTrans}) {
    for (MatrixTransposeType tn : {kNoTrans, kTrans}) {
      // op(M) is n x len, op(N) is len x n.
      const Matrix<T> M = tm == kNoTrans ? RandomMatrix<T>(n, len, 1) : RandomMatrix<T>(len, n, 1);
      const Matrix<T> N = tn == kNoTrans ? RandomMatrix<T>(len, n, 2) : RandomMatrix<T>(n, len, 2);
      const std::vector<T> xs = RandomValues<T>(n, -2, 2, 9);
      Vector<T> x = Make(xs);
      x.AddDiagMatMat(alpha, M, tm, N, tn, beta);
      std::vector<T> same(n);
      std::vector<double> exact(n);
      for (int k = 0; k < n; ++k) {
        T d = 0;
        double e = 0;
        for (int l = 0; l < len; ++l) {
          // Only the n diagonal elements of the product are formed, each from row k of op(M) and
          // column k of op(N), at a cost of n * len multiplications.
          d = d + OpAt(N, tn, l, k) * OpAt(M, tm, k, l);
          e += double(OpAt(M, tm, k, l)) * double(OpAt(N, tn, l, k));
        }
        same[k] = d * alpha + beta * xs[k];
        exact[k] = double(alpha) * e + double(beta) * xs[k];
      }
      EXPECT_TRUE(SameBits(Values(x), same)) << tm << tn;
      EXPECT_TRUE(Near(Values(x), exact, 10 * Tol<T>())) << tm << tn;
    }
  }
}

// The sums are computed in one way for up to 64 rows or columns and in another above that. The two
// ways round differently, so the scalar model has to switch at the same size.
TYPED_TEST(VectorArithTest, RowAndColumnSumsOnBothSidesOf64) {
  using T = TypeParam;
  const T alpha = T(0.3), beta = T(-2);
  for (int big : {1, 63, 64, 65, 130}) {
    SCOPED_TRACE(big);
    // This is the length of the results; the summed dimension is the one that varies.
    const int small = 7;
    // AddRowSumMat: big rows; AddColSumMat: big columns.
    const Matrix<T> R = RandomMatrix<T>(big, small, big);
    const Matrix<T> C = RandomMatrix<T>(small, big, big + 1);
    const std::vector<T> xs = RandomValues<T>(small, -2, 2, 12);

    Vector<T> row_sums = Make(xs);
    row_sums.AddRowSumMat(alpha, R, beta);
    Vector<T> col_sums = Make(xs);
    col_sums.AddColSumMat(alpha, C, beta);

    std::vector<T> row_same(xs), col_same(xs);
    std::vector<double> row_exact(small), col_exact(small);
    for (int k = 0; k < small; ++k) {
      double re = 0, ce = 0;
      T rs = 0, cs = 0;
      for (int l = 0; l < big; ++l) {
        re += R(l, k);
        ce += C(k, l);
        if (big > 64) {
          rs = rs + T(1) * R(l, k);  // gemv against ones
          cs = cs + T(1) * C(k, l);
        } else {
          // Just the column sum is gathered here. For short sums the row version has no separate
          // total, because it adds each scaled row straight into the result below.
          cs = cs + C(k, l);
        }
      }
      row_exact[k] = double(beta) * xs[k] + double(alpha) * re;
      col_exact[k] = double(beta) * xs[k] + double(alpha) * ce;
      if (big > 64) {
        // Above 64 the total is formed first and alpha is applied to it once, as a matrix-vector
        // product does.
        row_same[k] = alpha * rs + beta * xs[k];
        col_same[k] = alpha * cs + beta * xs[k];
      } else {
        // Up to 64, the old value is scaled first and then each row is added with its own
        // multiplication by alpha, so there is one extra rounding per row. The column version
        // still scales its finished total once.
        row_same[k] = xs[k] * beta;
        for (int l = 0; l < big; ++l) row_same[k] = (R(l, k) * alpha) + row_same[k];
        col_same[k] = cs * alpha + xs[k] * beta;
      }
    }
    EXPECT_TRUE(SameBits(Values(row_sums), row_same));
    EXPECT_TRUE(SameBits(Values(col_sums), col_same));
    // With up to 130 terms the rounding errors pile up, hence a bound much wider than for single
    // operations.
    EXPECT_TRUE(Near(Values(row_sums), row_exact, 50 * Tol<T>()));
    EXPECT_TRUE(Near(Values(col_sums), col_exact, 50 * Tol<T>()));
  }
}

// ---- Reductions and tests ----

TYPED_TEST(VectorArithTest, SumAddsInIndexOrder) {
  using T = TypeParam;
  for (int n : kDims) {
    const std::vector<T> in = RandomValues<T>(n, -3, 3, 50 + n);
    T same = 0;
    double exact = 0;
    for (T e : in) {
      // The running total stays in T from start to end. Summing in double and rounding once would
      // be more accurate but would not match bit for bit.
      same = same + e;
      exact += e;
    }
    const T got = Make(in).Sum();
    EXPECT_TRUE(SameBits(std::vector<T>{got}, std::vector<T>{same}));
    EXPECT_NEAR(got, exact, Tol<T>() * (1 + n));
  }
}

TYPED_TEST(VectorArithTest, SumLogFoldsRunningProducts) {
  using T = TypeParam;
  EXPECT_EQ(Vector<T>().SumLog(), 0);
  // A thousand factors of 1e-5 would underflow as one product.
  Vector<T> tiny(1000);
  tiny.Set(T(1e-5));
  // The reference takes the logarithm of the rounded T(1e-5), because the rounding error of that
  // constant is counted a thousand times in the sum.
  EXPECT_NEAR(tiny.SumLog(), 1000 * std::log(double(T(1e-5))), 1e-3);
  const std::vector<T> in = RandomValues<T>(300, 0.001, 1000, 60);
  double exact = 0;
  for (T e : in) exact += std::log(double(e));
  EXPECT_NEAR(Make(in).SumLog(), exact, 1e-9 * std::fabs(exact) + 1e-4);
}

TEST(VectorArithOrder, SumLogDoesNotFoldAProductOfExactly1e10) {
  // 1e-10 stays in the running product, so the result is the logarithm of
  // the whole product; folding it first would round differently.
  Vector<double> v = Make<double>({1e-10, 7e9});
  EXPECT_EQ(v.SumLog(), std::log(1e-10 * 7e9));
  // This shows that the two ways really do round differently for these numbers; without it the
  // equality above would prove nothing about the order.
  EXPECT_NE(v.SumLog(), std::log(1e-10) + std::log(7e9));
}

TYPED_TEST(VectorArithTest, MaxAndMinWithIndexScanInOrder) {
  using T = TypeParam;
  int32_t i = -1;
  EXPECT_EQ(Make<T>({1, 3, 3, 2}).Max(&i), 3);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(Make<T>({2, 0, 5, 0}).Min(&i), 0);
  EXPECT_EQ(i, 1);
  // The versions with an index start from minus or plus infinity and replace it on a strict
  // comparison. A NaN loses every comparison and is passed over, even at the front.
  EXPECT_EQ(Make<T>({T(kNaN), 1}).Max(&i), 1);
  EXPECT_EQ(i, 1);
  // A tie at the head of a later block of four keeps the earlier position.
  EXPECT_EQ(Make<T>({3, 1, 1, 1, 3, 1, 1, 1, 3}).Max(&i), 3);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(Make<T>({1, -3, 1, 1, 1, -3, 1, 1}).Min(&i), -3);
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(std::isnan(Make<T>({T(kNaN), 1}).Max()));  // seeded by x_0
  EXPECT_TRUE(std::isnan(Make<T>({T(kNaN), 1}).Min()));
  // If no element wins a comparison, the start value and index 0 are returned, so index 0 alone
  // does not prove that the element there equals the returned value.
  EXPECT_EQ(Make<T>({T(kNaN), T(kNaN)}).Max(&i), -kInf);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(Make<T>({T(-kInf)}).Max(&i), -kInf);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(Make<T>({T(kNaN)}).Min(&i), kInf);
  // Every length around the blocks of four, with ties and NaN.
  for (int n = 1; n <= 13; ++n) {
    std::vector<T> in = RandomValues<T>(n, -3, 3, n);
    for (T& e : in) e = std::round(e);  // ties
    if (n > 5) in[n / 2] = T(kNaN);
    T best_max = T(-kInf), best_min = T(kInf);
    int at_max = 0, at_min = 0;
    for (int k = 0; k < n; ++k) {
      // The strict comparison keeps the first of several equal elements, which is the position the
      // vector code has to report.
      if (in[k] > best_max) { best_max = in[k]; at_max = k; }
      if (in[k] < best_min) { best_min = in[k]; at_min = k; }
    }
    const Vector<T> v = Make(in);
    EXPECT_EQ(v.Max(&i), best_max) << n;
    EXPECT_EQ(i, at_max) << n;
    EXPECT_EQ(v.Min(&i), best_min) << n;
    EXPECT_EQ(i, at_min) << n;
  }
}

TYPED_TEST(VectorArithTest, MaxAndMinWithIndexRejectAnEmptyVector) {
  using T = TypeParam;
  const Vector<T> v;
  int32_t i = 0;
  const std::string max_text = ErrorText([&] { v.Max(&i); });
  // The function name and the message are looked up separately, so the text between them is left
  // open.
  EXPECT_NE(max_text.find("Max():"), std::string::npos) << max_text;
  EXPECT_NE(max_text.find(") Empty vector"), std::string::npos) << max_text;
  const std::string min_text = ErrorText([&] { v.Min(&i); });
  EXPECT_NE(min_text.find("Min():"), std::string::npos) << min_text;
  EXPECT_NE(min_text.find(") Empty vector"), std::string::npos) << min_text;
}

TYPED_TEST(VectorArithTest, LogSumExpSumsAboveTheCutoff) {
  using T = TypeParam;
  // The exponential of -100 lies far below the cutoff and is left out, so the result is exactly
  // the maximum.
  EXPECT_EQ(Make<T>({0, -100}).LogSumExp(0), 0);
  // A positive argument sets the cutoff to the maximum minus that amount: with 5 the limit is -5,
  // so -3 counts and -6 is dropped. The negative argument below selects the default cutoff, which
  // keeps all three.
  EXPECT_NEAR(Make<T>({0, -3, -6}).LogSumExp(5), std::log(1 + std::exp(-3.0)),
              Tol<T>());
  EXPECT_NEAR(Make<T>({0, -3, -6}).LogSumExp(-1),
              std::log(1 + std::exp(-3.0) + std::exp(-6.0)), Tol<T>());
  // The default cutoff is max + ln(epsilon of T).
  const double eps_log = std::is_same_v<T, float> ? -15.942385 : -36.04365338911715;
  // An element half a unit above the default cutoff still adds to the sum. Half a unit below, it
  // is dropped and the result is exactly 0, so the two checks enclose the limit.
  const T inside = Make<T>({0, T(eps_log + 0.5)}).LogSumExp();
  EXPECT_GT(inside, 0);
  EXPECT_NEAR(inside, std::log1p(std::exp(eps_log + 0.5)), 1e-9);
  EXPECT_EQ(Make<T>({0, T(eps_log - 0.5)}).LogSumExp(), 0);
  // Random data: the double reference, and the same steps as a scalar loop.
  const std::vector<T> in = RandomValues<T>(200, -30, 30, 70);
  T m = in[0];
  for (T e : in) if (e > m) m = e;
  double exact = 0, s = 0;
  for (T e : in) exact += std::exp(double(e) - double(m));
  for (T e : in) {
    // The element is narrowed to float before the comparison even when T is double, while the
    // limit stays in T. The exponential is taken in T, but the total is kept in double.
    if (static_cast<float>(e) >= m - T(10)) s += std::exp(e - m);  // in T
  }
  EXPECT_NEAR(Make(in).LogSumExp(), double(m) + std::log(exact), 1e-5);
  EXPECT_EQ(Make(in).LogSumExp(10), T(double(m) + std::log(s)));
}

TYPED_TEST(VectorArithTest, NormCoversEveryKindOfP) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  // With p = 0 the norm counts the elements that differ from zero. A NaN differs from zero and
  // therefore counts.
  EXPECT_EQ(Make<T>({0, 2, 0, T(kNaN)}).Norm(0), 2);
  EXPECT_EQ(Make<T>({-1, 2}).Norm(1), 3);
  EXPECT_NEAR(Make<T>({3, 4}).Norm(2), 5, Tol<T>());
  // The cubes are 27 + 64 + 125 = 216, whose cube root is 6.
  EXPECT_NEAR(Make<T>({3, 4, 5}).Norm(3), 6, 10 * Tol<T>());
  // For p = infinity the norm is the largest magnitude, so -7 gives 7, and the NaN is passed over.
  EXPECT_EQ(Make<T>({-7, 2, T(kNaN), 5}).Norm(inf), 7);
  for (T p : {T(0.5), T(1), T(2), T(3), inf}) EXPECT_EQ(Vector<T>().Norm(p), 0) << p;
  // General p against the double formula, and the same steps in T.
  for (T p : {T(0.5), T(1.5), T(3), T(4.25)}) {
    const std::vector<T> in = RandomValues<T>(60, -4, 4, 80);
    double exact = 0;
    T s = 0;
    for (T e : in) {
      exact += std::pow(std::fabs(double(e)), double(p));
      // Each power is taken in double and rounded to T before it is added. The final root also
      // uses 1 / p as rounded in T, so computing 1 / p in double could change the result.
      s = s + T(std::pow(std::fabs(double(e)), double(p)));
    }
    const T got = Make(in).Norm(p);
    EXPECT_NEAR(got, std::pow(exact, 1 / double(p)), 20 * Tol<T>() * got) << p;
    EXPECT_EQ(got, T(std::pow(double(s), double(T(1) / p)))) << p;
  }
}

TEST(VectorArithOrder, NormRescalesWhenPowersOverflow) {
  // 1e20^3 overflows float: the norm is taken of the vector divided by its
  // largest magnitude, then scaled back.
  const float got = Make<float>({1e20f, 1e20f}).Norm(3);
  // Dividing by the scale leaves two elements of 1, whose 3-norm is the cube root of 2.
  EXPECT_NEAR(got / 1e20f, std::cbrt(2.0), 1e-6);
  const float neg = Make<float>({-3e20f, 1e20f}).Norm(4);
  // The scale is a magnitude, so the negative element sets it. The scaled vector is (-1, 1/3), and
  // its fourth powers sum to 1 + 1/81.
  EXPECT_NEAR(neg / 3e20f, std::pow(1 + std::pow(1 / 3.0, 4), 0.25), 1e-6);
  const double big = Make<double>({1e200, -1e200, 1e200}).Norm(2.5);
  EXPECT_NEAR(big / 1e200, std::pow(3.0, 1 / 2.5), 1e-12);
  // An infinite element gives no finite answer but must not loop.
  EXPECT_FALSE(std::isfinite(Make<float>({1, float(kInf)}).Norm(3)));
}

TYPED_TEST(VectorArithTest, IsZeroAndApproxEqual) {
  using T = TypeParam;
  EXPECT_TRUE(Make<T>({T(1e-7), T(-1e-7)}).IsZero(T(1e-6)));
  // The magnitude is what counts: a plain comparison would accept -2e-6 as being below the cutoff.
  EXPECT_FALSE(Make<T>({0, T(-2e-6)}).IsZero(T(1e-6)));
  EXPECT_TRUE(Vector<T>().IsZero(0));

  const Vector<T> a = Make<T>({1, 2, 3});
  EXPECT_TRUE(a.ApproxEqual(Make<T>({1, 2, 3}), 0));
  EXPECT_FALSE(a.ApproxEqual(Make<T>({1, 2, T(3.0001)}), 0));
  // Tolerance 0 asks for element-wise equality, so a vector that holds a NaN does not even equal
  // an identical one.
  EXPECT_FALSE(Make<T>({T(kNaN)}).ApproxEqual(Make<T>({T(kNaN)}), 0));
  // ||a - b|| = 0.1 against 0.01 * ||a|| = 0.0374.
  EXPECT_FALSE(a.ApproxEqual(Make<T>({1, 2, T(3.1)}), 0.01f));
  // The limit is now 0.05 * 3.742 = 0.187, which is above the distance of 0.1.
  EXPECT_TRUE(a.ApproxEqual(Make<T>({1, 2, T(3.1)}), 0.05f));
  // The sizes are checked both for exact comparison and for comparison with a tolerance.
  for (float tol : {0.0f, 0.5f}) {
    const std::string text = ErrorText([&] { a.ApproxEqual(Make<T>({1, 2}), tol); });
    EXPECT_NE(text.find("ApproxEqual: size mismatch 3 vs. 2"), std::string::npos)
        << text;
  }
}

// ---- Random fills and draws ----

float U(int r) { return static_cast<float>((r + 1.0) / 2147483649.0); }

TYPED_TEST(VectorArithTest, SetRandnDrawsTwicePerElement) {
  using T = TypeParam;
  std::srand(123);
  std::vector<T> want(25);
  for (T& e : want) {
    // The two draws stand in separate statements because C++ does not fix the order in which
    // operands of one expression are evaluated, and the first draw must feed the logarithm.
    const int r1 = std::rand();
    const int r2 = std::rand();
    // This is the Box-Muller transform: sqrt(-2 ln u1) * cos(2 pi u2). The logarithm is in float,
    // the root and cosine are in double, and the product is narrowed to float even when T is
    // double.
    const float a = -2.0f * std::log(U(r1));
    e = T(static_cast<float>(std::sqrt(double(a)) * std::cos(6.283185307179586 * double(U(r2)))));
  }
  const int next = std::rand();
  std::srand(123);
  Vector<T> v(25);
  v.SetRandn();
  EXPECT_TRUE(SameBits(Values(v), want));
  EXPECT_EQ(std::rand(), next);  // exactly 2n draws

  // Moments of a larger sample.
  Vector<T> big(20000);
  big.SetRandn();
  const double mean = big.Sum() / big.Dim();
  const double var = VecVec(big, big) / big.Dim() - mean * mean;
  // For 20000 samples the standard error is about 0.007 for the mean and 0.01 for the variance, so
  // both bounds leave at least five standard errors.
  EXPECT_NEAR(mean, 0, 0.05);
  EXPECT_NEAR(var, 1, 0.05);
}

TYPED_TEST(VectorArithTest, SetRandUniformDrawsOnceMoreThanItsDimension) {
  using T = TypeParam;
  std::srand(7);
  std::rand();  // the RandomState
  std::vector<T> want(30);
  for (T& e : want) e = T(U(std::rand()));
  const int next = std::rand();
  std::srand(7);
  Vector<T> v(30);
  v.SetRandUniform();
  EXPECT_TRUE(SameBits(Values(v), want));
  // Code that shares the std::rand stream sees its later values move if the number of draws
  // changes, so 31 draws for 30 elements is part of the tested behaviour.
  EXPECT_EQ(std::rand(), next);
  // Zero cannot occur because 1 is added to the draw before dividing. One can occur, since a
  // quotient just below 1 rounds up to 1 in float.
  for (T e : want) {
    EXPECT_GT(e, 0);
    EXPECT_LE(e, 1);
  }
}

TYPED_TEST(VectorArithTest, RandCategoricalFollowsTheWeights) {
  using T = TypeParam;
  std::srand(99);
  // An element with zero weight must not be chosen, so the single non-zero weight wins on each
  // call.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Make<T>({0, 0, 1}).RandCategorical(), 2);
  // Two draws per call: the state, then the threshold.
  const Vector<T> w = Make<T>({1, 2, 1});
  std::srand(5);
  std::rand();
  const T t = T(U(std::rand())) * T(4);
  // The threshold is a uniform draw times the total weight of 4. The running sums are 1, 3 and 4,
  // so a threshold of 2.5 would select index 1.
  const int want = t < 1 ? 0 : (t < 3 ? 1 : 2);
  const int next = std::rand();
  std::srand(5);
  EXPECT_EQ(w.RandCategorical(), want);
  EXPECT_EQ(std::rand(), next);
  std::vector<int> counts(3);
  for (int i = 0; i < 4000; ++i) ++counts[w.RandCategorical()];
  // The expected counts are 4000 times 1/4, 1/2 and 1/4. The standard deviation is about 27 to 32,
  // so a margin of 150 is more than four of them.
  EXPECT_NEAR(counts[0], 1000, 150);
  EXPECT_NEAR(counts[1], 2000, 150);
  EXPECT_NEAR(counts[2], 1000, 150);
}

TYPED_TEST(VectorArithTest, StreamInsertionWritesTheTextForm) {
  using T = TypeParam;
  std::ostringstream os;
  // The leading space and the newline belong to the text form, for the empty vector too, and the
  // separator shows where the first one ends.
  os << Make<T>({1, 2.5, -3}) << "|" << Vector<T>();
  EXPECT_EQ(os.str(), " [ 1 2.5 -3 ]\n| [ ]\n");
}

// ---- Integer instances ----

template <typename T>
class VectorIntArithTest : public ::testing::Test {};
using IntTypes = ::testing::Types<int8_t, int16_t, int32_t>;
TYPED_TEST_SUITE(VectorIntArithTest, IntTypes);

// The exact value reduced to the width of T.
template <typename T>
T WrapTo(int64_t v) {
  // Conversion to an unsigned type reduces modulo its width, and the last cast reads those bits as
  // signed. For int8_t, 10000 becomes 10000 - 39 * 256 = 16.
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<uint64_t>(v)));
}

TYPED_TEST(VectorIntArithTest, ApplyPowAbsWithSign) {
  using T = TypeParam;
  struct Case {
    std::vector<T> in;
    T p;
    bool include_sign;
    std::vector<T> want;
  };
  // For a negative integer power the result is the truncated reciprocal: 1 and -1 keep their
  // value, larger magnitudes give 0, and zero stays 0. In the second case the squares wrap for
  // int8_t and fit in the wider types.
  const std::vector<Case> cases = {
      {{-3, 2, 0}, 2, true, {-9, 4, 0}},
      {{100, -100}, 2, true, {WrapTo<T>(10000), WrapTo<T>(-10000)}},
      {{-1, 0, 1, 5, -7}, -1, true, {-1, 0, 1, 0, 0}},
      {{-2, 3}, 3, true, {-8, 27}},
      {{-3, 2}, 2, false, {9, 4}},
  };
  for (const Case& c : cases) {
    Vector<T> v = Make(c.in);
    v.ApplyPowAbs(c.p, c.include_sign);
    EXPECT_EQ(Values(v), c.want) << "p=" << int(c.p);
  }
  Vector<int32_t> big = Make<int32_t>({50000, -50000});
  // 2500000000 - 2^32 = -1794967296, so the positive input ends up negative, and the negative one
  // positive.
  big.ApplyPowAbs(2, true);  // 2.5e9 keeps its low 32 bits
  EXPECT_EQ(Values(big), (std::vector<int32_t>{WrapTo<int32_t>(2500000000LL),
                                               WrapTo<int32_t>(-2500000000LL)}));
}

TYPED_TEST(VectorIntArithTest, NormAndWrappingArithmetic) {
  using T = TypeParam;
  EXPECT_EQ(Make<T>({0, 3, 0, -4}).Norm(0), 2);
  EXPECT_EQ(Make<T>({3, -4}).Norm(1), 7);
  EXPECT_EQ(Make<T>({3, -4}).Norm(2), 5);
  // The cubes sum to 216, which is more than an int8_t can hold, so the sum must be kept in a
  // wider type to give 6.
  EXPECT_EQ(Make<T>({3, 4, 5}).Norm(3), 6);

  Vector<T> x = Make<T>({100, -100, 7});
  x.AddVec2(2, Make<T>({100, 3, -1}));
  // The first element is 100 + 2 * 100 * 100 = 20100, which wraps to -124 for int8_t. The others
  // are -100 + 2 * 9 = -82 and 7 + 2 * 1 = 9.
  EXPECT_EQ(Values(x), (std::vector<T>{WrapTo<T>(100 + 20000), -82, 9}));

  Vector<T> y = Make<T>({10, 20, 30});
  y.AddVecDivVec(3, Make<T>({7, 8, 9}), Make<T>({2, 0, -4}), 2);
  // Division truncates toward zero: 21 / 2 gives 10 and 27 / -4 gives -6. Where the divisor is 0
  // the element keeps its old value of 20 and is not scaled by beta either.
  EXPECT_EQ(Values(y), (std::vector<T>{10 + 20, 20, 60 - 6}));

  int32_t i = -1;
  EXPECT_EQ(Make<T>({-5, 7, 7, 1, 9, 9}).Max(&i), 9);
  EXPECT_EQ(i, 4);
  // The smallest value of the type cannot beat a start value equal to it, yet the result and index
  // 0 are still right.
  EXPECT_EQ(Make<T>({std::numeric_limits<T>::lowest()}).Max(&i),
            std::numeric_limits<T>::lowest());
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(Make<T>({1, -1}).ApproxEqual(Make<T>({1, -1}), 0));
  // ||(0, -1)|| = 1 against tol * ||(8, 6)|| = tol * 10.
  EXPECT_TRUE(Make<T>({8, 6}).ApproxEqual(Make<T>({8, 7}), 0.2f));
  // The limit is 0.05 * 10 = 0.5 here, below the distance of 1; with 0.2 it was 2.
  EXPECT_FALSE(Make<T>({8, 6}).ApproxEqual(Make<T>({8, 7}), 0.05f));
}

TYPED_TEST(VectorIntArithTest, ColumnSumsUpTo64ColumnsWrapInTheElementWidth) {
  using T = TypeParam;
  Matrix<T> M(3, 64);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 64; ++c) M(r, c) = static_cast<T>(r * 40 + c % 11 - 5);
  Vector<T> x = Make<T>({1, 2, 3});
  x.AddColSumMat(3, M, 2);
  for (int r = 0; r < 3; ++r) {
    int64_t s = 0;
    // Wrapping after each addition gives the same as wrapping once at the end, because both reduce
    // modulo the same power of two. Row 1 sums to 2551, which is -9 in int8_t, and the expected
    // element is -9 * 3 + 2 * 2 = -23.
    for (int c = 0; c < 64; ++c) s = WrapTo<T>(s + M(r, c));  // sum in T
    EXPECT_EQ(x(r), WrapTo<T>(s * 3 + 2 * (r + 1))) << r;
  }
}

// With 65 columns the sum takes the matrix-vector path, which for int16_t prints a message and
// ends the process with status 1. EXPECT_EXIT runs the call in a child process, so the remaining
// tests go on.
TEST(VectorIntArithDeath, ColumnSumsAbove64ColumnsReachTheGemvStub) {
  Matrix<int16_t> M(2, 65);
  Vector<int16_t> x(2);
  EXPECT_EXIT(x.AddColSumMat(1, M, 1), ::testing::ExitedWithCode(1),
              "gemv\\(\\) for int16 is not implemented yet\\.");
}

}  // namespace
}  // namespace kaldi

#include "matrix/matrix-functions.h"

#include <cmath>
#include <complex>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "fft/real-fft-pass.h"

namespace kaldi {
namespace {

using Cplx = std::complex<double>;

// X[k] = sum_n x[n] exp(s 2 pi i n k / N) in double, the angle reduced
// exactly (n k mod N) before it is formed. The N factors, one per reduced
// angle, are formed once.
std::vector<Cplx> ReferenceDft(const std::vector<Cplx>& x, bool forward) {
  const size_t N = x.size();
  const double s = forward ? -1.0 : 1.0;
  std::vector<Cplx> factor(N);
  for (size_t m = 0; m < N; ++m) {
    const double angle = s * 2.0 * M_PI * static_cast<double>(m) / N;
    factor[m] = Cplx(std::cos(angle), std::sin(angle));
  }
  std::vector<Cplx> out(N);
  for (size_t k = 0; k < N; ++k) {
    Cplx sum = 0;
    for (size_t n = 0, m = 0; n < N; ++n, m = (m + k) % N) {
      sum += x[n] * factor[m];
    }
    out[k] = sum;
  }
  return out;
}

template <typename Real>
Vector<Real> RandomVector(int dim, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Vector<Real> v(dim);
  for (int i = 0; i < dim; ++i) v(i) = static_cast<Real>(dist(gen));
  return v;
}

// The interleaved points of v as complex numbers.
template <typename Real>
std::vector<Cplx> AsComplex(const VectorBase<Real>& v) {
  std::vector<Cplx> x(v.Dim() / 2);
  for (size_t n = 0; n < x.size(); ++n) x[n] = Cplx(v(2 * n), v(2 * n + 1));
  return x;
}

int LargestPrimeFactor(int n) {
  int largest = 1;
  for (int p = 2; p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  return largest;
}

template <typename Real>
double Epsilon() {
  return std::is_same<Real, float>::value ? 1.2e-7 : 2.3e-16;
}

// Error bound for the mixed-radix transform of N values in [-1, 1]
// (outputs of size about sqrt(N)): a few roundings per level, and for the
// largest prime factor P a P-term sum whose powers z^p come from repeated
// multiplication of a twiddle that itself took up to P steps, so the error
// grows as P squared.
template <typename Real>
double Tolerance(int N) {
  const double P = LargestPrimeFactor(N);
  return Epsilon<Real>() * std::sqrt(static_cast<double>(N)) *
         (10 * (std::log2(N) + 1) + P * P);
}

// The direct sum advances its input twiddle by multiplication over all N
// inputs of an output.
template <typename Real>
double DirectTolerance(int N) {
  return 4 * Epsilon<Real>() * std::sqrt(static_cast<double>(N)) * N;
}

template <typename Real>
class TransformTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TransformTest, ElementTypes);

TEST(FactorizeTest, GivesPrimeFactorsInAscendingOrder) {
  const struct {
    int m;
    std::vector<int> want;
  } cases[] = {
      {1, {}},
      {2, {2}},
      {97, {97}},
      {360, {2, 2, 2, 3, 3, 5}},
      {1922, {2, 31, 31}},
      {841, {29, 29}},
      {512, {2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {2 * 37 * 37 * 41, {2, 37, 37, 41}},
      {1000003, {1000003}},
      // Below the precondition m >= 1: an empty list, not an endless loop.
      {0, {}},
      {-6, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> factors = {7, 7};  // cleared first
    Factorize(c.m, &factors);
    EXPECT_EQ(factors, c.want) << "m=" << c.m;
  }
}

TYPED_TEST(TransformTest, MixedRadixAndDirectTransformsMatchDoubleDft) {
  for (int N : {1, 2, 3, 5, 6, 12, 30, 97, 360, 400, 512, 1922, 2048}) {
    for (bool forward : {true, false}) {
      const Vector<TypeParam> input = RandomVector<TypeParam>(2 * N, N);
      const std::vector<Cplx> want = ReferenceDft(AsComplex(input), forward);

      Vector<TypeParam> fast(input);
      ComplexFft(&fast, forward);
      const double tol = Tolerance<TypeParam>(N);
      for (int k = 0; k < N; ++k) {
        ASSERT_NEAR(fast(2 * k), want[k].real(), tol) << "N=" << N << " k=" << k;
        ASSERT_NEAR(fast(2 * k + 1), want[k].imag(), tol)
            << "N=" << N << " k=" << k;
      }
      if (N > 400) continue;  // the direct sum is quadratic
      Vector<TypeParam> direct(2 * N);
      ComplexFft(input, &direct, forward);
      const double direct_tol = DirectTolerance<TypeParam>(N);
      for (int k = 0; k < N; ++k) {
        ASSERT_NEAR(direct(2 * k), want[k].real(), direct_tol)
            << "N=" << N << " k=" << k;
        ASSERT_NEAR(direct(2 * k + 1), want[k].imag(), direct_tol)
            << "N=" << N << " k=" << k;
      }
    }
  }
}

TYPED_TEST(TransformTest, ComplexForwardThenInverseScalesByN) {
  for (int N : {6, 12, 30, 97, 400, 512}) {
    const Vector<TypeParam> input = RandomVector<TypeParam>(2 * N, 5 * N);
    Vector<TypeParam> v(input);
    Vector<TypeParam> scratch;
    ComplexFft(&v, true, &scratch);
    ComplexFft(&v, false, &scratch);
    for (int i = 0; i < 2 * N; ++i) {
      ASSERT_NEAR(v(i), N * input(i), N * Tolerance<TypeParam>(N))
          << "N=" << N << " i=" << i;
    }
  }
}

// (ar + i ai)(br + i bi) with each of the four products rounded on its own
// before the sum or difference; the volatile stores keep the compiler from
// fusing a product into the addition.
template <typename Real>
void RoundedMul(Real ar, Real ai, Real br, Real bi, Real* cr, Real* ci) {
  volatile Real p1 = ar * br, p2 = ai * bi, p3 = ar * bi, p4 = ai * br;
  *cr = p1 - p2;
  *ci = p3 + p4;
}

// A transform whose length is one prime P is the combining step alone:
// X[r] = y0 + z y1 + z^2 y2 + ..., with z = rp^r stepped by multiplication,
// every complex product taken as two separately rounded products and a sum.
// A fused multiply-add anywhere in that step changes the last bits.
TYPED_TEST(TransformTest, PrimeLengthTransformRoundsEveryProductOnItsOwn) {
  using Real = TypeParam;
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (int P : {2, 3, 5, 7}) {
    for (bool forward : {true, false}) {
      for (int trial = 0; trial < 20; ++trial) {
        Vector<Real> v(2 * P);
        for (int i = 0; i < 2 * P; ++i) v(i) = static_cast<Real>(dist(gen));
        const Vector<Real> y(v);
        ComplexFft(&v, forward);

        Real rp_re, rp_im;
        fft_internal::UnitRoot<Real>(forward ? -1 : 1, 1.0, P, &rp_re, &rp_im);
        Real z_re = 1, z_im = 0;
        for (int r = 0; r < P; ++r) {
          Real acc_re, acc_im;
          RoundedMul(z_re, z_im, y(2), y(3), &acc_re, &acc_im);
          acc_re = y(0) + acc_re;
          acc_im = y(1) + acc_im;
          Real zp_re = z_re, zp_im = z_im;
          for (int p = 2; p < P; ++p) {
            Real t_re, t_im;
            RoundedMul(zp_re, zp_im, z_re, z_im, &t_re, &t_im);
            zp_re = t_re;
            zp_im = t_im;
            RoundedMul(zp_re, zp_im, y(2 * p), y(2 * p + 1), &t_re, &t_im);
            acc_re = acc_re + t_re;
            acc_im = acc_im + t_im;
          }
          ASSERT_EQ(v(2 * r), acc_re) << "P=" << P << " r=" << r;
          ASSERT_EQ(v(2 * r + 1), acc_im) << "P=" << P << " r=" << r;
          Real t_re, t_im;
          RoundedMul(z_re, z_im, rp_re, rp_im, &t_re, &t_im);
          z_re = t_re;
          z_im = t_im;
        }
      }
    }
  }
}

TYPED_TEST(TransformTest, InPlaceTransformOfFewerThanTwoPointsChangesNothing) {
  for (int dim : {0, 1, 2, 3}) {
    const Vector<TypeParam> input = RandomVector<TypeParam>(dim, dim);
    Vector<TypeParam> v(input);
    ComplexFft(&v, true);
    for (int i = 0; i < dim; ++i) EXPECT_EQ(v(i), input(i)) << dim;
  }
}

TYPED_TEST(TransformTest, OddDimensionLeavesTheLastValue) {
  Vector<TypeParam> v(5);
  const TypeParam values[5] = {1, 2, 3, 4, 9};
  for (int i = 0; i < 5; ++i) v(i) = values[i];
  ComplexFft(&v, true);
  // The twiddle exp(-i pi) comes from sine and cosine, so the difference
  // carries a rounding-sized error.
  EXPECT_NEAR(v(0), 4, 1e-6);   // (1 + 2i) + (3 + 4i)
  EXPECT_NEAR(v(1), 6, 1e-6);
  EXPECT_NEAR(v(2), -2, 1e-6);  // (1 + 2i) - (3 + 4i)
  EXPECT_NEAR(v(3), -2, 1e-6);
  EXPECT_EQ(v(4), 9);
}

TYPED_TEST(TransformTest, GivenScratchIsGrownAndKeptGrown) {
  Vector<TypeParam> scratch;
  Vector<TypeParam> v = RandomVector<TypeParam>(2 * 30, 1);
  ComplexFft(&v, true, &scratch);
  EXPECT_GE(scratch.Dim(), 30);
  Vector<TypeParam> small = RandomVector<TypeParam>(2 * 6, 2);
  ComplexFft(&small, true, &scratch);
  EXPECT_GE(scratch.Dim(), 30);
}

// Grouping the transforms of a level for the cache changes only the order
// in which whole transforms run, so the values are bit for bit those of
// one transform at a time.
TYPED_TEST(TransformTest, BlockingDoesNotChangeResults) {
  const int N = 1024, nffts = 6;  // 1024 float points fill 8192 bytes
  std::vector<int> factors;
  Factorize(N, &factors);
  const Vector<TypeParam> input = RandomVector<TypeParam>(2 * N * nffts, 3);
  Vector<TypeParam> together(input), one_by_one(input), scratch;
  ComplexFftRecursive(together.Data(), nffts, N, factors.data(),
                      factors.data() + factors.size(), true, &scratch);
  for (int f = 0; f < nffts; ++f) {
    ComplexFftRecursive(one_by_one.Data() + 2 * N * f, 1, N, factors.data(),
                        factors.data() + factors.size(), true, &scratch);
  }
  for (int i = 0; i < together.Dim(); ++i) {
    ASSERT_EQ(together(i), one_by_one(i)) << i;
  }
}

TYPED_TEST(TransformTest, RealTransformsGivePackedSpectrumOfDoubleDft) {
  for (int N : {2, 4, 6, 12, 30, 194, 400, 512}) {
    const Vector<TypeParam> input = RandomVector<TypeParam>(N, 9 * N);
    std::vector<Cplx> x(N);
    for (int n = 0; n < N; ++n) x[n] = input(n);
    const std::vector<Cplx> want = ReferenceDft(x, true);
    for (auto fft : {&RealFft<TypeParam>, &RealFftInefficient<TypeParam>}) {
      Vector<TypeParam> v(input);
      fft(&v, true);
      const double tol = Tolerance<TypeParam>(N);
      EXPECT_NEAR(v(0), want[0].real(), tol) << "N=" << N;
      EXPECT_NEAR(v(1), want[N / 2].real(), tol) << "N=" << N;
      for (int k = 1; k < N / 2; ++k) {
        ASSERT_NEAR(v(2 * k), want[k].real(), tol) << "N=" << N << " k=" << k;
        ASSERT_NEAR(v(2 * k + 1), want[k].imag(), tol)
            << "N=" << N << " k=" << k;
      }
    }
  }
}

TYPED_TEST(TransformTest, RealForwardThenInverseScalesByN) {
  for (int N : {2, 6, 12, 30, 400, 512}) {
    const Vector<TypeParam> input = RandomVector<TypeParam>(N, 13 * N);
    for (auto fft : {&RealFft<TypeParam>, &RealFftInefficient<TypeParam>}) {
      Vector<TypeParam> v(input);
      fft(&v, true);
      fft(&v, false);
      for (int i = 0; i < N; ++i) {
        ASSERT_NEAR(v(i), N * input(i), N * Tolerance<TypeParam>(N))
            << "N=" << N << " i=" << i;
      }
    }
  }
}

TYPED_TEST(TransformTest, RealTransformOfTwoValuesIsSumAndDifference) {
  for (auto fft : {&RealFft<TypeParam>, &RealFftInefficient<TypeParam>}) {
    Vector<TypeParam> v(2);
    v(0) = 3;
    v(1) = 5;
    fft(&v, true);
    EXPECT_EQ(v(0), 8);
    EXPECT_EQ(v(1), -2);
    Vector<TypeParam> empty;
    fft(&empty, true);
    EXPECT_EQ(empty.Dim(), 0);
  }
}

TYPED_TEST(TransformTest, DctRowsOfSquareMatrixAreOrthonormal) {
  Matrix<TypeParam> M(23, 23);
  ComputeDctMatrix(&M);
  const double tol = std::is_same<TypeParam, float>::value ? 1e-6 : 1e-14;
  for (int a = 0; a < 23; ++a) {
    for (int b = 0; b < 23; ++b) {
      double dot = 0;
      for (int n = 0; n < 23; ++n) dot += double(M(a, n)) * M(b, n);
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, tol) << a << "," << b;
    }
  }
}

TYPED_TEST(TransformTest, DctOfFewerRowsIsTheLeadingRowsOfTheSquareOne) {
  Matrix<TypeParam> square(23, 23), wide(13, 23);
  ComputeDctMatrix(&square);
  ComputeDctMatrix(&wide);
  for (int k = 0; k < 13; ++k) {
    for (int n = 0; n < 23; ++n) ASSERT_EQ(wide(k, n), square(k, n));
  }
}

TYPED_TEST(TransformTest, DctOfOneRowOrOneColumn) {
  Matrix<TypeParam> row(1, 7);
  ComputeDctMatrix(&row);
  for (int n = 0; n < 7; ++n) {
    EXPECT_EQ(row(0, n), static_cast<TypeParam>(std::sqrt(1.0 / 7)));
  }
  Matrix<TypeParam> column(5, 1);
  ComputeDctMatrix(&column);
  EXPECT_EQ(column(0, 0), 1);
  for (int k = 1; k < 5; ++k) {
    EXPECT_NEAR(column(k, 0), std::sqrt(2.0) * std::cos(M_PI * k / 2), 1e-6)
        << k;
  }
}

}  // namespace
}  // namespace kaldi

/*
 * Checks the complex and real transforms against a direct DFT computed in double, and against
 * results known in closed form: an impulse, a constant, a cosine, and a forward transform followed
 * by its inverse. The typed tests run for float and double, on random inputs whose seeds follow
 * from N, with most bounds taken from one tolerance that grows with N. Refused lengths are
 * recognised by the text of the thrown error. The last test compares a global allocation count
 * before and after repeated transforms.
 */
#include "fft/srfft.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/allocation_counter_for_test.h"

namespace kaldi {
namespace {

using Cplx = std::complex<double>;

// X[k] = sum_n x[n] exp(s 2 pi i n k / N) in double, the angle reduced
// exactly (n k mod N) before it is formed.
std::vector<Cplx> ReferenceDft(const std::vector<Cplx>& x, bool forward) {
  const size_t N = x.size();
  const double s = forward ? -1.0 : 1.0;
  std::vector<Cplx> out(N);
  for (size_t k = 0; k < N; ++k) {
    Cplx sum = 0;
    for (size_t n = 0; n < N; ++n) {
      // Keeps the angle within one turn however large n * k grows: for N = 8, n = 3, k = 5 the
      // product 15 reduces to 7, so the angle is 7/8 of a turn.
      const double angle = s * 2.0 * M_PI * static_cast<double>((n * k) % N) / N;
      sum += x[n] * Cplx(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

std::vector<double> RandomValues(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& e : v) e = dist(gen);
  return v;
}

// Error bound for an N-point transform of values in [-1, 1]: a few units
// of rounding per level, on outputs of size about sqrt(N).
template <typename Real>
double Tolerance(int N) {
  // About the spacing of Real just above 1. For float and N = 1024 the bound is 10 * 1.2e-7 * 32 *
  // 11, about 4.2e-4.
  const double eps = std::is_same<Real, float>::value ? 1.2e-7 : 2.3e-16;
  return 10 * eps * std::sqrt(static_cast<double>(N)) * (std::log2(N) + 1);
}

// Catches std::runtime_error and types derived from it; any other exception passes on to the
// caller. The message is copied into the result before the exception object is destroyed.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

template <typename Real>
class SplitRadixTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SplitRadixTest, ElementTypes);

TEST(SplitRadixComplexFftTest, RejectsLengthsThatAreNotPowersOfTwoAboveOne) {
  // 1 and 0 would pass the constructor's N & (N - 1) test and are refused by its N <= 1 test; 6 is
  // refused because 6 & 5 is 4.
  for (int N : {6, 1, 0, -4, 3, 1000}) {
    const std::string text =
        ErrorText([N] { SplitRadixComplexFft<float> fft(N); });
    // The function name and source path are part of the expected text, so moving the constructor
    // to another file changes what must be matched here.
    EXPECT_NE(text.find("SplitRadixComplexFft():fft/srfft.cc"),
              std::string::npos) << text;
    EXPECT_NE(text.find("SplitRadixComplexFft called with invalid number of "
                        "points " + std::to_string(N)),
              std::string::npos) << text;
  }
}

TEST(SplitRadixRealFftTest, RejectsBadLengthsShowingTheHalfLength) {
  // 5 and 9 have a power-of-two half but are not even lengths.
  const struct { int N; int shown; } cases[] = {
      {2, 1}, {0, 0}, {12, 6}, {100, 50}, {5, 2}, {9, 4}, {-8, -4}};
  // For 12, the half 6 reaches the complex constructor and is refused there. 5 is refused earlier,
  // in HalfOfRealLength, since its half 2 would be a valid complex length.
  for (const auto& c : cases) {
    const std::string text =
        ErrorText([&c] { SplitRadixRealFft<double> fft(c.N); });
    EXPECT_NE(text.find("SplitRadixComplexFft called with invalid number of "
                        "points " + std::to_string(c.shown)),
              std::string::npos) << "N = " << c.N << ": " << text;
  }
}

TYPED_TEST(SplitRadixTest, TwoPointTransformIsSumAndDifference) {
  SplitRadixComplexFft<TypeParam> fft(2);
  TypeParam re[2] = {3, 5}, im[2] = {-1, 2};
  fft.Compute(re, im, true);
  // Small integers are exact in both element types and two points need no rotation, so no
  // tolerance is used.
  EXPECT_EQ(re[0], 8);
  EXPECT_EQ(re[1], -2);
  EXPECT_EQ(im[0], 1);
  EXPECT_EQ(im[1], -3);
}

TYPED_TEST(SplitRadixTest, ComplexTransformMatchesDoubleDft) {
  // Lengths 2, 4 and 8 run only the unrolled butterflies; from 16 up the twiddle tables are used.
  // Both odd and even log2(N) occur, which matters to the block size in the bit reversal.
  for (int N : {2, 4, 8, 16, 32, 64, 128, 512, 1024}) {
    for (bool forward : {true, false}) {
      const std::vector<double> r = RandomValues(N, N);
      // A different seed from the real parts, so that exchanging the two parts would show.
      const std::vector<double> i = RandomValues(N, N + 1);
      std::vector<Cplx> x(N);
      for (int n = 0; n < N; ++n) x[n] = Cplx(r[n], i[n]);
      const std::vector<Cplx> want = ReferenceDft(x, forward);

      SplitRadixComplexFft<TypeParam> fft(N);
      std::vector<TypeParam> re(r.begin(), r.end()), im(i.begin(), i.end());
      fft.Compute(re.data(), im.data(), forward);
      // Filled from r and i again, because the call above has overwritten re and im with the
      // spectrum.
      std::vector<TypeParam> inter(2 * N);
      for (int n = 0; n < N; ++n) {
        inter[2 * n] = static_cast<TypeParam>(r[n]);
        inter[2 * n + 1] = static_cast<TypeParam>(i[n]);
      }
      fft.Compute(inter.data(), forward);

      const double tol = Tolerance<TypeParam>(N);
      for (int k = 0; k < N; ++k) {
        ASSERT_NEAR(re[k], want[k].real(), tol) << "N=" << N << " k=" << k;
        ASSERT_NEAR(im[k], want[k].imag(), tol) << "N=" << N << " k=" << k;
        // Both layouts run the same arithmetic.
        ASSERT_EQ(inter[2 * k], re[k]) << "N=" << N << " k=" << k;
        ASSERT_EQ(inter[2 * k + 1], im[k]) << "N=" << N << " k=" << k;
      }
    }
  }
}

TYPED_TEST(SplitRadixTest, ImpulseGivesOnesAndConstantGivesSpike) {
  const int N = 64;
  SplitRadixComplexFft<TypeParam> fft(N);
  std::vector<TypeParam> re(N, 0), im(N, 0);
  re[0] = 1;
  fft.Compute(re.data(), im.data(), true);
  for (int k = 0; k < N; ++k) {
    // The impulse stays at index 0 of each sub-transform, which is never rotated, so the results
    // are exact.
    EXPECT_EQ(re[k], 1) << k;
    EXPECT_EQ(im[k], 0) << k;
  }
  std::fill(re.begin(), re.end(), 1);
  std::fill(im.begin(), im.end(), 0);
  fft.Compute(re.data(), im.data(), true);
  EXPECT_NEAR(re[0], N, 1e-5);
  for (int k = 1; k < N; ++k) {
    EXPECT_NEAR(re[k], 0, 1e-5) << k;
    EXPECT_NEAR(im[k], 0, 1e-5) << k;
  }
}

TYPED_TEST(SplitRadixTest, ComplexForwardThenInverseScalesByN) {
  for (int N : {2, 4, 16, 256, 2048}) {
    const std::vector<double> v = RandomValues(2 * N, 7 * N);
    std::vector<TypeParam> x(v.begin(), v.end());
    SplitRadixComplexFft<TypeParam> fft(N);
    fft.Compute(x.data(), true);
    fft.Compute(x.data(), false);
    for (int n = 0; n < 2 * N; ++n) {
      // Neither direction divides by N, so the expected value and the error bound both carry the
      // factor N.
      ASSERT_NEAR(x[n], N * v[n], N * Tolerance<TypeParam>(N))
          << "N=" << N << " n=" << n;
    }
  }
}

// The packed spectrum: X[0] at 0, X[N/2] at 1, X[k] at 2k, 2k+1.
TYPED_TEST(SplitRadixTest, RealTransformGivesPackedSpectrumOfDoubleDft) {
  for (int N : {4, 8, 16, 32, 512, 1024}) {
    const std::vector<double> v = RandomValues(N, 3 * N);
    std::vector<Cplx> x(v.begin(), v.end());
    const std::vector<Cplx> want = ReferenceDft(x, true);

    std::vector<TypeParam> data(v.begin(), v.end());
    SplitRadixRealFft<TypeParam> fft(N);
    fft.Compute(data.data(), true);

    const double tol = Tolerance<TypeParam>(N);
    EXPECT_NEAR(data[0], want[0].real(), tol) << "N=" << N;
    EXPECT_NEAR(data[1], want[N / 2].real(), tol) << "N=" << N;
    // Stops below N/2 because a real input makes X[N - k] the conjugate of X[k]; the upper bins
    // are not stored.
    for (int k = 1; k < N / 2; ++k) {
      ASSERT_NEAR(data[2 * k], want[k].real(), tol) << "N=" << N << " k=" << k;
      ASSERT_NEAR(data[2 * k + 1], want[k].imag(), tol)
          << "N=" << N << " k=" << k;
    }
  }
}

TYPED_TEST(SplitRadixTest, RealForwardThenInverseScalesByN) {
  for (int N : {4, 8, 64, 512, 4096}) {
    const std::vector<double> v = RandomValues(N, 11 * N);
    std::vector<TypeParam> x(v.begin(), v.end());
    SplitRadixRealFft<TypeParam> fft(N);
    fft.Compute(x.data(), true);
    fft.Compute(x.data(), false);
    for (int n = 0; n < N; ++n) {
      ASSERT_NEAR(x[n], N * v[n], N * Tolerance<TypeParam>(N))
          << "N=" << N << " n=" << n;
    }
  }
}

TYPED_TEST(SplitRadixTest, CosineLandsInItsBinAndNyquistAtPositionOne) {
  const int N = 512, k0 = 37;
  std::vector<TypeParam> x(N);
  for (int n = 0; n < N; ++n) {
    // The cosine splits evenly between bins 37 and 475, giving N/2 = 256 in the stored one, at
    // position 74. The alternating 0.25 has no mirror bin, so its whole sum, 128, lands in bin
    // 256.
    x[n] = static_cast<TypeParam>(std::cos(2 * M_PI * k0 * n / N) +
                                  ((n % 2 == 0) ? 0.25 : -0.25));
  }
  SplitRadixRealFft<TypeParam> fft(N);
  fft.Compute(x.data(), true);
  const double tol = 1e-3;
  EXPECT_NEAR(x[0], 0, tol);
  EXPECT_NEAR(x[1], 0.25 * N, tol);  // the alternating part: bin N/2
  for (int k = 1; k < N / 2; ++k) {
    EXPECT_NEAR(x[2 * k], k == k0 ? N / 2.0 : 0.0, tol) << k;
    EXPECT_NEAR(x[2 * k + 1], 0, tol) << k;
  }
}

TYPED_TEST(SplitRadixTest, NoAllocationAfterTheFirstTransform) {
  const int N = 512;
  SplitRadixRealFft<TypeParam> real_fft(N);
  SplitRadixComplexFft<TypeParam> complex_fft(N);
  // The interleaved complex transform needs 2N values; the real one uses the first N of the same
  // array.
  std::vector<TypeParam> a(2 * N, 1), b(N, 0);
  real_fft.Compute(a.data(), true);
  complex_fft.Compute(a.data(), true);

  const long long before = zelvar::test_support::g_allocations.load();
  for (int i = 0; i < 10; ++i) {
    // Even i runs forward and odd i inverse, so both directions of all three Compute forms are
    // covered.
    real_fft.Compute(a.data(), i % 2 == 0);
    complex_fft.Compute(a.data(), i % 2 == 0);
    complex_fft.Compute(a.data(), b.data(), i % 2 == 0);
  }
  EXPECT_EQ(zelvar::test_support::g_allocations.load(), before);
}

}  // namespace
}  // namespace kaldi

#include "fft/srfft.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fft/real-fft-pass.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace {

// sqrt(1/2), written out per type so that both instances use the value
// rounded once from the exact one.
template <typename Real>
constexpr Real kSqrtHalf();
template <>
constexpr float kSqrtHalf<float>() { return 0.70710677f; }
template <>
constexpr double kSqrtHalf<double>() { return 0.7071067811865476; }

// One angle's three rotation coefficients: cos, -(sin + cos), sin - cos.
// The angle is a double expression rounded to the element type; its cosine
// and sine are taken in double and rounded back.
template <typename Real>
void RotationCoefficients(double angle_in_double, Real* c, Real* p, Real* q) {
  const Real angle = static_cast<Real>(angle_in_double);
  const Real cs = static_cast<Real>(std::cos(static_cast<double>(angle)));
  const Real sn = static_cast<Real>(std::sin(static_cast<double>(angle)));
  *c = cs;
  *p = -(sn + cs);
  *q = sn - cs;
}

// Multiplies count points (ar, ai) by exp(-i theta) and count points
// (br, bi) by exp(-3i theta), taking the coefficients from the six
// sub-arrays of `table` (stride `len` between sub-arrays). Every point is
// independent, so the loop runs several at once.
template <typename Real>
inline void RotateRange(Real* __restrict ar, Real* __restrict ai,
                        Real* __restrict br, Real* __restrict bi,
                        const Real* __restrict table, int32_t len,
                        int32_t count) {
  const Real* cn = table;
  const Real* spcn = cn + len;
  const Real* smcn = spcn + len;
  const Real* c3n = smcn + len;
  const Real* spc3n = c3n + len;
  const Real* smc3n = spc3n + len;
  for (int32_t j = 0; j < count; ++j) {
    const Real rA = ar[j], iA = ai[j], rB = br[j], iB = bi[j];
    const Real t = cn[j] * (rA + iA);
    ai[j] = spcn[j] * rA + t;
    ar[j] = smcn[j] * iA + t;
    const Real t3 = c3n[j] * (rB + iB);
    bi[j] = spc3n[j] * rB + t3;
    br[j] = smc3n[j] * iB + t3;
  }
}

// (lo[n], hi[n]) becomes (lo[n] + hi[n], lo[n] - hi[n]).
template <typename Real>
inline void SumDifference(Real* __restrict lo, Real* __restrict hi,
                          int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    const Real a = lo[n], b = hi[n];
    lo[n] = a + b;
    hi[n] = a - b;
  }
}

// The L-shaped butterfly: points a and b combine with a factor -i.
template <typename Real>
inline void LButterfly(Real* __restrict ar, Real* __restrict ai,
                       Real* __restrict br, Real* __restrict bi,
                       int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    const Real rA = ar[n], iA = ai[n], rB = br[n], iB = bi[n];
    ar[n] = rA + iB;
    ai[n] = iA - rB;
    br[n] = rA - iB;
    bi[n] = iA + rB;
  }
}

// The point pair at m/8 of a level: rotations by -pi/4 and -3pi/4, exact
// up to the rounding of sqrt(1/2).
template <typename Real>
inline void RotateEighth(Real* ar, Real* ai, Real* br, Real* bi) {
  const Real h = kSqrtHalf<Real>();
  const Real rA = *ar, iA = *ai, rB = *br, iB = *bi;
  *ar = h * (rA + iA);
  *ai = h * (iA - rA);
  *br = h * (iB - rB);
  *bi = -h * (rB + iB);
}

// The transforms of 2, 4 and 8 points: the same butterflies as the general
// level, unrolled, leaving the result in bit-reversed order.
template <typename Real>
inline void Radix2(Real* xr, Real* xi) {
  SumDifference(xr, xr + 1, 1);
  SumDifference(xi, xi + 1, 1);
}

template <typename Real>
inline void Radix4(Real* xr, Real* xi) {
  for (Real* x : {xr, xi}) {
    SumDifference(x, x + 2, 2);
    SumDifference(x, x + 1, 1);
  }
  const Real r2 = xr[2], i2 = xi[2], r3 = xr[3], i3 = xi[3];
  xr[2] = r2 + i3;
  xi[2] = i2 - r3;
  xr[3] = r2 - i3;
  xi[3] = i2 + r3;
}

template <typename Real>
inline void Radix8(Real* xr, Real* xi) {
  SumDifference(xr, xr + 4, 4);
  SumDifference(xi, xi + 4, 4);
  LButterfly(xr + 4, xi + 4, xr + 6, xi + 6, 2);
  RotateEighth(xr + 5, xi + 5, xr + 7, xi + 7);
  Radix4(xr, xi);
  Radix2(xr + 4, xi + 4);
  Radix2(xr + 6, xi + 6);
}

// Transforms 2^logn points when logn <= 3 and returns true; false otherwise.
template <typename Real>
inline bool ComputeSmall(Real* xr, Real* xi, int32_t logn) {
  switch (logn) {
    case 0: return true;
    case 1: Radix2(xr, xi); return true;
    case 2: Radix4(xr, xi); return true;
    case 3: Radix8(xr, xi); return true;
    default: return false;
  }
}

}  // namespace

template <typename Real>
SplitRadixComplexFft<Real>::SplitRadixComplexFft(int32_t N) {
  if (N <= 1 || (N & (N - 1)) != 0) {
    KALDI_ERR << "SplitRadixComplexFft called with invalid number of points "
              << N;
  }
  num_points_ = N;
  log_points_ = 0;
  while ((1 << log_points_) < N) ++log_points_;
  ComputeTables();
  scratch_.reset(new Real[N]);
}

template <typename Real>
SplitRadixComplexFft<Real>::~SplitRadixComplexFft() = default;

template <typename Real>
void SplitRadixComplexFft<Real>::ComputeTables() {
  const int32_t seed_bits = (log_points_ + 1) / 2;
  bit_reverse_seed_.reset(new int32_t[1 << seed_bits]);
  int32_t* seed = bit_reverse_seed_.get();
  seed[0] = 0;
  seed[1] = 1;
  for (int32_t j = 2; j <= seed_bits; ++j) {
    const int32_t t = 1 << (j - 1);
    for (int32_t i = 0; i < t; ++i) {
      seed[i + t] = 2 * seed[i] + 1;
      seed[i] = 2 * seed[i];
    }
  }

  if (log_points_ < 4) return;
  twiddle_tables_.reset(new std::unique_ptr<Real[]>[log_points_ - 3]);
  for (int32_t i = log_points_; i >= 4; --i) {
    const int32_t m = 1 << i, m4 = m / 4, m8 = m / 8;
    const int32_t len = m4 - 2;  // entries per sub-array
    std::unique_ptr<Real[]> table(new Real[6 * len]);
    Real* cn = table.get();
    Real* spcn = cn + len;
    Real* smcn = spcn + len;
    Real* c3n = smcn + len;
    Real* spc3n = c3n + len;
    Real* smc3n = spc3n + len;
    int32_t e = 0;
    for (int32_t n = 1; n < m4; ++n) {
      if (n == m8) continue;
      RotationCoefficients<Real>(n * 2.0 * M_PI / m, &cn[e], &spcn[e],
                                 &smcn[e]);
      RotationCoefficients<Real>(3 * n * 2.0 * M_PI / m, &c3n[e], &spc3n[e],
                                 &smc3n[e]);
      ++e;
    }
    twiddle_tables_[i - 4] = std::move(table);
  }
}

// Butterflies of the split-radix decomposition. Each step reads the values
// it replaces before writing any of them.
template <typename Real>
void SplitRadixComplexFft<Real>::ComputeRecursive(Real* xr, Real* xi,
                                                  int32_t logn) const {
  if (logn < 0) KALDI_ERR << "Error: logm is out of bounds in SRFFT";
  if (ComputeSmall(xr, xi, logn)) return;

  const int32_t m = 1 << logn, m2 = m / 2, m4 = m / 4, m8 = m / 8;

  // a. Sums into the first half, differences into the second.
  SumDifference(xr, xr + m2, m2);
  SumDifference(xi, xi + m2, m2);

  // b. The third and fourth quarters combine with a factor -i.
  Real* ar = xr + m2;
  Real* ai = xi + m2;
  Real* br = xr + m2 + m4;
  Real* bi = xi + m2 + m4;
  LButterfly(ar, ai, br, bi, m4);

  // c. Rotations by exp(-i theta) and exp(-3i theta), theta = 2 pi n / m,
  // with three multiplications each from the level's table; n = m/8 (a
  // rotation by -pi/4 and -3pi/4) has no table entry and uses sqrt(1/2).
  if (logn >= 4) {
    const int32_t len = m4 - 2;
    const Real* table = twiddle_tables_[logn - 4].get();
    // Table entry e serves n = e + 1 below m/8 and n = e + 2 above it.
    RotateRange(ar + 1, ai + 1, br + 1, bi + 1, table, len, m8 - 1);
    RotateRange(ar + m8 + 1, ai + m8 + 1, br + m8 + 1, bi + m8 + 1,
                table + (m8 - 1), len, m4 - m8 - 1);
  }
  RotateEighth(ar + m8, ai + m8, br + m8, bi + m8);

  // d. One half-size and two quarter-size transforms (the small ones
  // inline: they are most of the calls).
  if (!ComputeSmall(xr, xi, logn - 1)) ComputeRecursive(xr, xi, logn - 1);
  if (!ComputeSmall(ar, ai, logn - 2)) ComputeRecursive(ar, ai, logn - 2);
  if (!ComputeSmall(br, bi, logn - 2)) ComputeRecursive(br, bi, logn - 2);
}

// Works in blocks of 2^floor(logn/2): for each index o of the low block,
// the seed table gives the reversed partner and, through it, every pair
// inside the block rows, so no index is reversed bit by bit.
template <typename Real>
void SplitRadixComplexFft<Real>::BitReversePermute(Real* x,
                                                   int32_t logn) const {
  const int32_t* seed = bit_reverse_seed_.get();
  const int32_t n = 1 << (logn >> 1);
  for (int32_t o = 1; o < n; ++o) {
    const int32_t f = n * seed[o];
    std::swap(x[o], x[f]);
    for (int32_t g = 1; g < seed[o]; ++g) {
      std::swap(x[o + g * n], x[f + seed[g]]);
    }
  }
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real* xr, Real* xi,
                                         bool forward) const {
  // The inverse is the forward transform with real and imaginary parts
  // exchanged on the way in and out.
  if (!forward) std::swap(xr, xi);
  ComputeRecursive(xr, xi, log_points_);
  if (log_points_ > 1) {
    BitReversePermute(xr, log_points_);
    BitReversePermute(xi, log_points_);
  }
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real* x, bool forward) {
  const int32_t N = num_points_;
  Real* scratch = scratch_.get();
  // Deinterleave in place: real parts to the front half (safe in increasing
  // order, each read lies at or after its write), imaginary parts through
  // the scratch into the back half.
  for (int32_t i = 0; i < N; ++i) {
    x[i] = x[2 * i];
    scratch[i] = x[2 * i + 1];
  }
  std::copy(scratch, scratch + N, x + N);
  Compute(x, x + N, forward);
  std::copy(x + N, x + 2 * N, scratch);
  for (int32_t i = N - 1; i > 0; --i) {
    x[2 * i] = x[i];
    x[2 * i + 1] = scratch[i];
  }
  x[1] = scratch[0];
}

namespace {

// The complex point count of a real transform of N values. An odd N would
// pass its rounded-down half to the complex constructor and then be
// transformed as the wrong length, so it fails here with the complex
// constructor's own message.
int32_t HalfOfRealLength(int32_t N) {
  if (N % 2 != 0) {
    KaldiErrorMessage("SplitRadixComplexFft", __FILE__, __LINE__).stream()
        << "SplitRadixComplexFft called with invalid number of points "
        << N / 2;
  }
  return N / 2;
}

}  // namespace

template <typename Real>
SplitRadixRealFft<Real>::SplitRadixRealFft(int32_t N)
    : SplitRadixComplexFft<Real>(HalfOfRealLength(N)), num_real_points_(N) {
  const int32_t q = N / 4;
  real_twiddles_.reset(new Real[4 * q]);
  Real* w = real_twiddles_.get();
  fft_internal::RealFftTwiddles(N, true, w, w + q);
  fft_internal::RealFftTwiddles(N, false, w + 2 * q, w + 3 * q);
}

template <typename Real>
void SplitRadixRealFft<Real>::Compute(Real* x, bool forward) {
  const int32_t N = num_real_points_;
  const int32_t q = N / 4;
  const Real* w = real_twiddles_.get() + (forward ? 0 : 2 * q);
  if (forward) SplitRadixComplexFft<Real>::Compute(x, true);
  fft_internal::RealFftPass(x, N, w, w + q);
  if (forward) return;
  x[0] /= 2;
  x[1] /= 2;
  SplitRadixComplexFft<Real>::Compute(x, false);
  for (int32_t i = 0; i < N; ++i) x[i] *= 2;
}

template class SplitRadixComplexFft<float>;
template class SplitRadixComplexFft<double>;
template class SplitRadixRealFft<float>;
template class SplitRadixRealFft<double>;

}  // namespace kaldi

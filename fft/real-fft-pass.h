// The pass shared by the real FFTs (the split-radix one here and the
// mixed-radix one of matrix/matrix-functions): it turns the transform of N
// real values viewed as N/2 complex points into the packed real spectrum,
// and back. Internal to the transforms; not an interface of its own.
#ifndef FFT_REAL_FFT_PASS_H_
#define FFT_REAL_FFT_PASS_H_

#include <math.h>

#include <cstdint>

namespace kaldi {
namespace fft_internal {

// Sine and cosine of an angle in the element type: single precision for
// float (the angle already rounded to float), double for double.
inline void SinCos(float angle, float* s, float* c) { sincosf(angle, s, c); }
inline void SinCos(double angle, double* s, double* c) { sincos(angle, s, c); }

// exp(i * sign * 2 pi * k / n): the angle is a double division converted to
// the element type, as every twiddle of the transforms is formed.
template <typename Real>
inline void UnitRoot(int sign, double k, double n, Real* re, Real* im) {
  Real angle = static_cast<Real>(sign * 2.0 * M_PI * k / n);
  SinCos(angle, im, re);
}

// (ar + i ai) * (br + i bi), each product and sum rounded on its own.
template <typename Real>
inline void ComplexMul(Real ar, Real ai, Real br, Real bi, Real* cr,
                       Real* ci) {
  *cr = ar * br - ai * bi;
  *ci = ar * bi + ai * br;
}

// The twiddles of RealFftPass for N real values: for k = 1 .. N/4,
// w[k-1] = w[k-2] * exp(s 2 pi i / N) starting from w[-1] = -s, so
// exp(-2 pi i k / N) forward and -exp(2 pi i k / N) inverse. The running
// product is the defined form (not a fresh cosine per k), so a table built
// once gives exactly the values a per-call recurrence would.
template <typename Real>
void RealFftTwiddles(int32_t N, bool forward, Real* w_re, Real* w_im) {
  Real step_re, step_im;
  UnitRoot<Real>(forward ? -1 : 1, 1.0, N, &step_re, &step_im);
  Real re = forward ? 1 : -1, im = 0;
  for (int32_t k = 1; 2 * k <= N / 2; ++k) {
    Real t_re, t_im;
    ComplexMul(re, im, step_re, step_im, &t_re, &t_im);
    re = t_re;
    im = t_im;
    w_re[k - 1] = re;
    w_im[k - 1] = im;
  }
}

// Steps between the complex transform and the packed real spectrum, for
// N real values x (N even, N >= 2), with the twiddles of RealFftTwiddles
// for the same direction. Forward: x holds the N/2-point transform of
// B[k] = x[2k] + i x[2k+1] and becomes the packed spectrum. Inverse: x
// holds a packed spectrum and becomes the values whose inverse N/2-point
// transform (after halving x[0] and x[1]) gives N/2 times the real
// sequence, which the caller then doubles.
template <typename Real>
void RealFftPass(Real* x, int32_t N, const Real* w_re, const Real* w_im) {
  const int32_t H = N / 2;
  for (int32_t k = 1; 2 * k <= H; ++k) {
    const int32_t kk = H - k;
    const Real bk_re = x[2 * k], bk_im = x[2 * k + 1];
    const Real bkk_re = x[2 * kk], bkk_im = x[2 * kk + 1];
    // G = (B[k] + conj(B[k'])) / 2, E = -i (B[k] - conj(B[k'])) / 2.
    const Real g_re = (bk_re + bkk_re) / 2, g_im = (bk_im - bkk_im) / 2;
    const Real e_re = (bk_im + bkk_im) / 2, e_im = (bkk_re - bk_re) / 2;
    Real we_re, we_im;
    ComplexMul(w_re[k - 1], w_im[k - 1], e_re, e_im, &we_re, &we_im);
    x[2 * k] = g_re + we_re;
    x[2 * k + 1] = g_im + we_im;
    if (kk != k) {  // B[k'] = conj(G - w E)
      x[2 * kk] = g_re - we_re;
      x[2 * kk + 1] = -(g_im - we_im);
    }
  }
  const Real x0 = x[0], x1 = x[1];
  x[0] = x0 + x1;
  x[1] = x0 - x1;
}

}  // namespace fft_internal
}  // namespace kaldi

#endif  // FFT_REAL_FFT_PASS_H_

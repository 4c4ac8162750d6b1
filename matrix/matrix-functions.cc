#include "matrix/matrix-functions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fft/real-fft-pass.h"
#include "matrix/fast_matrix.h"

namespace kaldi {

using fft_internal::ComplexMul;
using fft_internal::UnitRoot;

template <typename Real>
void ComplexFft(const VectorBase<Real>& in, VectorBase<Real>* out,
                bool forward) {
  const int N = in.Dim() / 2;
  const int sign = forward ? -1 : 1;
  const Real* x = in.Data();
  Real* y = out->Data();
  // w is the twiddle of output m; it advances by the one-step root and is
  // refreshed from cosine and sine every fifth output, which bounds the
  // error that repeated multiplication accumulates.
  Real step_re, step_im;
  UnitRoot<Real>(sign, 1.0, N, &step_re, &step_im);
  Real w_re = 1, w_im = 0;
  for (int m = 0; m < N; ++m) {
    Real u_re = 1, u_im = 0, sum_re = 0, sum_im = 0;
    for (int n = 0; n < N; ++n) {
      Real p_re, p_im;
      ComplexMul(x[2 * n], x[2 * n + 1], u_re, u_im, &p_re, &p_im);
      sum_re = sum_re + p_re;
      sum_im = sum_im + p_im;
      Real t_re, t_im;
      ComplexMul(u_re, u_im, w_re, w_im, &t_re, &t_im);
      u_re = t_re;
      u_im = t_im;
    }
    y[2 * m] = sum_re;
    y[2 * m + 1] = sum_im;
    if (m % 5 == 0) {
      UnitRoot<Real>(sign, m + 1.0, N, &w_re, &w_im);
    } else {
      Real t_re, t_im;
      ComplexMul(w_re, w_im, step_re, step_im, &t_re, &t_im);
      w_re = t_re;
      w_im = t_im;
    }
  }
}

namespace {

// Transforms of one level larger than this many bytes in total run in
// groups of whole transforms that fit, each group finished through every
// deeper level before the next, so that a group stays in the cache.
constexpr int64_t kFftBlockBytes = 8192;

// Grows the scratch to at least n values (zeroed when it grows).
template <typename Real>
Real* GrowScratch(Vector<Real>* tmp_vec, int n) {
  if (tmp_vec->Dim() < n) tmp_vec->Resize(n, kSetZero);
  return tmp_vec->Data();
}

// Moves point q*P + p of each block to position p*Q + q, one component at a
// time through the scratch, so that sub-sequence p holds every P-th point
// starting at p.
template <typename Real>
void GatherSubsequences(Real* data, int nffts, int N, int P,
                        Vector<Real>* tmp_vec) {
  const int Q = N / P;
  Real* tmp = GrowScratch(tmp_vec, N);
  for (int f = 0; f < nffts; ++f) {
    Real* block = data + static_cast<int64_t>(f) * 2 * N;
    for (int comp = 0; comp < 2; ++comp) {
      for (int p = 0; p < P; ++p) {
        for (int q = 0; q < Q; ++q) tmp[p * Q + q] = block[2 * (q * P + p) + comp];
      }
      for (int n = 0; n < N; ++n) block[2 * n + comp] = tmp[n];
    }
  }
}

// Joins the P transformed sub-sequences Y_p of Q points in each block into
// the N-point transform: X[r*Q + q] = sum_p z^p Y_p[q] with
// z = rN^q rP^r.
template <typename Real>
void CombineSubsequences(Real* data, int nffts, int N, int P, bool forward,
                         Vector<Real>* tmp_vec) {
  const int Q = N / P;
  const int sign = forward ? -1 : 1;
  Real rn_re, rn_im, rp_re, rp_im;
  UnitRoot<Real>(sign, 1.0, N, &rn_re, &rn_im);
  UnitRoot<Real>(sign, 1.0, P, &rp_re, &rp_im);
  Real* tmp = GrowScratch(tmp_vec, 2 * P);
  for (int f = 0; f < nffts; ++f) {
    Real* block = data + static_cast<int64_t>(f) * 2 * N;
    Real w_re = 1, w_im = 0;
    for (int q = 0; q < Q; ++q) {
      Real z_re = w_re, z_im = w_im;
      for (int r = 0; r < P; ++r) {
        const Real* y1 = block + 2 * (Q + q);
        Real acc_re, acc_im;
        ComplexMul(z_re, z_im, y1[0], y1[1], &acc_re, &acc_im);
        acc_re = block[2 * q] + acc_re;
        acc_im = block[2 * q + 1] + acc_im;
        Real zp_re = z_re, zp_im = z_im;
        for (int p = 2; p < P; ++p) {
          Real t_re, t_im;
          ComplexMul(zp_re, zp_im, z_re, z_im, &t_re, &t_im);
          zp_re = t_re;
          zp_im = t_im;
          const Real* yp = block + 2 * (p * Q + q);
          ComplexMul(zp_re, zp_im, yp[0], yp[1], &t_re, &t_im);
          acc_re = acc_re + t_re;
          acc_im = acc_im + t_im;
        }
        tmp[2 * r] = acc_re;
        tmp[2 * r + 1] = acc_im;
        if (r != P - 1) {
          Real t_re, t_im;
          ComplexMul(z_re, z_im, rp_re, rp_im, &t_re, &t_im);
          z_re = t_re;
          z_im = t_im;
        }
      }
      for (int r = 0; r < P; ++r) {
        block[2 * (r * Q + q)] = tmp[2 * r];
        block[2 * (r * Q + q) + 1] = tmp[2 * r + 1];
      }
      Real t_re, t_im;
      ComplexMul(w_re, w_im, rn_re, rn_im, &t_re, &t_im);
      w_re = t_re;
      w_im = t_im;
    }
  }
}

}  // namespace

template <typename Real>
void ComplexFftRecursive(Real* data, int nffts, int N, const int* factor_begin,
                         const int* factor_end, bool forward,
                         Vector<Real>* tmp_vec) {
  if (factor_begin == factor_end) return;

  const int64_t fft_bytes = 2 * static_cast<int64_t>(N) * sizeof(Real);
  if (nffts > 1 && nffts * fft_bytes > kFftBlockBytes) {
    const int group = std::max<int64_t>(1, kFftBlockBytes / fft_bytes);
    if (group < nffts) {
      for (int done = 0; done < nffts; done += group) {
        ComplexFftRecursive(data + done * fft_bytes / sizeof(Real),
                            std::min(group, nffts - done), N, factor_begin,
                            factor_end, forward, tmp_vec);
      }
      return;
    }
  }

  const int P = *factor_begin;
  const int Q = N / P;
  if (P > 1 && Q > 1) GatherSubsequences(data, nffts, N, P, tmp_vec);
  ComplexFftRecursive(data, nffts * P, Q, factor_begin + 1, factor_end,
                      forward, tmp_vec);
  CombineSubsequences(data, nffts, N, P, forward, tmp_vec);
}

template <typename Real>
void ComplexFft(VectorBase<Real>* v, bool forward, Vector<Real>* tmp_work) {
  if (v->Dim() <= 1) return;
  const int N = v->Dim() / 2;
  std::vector<int> factors;
  Factorize(N, &factors);
  if (factors.empty()) return;
  Vector<Real> local_work;
  Vector<Real>* work = tmp_work != nullptr ? tmp_work : &local_work;
  ComplexFftRecursive(v->Data(), 1, N, factors.data(),
                      factors.data() + factors.size(), forward, work);
}

template <typename I>
void Factorize(I m, std::vector<I>* factors) {
  factors->clear();
  // m < 1 has no prime factorisation; without this test 0 and negative
  // values would never reach 1 below.
  if (m <= 1) return;
  static const int kSmallPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29};
  for (int p : kSmallPrimes) {
    while (m % p == 0) {
      factors->push_back(p);
      m /= p;
    }
    if (m == 1) return;
  }
  // Odd candidates from 31 on; a composite one never divides, its prime
  // factors having been divided out already.
  for (I j = 31; m != 1; j += 2) {
    while (m % j == 0) {
      factors->push_back(j);
      m /= j;
    }
  }
}

template <typename Real>
void RealFft(VectorBase<Real>* v, bool forward) {
  const int N = v->Dim();
  if (N == 0) return;
  Real* x = v->Data();
  if (forward) ComplexFft(v, true);
  const int q = N / 4;
  std::vector<Real> twiddles(2 * q);
  fft_internal::RealFftTwiddles(N, forward, twiddles.data(),
                                twiddles.data() + q);
  fft_internal::RealFftPass(x, N, twiddles.data(), twiddles.data() + q);
  if (forward) return;
  x[0] /= 2;
  x[1] /= 2;
  ComplexFft(v, false);
  zelvar::FastMatrix::ApplyRescale(static_cast<Real>(2), N, x);
}

template <typename Real>
void RealFftInefficient(VectorBase<Real>* v, bool forward) {
  const int N = v->Dim();
  if (N == 0) return;
  Vector<Real> c(2 * N);  // N complex points, zeros
  if (forward) {
    for (int i = 0; i < N; ++i) c(2 * i) = (*v)(i);
    ComplexFft(&c, true);
    std::copy(c.Data(), c.Data() + N, v->Data());
    (*v)(1) = c(N);  // the real part of bin N/2
  } else {
    // Rebuild the full Hermitian spectrum from the packed one.
    c(0) = (*v)(0);
    c(N) = (*v)(1);
    for (int i = 1; i < N / 2; ++i) {
      c(2 * i) = (*v)(2 * i);
      c(2 * i + 1) = (*v)(2 * i + 1);
      c(2 * (N - i)) = (*v)(2 * i);
      c(2 * (N - i) + 1) = -(*v)(2 * i + 1);
    }
    ComplexFft(&c, false);
    for (int i = 0; i < N; ++i) (*v)(i) = c(2 * i);
  }
}

template <typename Real>
void ComputeDctMatrix(Matrix<Real>* M) {
  const int K = M->NumRows();
  const int N = M->NumCols();
  if (K == 0 || N == 0) return;
  const Real n_as_real = static_cast<Real>(N);
  const Real first_row = static_cast<Real>(std::sqrt(1.0 / n_as_real));
  for (int n = 0; n < N; ++n) (*M)(0, n) = first_row;
  const Real g = static_cast<Real>(std::sqrt(2.0 / n_as_real));
  for (int k = 1; k < K; ++k) {
    for (int n = 0; n < N; ++n) {
      (*M)(k, n) = static_cast<Real>(static_cast<double>(g) *
                                     std::cos(((n + 0.5) * (M_PI / N)) * k));
    }
  }
}

template void ComplexFft<float>(VectorBase<float>*, bool, Vector<float>*);
template void ComplexFft<double>(VectorBase<double>*, bool, Vector<double>*);
template void ComplexFft<float>(const VectorBase<float>&, VectorBase<float>*,
                                bool);
template void ComplexFft<double>(const VectorBase<double>&,
                                 VectorBase<double>*, bool);
template void ComplexFftRecursive<float>(float*, int, int, const int*,
                                         const int*, bool, Vector<float>*);
template void ComplexFftRecursive<double>(double*, int, int, const int*,
                                          const int*, bool, Vector<double>*);
template void Factorize<int>(int, std::vector<int>*);
template void RealFft<float>(VectorBase<float>*, bool);
template void RealFft<double>(VectorBase<double>*, bool);
template void RealFftInefficient<float>(VectorBase<float>*, bool);
template void RealFftInefficient<double>(VectorBase<double>*, bool);
template void ComputeDctMatrix<float>(Matrix<float>*);
template void ComputeDctMatrix<double>(Matrix<double>*);

}  // namespace kaldi

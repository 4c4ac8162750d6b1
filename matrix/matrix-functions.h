// Fourier and cosine transforms on the library's vectors and matrices:
// complex FFTs of any length (mixed radix, in place) and a direct DFT for
// reference, the packed real FFT, and the DCT-II basis matrix. The
// split-radix transforms for power-of-two lengths are in fft/srfft.h.
//
//   kaldi::Vector<float> v(400);           // 400 real samples
//   kaldi::RealFft(&v, true);              // packed spectrum, in place
//
// Transforms are unnormalised, X[k] = sum_n x[n] exp(s 2 pi i n k / N) with
// s = -1 forward and +1 inverse, so forward then inverse multiplies by N.
// A complex sequence of N points is a vector of 2N values re0, im0, re1,
// im1, ... Nothing here keeps state between calls.
#ifndef MATRIX_MATRIX_FUNCTIONS_H_
#define MATRIX_MATRIX_FUNCTIONS_H_

#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Replaces the Dim() / 2 interleaved points of v by their transform (an odd
// last value is left alone). Any length; the work is O(N * sum of prime
// factors). `tmp_work`, when given, is scratch that is grown as needed and
// left grown, so repeated calls need not allocate.
template <typename Real>
void ComplexFft(VectorBase<Real>* v, bool forward,
                Vector<Real>* tmp_work = nullptr);

// The quadratic-time transform of `in` into `out`: same even dimension,
// distinct vectors. A reference for the fast transforms.
template <typename Real>
void ComplexFft(const VectorBase<Real>& in, VectorBase<Real>* out,
                bool forward);

// One level of the mixed-radix transform: transforms `nffts` consecutive
// blocks of N interleaved points at `data` in place. [factor_begin,
// factor_end) lists the prime factors of N in ascending order; tmp_vec is
// scratch (not null) that only grows.
template <typename Real>
void ComplexFftRecursive(Real* data, int nffts, int N, const int* factor_begin,
                         const int* factor_end, bool forward,
                         Vector<Real>* tmp_vec);

// Clears `factors` and fills it with the prime factors of m (m >= 1) in
// ascending order, with multiplicity; empty for m = 1 (and for m < 1).
template <typename I>
void Factorize(I m, std::vector<I>* factors);

// Forward: the Dim() = N real values (N even) become their packed spectrum,
// X[0] at position 0, X[N/2] at position 1, and the real and imaginary
// parts of X[k] at 2k, 2k+1 for 1 <= k < N/2. Inverse: a packed spectrum
// becomes N times the real sequence. Dimension 0 does nothing.
template <typename Real>
void RealFft(VectorBase<Real>* v, bool forward);

// The same results as RealFft through an N-point complex transform of a
// 2N-value copy; a reference for RealFft.
template <typename Real>
void RealFftInefficient(VectorBase<Real>* v, bool forward);

// Fills the K x N matrix with the DCT-II basis: row 0 is sqrt(1/N), row k
// is sqrt(2/N) cos(pi / N (n + 1/2) k). With K = N the rows are
// orthonormal; with K < N they are the first K rows of that matrix.
template <typename Real>
void ComputeDctMatrix(Matrix<Real>* M);

}  // namespace kaldi

#endif  // MATRIX_MATRIX_FUNCTIONS_H_

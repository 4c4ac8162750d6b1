// Split-radix FFTs for power-of-two lengths. All trigonometry happens once,
// at construction; a transform then uses only additions and multiplications
// (three real multiplications per rotation) and allocates nothing.
//
//   kaldi::SplitRadixRealFft<float> fft(512);   // built once per stream
//   fft.Compute(frame.Data(), true);            // packed spectrum, in place
//
// Transforms are unnormalised: X[k] = sum_n x[n] exp(s 2 pi i n k / N) with
// s = -1 forward and +1 inverse, so forward then inverse multiplies by N.
// The split-array Compute is const and may run on several threads at once;
// the interleaved and real transforms write the instance's scratch, so one
// instance serves one thread at a time.
#ifndef FFT_SRFFT_H_
#define FFT_SRFFT_H_

#include <cstdint>
#include <memory>

namespace kaldi {

// Complex FFT of N points, N a power of two of at least 2. Throws the
// toolkit error for any other N.
template <typename Real>
class SplitRadixComplexFft {
 public:
  explicit SplitRadixComplexFft(int32_t N);
  ~SplitRadixComplexFft();
  SplitRadixComplexFft(const SplitRadixComplexFft&) = delete;
  SplitRadixComplexFft& operator=(const SplitRadixComplexFft&) = delete;

  // Transforms N points held as N real parts and N imaginary parts, in
  // place; the result is in natural order.
  void Compute(Real* xr, Real* xi, bool forward) const;

  // Transforms N points held interleaved (re0, im0, re1, im1, ...) in 2N
  // values, in place.
  void Compute(Real* x, bool forward);

 private:
  void ComputeTables();
  // One split-radix pass over 2^logn points; leaves bit-reversed order.
  void ComputeRecursive(Real* xr, Real* xi, int32_t logn) const;
  // Permutes 2^logn values into bit-reversed order (an involution).
  void BitReversePermute(Real* x, int32_t logn) const;

  int32_t num_points_;
  int32_t log_points_;
  // Entry i is i with its ceil(log_points_ / 2) low bits reversed.
  std::unique_ptr<int32_t[]> bit_reverse_seed_;
  // Null when log_points_ < 4; otherwise table j holds the rotation
  // coefficients of the recursion level of 2^(j + 4) points: six sub-arrays
  // of m/4 - 2 values each (cos, -(sin + cos), sin - cos of theta, then the
  // same of 3 theta, for theta = 2 pi n / m, n = 1 .. m/4 - 1 except m/8).
  std::unique_ptr<std::unique_ptr<Real[]>[]> twiddle_tables_;
  // N values for the interleaved form, allocated with the tables so that a
  // stream's first frame allocates nothing either.
  std::unique_ptr<Real[]> scratch_;
};

// Real FFT of N values, N a power of two of at least 4, on top of a complex
// FFT of N/2 points. The forward result is packed in the same N places:
// position 0 holds X[0], position 1 holds X[N/2] (both real), positions
// 2k, 2k+1 hold the real and imaginary parts of X[k] for 1 <= k < N/2. The
// inverse takes that layout and returns N times the real sequence.
template <typename Real>
class SplitRadixRealFft : public SplitRadixComplexFft<Real> {
 public:
  explicit SplitRadixRealFft(int32_t N);

  void Compute(Real* x, bool forward);

 private:
  int32_t num_real_points_;
  // The twiddles of the pass that joins the two halves of the spectrum,
  // N/4 complex values per direction, computed once here: forward real
  // parts, forward imaginary parts, inverse real parts, inverse imaginary
  // parts.
  std::unique_ptr<Real[]> real_twiddles_;
};

}  // namespace kaldi

#endif  // FFT_SRFFT_H_

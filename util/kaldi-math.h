// Small numeric helpers of the toolkit code: greatest common divisor,
// rounding up to a power of two, the log-add of scores, and random draws from
// the C library's process-wide generator (seed it with srand for reproducible
// draws).
#ifndef UTIL_KALDI_MATH_H_
#define UTIL_KALDI_MATH_H_

#include <cstdint>
#include <type_traits>

#include "util/kaldi-error.h"

namespace kaldi {

// Kept for the interface of the random functions: the draws come from
// rand(), so the seed has no effect on any number.
struct RandomState {
  RandomState();
  int32_t seed;
};

// ln(2^-52) = -36.04365338911715: below this difference from the larger
// argument, the smaller one of a log-add no longer changes a double.
extern const double kMinLogDiffDouble;

// log(exp(x) + exp(y)) in double precision: the larger argument when the
// smaller lies more than -kMinLogDiffDouble below it.
double LogAdd(double x, double y);

// rand(): 0 to RAND_MAX (2147483647). `state` is ignored and may be null.
int32_t Rand(RandomState* state = nullptr);

// A draw from [min, max] (max >= min); max when they are equal, without
// drawing. Leans slightly to low values when the range does not divide 2^31.
int32_t RandInt(int32_t min, int32_t max);

// True with probability p. p == 0 and p == 1 draw nothing.
bool WithProb(float p);

// A Poisson-distributed count with mean `lambda`.
int32_t RandPoisson(float lambda);

// The smallest power of two not below n, for 1 <= n <= 2^30; 0 for n <= 0.
int32_t RoundUpToNearestPowerOfTwo(int32_t n);

// Greatest common divisor, never negative. Both zero raises the toolkit
// error.
template <class I>
I Gcd(I m, I n) {
  static_assert(std::is_integral<I>::value, "integer types only");
  if (m == 0 || n == 0) {
    if (m == 0 && n == 0) {
      KALDI_ERR << "Undefined GCD since m = " << m << ", n = " << n << ".";
    }
    return m == 0 ? (n > 0 ? n : -n) : (m > 0 ? m : -m);
  }
  while (true) {
    m %= n;
    if (m == 0) return n > 0 ? n : -n;
    n %= m;
    if (n == 0) return m > 0 ? m : -m;
  }
}

}  // namespace kaldi

#endif  // UTIL_KALDI_MATH_H_

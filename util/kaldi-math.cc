#include "util/kaldi-math.h"

#include <cmath>
#include <cstdlib>

namespace kaldi {

const double kMinLogDiffDouble = std::log(0x1p-52);

double LogAdd(double x, double y) {
  const double hi = x < y ? y : x;
  const double diff = x < y ? x - y : y - x;
  if (diff >= kMinLogDiffDouble) return hi + std::log1p(std::exp(diff));
  return hi;
}

RandomState::RandomState() : seed(Rand() + 27437) {}

int32_t Rand(RandomState* /*state*/) { return std::rand(); }

int32_t RandInt(int32_t min, int32_t max) {
  if (min == max) return max;
  return min + std::rand() % (max - min + 1);
}

bool WithProb(float p) {
  const float kRange = 2147483648.0f;  // RAND_MAX + 1
  if (p == 0) return false;
  if (p == 1) return true;
  // For a tiny p, p * kRange has too few bits to compare with one draw:
  // first draw an event of probability 2^-7 (16777215 / 2^31), then test
  // p * 128 against the rest.
  while (p * kRange < 128.0f) {
    if (std::rand() > 16777214) return false;
    p *= 128.0f;
    if (p == 0) return false;
    if (p == 1) return true;
  }
  return static_cast<float>(std::rand()) < p * kRange;
}

int32_t RandPoisson(float lambda) {
  const float limit = std::exp(-lambda);
  float product = 1.0f;
  int32_t k = 0;
  do {
    ++k;
    const float u =
        static_cast<float>((std::rand() + 1.0) / 2147483649.0);  // (0, 1]
    product *= u;
  } while (product > limit);
  return k - 1;
}

int32_t RoundUpToNearestPowerOfTwo(int32_t n) {
  if (n <= 0) return 0;
  // Unsigned, so that n above 2^30 (outside the domain) wraps instead of
  // overflowing.
  uint32_t v = static_cast<uint32_t>(n) - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return static_cast<int32_t>(v + 1);
}

}  // namespace kaldi

// Test-only signal of the pitch tests: a voice-like wave whose pitch the
// tracker can follow.
#ifndef ENGINE_FRONTEND_VOICE_FOR_TEST_H_
#define ENGINE_FRONTEND_VOICE_FOR_TEST_H_

#include <cmath>

#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace test_support {

// n samples at 16 kHz of eight harmonics of f0 Hz with falling amplitudes,
// on the 16-bit scale.
inline kaldi::Vector<float> Voice(int n, double f0) {
  kaldi::Vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    double value = 0.0;
    for (int h = 1; h <= 8; ++h) {
      value += std::sin(2 * 3.14159265358979 * f0 * h * i / 16000.0 + 0.3 * h) /
               h;
    }
    v(i) = static_cast<float>(8000.0 * value);
  }
  return v;
}

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_FRONTEND_VOICE_FOR_TEST_H_

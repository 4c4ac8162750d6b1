// Helpers for tests of matrix products: the base backend on its own (every
// slot is the reference loop), random operands from a fixed seed, the check
// of a float product against its double-precision value, and a backend that
// records which of its slots ran (behind a dispatcher that routes every
// product to it).
#ifndef NIMRA_MATH_BACKEND_BACKEND_FOR_TEST_H_
#define NIMRA_MATH_BACKEND_BACKEND_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nimra/math/backend/backend.h"
#include "nimra/math/backend/dispatch.h"

namespace zelvar {
namespace nimra {

class BaseBackend : public Backend {};

// n values drawn uniformly from [-range, range].
inline std::vector<float> RandomFloats(size_t n, uint32_t seed,
                                       float range = 2.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// c (m x n) = a (m x k) times b (n x k) transposed.
struct Shape {
  int m, n, k;
};

// Checks a float result against the double product (plus bias and old c),
// relative to the sum of the magnitudes that went into each output.
inline void ExpectNearDouble(const std::vector<float>& got, const Shape& s,
                             const std::vector<float>& a,
                             const std::vector<float>& b, const float* bias,
                             const std::vector<float>& old_c, bool accumulate,
                             const std::string& what) {
  for (int i = 0; i < s.m; ++i) {
    for (int j = 0; j < s.n; ++j) {
      double want = 0, scale = 0;
      for (int t = 0; t < s.k; ++t) {
        const double p = double(a[i * s.k + t]) * b[j * s.k + t];
        want += p;
        scale += std::fabs(p);
      }
      if (bias != nullptr) {
        want += bias[j];
        scale += std::fabs(bias[j]);
      }
      if (accumulate) {
        want += old_c[i * s.n + j];
        scale += std::fabs(old_c[i * s.n + j]);
      }
      ASSERT_NEAR(got[i * s.n + j], want, 1e-5 * scale + 1e-30)
          << what << " " << s.m << "x" << s.n << "x" << s.k << " at " << i
          << "," << j;
    }
  }
}

// Records which slots ran and with which key; its prepack slots return
// `handle`.
class RecordingBackend : public Backend {
 public:
  void MatMul(int, int, int, const float*, const float*, const float*, float*,
              bool) override {
    runs.push_back("plain");
  }
  const void* PrepackWeights(int, int, int, const float*, int key) override {
    keys.push_back(key);
    return handle;
  }
  void MatMulPrepacked(int, int, int, const float*, const void* packed,
                       const float*, float*, bool) override {
    runs.push_back(packed == handle ? "prepacked" : "prepacked, other handle");
  }
  void MatMulInt8(int, int, int, const int8_t*, const int8_t*, const int32_t*,
                  int32_t*, bool) override {
    runs.push_back("plain int8");
  }
  const void* PrepackWeightsInt8(int, int, int, const int8_t*,
                                 int key) override {
    keys.push_back(key);
    return handle;
  }
  void MatMulPrepackedInt8(int, int, int, const int8_t*, const void* packed,
                           const int32_t*, int32_t*, bool) override {
    runs.push_back(packed == handle ? "prepacked int8"
                                    : "prepacked int8, other handle");
  }

  const void* handle = nullptr;
  std::vector<int> keys;
  std::vector<std::string> runs;
};

// A Dispatch whose Select hands every product to a backend of the test's.
class RoutingDispatch : public Dispatch {
 public:
  explicit RoutingDispatch(Backend* target) : target_(target) {}
  Backend* Select(int, int, bool) override { return target_; }

 private:
  Backend* target_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_BACKEND_BACKEND_FOR_TEST_H_

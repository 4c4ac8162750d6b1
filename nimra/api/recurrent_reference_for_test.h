// Single steps of the recurrent layers in double precision, for the tests
// and benchmarks of the model classes that run them: the reset-after GRU
// step over precomputed projections and the LSTM step.
#ifndef NIMRA_API_RECURRENT_REFERENCE_FOR_TEST_H_
#define NIMRA_API_RECURRENT_REFERENCE_FOR_TEST_H_

#include <cmath>
#include <vector>

namespace zelvar {
namespace nimra {

inline double LogisticForTest(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// h' = z h + (1 - z) n with r = σ(xr + hr), z = σ(xz + hz),
// n = tanh(xn + r hn); gx and gh are the input-side and recurrent-side
// projections (reset, update, candidate), biases included.
inline void GruStepForTest(const std::vector<double>& gx,
                           const std::vector<double>& gh,
                           std::vector<double>* h) {
  const size_t H = h->size();
  for (size_t u = 0; u < H; ++u) {
    const double r = LogisticForTest(gx[u] + gh[u]);
    const double z = LogisticForTest(gx[H + u] + gh[H + u]);
    const double n = std::tanh(gx[2 * H + u] + r * gh[2 * H + u]);
    (*h)[u] = z * (*h)[u] + (1 - z) * n;
  }
}

// One step of a GRU layer: xw [3H, D] and hw [3H, H] by blocks, b the 4H
// biases (reset, update, input candidate, recurrent candidate).
inline void GruLayerStepForTest(const std::vector<float>& xw,
                                const std::vector<float>& hw, const float* b,
                                const std::vector<double>& x,
                                std::vector<double>* h) {
  const size_t H = h->size(), D = x.size();
  std::vector<double> gx(3 * H), gh(3 * H);
  for (size_t u = 0; u < 3 * H; ++u) {
    gx[u] = b[u];
    for (size_t d = 0; d < D; ++d) gx[u] += double(xw[u * D + d]) * x[d];
    gh[u] = u >= 2 * H ? b[u + H] : 0.0;
    for (size_t k = 0; k < H; ++k) gh[u] += double(hw[u * H + k]) * (*h)[k];
  }
  GruStepForTest(gx, gh, h);
}

// c' = σ(i) tanh(g) + σ(f) c, h' = σ(o) tanh(c') over the summed
// pre-activations a (input, candidate, forget, output).
inline void LstmStepForTest(const std::vector<double>& a,
                            std::vector<double>* h, std::vector<double>* c) {
  const size_t H = h->size();
  for (size_t u = 0; u < H; ++u) {
    (*c)[u] = LogisticForTest(a[u]) * std::tanh(a[H + u]) +
              LogisticForTest(a[2 * H + u]) * (*c)[u];
    (*h)[u] = LogisticForTest(a[3 * H + u]) * std::tanh((*c)[u]);
  }
}

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_RECURRENT_REFERENCE_FOR_TEST_H_

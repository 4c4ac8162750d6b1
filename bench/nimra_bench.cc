// Throughput of the NN engine's kernels that run on every output of every
// layer per frame: activations, bias adds, softmax rows and dot products
// (millions of elements per second, "Melem/s"), each beside the landed fast
// float kernels of the matrix library on the same sizes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "nimra/math/math.h"

namespace {

using zelvar::FastMatrix;
namespace nimra = zelvar::nimra;

constexpr int kActivationLength = 4096;

std::vector<float> RandomValues(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& e : v) e = dist(gen);
  return v;
}

void SetElements(benchmark::State& state, double elements_per_iteration) {
  state.counters["Melem/s"] =
      benchmark::Counter(elements_per_iteration / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Activations over 4096 elements ----

template <typename Kernel>
void RunActivation(benchmark::State& state, Kernel kernel) {
  const std::vector<float> x = RandomValues(kActivationLength, 1, -6, 6);
  std::vector<float> y(kActivationLength);
  for (auto _ : state) {
    kernel(kActivationLength, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  SetElements(state, kActivationLength);
}

void BM_NimraSigmoid(benchmark::State& state) {
  RunActivation(state, [](int n, const float* x, float* y) {
    nimra::VectorSigmoid(n, x, y, false);
  });
}
BENCHMARK(BM_NimraSigmoid);

void BM_NimraTanh(benchmark::State& state) {
  RunActivation(state, [](int n, const float* x, float* y) {
    nimra::VectorTanh(n, x, y, false);
  });
}
BENCHMARK(BM_NimraTanh);

void BM_NimraGeluExact(benchmark::State& state) {
  RunActivation(state, [](int n, const float* x, float* y) {
    nimra::VectorGelu(n, x, y, false);
  });
}
BENCHMARK(BM_NimraGeluExact);

void BM_NimraGeluApproximate(benchmark::State& state) {
  RunActivation(state, [](int n, const float* x, float* y) {
    nimra::VectorGelu(n, x, y, true);
  });
}
BENCHMARK(BM_NimraGeluApproximate);

void BM_NimraLeakyRelu(benchmark::State& state) {
  RunActivation(state, [](int n, const float* x, float* y) {
    nimra::VectorLeakyRelu(n, x, y, 0.2f);
  });
}
BENCHMARK(BM_NimraLeakyRelu);

// The landed matrix sigmoid over one row of the same length.
void BM_FastMatrixApplySigmoid(benchmark::State& state) {
  const std::vector<float> x = RandomValues(kActivationLength, 1, -6, 6);
  kaldi::Matrix<float> m(1, kActivationLength);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kActivationLength; ++i) m(0, i) = x[i];
    state.ResumeTiming();
    FastMatrix::ApplySigmoid(&m);
    benchmark::ClobberMemory();
  }
  SetElements(state, kActivationLength);
}
BENCHMARK(BM_FastMatrixApplySigmoid);

// ---- Bias add: rows x 1024 columns ----

void BM_NimraMatrixAddVector(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int cols = 1024;
  const std::vector<float> m = RandomValues(rows * cols, 2, -1, 1);
  const std::vector<float> v = RandomValues(cols, 3, -1, 1);
  std::vector<float> y(rows * cols);
  for (auto _ : state) {
    nimra::MatrixAddVector<float, void>(rows, cols, m.data(), v.data(),
                                        y.data(), false);
    benchmark::ClobberMemory();
  }
  SetElements(state, double(rows) * cols);
}
BENCHMARK(BM_NimraMatrixAddVector)->Arg(1)->Arg(8)->Arg(32);

// ---- Softmax rows of 512 and 4000 ----

void BM_NimraSoftmax(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> x = RandomValues(n, 4, -10, 10);
  std::vector<float> y(n);
  for (auto _ : state) {
    nimra::VectorSoftmax(n, x.data(), y.data());
    benchmark::ClobberMemory();
  }
  SetElements(state, n);
}
BENCHMARK(BM_NimraSoftmax)->Arg(512)->Arg(4000);

void BM_NimraLogSoftmax(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> x = RandomValues(n, 4, -10, 10);
  std::vector<float> y(n);
  for (auto _ : state) {
    nimra::VectorLogSoftmax(n, x.data(), y.data());
    benchmark::ClobberMemory();
  }
  SetElements(state, n);
}
BENCHMARK(BM_NimraLogSoftmax)->Arg(512)->Arg(4000);

void BM_FastMatrixApplySoftmax(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> x = RandomValues(n, 4, -10, 10);
  kaldi::Matrix<float> m(1, n);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) m(0, i) = x[i];
    state.ResumeTiming();
    FastMatrix::ApplySoftmax(&m);
    benchmark::ClobberMemory();
  }
  SetElements(state, n);
}
BENCHMARK(BM_FastMatrixApplySoftmax)->Arg(512)->Arg(4000);

// ---- Dot products ----

void BM_NimraDotVector(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> a = RandomValues(n, 5, -1, 1);
  const std::vector<float> b = RandomValues(n, 6, -1, 1);
  float out = 0;
  for (auto _ : state) {
    nimra::VectorDotVector(n, a.data(), b.data(), &out, false);
    benchmark::DoNotOptimize(out);
  }
  SetElements(state, n);
}
BENCHMARK(BM_NimraDotVector)->RangeMultiplier(2)->Range(64, 2048);

void BM_FastMatrixDotProduct(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> a = RandomValues(n, 5, -1, 1);
  const std::vector<float> b = RandomValues(n, 6, -1, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        FastMatrix::DotProduct(a.data(), b.data(), n, true));
  }
  SetElements(state, n);
}
BENCHMARK(BM_FastMatrixDotProduct)->RangeMultiplier(2)->Range(64, 2048);

}  // namespace

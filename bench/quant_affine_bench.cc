// Throughput of the quantised affine transforms that carry the fixed-point
// and quantised network layers: R input rows x C columns times U weight rows,
// reported in GOP/s (two operations per multiply-add), beside the float
// matrix product MatrixBase<float>::AddMatMat and the float affine transform
// on the same shape, and the saturating quantiser of the layer input
// (elements per second).
#include <cstdint>
#include <limits>
#include <random>

#include <benchmark/benchmark.h>

#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace {

using kaldi::Matrix;
using kaldi::Vector;
using zelvar::FastMatrix;

template <typename T>
Matrix<T> RandomMatrix(int32_t rows, int32_t cols, uint32_t seed) {
  std::mt19937 gen(seed);
  Matrix<T> m(rows, cols);
  if constexpr (std::is_floating_point<T>::value) {
    std::uniform_real_distribution<T> dist(-1, 1);
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < cols; ++c) m(r, c) = dist(gen);
  } else {
    std::uniform_int_distribution<int> dist(std::numeric_limits<T>::min(),
                                            std::numeric_limits<T>::max());
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < cols; ++c) m(r, c) = static_cast<T>(dist(gen));
  }
  return m;
}

void SetOps(benchmark::State& state) {
  const double ops = 2.0 * state.range(0) * state.range(1) * state.range(2);
  state.counters["GOP/s"] = benchmark::Counter(
      ops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Args: rows R, columns C, output units U.
void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({32, 512, 1024})->Args({8, 440, 1024})->Args({32, 1024, 1024});
}

// int8 input, int8 weights, int32 bias, one scale: the nnet3 fixed-point
// and nnet1 int8 layers.
template <typename In, typename W>
void BM_IntegerAffine(benchmark::State& state) {
  const int32_t rows = state.range(0), cols = state.range(1),
                units = state.range(2);
  const Matrix<In> in = RandomMatrix<In>(rows, cols, 1);
  const Matrix<W> weights = RandomMatrix<W>(units, cols, 2);
  Vector<int32_t> bias(units);
  Matrix<float> out(rows, units);
  for (auto _ : state) {
    FastMatrix::ApplyAffineTransform(in, weights, bias, 0.001f, &out);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
  SetOps(state);
}
BENCHMARK_TEMPLATE(BM_IntegerAffine, int8_t, int8_t)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_IntegerAffine, int16_t, int8_t)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_IntegerAffine, int16_t, int16_t)->Apply(Shapes);

// int8 with a float bias and per-unit scales: the quantised component.
void BM_Int8AffinePerUnitScales(benchmark::State& state) {
  const int32_t rows = state.range(0), cols = state.range(1),
                units = state.range(2);
  const Matrix<int8_t> in = RandomMatrix<int8_t>(rows, cols, 1);
  const Matrix<int8_t> weights = RandomMatrix<int8_t>(units, cols, 2);
  Vector<float> bias(units), scales(units);
  scales.Set(0.001f);
  Matrix<float> out(rows, units);
  for (auto _ : state) {
    FastMatrix::ApplyAffineTransform(in, weights, bias, scales, &out, nullptr);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
  SetOps(state);
}
BENCHMARK(BM_Int8AffinePerUnitScales)->Apply(Shapes);

// The float yardstick: out = in * W^T through the matrix library's product.
void BM_FloatAddMatMat(benchmark::State& state) {
  const int32_t rows = state.range(0), cols = state.range(1),
                units = state.range(2);
  const Matrix<float> in = RandomMatrix<float>(rows, cols, 1);
  const Matrix<float> weights = RandomMatrix<float>(units, cols, 2);
  Matrix<float> out(rows, units);
  for (auto _ : state) {
    out.AddMatMat(1.0f, in, kaldi::kNoTrans, weights, kaldi::kTrans, 0.0f);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
  SetOps(state);
}
BENCHMARK(BM_FloatAddMatMat)->Apply(Shapes);

// The float affine transform of the float-mode layers (one dot product per
// output).
void BM_FloatAffine(benchmark::State& state) {
  const int32_t rows = state.range(0), cols = state.range(1),
                units = state.range(2);
  const Matrix<float> in = RandomMatrix<float>(rows, cols, 1);
  const Matrix<float> weights = RandomMatrix<float>(units, cols, 2);
  Vector<float> bias(units);
  Matrix<float> out;
  for (auto _ : state) {
    FastMatrix::ApplyAffineTransform(in, weights, bias, &out);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
  SetOps(state);
}
BENCHMARK(BM_FloatAffine)->Args({32, 512, 1024});

// Quantising one chunk of layer input (R x C floats) to int8.
void BM_SaturatingQuantize(benchmark::State& state) {
  const int32_t rows = state.range(0), cols = state.range(1);
  const Matrix<float> in = RandomMatrix<float>(rows, cols, 3);
  Matrix<int8_t> out(rows, cols);
  for (auto _ : state) {
    FastMatrix::SaturatingQuantize(in, 127.0f, &out);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_SaturatingQuantize)->Args({32, 512});

}  // namespace

BENCHMARK_MAIN();

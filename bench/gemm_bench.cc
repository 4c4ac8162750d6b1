// Speed of the matrix products the acoustic model spends its time in: the
// layers' AddMatMat(1, in, kNoTrans, W, kTrans, 1) for in-rows 8, 32, 128 x
// inner 256, 512, 1024 x out 512, 1024, 2048, and AddMatVec(1, W, kNoTrans,
// x, 1) for inner 256, 512, 1024 x out 512, 1024, 2048. Beside each, the same
// shape through Eigen's single-threaded product (Eigen may reorder and fuse
// multiply-adds; the library may not), and for a few shapes the plain loop.
// The FLOPS column counts 2 * rows * inner * out per product.
#include <random>
#include <string>

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include "matrix/fast_gemm.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace {

using RowMajor =
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

template <typename M>
void FillRandom(M* m, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int r = 0; r < m->NumRows(); ++r)
    for (int c = 0; c < m->NumCols(); ++c) (*m)(r, c) = dist(gen);
}

void SetFlops(benchmark::State& state, double flops_per_call) {
  state.counters["FLOPS"] = benchmark::Counter(
      flops_per_call, benchmark::Counter::kIsIterationInvariantRate,
      benchmark::Counter::kIs1000);
  state.SetLabel(zelvar::fast_gemm::IsaName(zelvar::fast_gemm::ActiveIsa()));
}

// out += in * W^T with the library's matrices (padded rows, as the layers
// have them).
void BM_AddMatMat(benchmark::State& state) {
  const int rows = state.range(0), inner = state.range(1), out = state.range(2);
  kaldi::Matrix<float> in(rows, inner), w(out, inner), y(rows, out);
  FillRandom(&in, 1);
  FillRandom(&w, 2);
  for (auto _ : state) {
    y.AddMatMat(1.0f, in, kaldi::kNoTrans, w, kaldi::kTrans, 1.0f);
    benchmark::DoNotOptimize(y.Data());
    benchmark::ClobberMemory();
  }
  SetFlops(state, 2.0 * rows * inner * out);
}

void BM_EigenMatMat(benchmark::State& state) {
  const int rows = state.range(0), inner = state.range(1), out = state.range(2);
  RowMajor in = RowMajor::Random(rows, inner), w = RowMajor::Random(out, inner);
  RowMajor y = RowMajor::Zero(rows, out);
  for (auto _ : state) {
    y.noalias() += in * w.transpose();
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  SetFlops(state, 2.0 * rows * inner * out);
}

// The plain loop, for a sense of what the kernels gain.
void BM_PlainMatMat(benchmark::State& state) {
  const int rows = state.range(0), inner = state.range(1), out = state.range(2);
  kaldi::Matrix<float> in(rows, inner), w(out, inner), y(rows, out);
  FillRandom(&in, 1);
  FillRandom(&w, 2);
  for (auto _ : state) {
    zelvar::fast_gemm::GemmWith<float>(
        zelvar::fast_gemm::Isa::kReference, 1.0f, kaldi::kNoTrans, in.Data(),
        rows, inner, in.Stride(), kaldi::kTrans, w.Data(), w.Stride(), 1.0f,
        y.Data(), rows, out, y.Stride());
    benchmark::DoNotOptimize(y.Data());
    benchmark::ClobberMemory();
  }
  SetFlops(state, 2.0 * rows * inner * out);
}

// y += W x, W being out x inner (FastBlas::gemv underneath).
void BM_AddMatVec(benchmark::State& state) {
  const int inner = state.range(0), out = state.range(1);
  kaldi::Matrix<float> w(out, inner), xm(1, inner);
  FillRandom(&w, 3);
  FillRandom(&xm, 4);
  kaldi::Vector<float> x(inner), y(out);
  x.CopyRowFromMat(xm, 0);
  for (auto _ : state) {
    y.AddMatVec(1.0f, w, kaldi::kNoTrans, x, 1.0f);
    benchmark::DoNotOptimize(y.Data());
    benchmark::ClobberMemory();
  }
  SetFlops(state, 2.0 * inner * out);
}

void BM_PlainMatVec(benchmark::State& state) {
  const int inner = state.range(0), out = state.range(1);
  kaldi::Matrix<float> w(out, inner), x(1, inner), y(1, out);
  FillRandom(&w, 3);
  FillRandom(&x, 4);
  for (auto _ : state) {
    zelvar::fast_gemm::GemvWith<float>(
        zelvar::fast_gemm::Isa::kReference, kaldi::kNoTrans, out, inner, 1.0f,
        w.Data(), w.Stride(), x.Data(), 1, 1.0f, y.Data(), 1);
    benchmark::DoNotOptimize(y.Data());
    benchmark::ClobberMemory();
  }
  SetFlops(state, 2.0 * inner * out);
}

void BM_EigenMatVec(benchmark::State& state) {
  const int inner = state.range(0), out = state.range(1);
  RowMajor w = RowMajor::Random(out, inner);
  Eigen::VectorXf x = Eigen::VectorXf::Random(inner);
  Eigen::VectorXf y = Eigen::VectorXf::Zero(out);
  for (auto _ : state) {
    y.noalias() += w * x;
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  SetFlops(state, 2.0 * inner * out);
}

void LayerShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "inner", "out"});
  for (int rows : {8, 32, 128})
    for (int inner : {256, 512, 1024})
      for (int out : {512, 1024, 2048}) b->Args({rows, inner, out});
}

void VectorShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"inner", "out"});
  for (int inner : {256, 512, 1024})
    for (int out : {512, 1024, 2048}) b->Args({inner, out});
}

BENCHMARK(BM_AddMatMat)->Apply(LayerShapes)->MinTime(0.1);
BENCHMARK(BM_EigenMatMat)->Apply(LayerShapes)->MinTime(0.1);
BENCHMARK(BM_PlainMatMat)
    ->ArgNames({"rows", "inner", "out"})
    ->Args({32, 512, 1024})
    ->Args({128, 1024, 2048})
    ->MinTime(0.1);
BENCHMARK(BM_AddMatVec)->Apply(VectorShapes)->MinTime(0.1);
BENCHMARK(BM_EigenMatVec)->Apply(VectorShapes)->MinTime(0.1);
BENCHMARK(BM_PlainMatVec)
    ->ArgNames({"inner", "out"})
    ->Args({512, 1024})
    ->Args({1024, 2048})
    ->MinTime(0.1);

}  // namespace

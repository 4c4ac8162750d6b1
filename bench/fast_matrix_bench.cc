// Throughput of the fast float kernels that run on every frame and layer:
// the dot product and matrix-vector product (FLOP/s, two per multiply-add),
// and the activations sigmoid, softmax and log (elements per second), each
// beside its plain scalar twin or reference kernel.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace {

using zelvar::FastMatrix;

// A fixed seed makes the values repeat from run to run, so a fast kernel and its slow twin that
// pass the same size, seed and range are timed on identical inputs.
std::vector<float> RandomValues(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& e : v) e = dist(gen);
  return v;
}

void SetFlops(benchmark::State& state, double flops_per_iteration) {
  // The counter takes the work of one iteration; the library multiplies it by the iteration count
  // and divides by elapsed time. A dot product with n = 1024 passes 2048.
  state.counters["FLOP/s"] = benchmark::Counter(
      flops_per_iteration, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Dot products ----

void BM_DotProduct(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> a = RandomValues(n, 1, -1, 1);
  const std::vector<float> b = RandomValues(n, 2, -1, 1);
  for (auto _ : state) {
    // The result is otherwise unused, so without DoNotOptimize the compiler could drop the work
    // being timed.
    benchmark::DoNotOptimize(FastMatrix::DotProduct(a.data(), b.data(), n, true));
  }
  SetFlops(state, 2.0 * n);
}
BENCHMARK(BM_DotProduct)->Arg(40)->Arg(256)->Arg(1024)->Arg(4096);

void BM_SlowInnerProduct(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> a = RandomValues(n, 1, -1, 1);
  const std::vector<float> b = RandomValues(n, 2, -1, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zelvar::SlowInnerProduct<float, float>(a.data(), b.data(), n));
  }
  SetFlops(state, 2.0 * n);
}
// Keep these sizes equal to those of BM_DotProduct, so that the two can be compared size by size.
BENCHMARK(BM_SlowInnerProduct)->Arg(40)->Arg(256)->Arg(1024)->Arg(4096);

// One layer's matrix-vector product, rows x cols.
void BM_AddMatVec(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int cols = static_cast<int>(state.range(1));
  kaldi::Matrix<float> M(rows, cols);
  // Widening rows first makes the product a size_t rather than an int. The values are packed row
  // by row: with 40 columns, element (2, 5) is at 2 * 40 + 5 = 85.
  const std::vector<float> values = RandomValues(size_t(rows) * cols, 3, -1, 1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) M(r, c) = values[size_t(r) * cols + c];
  }
  kaldi::Vector<float> v(cols), y(rows);
  for (auto _ : state) {
    FastMatrix::AddMatVec(1.0f, M, v, 0.0f, &y, true);
    benchmark::DoNotOptimize(y.Data());
  }
  // Starting from 2.0 keeps the whole product in double; 1024 x 1024 gives 2097152 operations per
  // iteration.
  SetFlops(state, 2.0 * rows * cols);
}
BENCHMARK(BM_AddMatVec)->Args({23, 40})->Args({256, 440})->Args({1024, 1024});

// ---- Activations on a block of rows (one chunk of frames) ----

// A rows x cols matrix of values in [lo, hi), and a copy to restore from.
struct Block {
  // Fills only source; the caller must copy it into work before each use.
  Block(int rows, int cols, float lo, float hi)
      : source(rows, cols), work(rows, cols) {
    const std::vector<float> v = RandomValues(size_t(rows) * cols, 4, lo, hi);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) source(r, c) = v[size_t(r) * cols + c];
    }
  }
  kaldi::Matrix<float> source;
  kaldi::Matrix<float> work;
};

// The kernel overwrites its argument, so work is restored from source before each call, with the
// clock paused to keep the copy out of the result. Without the restore, log would run on its own
// output, which is negative for inputs below 1.
void BM_Activation(benchmark::State& state,
                   void (*apply)(kaldi::Matrix<float>*), float lo, float hi) {
  const int rows = static_cast<int>(state.range(0));
  const int cols = static_cast<int>(state.range(1));
  Block block(rows, cols, lo, hi);
  for (auto _ : state) {
    state.PauseTiming();
    block.work.CopyFromMat(block.source);
    state.ResumeTiming();
    apply(&block.work);
    benchmark::DoNotOptimize(block.work.Data());
  }
  // Counts elements, not rows: a 16 x 8000 block adds 128000 per iteration. The int64_t cast keeps
  // the product out of int arithmetic.
  state.SetItemsProcessed(state.iterations() * int64_t(rows) * cols);
}

// These wrappers give each kernel the one signature that BM_Activation takes as a function
// pointer.
void Sigmoid(kaldi::Matrix<float>* m) { FastMatrix::ApplySigmoid(m); }
void SlowSigmoid(kaldi::Matrix<float>* m) { FastMatrix::ApplySlowSigmoid(m); }
void Softmax(kaldi::Matrix<float>* m) { FastMatrix::ApplySoftmax(m); }
void SlowSoftmax(kaldi::Matrix<float>* m) { FastMatrix::ApplySlowSoftmax(m); }
void Log(kaldi::Matrix<float>* m) { FastMatrix::ApplyLog(m); }
void SlowLog(kaldi::Matrix<float>* m) { FastMatrix::ApplySlowLog(m); }

// The range reaches both flat ends of the sigmoid, from about 0.0003 at -8 to 0.9997 at 8.
BENCHMARK_CAPTURE(BM_Activation, sigmoid, Sigmoid, -8.0f, 8.0f)
    ->Args({16, 1024});
BENCHMARK_CAPTURE(BM_Activation, slow_sigmoid, SlowSigmoid, -8.0f, 8.0f)
    ->Args({16, 1024});
BENCHMARK_CAPTURE(BM_Activation, softmax, Softmax, -8.0f, 8.0f)
    ->Args({16, 1024})->Args({16, 8000});
BENCHMARK_CAPTURE(BM_Activation, slow_softmax, SlowSoftmax, -8.0f, 8.0f)
    ->Args({16, 1024})->Args({16, 8000});
// The lower bound stays above zero so that the logarithm is finite, about -13.8 at 1e-6.
BENCHMARK_CAPTURE(BM_Activation, log, Log, 1e-6f, 1.0f)->Args({16, 8000});
BENCHMARK_CAPTURE(BM_Activation, slow_log, SlowLog, 1e-6f, 1.0f)
    ->Args({16, 8000});

// The rectifier: floor at 0 over a layer's output.
void BM_ApplyFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> source = RandomValues(n, 5, -1, 1);
  std::vector<float> y = source;
  for (auto _ : state) {
    FastMatrix::ApplyFloor(0.0f, static_cast<int>(n), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
// The larger size, 16384, holds as many elements as the 16 x 1024 activation blocks.
BENCHMARK(BM_ApplyFloor)->Arg(1024)->Arg(16384);

}  // namespace

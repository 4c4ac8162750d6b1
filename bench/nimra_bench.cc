// Throughput of the NN engine's kernels that run on every output of every
// layer per frame: activations, bias adds, softmax rows and dot products
// (millions of elements per second, "Melem/s"), each beside the landed fast
// float kernels of the matrix library on the same sizes; and the int8
// products of m frames by n x k weights (GOP/s, two operations per
// multiply-add) beside a plain loop and the landed int8 affine transform; the
// engine's product entry point over tensors (float, quantised int8 with the
// quantisation of the activations, block-sparse float and int8 with a
// quarter, half or three quarters of the weight blocks kept), in
// microseconds per product, beside the landed float GEMM and int8 affine
// transform. Then the graph machinery: loading and finalising a model, the
// arena plan of a Reset, and the fixed cost every request pays (an
// interpreter's checkout and return, and Run per node). Last, an acoustic
// network of four dense layers run through the interpreter at 1 and 8 frames
// per run (microseconds per run and per 10 ms frame, real-time factor) with
// float, int8 and block-sparse weights (and the sparse network's repacking
// alone), beside its four products alone on the landed float GEMM and int8
// affine transform: the difference is the engine's own overhead. And an
// LSTM layer's and a GRU layer's Eval per time step (float and int8
// weights) beside the per-step recurrent product alone on the landed affine
// transforms, which shows how much of a step is the product and how much the
// cell; and one single-step GRU cell's Eval.
// And a streaming TDNN-F network, one run per chunk of 3 subsampled
// frames (90 ms of audio), in microseconds per chunk and per 10 ms, beside
// its products alone on the float GEMM: the engine's cost per stream of a
// server.
// Last, the single-input model over a stack of eight 512-wide Dense layers
// (8 MB of float weights): microseconds per copy (what one more session
// costs) with the arena and heap bytes a copy adds (the weights stay in the
// shared graph), and microseconds per Inference of one chunk in the vector
// form against the zero-copy form. And the pooled models on a 3-layer
// 256-wide dense network: microseconds and calls per second of the
// named-feed model (which prepares and resets on every call) against the
// fixed-name model on 1, 2 and one thread per processor, and the arena each
// pooled interpreter adds.
// And the LPCNet vocoder at a realistic size (GRU cell of 384 units, GRU of
// 16, 256 outputs): microseconds per sample call with the exact and the
// approximate kernels, the samples per second that gives against the 16000
// of a real-time stream ("x_realtime"), and microseconds per frame call.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>
#include <unistd.h>

#include "gemm/multiply.h"
#include "matrix/fast_gemm.h"
#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "nimra/api/dict_model.h"
#include "nimra/api/e2e_model.h"
#include "nimra/api/lpcnet_model.h"
#include "nimra/api/lpcnet_model_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/api/solid_model.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend.h"
#include "nimra/math/backend/dispatch.h"
#include "nimra/math/backend/eigen.h"
#include "nimra/math/backend/gemm.h"
#include "nimra/math/backend/ruy.h"
#include "nimra/core/context.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/math/math.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/const.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/gru.h"
#include "nimra/ops/lstm.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/quant.h"
#include "nimra/ops/simple_gru_cell.h"
#include "nimra/ops/sparsify.h"
#include "nimra/ops/ss_seq2col.h"
#include "nimra/ops/tdnnf_cache.h"

namespace {

using zelvar::FastMatrix;
namespace nimra = zelvar::nimra;
namespace gemm = zelvar::gemm;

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

// ---- int8 products: m x k activations times n x k weights, n = k ----

std::vector<int8_t> RandomInt8(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int8_t> v(n);
  for (int8_t& x : v)
    x = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
  return v;
}

void SetOps(benchmark::State& state, int m, int n, int k) {
  state.counters["GOP/s"] = benchmark::Counter(
      2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void Int8Shapes(benchmark::internal::Benchmark* b) {
  for (int m : {1, 8, 16, 32}) {
    for (int nk : {256, 512, 1024, 2048}) b->Args({m, nk});
  }
}

void BM_GemmMultiplyPrepacked(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(1);
  std::vector<int8_t> a = RandomInt8(size_t(m) * k, 1);
  std::vector<int8_t> w = RandomInt8(size_t(n) * k, 2);
  std::vector<int32_t> c(size_t(m) * n);
  gemm::Matrix b(gemm::kRight, gemm::kInt8, n, k, w.data());
  gemm::SetBlock(&b, gemm::kBlockSizes[1], gemm::kBlockSizes[2]);
  b.target_ptr = gemm::Allocate(&b, true);
  gemm::Pack(&b);
  for (auto _ : state) {
    gemm::Matrix am(gemm::kLeft, gemm::kInt8, m, k, a.data());
    gemm::Matrix cm(gemm::kResult, gemm::kInt32, m, n, nullptr, c.data());
    gemm::Multiply(&am, &b, &cm, true, {});
    benchmark::ClobberMemory();
  }
  free(b.target_ptr);
  SetOps(state, m, n, k);
}
BENCHMARK(BM_GemmMultiplyPrepacked)->Apply(Int8Shapes);

void BM_Int8PlainLoop(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(1);
  std::vector<int8_t> a = RandomInt8(size_t(m) * k, 1);
  std::vector<int8_t> w = RandomInt8(size_t(n) * k, 2);
  std::vector<int32_t> c(size_t(m) * n);
  for (auto _ : state) {
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        int32_t sum = 0;
        for (int t = 0; t < k; ++t) sum += int32_t{a[i * k + t]} * w[j * k + t];
        c[i * n + j] = sum;
      }
    }
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  SetOps(state, m, n, k);
}
BENCHMARK(BM_Int8PlainLoop)->Apply(Int8Shapes);

void BM_FastMatrixInt8Affine(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(1);
  kaldi::Matrix<int8_t> in(m, k);
  kaldi::Matrix<int8_t> w(n, k);
  std::vector<int8_t> a = RandomInt8(size_t(m) * k, 1);
  std::vector<int8_t> wv = RandomInt8(size_t(n) * k, 2);
  for (int i = 0; i < m; ++i)
    for (int t = 0; t < k; ++t) in(i, t) = a[i * k + t];
  for (int j = 0; j < n; ++j)
    for (int t = 0; t < k; ++t) w(j, t) = wv[j * k + t];
  kaldi::Vector<int32_t> bias(n);
  kaldi::Matrix<float> out(m, n);
  for (auto _ : state) {
    FastMatrix::ApplyAffineTransform(in, w, bias, 1.0f, &out);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
  SetOps(state, m, n, k);
}
BENCHMARK(BM_FastMatrixInt8Affine)->Apply(Int8Shapes);

// ---- Backend products: m frames of k inputs times n x k weights ----

constexpr int kBackendRows[] = {1, 8, 32};
constexpr int kBackendSizes[] = {256, 512, 1024, 2048};

void BackendShapes(benchmark::internal::Benchmark* b) {
  for (int m : kBackendRows) {
    for (int nk : kBackendSizes) b->Args({m, nk});
  }
}

// The same shapes with the percentage of weight blocks kept.
void SparseShapes(benchmark::internal::Benchmark* b) {
  for (int m : kBackendRows) {
    for (int nk : kBackendSizes) {
      for (int kept : {25, 50, 75}) b->Args({m, nk, kept});
    }
  }
}

class ReferenceBackend : public nimra::Backend {};

template <typename Run>
void FloatProduct(benchmark::State& state, Run run) {
  const int m = state.range(0), n = state.range(1), k = state.range(1);
  const std::vector<float> a = RandomValues(size_t(m) * k, 1, -1, 1);
  const std::vector<float> b = RandomValues(size_t(n) * k, 2, -1, 1);
  const std::vector<float> bias = RandomValues(n, 3, -1, 1);
  std::vector<float> c(size_t(m) * n);
  for (auto _ : state) {
    run(m, n, k, a.data(), b.data(), bias.data(), c.data());
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  SetOps(state, m, n, k);
}

void BM_EigenBackendFloat(benchmark::State& state) {
  nimra::Eigen eigen;
  FloatProduct(state, [&](int m, int n, int k, const float* a, const float* b,
                          const float* bias, float* c) {
    eigen.MatMul(m, n, k, a, b, bias, c, false);
  });
}
BENCHMARK(BM_EigenBackendFloat)->Apply(BackendShapes);

void BM_ReferenceLoopFloat(benchmark::State& state) {
  ReferenceBackend base;
  FloatProduct(state, [&](int m, int n, int k, const float* a, const float* b,
                          const float* bias, float* c) {
    base.MatMul(m, n, k, a, b, bias, c, false);
  });
}
BENCHMARK(BM_ReferenceLoopFloat)->Apply(BackendShapes);

void BM_RuyStandInFloat(benchmark::State& state) {
  nimra::Ruy ruy;
  FloatProduct(state, [&](int m, int n, int k, const float* a, const float* b,
                          const float* bias, float* c) {
    ruy.MatMul(m, n, k, a, b, bias, c, false);
  });
}
BENCHMARK(BM_RuyStandInFloat)->Apply(BackendShapes);

void BM_FastGemmFloat(benchmark::State& state) {
  FloatProduct(state, [](int m, int n, int k, const float* a, const float* b,
                         const float*, float* c) {
    zelvar::fast_gemm::Gemm<float>(1.0f, kaldi::kNoTrans, a, m, k, k,
                                   kaldi::kTrans, b, k, 0.0f, c, m, n, n);
  });
}
BENCHMARK(BM_FastGemmFloat)->Apply(BackendShapes);

template <typename Run>
void Int8Product(benchmark::State& state, Run run) {
  const int m = state.range(0), n = state.range(1), k = state.range(1);
  const std::vector<int8_t> a = RandomInt8(size_t(m) * k, 1);
  const std::vector<int8_t> b = RandomInt8(size_t(n) * k, 2);
  const std::vector<int32_t> bias(n, 3);
  std::vector<int32_t> c(size_t(m) * n);
  for (auto _ : state) {
    run(m, n, k, a.data(), b.data(), bias.data(), c.data());
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  SetOps(state, m, n, k);
}

void BM_BaseLoopInt8(benchmark::State& state) {
  ReferenceBackend base;
  Int8Product(state, [&](int m, int n, int k, const int8_t* a, const int8_t* b,
                         const int32_t* bias, int32_t* c) {
    base.MatMulInt8(m, n, k, a, b, bias, c, false);
  });
}
BENCHMARK(BM_BaseLoopInt8)->Apply(BackendShapes);

void BM_GemmBackendPrepackedInt8(benchmark::State& state) {
  nimra::GEMM gemm;
  Int8Product(state, [&](int m, int n, int k, const int8_t* a, const int8_t* b,
                         const int32_t* bias, int32_t* c) {
    const void* packed = gemm.PrepackWeightsInt8(m, n, k, b, 1);
    gemm.MatMulPrepackedInt8(m, n, k, a, packed, bias, c, false);
  });
}
BENCHMARK(BM_GemmBackendPrepackedInt8)->Apply(BackendShapes);

void BM_RuyStandInInt8(benchmark::State& state) {
  nimra::Ruy ruy;
  Int8Product(state, [&](int m, int n, int k, const int8_t* a, const int8_t* b,
                         const int32_t* bias, int32_t* c) {
    ruy.MatMulPrepackedInt8(m, n, k, a, ruy.PrepackWeightsInt8(m, n, k, b, 1),
                            bias, c, false);
  });
}
BENCHMARK(BM_RuyStandInInt8)->Apply(BackendShapes);

// ---- The product entry point over tensors ----

// A dense or sparse tensor over storage of its own.
template <typename T>
struct TensorBox {
  explicit TensorBox(int dtype, const std::vector<int>& dims)
      : tensor(nullptr, false) {
    tensor.set_dtype(dtype);
    tensor.Resize(dims);
  }
  T tensor;
  std::vector<char> data;
  std::vector<float> scales;
  std::vector<int32_t> indices;
};

using DenseBox = TensorBox<nimra::DenseTensor>;
using SparseBox = TensorBox<nimra::SparseTensor>;

std::unique_ptr<DenseBox> DenseFloats(int rows, int cols,
                                      const std::vector<float>& values) {
  auto box = std::make_unique<DenseBox>(nimra::DataType::kFloat32,
                                        std::vector<int>{rows, cols});
  box->data.resize(values.size() * sizeof(float));
  std::memcpy(box->data.data(), values.data(), box->data.size());
  box->tensor.set_data(box->data.data());
  return box;
}

// An int8 tensor with one scale per row, to be filled by Quantize.
std::unique_ptr<DenseBox> DenseCodes(int rows, int cols) {
  auto box = std::make_unique<DenseBox>(nimra::DataType::kInt8,
                                        std::vector<int>{rows, cols});
  box->data.resize(size_t(rows) * cols);
  box->scales.resize(rows);
  box->tensor.set_data(box->data.data());
  box->tensor.set_quantized(true);
  box->tensor.set_scales(box->scales.data());
  return box;
}

// n x k weights of which `kept` percent of the 16-row blocks are non-zero,
// spread evenly.
std::vector<float> SparseWeights(int n, int k, int kept) {
  std::vector<float> w = RandomValues(size_t(n) * k, 2, -1, 1);
  for (int r0 = 0; r0 < n; r0 += 16) {
    for (int c = 0; c < k; ++c) {
      if ((r0 / 16 * 7 + c) % 4 < kept / 25) continue;
      for (int r = r0; r < r0 + 16; ++r) w[size_t(r) * k + c] = 0.0f;
    }
  }
  return w;
}

// The block-sparse tensor of w, in float or with the kept values quantised
// per row block.
std::unique_ptr<SparseBox> SparseTensorOf(int n, int k,
                                          const std::vector<float>& w,
                                          bool int8) {
  auto box = std::make_unique<SparseBox>(
      int8 ? nimra::DataType::kInt8 : nimra::DataType::kFloat32,
      std::vector<int>{n, k});
  const int blocks = nimra::CountNonZeroBlocks(n, k, w.data());
  box->tensor.SetNumBlocks(blocks);
  std::vector<float> values(size_t(blocks) * 16);
  box->indices.resize(n / 16 + blocks);
  nimra::DenseToBlockSparse(n, k, w.data(), values.data(),
                            box->indices.data());
  box->tensor.set_indices(box->indices.data());
  if (!int8) {
    box->data.resize(values.size() * sizeof(float));
    std::memcpy(box->data.data(), values.data(), box->data.size());
  } else {
    box->data.resize(values.size());
    box->scales.resize(n / 16);
    box->tensor.set_quantized(true);
    box->tensor.set_scales(box->scales.data());
    const int32_t* index = box->indices.data();
    size_t start = 0;
    for (int r = 0; r < n / 16; ++r) {
      const size_t count = size_t(*index) * 16;
      index += 1 + *index;
      float min, max;
      nimra::Quantize(static_cast<int>(count), values.data() + start,
                      reinterpret_cast<int8_t*>(box->data.data()) + start,
                      &min, &max, &box->scales[r], false);
      start += count;
    }
  }
  box->tensor.set_data(box->data.data());
  return box;
}

// One product per iteration: a (m x k) times the weights, with a bias, into
// a float c; the int8 forms quantise a first.
void RunMatMul(benchmark::State& state, const nimra::Tensor& weights,
               bool int8) {
  const int m = state.range(0), n = state.range(1), k = state.range(1);
  std::unique_ptr<DenseBox> a =
      DenseFloats(m, k, RandomValues(size_t(m) * k, 1, -1, 1));
  std::unique_ptr<DenseBox> a8 = DenseCodes(m, k);
  std::unique_ptr<DenseBox> c =
      DenseFloats(m, n, std::vector<float>(size_t(m) * n));
  const std::vector<float> bias = RandomValues(n, 3, -1, 1);
  nimra::Dispatch dispatch;
  for (auto _ : state) {
    if (int8) nimra::Quantize(a->tensor, &a8->tensor);
    nimra::MatMul(int8 ? &a8->tensor : &a->tensor, &weights, bias.data(),
                  &c->tensor, &dispatch, false);
    benchmark::DoNotOptimize(c->data.data());
    benchmark::ClobberMemory();
  }
  SetOps(state, m, n, k);
}

void BM_NimraMatMulFloat(benchmark::State& state) {
  const int n = state.range(1), k = state.range(1);
  std::unique_ptr<DenseBox> b =
      DenseFloats(n, k, RandomValues(size_t(n) * k, 2, -1, 1));
  RunMatMul(state, b->tensor, false);
}
BENCHMARK(BM_NimraMatMulFloat)
    ->Apply(BackendShapes)
    ->Unit(benchmark::kMicrosecond);

void BM_NimraMatMulInt8(benchmark::State& state) {
  const int n = state.range(1), k = state.range(1);
  std::unique_ptr<DenseBox> w =
      DenseFloats(n, k, RandomValues(size_t(n) * k, 2, -1, 1));
  std::unique_ptr<DenseBox> b = DenseCodes(n, k);
  nimra::Quantize(w->tensor, &b->tensor);
  RunMatMul(state, b->tensor, true);
}
BENCHMARK(BM_NimraMatMulInt8)
    ->Apply(BackendShapes)
    ->Unit(benchmark::kMicrosecond);

void BM_NimraSparseMatMulFloat(benchmark::State& state) {
  const int n = state.range(1), k = state.range(1);
  std::unique_ptr<SparseBox> b =
      SparseTensorOf(n, k, SparseWeights(n, k, state.range(2)), false);
  RunMatMul(state, b->tensor, false);
}
BENCHMARK(BM_NimraSparseMatMulFloat)
    ->Apply(SparseShapes)
    ->Unit(benchmark::kMicrosecond);

void BM_NimraSparseMatMulInt8(benchmark::State& state) {
  const int n = state.range(1), k = state.range(1);
  std::unique_ptr<SparseBox> b =
      SparseTensorOf(n, k, SparseWeights(n, k, state.range(2)), true);
  RunMatMul(state, b->tensor, true);
}
BENCHMARK(BM_NimraSparseMatMulInt8)
    ->Apply(SparseShapes)
    ->Unit(benchmark::kMicrosecond);

// ---- Arena planning ----

// 300 test operators in 10 interleaved chains of 30: each node reads the
// previous node of its chain, every fifth also the latest node of the next
// chain; outputs of 64 B to 64 KiB, every twentieth node with a persistent
// state edge.
class BranchingChains {
 public:
  BranchingChains() {
    constexpr int kChains = 10, kLength = 30;
    std::mt19937 gen(7);
    std::vector<nimra::Edge*> last(kChains, nullptr);
    for (int step = 0; step < kLength; ++step) {
      for (int c = 0; c < kChains; ++c) {
        std::vector<nimra::Edge*> inputs;
        if (last[c] != nullptr) inputs.push_back(last[c]);
        if (step % 5 == 4 && last[(c + 1) % kChains] != nullptr) {
          inputs.push_back(last[(c + 1) % kChains]);
        }
        const int index = static_cast<int>(nodes_.size());
        nimra::TestOp::Params p;
        p.num_internal = index % 20 == 0 ? 1 : 0;
        const int floats = 16 << std::uniform_int_distribution<int>(0, 10)(gen);
        auto op = std::make_unique<nimra::TestOp>("n" + std::to_string(index),
                                                  inputs, p);
        op->prepare_hook = [floats](nimra::TestOp* self, nimra::Context* ctx) {
          ctx->AllocateTensor(self->outputs()[0], false,
                              nimra::DataType::kFloat32, {floats},
                              nimra::MemoryType::kShared, false);
          for (nimra::Edge* e : self->internal_edges()) {
            ctx->AllocateTensor(e, false, nimra::DataType::kFloat32, {256},
                                nimra::MemoryType::kPersistent, false);
          }
        };
        op->SetOrder(index + 1);
        order_.push_back(op.get());
        last[c] = op->outputs()[0];
        nodes_.push_back(std::move(op));
      }
    }
  }

  const std::vector<nimra::Node*>& order() const { return order_; }

 private:
  std::vector<std::unique_ptr<nimra::TestOp>> nodes_;
  std::vector<nimra::Node*> order_;
};

// Microseconds per AllocateMemory, and the shared region beside the sum of
// the shared tensors it holds.
void BM_AllocateMemory(benchmark::State& state) {
  BranchingChains graph;
  nimra::Context ctx(nullptr);
  for (nimra::Node* n : graph.order()) n->Prepare(&ctx);
  double shared_sum = 0;
  for (nimra::Node* n : graph.order()) {
    shared_sum += ctx.GetTensor(n->outputs()[0])->BufferSize();
  }
  for (auto _ : state) {
    ctx.AllocateMemory(graph.order());
    benchmark::DoNotOptimize(ctx.arena());
  }
  state.counters["shared_bytes"] = ctx.shared_size();
  state.counters["shared_tensor_bytes"] = shared_sum;
  state.counters["reuse"] = shared_sum / ctx.shared_size();
}
BENCHMARK(BM_AllocateMemory)->Unit(benchmark::kMicrosecond);

// ---- Model loading ----

// 2000 nodes: 200 float constants of 0.5 MB (100 MB in all), each read by a
// chain of 9 test operators, written once as a model file in memory.
const std::string& LargeModel() {
  static const std::string* bytes = [] {
    std::vector<std::unique_ptr<nimra::Node>> nodes;
    std::vector<const nimra::Node*> order;
    for (int c = 0; c < 200; ++c) {
      const std::string name = "w" + std::to_string(c);
      nodes.push_back(std::make_unique<nimra::ops::Const>(
          name, nimra::DataType::kFloat32, std::vector<int>{125000},
          std::vector<char>(500000, 1), std::vector<float>{},
          std::vector<int>{}));
      order.push_back(nodes.back().get());
      for (int k = 0; k < 9; ++k) {
        nodes.push_back(std::make_unique<nimra::TestOp>(
            name + "/op" + std::to_string(k),
            std::vector<nimra::Edge*>{nodes.back()->outputs()[0]},
            nimra::TestOp::Params(), nimra::OpType::kDense));
        order.push_back(nodes.back().get());
      }
    }
    return new std::string(nimra::WriteModel(order));
  }();
  return *bytes;
}

// Reads a string in place, without the copy an istringstream makes.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(const std::string& s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

void BM_GraphLoad(benchmark::State& state) {
  nimra::FakeOps fakes({nimra::OpType::kDense});
  const std::string& bytes = LargeModel();
  for (auto _ : state) {
    ViewBuffer buffer(bytes);
    std::istream in(&buffer);
    nimra::Graph graph(in);
    benchmark::DoNotOptimize(graph.nodes().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond);

void BM_GraphFinalize(benchmark::State& state) {
  nimra::FakeOps fakes({nimra::OpType::kDense});
  const std::string& bytes = LargeModel();
  for (auto _ : state) {
    state.PauseTiming();
    ViewBuffer buffer(bytes);
    std::istream in(&buffer);
    auto graph = std::make_unique<nimra::Graph>(in);
    state.ResumeTiming();
    graph->Finalize(true);
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GraphFinalize)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- Interpreter checkout and Run ----

// A model of a Placeholder shown by an Output, with a pool of 2.
nimra::ModelSession* SmallSession() {
  static nimra::ModelSession* session = [] {
    nimra::ops::Placeholder in("in", nimra::DataType::kFloat32, {2});
    nimra::ops::Output out("out", in.outputs()[0]);
    std::istringstream model(nimra::WriteModel({&in, &out}));
    return new nimra::ModelSession(model, 2);
  }();
  return session;
}

// Nanoseconds per Pop and release, by 1 thread and by 8 over 2 interpreters.
void BM_PoolRoundTrip(benchmark::State& state) {
  nimra::ModelSession* session = SmallSession();
  for (auto _ : state) {
    auto interpreter = session->pool()->Pop();
    benchmark::DoNotOptimize(interpreter.get());
  }
}
BENCHMARK(BM_PoolRoundTrip)->Unit(benchmark::kNanosecond)->Threads(1);
BENCHMARK(BM_PoolRoundTrip)->Unit(benchmark::kNanosecond)->Threads(8)
    ->UseRealTime();

// Run over a chain of 1000 test operators that do nothing: the cost per
// node ("ns_per_node").
void BM_RunPerNode(benchmark::State& state) {
  nimra::FakeOps fakes({nimra::OpType::kDense});
  constexpr int kNodes = 1000;
  std::vector<std::unique_ptr<nimra::Node>> nodes;
  std::vector<const nimra::Node*> order;
  nodes.push_back(std::make_unique<nimra::ops::Placeholder>(
      "in", nimra::DataType::kFloat32, std::vector<int>{16}));
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<nimra::TestOp>(
        "n" + std::to_string(i),
        std::vector<nimra::Edge*>{nodes.back()->outputs()[0]},
        nimra::TestOp::Params(), nimra::OpType::kDense));
  }
  for (const auto& n : nodes) order.push_back(n.get());
  std::istringstream model(nimra::WriteModel(order));
  nimra::Graph graph(model);
  graph.Finalize(true);
  for (const auto& entry : graph.nodes()) {
    if (auto* op = dynamic_cast<nimra::TestOp*>(entry.second)) {
      op->prepare_hook = [](nimra::TestOp* self, nimra::Context* ctx) {
        ctx->AllocateTensor(self->outputs()[0], false,
                            nimra::DataType::kFloat32, {16},
                            nimra::MemoryType::kShared, false);
      };
    }
  }
  nimra::Interpreter interpreter(&graph);
  interpreter.Prepare();
  interpreter.Reset();
  for (auto _ : state) interpreter.Run();
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(kNodes),
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunPerNode)->Unit(benchmark::kMicrosecond);

// ---- An acoustic network through the interpreter ----

// Placeholder [T, 440] -> Dense 1024 -> Relu -> Dense 1024 -> Relu -> Dense
// 1024 -> Relu -> Dense 3000 -> LogSoftmax -> Output, constant weights:
// float; int8 (a Quant of the activations before each Dense, the weights
// stored as int8 constants with one scale per unit); or block-sparse (float
// weights with half of their 16-row blocks zero, repacked by Sparsify on
// every run; the output layer's 3000 rows have no block-sparse form, so it
// stays dense).
constexpr int kAcousticWidths[] = {440, 1024, 1024, 1024, 3000};
constexpr int kAcousticLayers = 4;

enum class Weights { kFloat, kInt8, kSparse };

// Layer i's weights [out, in] and bias, from fixed seeds.
std::vector<float> AcousticWeights(int layer) {
  return RandomValues(size_t(kAcousticWidths[layer + 1]) *
                          kAcousticWidths[layer],
                      100 + layer, -0.05f, 0.05f);
}

// The same with every other 16-row block of each column zero.
std::vector<float> HalfBlockWeights(int layer) {
  std::vector<float> w = AcousticWeights(layer);
  const int cols = kAcousticWidths[layer];
  for (size_t r = 0; r < w.size() / cols; ++r) {
    for (int c = (r / 16) % 2; c < cols; c += 2) w[r * cols + c] = 0.0f;
  }
  return w;
}

std::vector<char> BytesOf(const void* data, size_t bytes) {
  std::vector<char> v(bytes);
  std::memcpy(v.data(), data, bytes);
  return v;
}

// A constant of layer i's weights in the given form.
nimra::Node* WeightConst(const std::string& name, int layer, Weights kind) {
  const int rows = kAcousticWidths[layer + 1], cols = kAcousticWidths[layer];
  const std::vector<int> dims = {rows, cols};
  if (kind != Weights::kInt8) {
    const std::vector<float> w = kind == Weights::kSparse && rows % 16 == 0
                                     ? HalfBlockWeights(layer)
                                     : AcousticWeights(layer);
    return new nimra::ops::Const(name, nimra::DataType::kFloat32, dims,
                                 BytesOf(w.data(), w.size() * 4), {}, {});
  }
  return nimra::ops::QuantizedConstOf(name, dims, AcousticWeights(layer))
      .release();
}

std::string AcousticModel(int frames, Weights kind) {
  std::vector<std::unique_ptr<nimra::Node>> nodes;
  auto add = [&nodes](nimra::Node* node) {
    nodes.emplace_back(node);
    return node->outputs()[0];
  };
  nimra::Edge* h = add(new nimra::ops::Placeholder(
      "x", nimra::DataType::kFloat32, {frames, kAcousticWidths[0]}));
  for (int i = 0; i < kAcousticLayers; ++i) {
    const std::string layer = "layer" + std::to_string(i);
    const int out = kAcousticWidths[i + 1];
    nimra::Edge* w = add(WeightConst(layer + "/w", i, kind));
    const std::vector<float> bias = RandomValues(out, 200 + i, -0.1f, 0.1f);
    nimra::Edge* b = add(new nimra::ops::Const(
        layer + "/b", nimra::DataType::kFloat32, {out},
        BytesOf(bias.data(), bias.size() * 4), {}, {}));
    if (kind == Weights::kInt8) {
      h = add(new nimra::ops::Quant(layer + "/quant", h));
    } else if (kind == Weights::kSparse && out % 16 == 0) {
      w = add(new nimra::ops::Sparsify(layer + "/sparsify", w));
    }
    h = add(new nimra::ops::Dense(layer, h, w, b));
    if (i + 1 < kAcousticLayers) {
      h = add(new nimra::ops::Relu(layer + "/relu", h));
    } else {
      h = add(new nimra::ops::LogSoftmax("log_softmax", h));
    }
  }
  add(new nimra::ops::Output("out", h));
  std::vector<const nimra::Node*> order;
  for (const auto& node : nodes) order.push_back(node.get());
  return nimra::WriteModel(order);
}

// Microseconds of this thread's processor time (the machine may be shared).
double ThreadMicros() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec * 1e-3;
}

// Runs `run` in the benchmark loop and reports the processor microseconds
// per 10 ms frame and the real-time factor they give, beside the times per
// run.
template <typename Run>
void TimeFrames(benchmark::State& state, int frames, Run run) {
  const double start = ThreadMicros();
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  const double per_frame =
      (ThreadMicros() - start) / (double(state.iterations()) * frames);
  state.counters["us_per_frame"] = per_frame;
  state.counters["rtf"] = per_frame / 10000.0;
}

// A prepared interpreter over the network (Sparsify counts the blocks in
// Prepare; the repacking is part of every Run).
class AcousticNetwork {
 public:
  AcousticNetwork(int frames, Weights kind)
      : model_(AcousticModel(frames, kind)),
        input_(RandomValues(size_t(frames) * kAcousticWidths[0], 1, -1, 1)) {
    std::istringstream in(model_);
    graph_ = std::make_unique<nimra::Graph>(in);
    graph_->Finalize(true);
    interpreter_ = std::make_unique<nimra::Interpreter>(graph_.get());
    interpreter_->Prepare();
    interpreter_->Reset();
    for (nimra::Node* node : graph_->order()) {
      if (node->type() == nimra::OpType::kSparsify) sparsify_.push_back(node);
    }
  }
  void Run() {
    interpreter_->GetTensor("x")->CopyFrom(input_.data(), 0);
    interpreter_->Run();
  }
  // Only the network's Sparsify nodes.
  void RunSparsify() { interpreter_->Run(sparsify_); }

 private:
  std::string model_;
  std::vector<float> input_;
  std::unique_ptr<nimra::Graph> graph_;
  std::unique_ptr<nimra::Interpreter> interpreter_;
  std::vector<nimra::Node*> sparsify_;
};

void BM_NimraAcousticNetwork(benchmark::State& state, Weights kind) {
  const int frames = static_cast<int>(state.range(0));
  AcousticNetwork network(frames, kind);
  TimeFrames(state, frames, [&] { network.Run(); });
}
BENCHMARK_CAPTURE(BM_NimraAcousticNetwork, float, Weights::kFloat)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NimraAcousticNetwork, int8, Weights::kInt8)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NimraAcousticNetwork, sparse, Weights::kSparse)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond);

// The three Sparsify repacks of the sparse network alone: their share of a
// sparse run at T = 1 is this time over that run's.
void BM_NimraSparsifyRepacks(benchmark::State& state) {
  AcousticNetwork network(1, Weights::kSparse);
  for (auto _ : state) {
    network.RunSparsify();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NimraSparsifyRepacks)->Unit(benchmark::kMicrosecond);

// The network's four products alone, on the landed float GEMM.
void BM_FastGemmAcousticProducts(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  std::vector<std::vector<float>> weights, activations;
  activations.push_back(
      RandomValues(size_t(frames) * kAcousticWidths[0], 1, -1, 1));
  for (int i = 0; i < kAcousticLayers; ++i) {
    weights.push_back(AcousticWeights(i));
    activations.emplace_back(size_t(frames) * kAcousticWidths[i + 1]);
  }
  TimeFrames(state, frames, [&] {
    for (int i = 0; i < kAcousticLayers; ++i) {
      const int k = kAcousticWidths[i], n = kAcousticWidths[i + 1];
      zelvar::fast_gemm::Gemm<float>(
          1.0f, kaldi::kNoTrans, activations[i].data(), frames, k, k,
          kaldi::kTrans, weights[i].data(), k, 0.0f, activations[i + 1].data(),
          frames, n, n);
    }
  });
}
BENCHMARK(BM_FastGemmAcousticProducts)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond);

// The network's four products alone as int8 x int8 affine transforms with
// per-unit scales and a float bias, on the landed matrix library.
void BM_FastMatrixInt8AcousticProducts(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  std::vector<kaldi::Matrix<int8_t>> inputs, weights;
  std::vector<kaldi::Vector<float>> biases, scales;
  std::vector<kaldi::Matrix<float>> outputs;
  for (int i = 0; i < kAcousticLayers; ++i) {
    const int k = kAcousticWidths[i], n = kAcousticWidths[i + 1];
    inputs.emplace_back(frames, k);
    weights.emplace_back(n, k);
    const std::vector<int8_t> a = RandomInt8(size_t(frames) * k, 1 + i);
    const std::vector<int8_t> w = RandomInt8(size_t(n) * k, 10 + i);
    for (int r = 0; r < frames; ++r) {
      for (int c = 0; c < k; ++c) inputs[i](r, c) = a[size_t(r) * k + c];
    }
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < k; ++c) weights[i](r, c) = w[size_t(r) * k + c];
    }
    biases.emplace_back(n);
    scales.emplace_back(n);
    scales[i].Set(1.0f / 127);
    outputs.emplace_back(frames, n);
  }
  TimeFrames(state, frames, [&] {
    for (int i = 0; i < kAcousticLayers; ++i) {
      FastMatrix::ApplyAffineTransform(inputs[i], weights[i], biases[i],
                                       scales[i], &outputs[i], nullptr);
    }
  });
}
BENCHMARK(BM_FastMatrixInt8AcousticProducts)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond);

// ---- Recurrent steps ----

// A recurrent layer with H = D units over T = 32 steps of B rows: an LSTM
// (4 gate blocks) or a GRU (3 blocks), float weights, or int8 weights with x
// quantised by a Quant node. Its Eval alone is timed, in microseconds per
// time step ("us_per_step").
constexpr int kRecurrentSteps = 32;

std::string RecurrentModel(int H, int B, bool int8, int blocks) {
  const int D = H;
  std::vector<std::unique_ptr<nimra::Node>> nodes;
  auto add = [&nodes](nimra::Node* node) {
    nodes.emplace_back(node);
    return node->outputs()[0];
  };
  // Both weights are [blocks, H, cols] with H = cols.
  auto weights = [int8, blocks](const std::string& name, int cols,
                                uint32_t seed) {
    const int rows = blocks * cols;
    const std::vector<float> w =
        RandomValues(size_t(rows) * cols, seed, -0.1f, 0.1f);
    const std::vector<int> dims = {blocks, cols, cols};
    if (!int8) {
      return new nimra::ops::Const(name, nimra::DataType::kFloat32, dims,
                                   BytesOf(w.data(), w.size() * 4), {}, {});
    }
    return static_cast<nimra::ops::Const*>(
        nimra::ops::QuantizedConstOf(name, dims, w).release());
  };
  nimra::Edge* x = add(new nimra::ops::Placeholder(
      "x", nimra::DataType::kFloat32, {kRecurrentSteps, B, D}));
  if (int8) x = add(new nimra::ops::Quant("qx", x));
  nimra::Edge* h =
      add(new nimra::ops::Placeholder("h", nimra::DataType::kFloat32, {B, H}));
  nimra::Edge* c = nullptr;
  if (blocks == 4) {
    c = add(
        new nimra::ops::Placeholder("c", nimra::DataType::kFloat32, {B, H}));
  }
  nimra::Edge* xw = add(weights("xw", D, 31));
  nimra::Edge* hw = add(weights("hw", H, 32));
  const std::vector<float> bias = RandomValues(4 * H, 33, -0.1f, 0.1f);
  nimra::Edge* b = add(new nimra::ops::Const(
      "b", nimra::DataType::kFloat32, {4, H},
      BytesOf(bias.data(), bias.size() * 4), {}, {}));
  if (blocks == 4) {
    add(new nimra::ops::LSTM("rnn", x, h, c, xw, hw, b));
  } else {
    add(new nimra::ops::GRU("rnn", x, h, xw, hw, b));
  }
  std::vector<const nimra::Node*> order;
  for (const auto& node : nodes) order.push_back(node.get());
  return nimra::WriteModel(order);
}

// Arguments: H (= D), B, int8 (0 or 1).
void LSTMShapes(benchmark::internal::Benchmark* b) {
  for (int int8 : {0, 1}) {
    for (int h : {256, 512, 1024}) {
      for (int rows : {1, 4}) b->Args({h, rows, int8});
    }
  }
}

// The GRU is timed for one row, as the prediction network runs it.
void GRUShapes(benchmark::internal::Benchmark* b) {
  for (int int8 : {0, 1}) {
    for (int h : {256, 512, 1024}) b->Args({h, 1, int8});
  }
}

// Reports processor microseconds per time step beside the time per call.
template <typename Run>
void TimeSteps(benchmark::State& state, int steps, Run run) {
  const double start = ThreadMicros();
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  state.counters["us_per_step"] =
      (ThreadMicros() - start) / (double(state.iterations()) * steps);
}

void RecurrentEval(benchmark::State& state, int blocks) {
  const int H = state.range(0), B = state.range(1);
  const bool int8 = state.range(2) != 0;
  std::istringstream model(RecurrentModel(H, B, int8, blocks));
  nimra::Graph graph(model);
  graph.Finalize(true);
  nimra::Interpreter interpreter(&graph);
  interpreter.Prepare();
  interpreter.Reset();
  const std::vector<float> x =
      RandomValues(size_t(kRecurrentSteps) * B * H, 34, -1, 1);
  interpreter.GetTensor("x")->CopyFrom(x.data(), 0);
  interpreter.Run();  // the quantised input, once
  const std::vector<nimra::Node*> layer = {graph.FindNode("rnn")};
  TimeSteps(state, kRecurrentSteps, [&] { interpreter.Run(layer); });
}

void BM_NimraLSTMEval(benchmark::State& state) { RecurrentEval(state, 4); }
BENCHMARK(BM_NimraLSTMEval)->Apply(LSTMShapes)->Unit(benchmark::kMicrosecond);

void BM_NimraGRUEval(benchmark::State& state) { RecurrentEval(state, 3); }
BENCHMARK(BM_NimraGRUEval)->Apply(GRUShapes)->Unit(benchmark::kMicrosecond);

// The per-step recurrent product alone ([B, H] x [blocks H, H]) on the
// landed affine transforms: float, or int8 with one scale per unit.
void StepProduct(benchmark::State& state, int blocks) {
  const int H = state.range(0), B = state.range(1);
  const bool int8 = state.range(2) != 0;
  const int rows = blocks * H;
  kaldi::Vector<float> bias(rows);
  if (!int8) {
    kaldi::Matrix<float> in(B, H), w(rows, H), out(B, rows);
    const std::vector<float> a = RandomValues(size_t(B) * H, 35, -1, 1);
    const std::vector<float> wv = RandomValues(size_t(rows) * H, 36, -1, 1);
    for (int r = 0; r < B; ++r)
      for (int c = 0; c < H; ++c) in(r, c) = a[size_t(r) * H + c];
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < H; ++c) w(r, c) = wv[size_t(r) * H + c];
    TimeSteps(state, 1, [&] {
      FastMatrix::ApplyAffineTransform(in, w, bias, &out);
    });
    return;
  }
  kaldi::Matrix<int8_t> in(B, H), w(rows, H);
  kaldi::Matrix<float> out(B, rows);
  const std::vector<int8_t> a = RandomInt8(size_t(B) * H, 37);
  const std::vector<int8_t> wv = RandomInt8(size_t(rows) * H, 38);
  for (int r = 0; r < B; ++r)
    for (int c = 0; c < H; ++c) in(r, c) = a[size_t(r) * H + c];
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < H; ++c) w(r, c) = wv[size_t(r) * H + c];
  kaldi::Vector<float> scales(rows);
  scales.Set(1.0f / 127);
  TimeSteps(state, 1, [&] {
    FastMatrix::ApplyAffineTransform(in, w, bias, scales, &out, nullptr);
  });
}

void BM_FastMatrixLSTMStepProduct(benchmark::State& state) {
  StepProduct(state, 4);
}
BENCHMARK(BM_FastMatrixLSTMStepProduct)
    ->Apply(LSTMShapes)
    ->Unit(benchmark::kMicrosecond);

void BM_FastMatrixGRUStepProduct(benchmark::State& state) {
  StepProduct(state, 3);
}
BENCHMARK(BM_FastMatrixGRUStepProduct)
    ->Apply(GRUShapes)
    ->Unit(benchmark::kMicrosecond);

// One SimpleGRUCell Eval over given projections of H units ("us_per_step"
// is per Eval). The cell overwrites its recurrent projections with gates,
// which keeps every later Eval's values finite.
void BM_NimraSimpleGRUCellEval(benchmark::State& state) {
  const int H = state.range(0);
  nimra::ops::Placeholder xruc("xruc", nimra::DataType::kFloat32, {1, 3 * H});
  nimra::ops::Placeholder hruc("hruc", nimra::DataType::kFloat32, {1, 3 * H});
  nimra::ops::Placeholder h("h", nimra::DataType::kFloat32, {1, H});
  nimra::ops::SimpleGRUCell cell("cell", xruc.outputs()[0],
                                 hruc.outputs()[0], h.outputs()[0], true);
  std::istringstream model(nimra::WriteModel({&xruc, &hruc, &h, &cell}));
  nimra::Graph graph(model);
  graph.Finalize(true);
  nimra::Interpreter interpreter(&graph);
  interpreter.Prepare();
  interpreter.Reset();
  const std::vector<float> x = RandomValues(size_t(3) * H, 39, -1, 1);
  interpreter.GetTensor("xruc")->CopyFrom(x.data(), 0);
  interpreter.GetTensor("hruc")->CopyFrom(x.data(), 0);
  const std::vector<nimra::Node*> step = {graph.FindNode("cell")};
  TimeSteps(state, 1, [&] { interpreter.Run(step); });
}
BENCHMARK(BM_NimraSimpleGRUCellEval)->Arg(384)->Unit(benchmark::kMicrosecond);

// ---- A streaming TDNN-F network through the interpreter ----

// Placeholder [3 groups, 3 frames, 40] -> SSSeq2Col (3 frames of 40 around
// the first frame of each group: subsampling by 3) -> Dense 512 -> Relu ->
// TdnnfCache (offsets 0 and 3) -> a Dense 512 on each of its two outputs ->
// Add -> Relu -> Dense 1024 -> LogSoftmax -> Output. One run takes 9 input
// frames of 10 ms and gives 3 output frames.
constexpr int kTdnnfGroups = 3;
constexpr int kTdnnfSubsampling = 3;
constexpr int kTdnnfFeatures = 40;
constexpr int kTdnnfAudioFrames = kTdnnfGroups * kTdnnfSubsampling;
// The products' [inputs, outputs], in network order.
constexpr int kTdnnfProducts[][2] = {
    {3 * kTdnnfFeatures, 512}, {512, 512}, {512, 512}, {512, 1024}};

std::string TdnnfModel() {
  std::vector<std::unique_ptr<nimra::Node>> nodes;
  auto add = [&nodes](nimra::Node* node) {
    nodes.emplace_back(node);
    return node->outputs();
  };
  auto dense = [&](const std::string& name, nimra::Edge* x, int product) {
    const int k = kTdnnfProducts[product][0], n = kTdnnfProducts[product][1];
    const std::vector<float> w = RandomValues(size_t(n) * k, 300 + product,
                                              -0.05f, 0.05f);
    const std::vector<float> b = RandomValues(n, 400 + product, -0.1f, 0.1f);
    nimra::Edge* we = add(new nimra::ops::Const(
        name + "/w", nimra::DataType::kFloat32, {n, k},
        BytesOf(w.data(), w.size() * 4), {}, {}))[0];
    nimra::Edge* be = add(new nimra::ops::Const(
        name + "/b", nimra::DataType::kFloat32, {n},
        BytesOf(b.data(), b.size() * 4), {}, {}))[0];
    return add(new nimra::ops::Dense(name, x, we, be))[0];
  };
  nimra::Edge* x = add(new nimra::ops::Placeholder(
      "x", nimra::DataType::kFloat32,
      {kTdnnfGroups, kTdnnfSubsampling, kTdnnfFeatures}))[0];
  nimra::Edge* h = add(new nimra::ops::SSSeq2Col(
      "splice", x, 1, 3, {true, true, true}, {true, false, false}, true))[0];
  h = dense("tdnn1", h, 0);
  h = add(new nimra::ops::Relu("tdnn1/relu", h))[0];
  const std::vector<nimra::Edge*> cached = add(new nimra::ops::TdnnfCache(
      "cache", h, {0, 3}, {1}, {{1}, {1}}));
  nimra::Edge* now = dense("tdnnf2/now", cached[0], 1);
  nimra::Edge* past = dense("tdnnf2/past", cached[1], 2);
  h = add(new nimra::ops::Add("tdnnf2", now, past))[0];
  h = add(new nimra::ops::Relu("tdnnf2/relu", h))[0];
  h = dense("output", h, 3);
  h = add(new nimra::ops::LogSoftmax("log_softmax", h))[0];
  add(new nimra::ops::Output("out", h));
  std::vector<const nimra::Node*> order;
  for (const auto& node : nodes) order.push_back(node.get());
  return nimra::WriteModel(order);
}

void BM_NimraStreamingTdnnfNetwork(benchmark::State& state) {
  std::istringstream model(TdnnfModel());
  nimra::Graph graph(model);
  graph.Finalize(true);
  nimra::Interpreter interpreter(&graph);
  interpreter.Prepare();
  interpreter.Reset();
  const std::vector<float> chunk = RandomValues(
      size_t(kTdnnfAudioFrames) * kTdnnfFeatures, 5, -1, 1);
  TimeFrames(state, kTdnnfAudioFrames, [&] {
    interpreter.GetTensor("x")->CopyFrom(chunk.data(), 0);
    interpreter.Run();
  });
}
BENCHMARK(BM_NimraStreamingTdnnfNetwork)->Unit(benchmark::kMicrosecond);

// The network's four products of one chunk alone, on the landed float GEMM.
void BM_FastGemmStreamingTdnnfProducts(benchmark::State& state) {
  std::vector<std::vector<float>> weights, inputs, outputs;
  for (int i = 0; i < 4; ++i) {
    const int k = kTdnnfProducts[i][0], n = kTdnnfProducts[i][1];
    weights.push_back(RandomValues(size_t(n) * k, 300 + i, -0.05f, 0.05f));
    inputs.push_back(RandomValues(size_t(kTdnnfGroups) * k, 10 + i, -1, 1));
    outputs.emplace_back(size_t(kTdnnfGroups) * n);
  }
  TimeFrames(state, kTdnnfAudioFrames, [&] {
    for (int i = 0; i < 4; ++i) {
      const int k = kTdnnfProducts[i][0], n = kTdnnfProducts[i][1];
      zelvar::fast_gemm::Gemm<float>(
          1.0f, kaldi::kNoTrans, inputs[i].data(), kTdnnfGroups, k, k,
          kaldi::kTrans, weights[i].data(), k, 0.0f, outputs[i].data(),
          kTdnnfGroups, n, n);
    }
  });
}
BENCHMARK(BM_FastGemmStreamingTdnnfProducts)->Unit(benchmark::kMicrosecond);


// Placeholder "x" [kE2EChunk, 512] -> eight Dense 512 x 512 layers (the
// last named "out"), float weights from fixed seeds.
constexpr int kE2EWidth = 512;
constexpr int kE2ELayers = 8;
constexpr int kE2EChunk = 8;

std::string E2EDenseStack() {
  std::vector<std::unique_ptr<nimra::Node>> nodes;
  auto add = [&nodes](nimra::Node* node) {
    nodes.emplace_back(node);
    return node->outputs()[0];
  };
  nimra::Edge* h = add(new nimra::ops::Placeholder(
      "x", nimra::DataType::kFloat32, {kE2EChunk, kE2EWidth}));
  for (int i = 0; i < kE2ELayers; ++i) {
    const std::string layer =
        i + 1 < kE2ELayers ? "layer" + std::to_string(i) : "out";
    const std::vector<float> w = RandomValues(
        size_t(kE2EWidth) * kE2EWidth, 400 + i, -0.05f, 0.05f);
    const std::vector<float> b = RandomValues(kE2EWidth, 500 + i, -0.1f, 0.1f);
    nimra::Edge* wc = add(new nimra::ops::Const(
        layer + "/w", nimra::DataType::kFloat32, {kE2EWidth, kE2EWidth},
        BytesOf(w.data(), w.size() * 4), {}, {}));
    nimra::Edge* bc =
        add(new nimra::ops::Const(layer + "/b", nimra::DataType::kFloat32,
                                  {kE2EWidth}, BytesOf(b.data(), b.size() * 4),
                                  {}, {}));
    h = add(new nimra::ops::Dense(layer, h, wc, bc));
  }
  std::vector<const nimra::Node*> order;
  for (const auto& node : nodes) order.push_back(node.get());
  return nimra::WriteModel(order);
}

std::unique_ptr<nimra::E2EModel> LoadE2EDenseStack() {
  std::istringstream in(E2EDenseStack());
  return std::make_unique<nimra::E2EModel>(in, "x", "out");
}

// A copy and its destruction per iteration. The bytes one live copy adds:
// its arena (as an interpreter over the same graph plans it) and the heap
// growth while it lives (arena, tensors and the model's own objects).
void BM_E2EModelCopy(benchmark::State& state) {
  auto loaded = LoadE2EDenseStack();
  for (auto _ : state) {
    nimra::E2EModel copy(*loaded);
    benchmark::DoNotOptimize(&copy);
  }
  const size_t before = mallinfo2().uordblks;
  auto copy = std::make_unique<nimra::E2EModel>(*loaded);
  state.counters["heap_bytes_per_copy"] =
      static_cast<double>(mallinfo2().uordblks - before);
  std::istringstream in(E2EDenseStack());
  nimra::Graph graph(in);
  graph.Finalize(true);
  nimra::Interpreter interpreter(&graph);
  interpreter.Prepare();
  interpreter.Reset();
  state.counters["arena_bytes_per_copy"] = interpreter.context()->arena_size();
}
BENCHMARK(BM_E2EModelCopy)->Unit(benchmark::kMicrosecond);

// One chunk in, one chunk out, copied through vectors.
void BM_E2EModelInferenceVector(benchmark::State& state) {
  auto model = LoadE2EDenseStack();
  const std::vector<float> chunk =
      RandomValues(size_t(kE2EChunk) * kE2EWidth, 6, -1, 1);
  for (auto _ : state) {
    std::vector<float> y = model->Inference(chunk);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_E2EModelInferenceVector)->Unit(benchmark::kMicrosecond);

// The same chunk written into the input tensor and read in place.
void BM_E2EModelInferenceZeroCopy(benchmark::State& state) {
  auto model = LoadE2EDenseStack();
  const std::vector<float> chunk =
      RandomValues(size_t(kE2EChunk) * kE2EWidth, 6, -1, 1);
  float* input = model->GetInputDataPointer();
  for (auto _ : state) {
    std::memcpy(input, chunk.data(), chunk.size() * sizeof(float));
    const float* y = model->Inference();
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(BM_E2EModelInferenceZeroCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- Pooled models ----

// One 3-layer 256-wide dense network on one row, as the post-processing
// networks run it, shared by every benchmark thread through a pool of one
// interpreter per online processor.
const nimra::DenseStackNet& PooledBenchNet() {
  static const nimra::DenseStackNet net(1, 256, 3);
  return net;
}

// Microseconds per call of the named-feed model, which prepares and resets
// its interpreter on every call; items/s is calls per second over all
// threads.
void BM_DictModelCall(benchmark::State& state) {
  static nimra::DictModel* model = [] {
    std::istringstream in(PooledBenchNet().bytes);
    return new nimra::DictModel(in, -1);
  }();
  const std::vector<float> x =
      nimra::PooledTestValues(256, state.thread_index(), 1.0f);
  std::vector<float> y;
  nimra::DictModel::FetchDict fetches{{"y", &y}};
  const nimra::DictModel::VectorFeedDict feeds{{"x", {{1, 256}, &x}}};
  for (auto _ : state) {
    model->Inference(feeds, &fetches);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The fixed-name model on the same network: copies and the run only.
void BM_SolidModelCall(benchmark::State& state) {
  static nimra::SolidModel* model = [] {
    std::istringstream in(PooledBenchNet().bytes);
    return new nimra::SolidModel(in, "x", "y", -1);
  }();
  const std::vector<float> x =
      nimra::PooledTestValues(256, state.thread_index(), 1.0f);
  for (auto _ : state) {
    std::vector<float> y = model->Inference(x);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void PooledThreads(benchmark::internal::Benchmark* b) {
  const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  b->Threads(1)->Threads(2);
  if (processors > 2) b->Threads(processors);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_DictModelCall)->Apply(PooledThreads);
BENCHMARK(BM_SolidModelCall)->Apply(PooledThreads);

// What each pooled interpreter of that network adds: its arena after the
// plan ("arena_bytes"; the constants stay in the shared graph).
void BM_PooledInterpreterMemory(benchmark::State& state) {
  std::istringstream in(PooledBenchNet().bytes);
  nimra::ModelSession session(in, 1);
  auto interpreter = session.pool()->Pop();
  for (auto _ : state) {
    interpreter->Prepare();
    interpreter->Reset();
  }
  state.counters["arena_bytes"] = interpreter->context()->arena_size();
}
BENCHMARK(BM_PooledInterpreterMemory)->Unit(benchmark::kMicrosecond);

// ---- LPCNet vocoder ----

namespace {

// The vocoder graph at the sizes of a real LPCNet, written once to a file
// that is removed at exit.
const std::string& LPCNetBenchModelPath() {
  static const std::string path = [] {
    nimra::LPCNetSizesForTest s;
    s.feat = 20;
    s.pitch_rows = 256;
    s.pitch_width = 64;
    s.conv = 128;
    s.levels = 256;
    s.cell = 384;
    s.gru = 16;
    s.out = 256;
    const nimra::LPCNetNetForTest net(s);
    char name[] = "/tmp/lpcnet_bench_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    std::ofstream(name, std::ios::binary) << net.bytes;
    static const std::string kept = name;
    std::atexit([] { std::remove(kept.c_str()); });
    return kept;
  }();
  return path;
}

void BM_LPCNetSampleNetwork(benchmark::State& state) {
  nimra::LPCNetModel model(LPCNetBenchModelPath(), 1, state.range(0) != 0);
  auto stream = model.CreateLPCNetState();
  model.RunFrameNetwork(stream, std::vector<float>(20, 0.3f), 100);
  int i = 0;
  for (auto _ : state) {
    std::vector<float> y =
        model.RunSampleNetwork(stream, i & 255, (i * 7) & 255, (i * 13) & 255);
    benchmark::DoNotOptimize(y.data());
    ++i;
  }
  state.counters["samples_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(
      state.iterations() / 16000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LPCNetSampleNetwork)
    ->ArgName("approximate")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_LPCNetFrameNetwork(benchmark::State& state) {
  nimra::LPCNetModel model(LPCNetBenchModelPath(), 1, false);
  auto stream = model.CreateLPCNetState();
  const std::vector<float> feat = nimra::PooledTestValues(20, 1, 1.0f);
  int i = 0;
  for (auto _ : state) {
    std::vector<float> y = model.RunFrameNetwork(stream, feat, i++ & 255);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_LPCNetFrameNetwork)->Unit(benchmark::kMicrosecond);

}  // namespace

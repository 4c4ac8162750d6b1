// Speed of the nnet3 float components on chunk-sized inputs: the affine
// component's propagation (bias rows, then in * W^T on the fast product) for
// 8, 32 and 128 rows through 512 x 1024 and 1024 x 2048 layers, with FLOPS
// counting 2 * rows * inner * out; and the per-element components (row
// normalisation, batch normalisation, rectifier, log-softmax) on 32 rows of
// 1024 columns, in elements per second; and microseconds per propagation of
// 32 rows through a 1024 x 1024 layer for the integer affine components
// (fixed-point int8 and int16, quantized int8) beside the float affine one.
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/nnet3/nnet-simple-component.h"
#include "engine/nnet3/nnet_quantized_component.h"
#include "util/io-funcs.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace {

// Draws values uniformly from [-1, 1) row by row through operator(), so any stride padding is left
// untouched. The generator is rebuilt from the seed on each call, so the same seed and shape give
// the same matrix again.
void FillRandom(kaldi::MatrixBase<float>* m, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int r = 0; r < m->NumRows(); ++r)
    for (int c = 0; c < m->NumCols(); ++c) (*m)(r, c) = dist(gen);
}

// The weights are stored as out x inner, one row per output unit, because propagation multiplies
// by the transpose. With arguments 8, 512, 1024, W is 1024 x 512, the input 8 x 512 and the output
// 8 x 1024.
void BM_AffinePropagate(benchmark::State& state) {
  const int rows = state.range(0), inner = state.range(1), out = state.range(2);
  kaldi::Matrix<float> w(out, inner), in(rows, inner), y(rows, out);
  kaldi::Vector<float> b(out);
  FillRandom(&w, 1);
  FillRandom(&in, 2);
  b.SetRandn();
  const kaldi::nnet3::AffineComponent affine(w, b);
  for (auto _ : state) {
    affine.Propagate(nullptr, in, &y);
    // Letting the data pointer escape and then clobbering memory makes the compiler treat the
    // output as read, so the propagation cannot be dropped as dead work.
    benchmark::DoNotOptimize(y.Data());
    benchmark::ClobberMemory();
  }
  // The library multiplies this per-iteration count by the iterations and divides by the time. For
  // 32 x 1024 x 1024 it is 2 * 33,554,432 = 67,108,864 operations; adding the bias is not counted.
  state.counters["FLOPS"] = benchmark::Counter(
      2.0 * rows * inner * out, benchmark::Counter::kIsIterationInvariantRate,
      benchmark::Counter::kIs1000);
}
// Two separate products keep each inner width paired with its own output width, giving six runs. A
// single product over both lists would also cross 512 with 2048 and 1024 with 1024.
BENCHMARK(BM_AffinePropagate)
    ->ArgsProduct({{8, 32, 128}, {512}, {1024}})
    ->ArgsProduct({{8, 32, 128}, {1024}, {2048}});

// One component read from its text record, propagated on 32 x 1024.
void RunElementwise(benchmark::State& state, const std::string& record,
                    bool contiguous) {
  std::istringstream is(record);
  std::unique_ptr<kaldi::nnet3::Component> c(
      kaldi::nnet3::Component::ReadNew(is, false));
  const kaldi::MatrixStrideType stride =
      contiguous ? kaldi::kStrideEqualNumCols : kaldi::kDefaultStride;
  // Both sizes come from the component that was read, so the dimension in the record decides the
  // buffer widths.
  kaldi::Matrix<float> in(32, c->InputDim(), kaldi::kSetZero, stride);
  kaldi::Matrix<float> out(32, c->OutputDim(), kaldi::kSetZero, stride);
  FillRandom(&in, 3);
  for (auto _ : state) {
    c->Propagate(nullptr, in, &out);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
  // Counts input elements: 32 * 1024 = 32,768 per iteration for the records below.
  state.SetItemsProcessed(state.iterations() * 32 * c->InputDim());
}

// Builds a text-form vector such as "[ 0.500000 0.500000 ... ]". The length is fixed, so it fits
// only records whose dimension is 1024.
std::string Vector1024(float value) {
  std::string v = "[ ";
  for (int i = 0; i < 1024; ++i) v += std::to_string(value) + " ";
  return v + "]";
}

// With AddLogStddev off the output keeps the input's 1024 columns; switching it on would append a
// column for the log standard deviation.
void BM_Normalize(benchmark::State& state) {
  RunElementwise(state,
                 "<NormalizeComponent> <InputDim> 1024 <TargetRms> 1 "
                 "<AddLogStddev> F </NormalizeComponent> ",
                 false);
}
void BM_BatchNorm(benchmark::State& state) {
  RunElementwise(state,
                 "<BatchNormComponent> <Dim> 1024 <BlockDim> 1024 <Offset> " +
                     Vector1024(0.5f) + " <Scale> " + Vector1024(2.0f) +
                     " </BatchNormComponent> ",
                 false);
}
// The inputs lie on both sides of zero, so the rectifier meets values to clamp as well as values
// to pass through.
void BM_RectifiedLinear(benchmark::State& state) {
  RunElementwise(state,
                 "<RectifiedLinearComponent> <Dim> 1024 "
                 "</RectifiedLinearComponent> ",
                 false);
}
void BM_LogSoftmax(benchmark::State& state) {
  RunElementwise(state,
                 "<LogSoftmaxComponent> <Dim> 1024 </LogSoftmaxComponent> ",
                 false);
}
BENCHMARK(BM_Normalize);
BENCHMARK(BM_BatchNorm);
BENCHMARK(BM_RectifiedLinear);
BENCHMARK(BM_LogSoftmax);

// An integer affine record of `units` x `cols` random weights in binary
// form: fixed-point (whole-matrix scale) or quantized (node scales, float
// bias).
template <typename T>
std::string IntegerAffineRecord(const std::string& type, bool quantized,
                                int units, int cols) {
  std::mt19937 gen(7);
  // The distribution works on int because the standard does not allow int8_t as its type. The
  // range of +-100 fits int8_t, so the cast below loses nothing for either weight type.
  std::uniform_int_distribution<int> wdist(-100, 100);
  kaldi::Matrix<T> w(units, cols);
  for (int u = 0; u < units; ++u)
    for (int c = 0; c < cols; ++c) w(u, c) = static_cast<T>(wdist(gen));
  std::ostringstream os;
  // The record is written in binary mode without a stream header, so the reader must be told the
  // mode, as RunIntegerAffine does by passing true to ReadNew.
  kaldi::WriteToken(os, true, "<" + type + ">");
  kaldi::WriteToken(os, true, "<InputScale>");
  kaldi::WriteBasicType(os, true, 100.0f);
  if (quantized) {
    kaldi::WriteToken(os, true, "<NodeScales>");
    kaldi::Vector<float> scales(units);
    scales.Set(5000.0f);
    scales.Write(os, true);
  } else {
    kaldi::WriteToken(os, true, "<WeightsScale>");
    kaldi::WriteBasicType(os, true, 50.0f);
  }
  kaldi::WriteToken(os, true, "<LinearParams>");
  w.Write(os, true);
  kaldi::WriteToken(os, true, "<BiasParams>");
  if (quantized) {
    kaldi::Vector<float> bias(units);
    bias.Set(0.5f);
    bias.Write(os, true);
  } else {
    // The fixed-point record carries int32_t biases for both the int8_t and int16_t weights, while
    // the quantized one carries floats.
    kaldi::Vector<int32_t> bias(units);
    bias.Set(3);
    bias.Write(os, true);
  }
  kaldi::WriteToken(os, true, "</" + type + ">");
  return os.str();
}

// ReadNew picks the component class from the record's opening token, so one loop serves all three
// integer types. No counter is set: the result is the time per iteration, each being one
// propagation of 32 rows.
void RunIntegerAffine(benchmark::State& state, const std::string& record) {
  std::istringstream is(record);
  std::unique_ptr<kaldi::nnet3::Component> c(
      kaldi::nnet3::Component::ReadNew(is, true));
  kaldi::Matrix<float> in(32, c->InputDim()), out(32, c->OutputDim());
  FillRandom(&in, 4);
  for (auto _ : state) {
    c->Propagate(nullptr, in, &out);
    benchmark::DoNotOptimize(out.Data());
    benchmark::ClobberMemory();
  }
}

void BM_FixedPointInt8Propagate(benchmark::State& state) {
  RunIntegerAffine(state, IntegerAffineRecord<int8_t>(
                              "FixedPointAffineComponentInt8Int8Int32", false,
                              1024, 1024));
}
// The template argument sets the element type of the written weights and has to agree with the
// weight type of the component named in the string.
void BM_FixedPointInt16Propagate(benchmark::State& state) {
  RunIntegerAffine(state, IntegerAffineRecord<int16_t>(
                              "FixedPointAffineComponentInt16Int16Int32",
                              false, 1024, 1024));
}
void BM_QuantizedInt8Propagate(benchmark::State& state) {
  RunIntegerAffine(state, IntegerAffineRecord<int8_t>(
                              "QuantizedAffineComponentInt8", true, 1024,
                              1024));
}
BENCHMARK(BM_FixedPointInt8Propagate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedPointInt16Propagate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuantizedInt8Propagate)->Unit(benchmark::kMicrosecond);
// Registers the float benchmark a second time, at the shape used by the integer runs and in their
// time unit, so the times compare directly. The separate name keeps it apart from the FLOPS sweep
// above.
BENCHMARK(BM_AffinePropagate)
    ->Args({32, 1024, 1024})
    ->Name("BM_AffinePropagate_32x1024x1024_us")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

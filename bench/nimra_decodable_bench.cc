// Real-time factor per core of the engine decodable ("kNimra") over a
// streaming network of recognition size: 40 inputs, a streaming splice of
// 5 frames, five 512-wide Dense layers with ReLU, 3000 outputs, frame
// subsampling 3 and batch 51 (17 output rows per run), with float weights
// and with int8 weights (the Dense inputs quantised by Quant nodes). One
// iteration decodes 10 seconds of features (1000 frames, 100 per second)
// asking every frame's row as a decoder does; "RTF" is the CPU time per
// iteration over 10 seconds. The features are all there before the
// iteration starts, so the wall time ("Time") exceeds the CPU time only by
// what the decodable spends waiting, which should be nothing. Beside it, the network's six products of one
// batch alone on the landed float and row-scaled int8 affine transforms,
// "RTF" over the 0.51 s of input a batch holds: the difference is the
// engine's and the decodable's own overhead. Also the model load time:
// reading the acoustic model's engine part from memory.
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/matrix_source.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "engine/nimra/nimra_decodable.h"
#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/quant.h"
#include "nimra/ops/reshape.h"
#include "nimra/ops/ss_seq2col.h"

namespace {

constexpr int kFrames = 1000;
constexpr int kFeatureDim = 40;
constexpr int kSubsampling = 3;
constexpr int kBatch = 51;
constexpr int kSpliceFrames = 5;
// Widths of the Dense layers' inputs and outputs, the spliced input first.
const std::vector<int> kWidths = {kSpliceFrames * kFeatureDim, 512, 512, 512,
                                  512, 512, 3000};

std::vector<float> RandomValues(size_t n, uint32_t seed, float scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// The engine part of the model file (two skipped bytes, the network).
std::string NetworkPart(bool int8) {
  namespace DataType = zelvar::nimra::DataType;
  namespace ops = zelvar::nimra::ops;
  std::vector<std::unique_ptr<zelvar::nimra::Node>> nodes;
  auto add = [&nodes](std::unique_ptr<zelvar::nimra::Node> node) {
    nodes.push_back(std::move(node));
    return zelvar::nimra::Out(nodes.back().get());
  };
  const int rows = kBatch / kSubsampling;
  zelvar::nimra::Edge* h = add(std::make_unique<ops::Placeholder>(
      "input", DataType::kFloat32,
      std::vector<int>{rows, kSubsampling, kFeatureDim}));
  std::vector<bool> first_only(kSubsampling, false);
  first_only[0] = true;
  h = add(std::make_unique<ops::SSSeq2Col>(
      "splice", h, 1, kSpliceFrames, std::vector<bool>(kSubsampling, true),
      first_only, true));
  h = add(std::make_unique<ops::Reshape>("frames", h,
                                         std::vector<int>{rows, kWidths[0]}));
  const size_t layers = kWidths.size() - 1;
  for (size_t i = 0; i < layers; ++i) {
    const std::string name =
        i + 1 == layers ? "output.affine" : "layer" + std::to_string(i);
    const int k = kWidths[i], n = kWidths[i + 1];
    const std::vector<float> w =
        RandomValues(static_cast<size_t>(n) * k, 10 + i, 0.05f);
    zelvar::nimra::Edge* wc =
        int8 ? add(ops::QuantizedConstOf(name + "/w", {n, k}, w))
             : add(ops::ConstOf<float>(name + "/w", DataType::kFloat32, {n, k},
                                       w));
    zelvar::nimra::Edge* bc = add(ops::ConstOf<float>(
        name + "/b", DataType::kFloat32, {n}, RandomValues(n, 50 + i, 0.1f)));
    if (int8) h = add(std::make_unique<ops::Quant>(name + "/quant", h));
    h = add(std::make_unique<ops::Dense>(name, h, wc, bc));
    if (i + 1 < layers) {
      h = add(std::make_unique<ops::Relu>(name + "/relu", h));
    }
  }
  add(ops::ConstOf<int32_t>("subsampling", DataType::kInt32, {1},
                            {kSubsampling}));
  add(ops::ConstOf<int32_t>("contexts", DataType::kInt32, {2},
                            {kSpliceFrames - 1, 2}));
  const std::string type("kFbank", 7);
  add(ops::ConstOf<char>("feature_type", DataType::kChar,
                         {static_cast<int>(type.size())},
                         std::vector<char>(type.begin(), type.end())));
  std::vector<const zelvar::nimra::Node*> order;
  for (const auto& node : nodes) order.push_back(node.get());
  return "xy" + zelvar::nimra::WriteModel(order);
}

const std::string& CachedNetworkPart(bool int8) {
  static const std::string float_part = NetworkPart(false);
  static const std::string int8_part = NetworkPart(true);
  return int8 ? int8_part : float_part;
}

using bench::MatrixSource;

void BM_NimraDecodableRealTimeFactor(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  zelvar::NimraAcousticModel am;
  std::istringstream is(CachedNetworkPart(int8));
  am.Read(is, true);
  kaldi::Matrix<float> features(kFrames, kFeatureDim);
  features.SetRandn();
  const kaldi::TransitionModel trans;
  zelvar::NimraDecodableConfig config;
  zelvar::NimraDecodable decodable(am, trans, config,
                                   std::make_shared<MatrixSource>(&features));
  kaldi::Vector<float> score(1);
  auto decode = [&] {
    float sum = 0;
    for (int t = 0; !decodable.IsLastFrame(t - 1); ++t) {
      decodable.GetPosterior(t, &score);
      sum += score(0);
    }
    benchmark::DoNotOptimize(sum);
  };
  // The first, untimed pass sets up the network buffers.
  bench::TimeUtterances(state, &decodable, features, decode);
}
BENCHMARK(BM_NimraDecodableRealTimeFactor)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("int8")
    ->Unit(benchmark::kMillisecond);

// One batch's six products on the landed affine transforms: float, or int8
// inputs and weights with one scale per output unit.
void BM_AffineProductsOfOneBatch(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  const int rows = kBatch / kSubsampling;
  const size_t layers = kWidths.size() - 1;
  std::vector<kaldi::Matrix<float>> fin, fw, fout;
  std::vector<kaldi::Matrix<int8_t>> qin, qw;
  std::vector<kaldi::Vector<float>> bias, scales;
  for (size_t i = 0; i < layers; ++i) {
    const int k = kWidths[i], n = kWidths[i + 1];
    fin.emplace_back(rows, k);
    fin.back().SetRandn();
    fw.emplace_back(n, k);
    fw.back().SetRandn();
    fout.emplace_back(rows, n);
    qin.emplace_back(rows, k);
    qw.emplace_back(n, k);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < k; ++c) qin.back()(r, c) = (r * 7 + c * 3) % 255 - 127;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < k; ++c) qw.back()(r, c) = (r * 5 + c * 11) % 255 - 127;
    bias.emplace_back(n);
    scales.emplace_back(n);
    scales.back().Set(1.0f / 127);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < layers; ++i) {
      if (int8) {
        zelvar::FastMatrix::ApplyAffineTransform(qin[i], qw[i], bias[i],
                                                 scales[i], &fout[i], nullptr);
      } else {
        zelvar::FastMatrix::ApplyAffineTransform(fin[i], fw[i], bias[i],
                                                 &fout[i]);
      }
    }
    benchmark::ClobberMemory();
  }
  state.counters["RTF"] = benchmark::Counter(
      kBatch / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_AffineProductsOfOneBatch)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("int8")
    ->Unit(benchmark::kMicrosecond);

void BM_NimraModelLoad(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  const std::string& part = CachedNetworkPart(int8);
  for (auto _ : state) {
    zelvar::NimraAcousticModel am;
    std::istringstream is(part);
    am.Read(is, true);
    benchmark::DoNotOptimize(am.subsampling());
  }
}
BENCHMARK(BM_NimraModelLoad)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("int8")
    ->Unit(benchmark::kMillisecond);

}  // namespace

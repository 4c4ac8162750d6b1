// Real-time factor per core of the nnet3 decodable over a TDNN of
// recognition size (40 inputs, five spliced layers of 512, 2000 outputs):
// the float network and the same network quantised (16-bit first layer,
// 8-bit others, input ranges from statistics gathered by the executor),
// frame cache off and on, subsampling factors 1 and 3, batch 51. One
// iteration decodes 10 seconds of features (1000 frames, 100 per second)
// asking every frame's scores as a decoder does; "RTF" is the time per
// iteration over 10 seconds. Also the model load time: reading the
// acoustic model from memory and measuring its context.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/matrix_source.h"
#include "engine/hmm/transition-model.h"
#include "engine/nnet3/am-nnet-simple.h"
#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-compute.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-stats.h"
#include "engine/nnet3/nnet3-decodable.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "matrix/kaldi-matrix.h"

namespace {

constexpr int kPdfs = 2000;
constexpr int kFrames = 1000;

// A transition model of kPdfs one-state phones, phone p on pdf p - 1.
const kaldi::TransitionModel& Trans() {
  static const kaldi::TransitionModel* model = [] {
    std::ostringstream os;
    os << "<TransitionModel> <Topology> <TopologyEntry> <ForPhones> ";
    for (int p = 1; p <= kPdfs; ++p) os << p << " ";
    os << "</ForPhones> <State> 0 <PdfClass> 0 <Transition> 0 0.5 "
          "<Transition> 1 0.5 </State> <State> 1 </State> </TopologyEntry> "
          "</Topology> <Triples> "
       << kPdfs << " ";
    for (int p = 1; p <= kPdfs; ++p) os << p << " 0 " << p - 1 << " ";
    os << "</Triples> <LogProbs> [ 0 ";
    for (int i = 0; i < 2 * kPdfs; ++i) os << "-0.6931472 ";
    os << "] </LogProbs> </TransitionModel> ";
    auto* m = new kaldi::TransitionModel();
    std::istringstream is(os.str());
    m->Read(is, false);
    return m;
  }();
  return *model;
}

using bench::MatrixSource;

// The acoustic model in the file form, float or quantised.
std::string ModelFile(bool subsampling, bool quantised) {
  const kaldi::nnet3::TestModel model =
      kaldi::nnet3::MakeLargeTdnn(subsampling);
  kaldi::nnet3::Nnet nnet;
  std::istringstream is(kaldi::nnet3::WriteTestModel(model, true));
  nnet.Read(is, true);
  if (quantised) {
    // Statistics of every layer's input over 300 frames.
    std::unique_ptr<kaldi::nnet3::NnetStats> stats(
        new kaldi::nnet3::NnetStats());
    const int32_t rows = 300 + model.left_context + model.right_context;
    kaldi::Matrix<float> features(rows, 40);
    features.SetRandn();
    kaldi::nnet3::ComputationRequest request;
    request.inputs.emplace_back("input", -model.left_context,
                                rows - model.left_context);
    request.outputs.emplace_back("output", 0, 300);
    kaldi::nnet3::NnetComputation computation;
    kaldi::nnet3::Compiler compiler(request, nnet);
    compiler.CreateComputation(kaldi::nnet3::CompilerOptions(),
                               kaldi::NnetCacheOpt(), &computation);
    computation.ComputeCudaIndexes();
    const kaldi::nnet3::NnetComputeOptions options;
    kaldi::nnet3::NnetComputer computer(options, computation, nnet, nullptr);
    computer.nnet_stats_ = stats.get();
    computer.AcceptInput("input", &features);
    computer.Forward();
    nnet.Quantize(0.0f, false, stats);
  }
  kaldi::nnet3::AmNnetSimple am;
  am.SetNnet(nnet);
  std::ostringstream os;
  am.Write(os, true);
  return os.str();
}

void BM_DecodableRealTimeFactor(benchmark::State& state) {
  const int32_t factor = static_cast<int32_t>(state.range(0));
  const bool quantised = state.range(1) != 0;
  const bool cache = state.range(2) != 0;
  kaldi::nnet3::AmNnetSimple am;
  std::istringstream is(ModelFile(factor == 3, quantised));
  am.Read(is, true);
  kaldi::Matrix<float> features(kFrames, 40);
  features.SetRandn();
  zelvar::Nnet3DecodableConfig config;
  config.frame_subsampling_factor = factor;
  config.batch_size = 51;
  config.enable_tdnn_cache = cache;
  zelvar::Nnet3Decodable decodable(
      am, Trans(), config, std::make_shared<MatrixSource>(&features), 0.0f,
      "1");
  auto decode = [&] {
    float sum = 0;
    for (int t = 0; !decodable.IsLastFrame(t - 1); ++t) {
      sum += decodable.LogLikelihood(t, 1);
    }
    benchmark::DoNotOptimize(sum);
  };
  // The first, untimed pass compiles the batch shapes.
  bench::TimeUtterances(state, &decodable, features, decode);
}
BENCHMARK(BM_DecodableRealTimeFactor)
    ->ArgsProduct({{1, 3}, {0, 1}, {0, 1}})
    ->ArgNames({"factor", "int8", "cache"})
    ->Unit(benchmark::kMillisecond);

void BM_ModelLoad(benchmark::State& state) {
  const std::string file = ModelFile(false, false);
  for (auto _ : state) {
    kaldi::nnet3::AmNnetSimple am;
    std::istringstream is(file);
    am.Read(is, true);
    benchmark::DoNotOptimize(am.LeftContext());
  }
}
BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond);

}  // namespace

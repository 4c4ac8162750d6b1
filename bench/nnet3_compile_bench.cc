// Cost of the caching compiler on a generated TDNN (spliced inputs,
// affine, rectifier, batch-norm and normalize layers, a dim-range node and
// a Sum) for a chunk request of 100 input rows: nanoseconds per hit (one
// hash over the request's indexes, one comparison, one list splice), and
// milliseconds per miss (compile, check, optimise, check), with frame
// subsampling factors 1 and 3. A miss happens at the last chunk of every
// utterance, so its time is added end-of-utterance latency.
#include <sstream>

#include <benchmark/benchmark.h>

#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-optimize.h"
#include "engine/nnet3/nnet_test_models_for_test.h"

namespace {

using kaldi::nnet3::CachingOptimizingCompiler;
using kaldi::nnet3::ComputationRequest;
using kaldi::nnet3::Index;
using kaldi::nnet3::Nnet;
using kaldi::nnet3::NnetOptimizeOptions;

struct Setup {
  Nnet nnet;
  ComputationRequest request;
};

// A request of 100 input rows and every factor-th output frame they allow.
void MakeSetup(int factor, Setup* setup) {
  kaldi::nnet3::TestModelConfig config;
  config.subsampling = factor == 3;
  std::istringstream is(kaldi::nnet3::GenerateTestModel(config, true));
  setup->nnet.Read(is, true);
  const kaldi::nnet3::TestModel model = kaldi::nnet3::MakeTestModel(config);
  const int input_rows = 100;
  const int frames = input_rows - model.left_context - model.right_context;
  setup->request.inputs.emplace_back("input", -model.left_context,
                                     input_rows - model.left_context);
  setup->request.outputs.emplace_back();
  setup->request.outputs[0].name = "output";
  for (int t = 0; t < frames; t += factor) {
    setup->request.outputs[0].indexes.emplace_back(0, t, 0);
  }
}

void BM_CompileHit(benchmark::State& state) {
  Setup setup;
  MakeSetup(static_cast<int>(state.range(0)), &setup);
  CachingOptimizingCompiler compiler(setup.nnet, NnetOptimizeOptions());
  const kaldi::NnetCacheOpt cache_opt;
  compiler.Compile(setup.request, cache_opt);
  for (auto _ : state) {
    benchmark::DoNotOptimize(compiler.Compile(setup.request, cache_opt));
  }
}

void BM_CompileMiss(benchmark::State& state) {
  Setup setup;
  MakeSetup(static_cast<int>(state.range(0)), &setup);
  CachingOptimizingCompiler compiler(setup.nnet, NnetOptimizeOptions());
  const kaldi::NnetCacheOpt cache_opt;
  for (auto _ : state) {
    benchmark::DoNotOptimize(compiler.Compile(setup.request, cache_opt));
    state.PauseTiming();
    compiler.Reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_CompileHit)->Arg(1)->Arg(3)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CompileMiss)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Milliseconds per chunk of the nnet3 executor over a TDNN of recognition
// size (40 inputs, five spliced layers of 512, 2000 outputs), chunks of 51
// input frames in the steady state (the shape of every chunk after the
// first), subsampling factors 1 and 3, with and without the frame cache.
// Each iteration is what the decodable does per chunk: a new executor, the
// input swapped in, the forward commands, the output swapped out.
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-compute.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "matrix/kaldi-matrix.h"

namespace {

using kaldi::nnet3::ComputationRequest;
using kaldi::nnet3::Index;
using kaldi::nnet3::IoSpecification;

void BM_ChunkForward(benchmark::State& state) {
  const int32_t factor = static_cast<int32_t>(state.range(0));
  const bool use_cache = state.range(1) != 0;
  const int32_t chunk = 51;
  const kaldi::nnet3::TestModel model =
      kaldi::nnet3::MakeLargeTdnn(factor == 3);
  kaldi::nnet3::Nnet nnet;
  std::istringstream is(kaldi::nnet3::WriteTestModel(model, true));
  nnet.Read(is, true);
  const int32_t left = model.left_context, right = model.right_context;
  const int32_t rows = (right - factor + 1) + left + chunk;
  const int32_t frames = chunk / factor;
  ComputationRequest request;
  request.inputs.emplace_back("input", -left, -left + rows);
  IoSpecification output;
  output.name = "output";
  for (int32_t k = 0; k < frames; ++k) output.indexes.push_back(Index(0, k * factor, 0));
  request.outputs.push_back(output);
  kaldi::NnetCacheOpt cache_opt;
  cache_opt.enable = use_cache;
  cache_opt.chunk_size = chunk;
  cache_opt.frame_subsampling_factor = factor;
  kaldi::nnet3::NnetComputation computation;
  kaldi::nnet3::Compiler compiler(request, nnet);
  compiler.CreateComputation(kaldi::nnet3::CompilerOptions(), cache_opt,
                             &computation);
  computation.ComputeCudaIndexes();
  kaldi::Matrix<float> features(rows, 40);
  features.SetRandn();
  kaldi::NnetCache cache;
  const kaldi::nnet3::NnetComputeOptions options;
  auto run = [&] {
    kaldi::nnet3::NnetComputer computer(options, computation, nnet, nullptr);
    if (use_cache) {
      cache.SetLayout(&computation.cache_layout);
      computer.nnet_cache_ = &cache;
    }
    kaldi::Matrix<float> in(features), out;
    computer.AcceptInput("input", &in);
    computer.Forward();
    computer.GetOutputDestructive("output", &out);
    benchmark::DoNotOptimize(out.Data());
  };
  run();  // the first chunk fills the cache
  for (auto _ : state) run();
  state.counters["frames"] = frames;
}
BENCHMARK(BM_ChunkForward)
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->ArgNames({"factor", "cache"})
    ->Unit(benchmark::kMillisecond);

}  // namespace


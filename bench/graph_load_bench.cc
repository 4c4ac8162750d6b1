// What the graph resources' reader adds to a graph load: its one pass over
// the arcs and final weights (weights that are no costs refused, label
// ranges taken). Each graph is read as the reader reads it (the file mapped
// where the form allows), once without and once with that pass, for a
// synthetic graph of 1,000,000 arcs in the vector and const forms and for
// the demo model's graph; and the demo model's whole load for scale.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/file/proto_util.h"
#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/fst_io.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"

namespace {

constexpr int kStates = 200000;
constexpr int kArcsPerState = 5;  // 1,000,000 arcs

const std::string kDemoDir = ZELVAR_DEMO_DIR;

// Graph files: 0 the synthetic graph in vector form, 1 the same in const
// form, 2 the demo model's graph. The synthetic ones are written once per
// process and removed when it ends.
const std::string& GraphPath(int form) {
  static const std::string* paths = [] {
    auto* p = new std::string[3];
    fst::StdVectorFst graph;
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> state(0, kStates - 1);
    std::uniform_int_distribution<int> label(0, 65535);
    std::uniform_real_distribution<float> cost(0.0f, 10.0f);
    for (int s = 0; s < kStates; ++s) graph.AddState();
    graph.SetStart(0);
    for (int s = 0; s < kStates; ++s) {
      for (int a = 0; a < kArcsPerState; ++a) {
        graph.AddArc(s, fst::StdArc(label(rng), label(rng), cost(rng),
                                    state(rng)));
      }
      if (s % 100 == 0) graph.SetFinal(s, cost(rng));
    }
    for (int f = 0; f < 2; ++f) {
      p[f] = "/tmp/graph_load_bench_" + std::to_string(getpid()) + "_" +
             std::to_string(f) + ".fst";
      std::ofstream out(p[f], std::ios::binary);
      const fst::FstWriteOptions opts(p[f]);
      const bool ok =
          f == 0 ? zelvar::WriteVectorFst<fst::StdArc>(graph, out, opts)
                 : zelvar::WriteConstFst<fst::StdArc>(graph, out, opts);
      if (!ok) std::abort();
    }
    p[2] = kDemoDir + "/graph.fst";
    std::atexit([] {
      for (int f = 0; f < 2; ++f) std::remove(GraphPath(f).c_str());
    });
    return p;
  }();
  return paths[form];
}

const char* const kForms[] = {"1M arcs, vector", "1M arcs, const",
                              "demo graph"};

// The read as the resources' reader does it, without its pass.
std::unique_ptr<fst::StdFst> ReadOnly(const std::string& path) {
  std::ifstream strm(path, std::ios::in | std::ios::binary);
  fst::FstReadOptions opts(path);
  opts.mode = fst::FstReadOptions::MAP;
  return zelvar::ReadFst<fst::StdArc>(strm, opts);
}

void BM_GraphRead(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  const bool checked = state.range(1) != 0;
  const std::string& path = GraphPath(form);
  state.SetLabel(std::string(kForms[form]) +
                 (checked ? ", read and checked" : ", read only"));
  for (auto _ : state) {
    std::unique_ptr<fst::StdFst> graph =
        checked ? zelvar::dcd::Cascade::ReadFst(path) : ReadOnly(path);
    if (graph == nullptr) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(graph->Start());
  }
}
BENCHMARK(BM_GraphRead)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_DemoModelLoad(benchmark::State& state) {
  zelvar::MorwickParams params;
  if (!zelvar::ReadAndReplaceProto(kDemoDir + "/morwick.ascii_proto",
                                   "$model_path", kDemoDir, &params)) {
    state.SkipWithError("no demo model");
    return;
  }
  for (auto _ : state) {
    zelvar::Morwick model(params);
    benchmark::DoNotOptimize(model.GetModelSampFreq());
  }
}
BENCHMARK(BM_DemoModelLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

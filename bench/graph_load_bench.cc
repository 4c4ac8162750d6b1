// What the graph resources' reader adds to a graph load: its one pass over
// the arcs and final weights (weights that are no costs refused, label
// ranges taken, input-epsilon arcs kept) and the depth-first pass over the
// input-epsilon arcs that refuses a cycle of them. Each graph is read as the
// reader reads it (the file mapped where the form allows), once without and
// once with those passes, for a synthetic graph of 1,000,000 arcs in the
// vector and const forms, the same graph with about one arc in ten an input
// epsilon (to a later state, so without a cycle), and the demo model's
// graph; the check of a cascade's replacement labels over a grammar of
// 1,000,000 arcs; and the demo model's whole load for scale.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/file/proto_util.h"
#include "bench/random_graph.h"
#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/fst_io.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"

namespace {

constexpr int kStates = 200000;
constexpr int kArcsPerState = 5;  // 1,000,000 arcs

const std::string kDemoDir = ZELVAR_DEMO_DIR;

// The synthetic graph with the first arc of every state made an input
// epsilon where it leads to a later state: about 100,000 epsilon arcs, none
// on a cycle.
fst::StdVectorFst WithForwardEpsilons(fst::StdVectorFst graph) {
  for (int s = 0; s < graph.NumStates(); ++s) {
    fst::MutableArcIterator<fst::StdVectorFst> arc(&graph, s);
    fst::StdArc a = arc.Value();
    if (a.nextstate > s) {
      a.ilabel = 0;
      arc.SetValue(a);
    }
  }
  return graph;
}

// Graph files: 0 the synthetic graph in vector form, 1 the same in const
// form, 2 the demo model's graph, 3 the synthetic graph with epsilon arcs in
// vector form. The synthetic ones are written once per process and removed
// when it ends.
const std::string& GraphPath(int form) {
  static const std::string* paths = [] {
    auto* p = new std::string[4];
    const fst::StdVectorFst graph =
        bench::RandomGraph(kStates, kArcsPerState);
    const fst::StdVectorFst epsilons = WithForwardEpsilons(graph);
    for (int f : {0, 1, 3}) {
      p[f] = "/tmp/graph_load_bench_" + std::to_string(getpid()) + "_" +
             std::to_string(f) + ".fst";
      std::ofstream out(p[f], std::ios::binary);
      const fst::FstWriteOptions opts(p[f]);
      const bool ok =
          f == 1 ? zelvar::WriteConstFst<fst::StdArc>(graph, out, opts)
                 : zelvar::WriteVectorFst<fst::StdArc>(
                       f == 0 ? graph : epsilons, out, opts);
      if (!ok) std::abort();
    }
    p[2] = kDemoDir + "/graph.fst";
    std::atexit([] {
      for (int f : {0, 1, 3}) std::remove(GraphPath(f).c_str());
    });
    return p;
  }();
  return paths[form];
}

const char* const kForms[] = {"1M arcs, vector", "1M arcs, const",
                              "demo graph",
                              "1M arcs, 1 in 10 an epsilon, vector"};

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
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The model load's check of a cascade's replacement labels (one pass over
// the grammars' arcs) for a root grammar of 1,000,000 arcs whose output
// labels avoid the replacement's labels 1 and 2, and one slot.
void BM_ReplacementCheck(benchmark::State& state) {
  fst::StdVectorFst grammar = bench::RandomGraph(kStates, kArcsPerState);
  for (int s = 0; s < grammar.NumStates(); ++s) {
    for (fst::MutableArcIterator<fst::StdVectorFst> arc(&grammar, s);
         !arc.Done(); arc.Next()) {
      fst::StdArc a = arc.Value();
      if (a.olabel == 1 || a.olabel == 2) a.olabel += 10;
      arc.SetValue(a);
    }
  }
  fst::StdVectorFst slot;
  slot.SetStart(slot.AddState());
  slot.SetFinal(0, fst::TropicalWeight::One());
  zelvar::dcd::Cascade cascade;
  cascade.owns_fsts_ = false;
  cascade.fsts_ = {&slot, &grammar, &slot};
  cascade.paths_ = {"left", "grammar", "slot"};
  state.SetLabel("1M-arc root grammar and a slot");
  for (auto _ : state) cascade.CheckReplacement();
}
BENCHMARK(BM_ReplacementCheck)->Unit(benchmark::kMicrosecond);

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

// Graph files on a synthetic graph of about 100 MB: the load rate of the
// vector, const and compact-const forms in MB/s of file, the resident
// memory a load peaks at and holds, and arcs per second when every state's
// arcs are walked through the generic arc iterator, as the static-graph
// decoder does on each frame.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/process_memory.h"
#include "bench/random_graph.h"
#include "engine/fstext/compact_const_fst.h"
#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/fst_io.h"

namespace {

constexpr int kStates = 1500000;
constexpr int kArcsPerState = 5;  // 7.5 million arcs, 12 bytes each on disk.

const char* const kForms[] = {"vector", "const", "compact-const"};

using bench::ResetPeak;
using bench::StatusMB;

// Writes the graph in the three forms once per process; returns the path of
// one form. The files are removed when the program ends.
const std::string& GraphPath(int form) {
  static const std::string* paths = [] {
    auto* p = new std::string[3];
    const fst::StdVectorFst graph =
        bench::RandomGraph(kStates, kArcsPerState);
    for (int f = 0; f < 3; ++f) {
      p[f] = "/tmp/fst_bench_" + std::to_string(getpid()) + "_" +
             std::to_string(f) + ".fst";
      std::ofstream out(p[f], std::ios::binary);
      const fst::FstWriteOptions opts(p[f]);
      bool ok = false;
      if (f == 0) ok = zelvar::WriteVectorFst<fst::StdArc>(graph, out, opts);
      if (f == 1) ok = zelvar::WriteConstFst<fst::StdArc>(graph, out, opts);
      if (f == 2) {
        ok = fst::CompactConstFst<fst::StdArc>(graph).Write(out, opts);
      }
      if (!ok) std::abort();
    }
    std::atexit([] {
      for (int f = 0; f < 3; ++f) std::remove(GraphPath(f).c_str());
    });
    return p;
  }();
  return paths[form];
}

int64_t FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<int64_t>(in.tellg());
}

void BM_Load(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  const std::string& path = GraphPath(form);
  state.SetLabel(kForms[form]);
  double peak = 0.0;
  double held = 0.0;
  for (auto _ : state) {
    // Freed memory goes back to the system first, so that the load's own
    // pages show in the resident figures (as in a fresh process).
    state.PauseTiming();
    malloc_trim(0);
    const double before = StatusMB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    std::unique_ptr<fst::StdFst> graph = zelvar::ReadFst<fst::StdArc>(path);
    state.PauseTiming();
    if (graph == nullptr) {
      state.SkipWithError("read failed");
      return;
    }
    peak = StatusMB("VmHWM") - before;
    malloc_trim(0);
    held = StatusMB("VmRSS") - before;
    benchmark::DoNotOptimize(graph->Start());
    graph.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(path));
  state.counters["peak_MB"] = peak;
  state.counters["held_MB"] = held;
}
BENCHMARK(BM_Load)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_IterateArcs(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  state.SetLabel(kForms[form]);
  const std::unique_ptr<fst::StdFst> graph =
      zelvar::ReadFst<fst::StdArc>(GraphPath(form));
  int64_t arcs = 0;
  for (auto _ : state) {
    int64_t sum = 0;
    for (fst::StateIterator<fst::StdFst> siter(*graph); !siter.Done();
         siter.Next()) {
      for (fst::ArcIterator<fst::StdFst> aiter(*graph, siter.Value());
           !aiter.Done(); aiter.Next()) {
        sum += aiter.Value().nextstate;
        ++arcs;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(arcs);
}
BENCHMARK(BM_IterateArcs)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

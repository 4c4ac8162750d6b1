// Pruned lattice determinization into a compact lattice, as the decoders run
// it at the end of every utterance, on synthetic decoder-like raw lattices:
// a number of active states per frame, each with two arcs into the next
// frame carrying transition ids, one arc in twenty also a word from a small
// vocabulary, acoustic costs drawn per arc. Reported as milliseconds per
// determinization, with median and 99th percentile over the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/lattice/determinize-lattice-pruned.h"

namespace {

// Words on the input side, transition ids on the output side (the caller's
// inverted lattice); about frames * width * 2 arcs.
kaldi::Lattice DecoderLikeLattice(int frames, int width) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> tid(1, 2000);
  std::uniform_int_distribution<int> word(1, 30);
  std::uniform_int_distribution<int> pick(0, width - 1);
  std::bernoulli_distribution has_word(0.05);
  std::uniform_real_distribution<float> acoustic(0.0f, 12.0f);
  kaldi::Lattice lat;
  for (int s = 0; s < frames * width + 1; ++s) lat.AddState();
  lat.SetStart(0);
  auto state_of = [&](int frame, int k) {
    return frame == 0 ? 0 : 1 + (frame - 1) * width + k;
  };
  for (int t = 0; t + 1 <= frames; ++t) {
    const int from_width = t == 0 ? 1 : width;
    for (int k = 0; k < from_width; ++k) {
      for (int a = 0; a < 2; ++a) {
        const int next = state_of(t + 1, t == 0 ? pick(rng) : pick(rng));
        lat.AddArc(state_of(t, k),
                   kaldi::LatticeArc(has_word(rng) ? word(rng) : 0, tid(rng),
                                     kaldi::LatticeWeight(0.5f, acoustic(rng)),
                                     next));
      }
    }
  }
  for (int k = 0; k < width; ++k) {
    lat.SetFinal(state_of(frames, k), kaldi::LatticeWeight::One());
  }
  fst::Connect(&lat);
  fst::TopSort(&lat);
  return lat;
}

double Percentile99(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<size_t>(0.99 * s.size()))];
}

void BM_DeterminizeLatticePruned(benchmark::State& state) {
  const int arcs = static_cast<int>(state.range(0));
  const double beam = static_cast<double>(state.range(1));
  const int width = arcs >= 100000 ? 50 : arcs >= 10000 ? 25 : 10;
  const kaldi::Lattice lat = DecoderLikeLattice(arcs / (2 * width), width);
  fst::DeterminizeLatticePrunedOptions opts;
  opts.max_mem = 50000000;
  for (auto _ : state) {
    kaldi::CompactLattice clat;
    fst::DeterminizeLatticePruned(lat, beam, &clat, opts);
    benchmark::DoNotOptimize(clat.NumStates());
  }
  state.SetLabel("ms per determinization");
}

BENCHMARK(BM_DeterminizeLatticePruned)
    ->ArgsProduct({{1000, 10000, 100000}, {4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("p99", Percentile99)
    ->ReportAggregatesOnly(true);

}  // namespace

// Pruned lattice determinization into a compact lattice, as the decoders run
// it at the end of every utterance, on synthetic decoder-like raw lattices
// (see DecoderLikeLattice). Reported as milliseconds per determinization,
// with median and 99th percentile over the repetitions; the counters give
// the input's arcs and frames and the output's states and arcs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "engine/lattice/determinize-lattice-pruned.h"

namespace {

// A raw lattice shaped like what a beam-pruned decoder leaves behind, with
// words on the input side and transition ids on the output side (the
// caller's inverted lattice). The utterance is a row of word slots of 8 to
// 30 frames. Each slot boundary may fall on two neighbouring frames (two
// boundary states), and each slot has the spoken word and one confusable
// word. From every boundary state each candidate word runs through its own
// left-to-right trellis of HMM states over the frames (a self-loop id or an
// advance id per frame, only alignments within one state of the even one
// kept, as pruning leaves them) into both boundary states of the next slot;
// the word id sits on the word's first arc. Paths therefore meet a word at
// least once per slot, alternatives share ids and merge at boundaries, and
// there are some 15 to 20 arcs per frame. Acoustic costs depend on the frame
// and the HMM state (shared by every alignment through them), plus a small
// per-frame penalty for the confusable word; graph costs are a word cost on
// the word arc and small transition costs.
kaldi::Lattice DecoderLikeLattice(int num_arcs_wanted) {
  std::mt19937 rng(17);
  constexpr int kVocabulary = 500;
  constexpr int kHmmStates = 6;
  std::uniform_int_distribution<int> duration(8, 30);
  std::uniform_int_distribution<int> word(1, kVocabulary);
  std::uniform_real_distribution<float> lm_cost(2.0f, 6.0f);
  std::uniform_real_distribution<float> noise(0.0f, 2.0f);
  const float kConfusablePenalty = 0.15f;
  const float kSelfLoopCost = 0.1f, kAdvanceCost = 0.7f;

  // Transition ids of HMM state h of word w: a self-loop and an advance.
  auto self_loop_id = [](int w, int h) { return 1 + 2 * (w * kHmmStates + h); };
  auto advance_id = [](int w, int h) { return 2 + 2 * (w * kHmmStates + h); };
  // Acoustic cost of HMM state h of word w at frame t, the same for every
  // alignment through it.
  std::map<std::pair<int, int>, float> acoustic_table;
  auto acoustic = [&](int t, int w, int h) {
    const auto key = std::make_pair(t, w * kHmmStates + h);
    auto it = acoustic_table.find(key);
    if (it == acoustic_table.end()) it = acoustic_table.emplace(key, noise(rng)).first;
    return it->second;
  };

  kaldi::Lattice lat;
  lat.SetStart(lat.AddState());
  std::vector<int> boundary_states{lat.Start()};  // states of the boundary
  std::vector<int> boundary_frames{0};
  int frame = 0;
  size_t arcs = 0;
  while (arcs < static_cast<size_t>(num_arcs_wanted)) {
    const int nominal_end = frame + duration(rng);
    const std::vector<int> end_frames{nominal_end, nominal_end + 1};
    std::vector<int> end_states;
    for (size_t j = 0; j < end_frames.size(); ++j) end_states.push_back(lat.AddState());
    const int spoken = word(rng);
    const int candidates[2] = {spoken, 1 + spoken % kVocabulary};
    for (size_t b = 0; b < boundary_states.size(); ++b) {
      const int start = boundary_frames[b];
      for (int c = 0; c < 2; ++c) {
        const int w = candidates[c];
        const float penalty = c == 0 ? 0.0f : kConfusablePenalty;
        // trellis[t - start][h]: the state of HMM state h after frame t, or
        // -1 where pruned away.
        const int last = end_frames.back();
        std::vector<std::vector<int>> trellis(
            last - start + 1, std::vector<int>(kHmmStates, -1));
        auto allowed = [&](int t, int h) {
          // Within one HMM state of the even alignment towards the nominal end.
          const double even = static_cast<double>(t - start) * kHmmStates /
                              (nominal_end - start);
          return h <= t - start && h >= even - 1.5 && h <= even + 0.5;
        };
        auto state_at = [&](int t, int h) {
          int& s = trellis[t - start][h];
          if (s < 0) s = lat.AddState();
          return s;
        };
        // The word's first arc leaves the boundary state into HMM state 0.
        const int first = state_at(start + 1, 0);
        lat.AddArc(boundary_states[b],
                   kaldi::LatticeArc(w, self_loop_id(w, 0),
                                     kaldi::LatticeWeight(lm_cost(rng),
                                                          acoustic(start, w, 0) + penalty),
                                     first));
        ++arcs;
        for (int t = start + 1; t < last; ++t) {
          for (int h = 0; h < kHmmStates; ++h) {
            const int from = trellis[t - start][h];
            if (from < 0) continue;
            if (allowed(t + 1, h)) {
              lat.AddArc(from, kaldi::LatticeArc(
                                   0, self_loop_id(w, h),
                                   kaldi::LatticeWeight(kSelfLoopCost,
                                                        acoustic(t, w, h) + penalty),
                                   state_at(t + 1, h)));
              ++arcs;
            }
            if (h + 1 < kHmmStates && allowed(t + 1, h + 1)) {
              lat.AddArc(from, kaldi::LatticeArc(
                                   0, advance_id(w, h),
                                   kaldi::LatticeWeight(kAdvanceCost,
                                                        acoustic(t, w, h + 1) + penalty),
                                   state_at(t + 1, h + 1)));
              ++arcs;
            }
            // Leaving the word from its last HMM state at a boundary frame.
            for (size_t j = 0; j < end_frames.size(); ++j) {
              if (h == kHmmStates - 1 && t + 1 == end_frames[j]) {
                lat.AddArc(from, kaldi::LatticeArc(
                                     0, advance_id(w, h),
                                     kaldi::LatticeWeight(kAdvanceCost,
                                                          acoustic(t, w, h) + penalty),
                                     end_states[j]));
                ++arcs;
              }
            }
          }
        }
      }
    }
    boundary_states = end_states;
    boundary_frames = end_frames;
    frame = nominal_end;
  }
  for (int s : boundary_states) lat.SetFinal(s, kaldi::LatticeWeight::One());
  fst::Connect(&lat);
  fst::TopSort(&lat);
  return lat;
}

double Percentile99(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<size_t>(0.99 * s.size()))];
}

size_t CountArcs(const kaldi::Lattice& lat) {
  size_t n = 0;
  for (int s = 0; s < lat.NumStates(); ++s) n += lat.NumArcs(s);
  return n;
}

void BM_DeterminizeLatticePruned(benchmark::State& state) {
  const double beam = static_cast<double>(state.range(1));
  const kaldi::Lattice lat = DecoderLikeLattice(static_cast<int>(state.range(0)));
  fst::DeterminizeLatticePrunedOptions opts;
  opts.max_mem = 50000000;
  kaldi::CompactLattice clat;
  bool complete = true;
  for (auto _ : state) {
    complete = fst::DeterminizeLatticePruned(lat, beam, &clat, opts) && complete;
    benchmark::DoNotOptimize(clat.NumStates());
  }
  size_t out_arcs = 0;
  for (int s = 0; s < clat.NumStates(); ++s) out_arcs += clat.NumArcs(s);
  state.counters["in_arcs"] = static_cast<double>(CountArcs(lat));
  state.counters["out_states"] = clat.NumStates();
  state.counters["out_arcs"] = static_cast<double>(out_arcs);
  state.counters["complete"] = complete ? 1 : 0;
  state.SetLabel("ms per determinization");
}

BENCHMARK(BM_DeterminizeLatticePruned)
    ->ArgsProduct({{1000, 10000, 100000}, {4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("p99", Percentile99)
    ->ReportAggregatesOnly(true);

}  // namespace

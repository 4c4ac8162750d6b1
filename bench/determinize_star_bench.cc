// Star determinization in the log semiring on contact-list-like grammar
// graphs, as the grammar compiler runs it at request time: each entry is an
// epsilon arc from the start into a chain of two or three name words, many
// entries sharing their first word. Reported as milliseconds per graph.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/fstext/determinize_star.h"

namespace {

fst::StdVectorFst ContactList(int entries) {
  std::mt19937 rng(5);
  // First names are few and shared; last names and middle words many.
  std::uniform_int_distribution<int> first(1, 300);
  std::uniform_int_distribution<int> other(301, 20000);
  std::bernoulli_distribution three_words(0.3);
  fst::StdVectorFst f;
  const int start = f.AddState();
  f.SetStart(start);
  const float entry_cost = std::log(static_cast<float>(entries));
  for (int e = 0; e < entries; ++e) {
    int words[3] = {first(rng), other(rng), other(rng)};
    const int n = three_words(rng) ? 3 : 2;
    int from = f.AddState();
    f.AddArc(start, fst::StdArc(0, 0, entry_cost, from));
    for (int i = 0; i < n; ++i) {
      const int to = f.AddState();
      f.AddArc(from, fst::StdArc(words[i], words[i], 0.0, to));
      from = to;
    }
    f.SetFinal(from, 0.0);
  }
  return f;
}

void BM_DeterminizeStarInLog(benchmark::State& state) {
  const fst::StdVectorFst graph = ContactList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    fst::StdVectorFst copy(graph);
    copy.AddState();  // A private copy: the determinization writes in place.
    copy.DeleteStates({copy.NumStates() - 1});
    state.ResumeTiming();
    fst::DeterminizeStarInLog(&copy, 1.0 / 1024, nullptr, -1);
    benchmark::DoNotOptimize(copy.NumStates());
  }
}
BENCHMARK(BM_DeterminizeStarInLog)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

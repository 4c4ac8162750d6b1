// Table composition beside the library's composition with the sequence
// filter, on a lexicon-sized transducer (10,000 words of 3 to 8 phones from
// 40 phones, words on the first arc of each pronunciation) composed with a
// word-list grammar (one loop state, every word with a cost). The lexicon
// is sorted on output labels, the grammar on input labels.
#include <benchmark/benchmark.h>

#include <random>

#include "base/openfst.h"
#include "engine/fstext/table_matcher.h"

namespace {

constexpr int kWords = 10000;
constexpr int kPhones = 40;

fst::StdVectorFst Lexicon() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> length(3, 8), phone(1, kPhones);
  fst::StdVectorFst lex;
  const int start = lex.AddState();
  lex.SetStart(start);
  lex.SetFinal(start, 0.0);
  for (int w = 1; w <= kWords; ++w) {
    const int n = length(rng);
    int s = start;
    for (int i = 0; i < n; ++i) {
      const int next = i + 1 == n ? start : lex.AddState();
      lex.AddArc(s, fst::StdArc(phone(rng), i == 0 ? w : 0, 0.0, next));
      s = next;
    }
  }
  fst::ArcSort(&lex, fst::OLabelCompare<fst::StdArc>());
  return lex;
}

fst::StdVectorFst WordList() {
  fst::StdVectorFst g;
  g.AddState();
  g.SetStart(0);
  g.SetFinal(0, 0.0);
  for (int w = 1; w <= kWords; ++w) {
    g.AddArc(0, fst::StdArc(w, w, 1.0f + (w % 13) * 0.5f, 0));
  }
  return g;
}

void BM_TableCompose(benchmark::State& state) {
  const fst::StdVectorFst lex = Lexicon(), g = WordList();
  for (auto _ : state) {
    fst::StdVectorFst out;
    fst::TableCompose(lex, g, &out);
    benchmark::DoNotOptimize(out.NumStates());
  }
}
BENCHMARK(BM_TableCompose)->Unit(benchmark::kMillisecond);

void BM_LibraryCompose(benchmark::State& state) {
  const fst::StdVectorFst lex = Lexicon(), g = WordList();
  for (auto _ : state) {
    fst::StdVectorFst out;
    fst::Compose(lex, g, &out,
                 fst::ComposeOptions(true, fst::SEQUENCE_FILTER));
    benchmark::DoNotOptimize(out.NumStates());
  }
}
BENCHMARK(BM_LibraryCompose)->Unit(benchmark::kMillisecond);

}  // namespace

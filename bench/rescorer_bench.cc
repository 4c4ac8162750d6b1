// The KenLM rescorer behind a session's rescorer wrapper (caches of 10000
// entries) with a generated 4-gram main model and two extra models: words
// scored per second while hypotheses are scored word by word, as the CLG
// decoder does, with no context and with a query context of 100 phrases.
// The score-cache and state-cache hit rates come from one counting pass
// outside the timed loop; the state-cache rate over all three models counts
// the queries of words an extra model does not know (answered without the
// cache) as misses, the main model's rate is given apart.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <google/protobuf/text_format.h>

#include "base/openfst.h"
#include "engine/rescorer/kenlm_rescorer.h"
#include "engine/rescorer/lm_rescorer_wrapper.h"
#include "util/mru_cache.h"

namespace zelvar {
namespace {

constexpr int kWords = 20000;
constexpr int kCacheSize = 10000;

int SkewedWord(std::mt19937_64& rng, int words) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double x = u(rng);
  return static_cast<int>(words * x * x * x);
}

std::string Name(int w) { return "w" + std::to_string(w); }

// Writes a 4-gram model over the first `words` words with about `ngrams`
// n-grams from random 4-word walks (closed under prefixes and suffixes).
std::string WriteModel(const std::string& tag, int words, size_t ngrams,
                       uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::unordered_set<uint64_t>> seen(5);
  std::vector<std::vector<std::vector<int>>> grams(5);
  size_t total = words;
  while (total < ngrams) {
    int w[4];
    for (int& x : w) x = SkewedWord(rng, words);
    for (int n = 2; n <= 4; ++n) {
      for (int start = 0; start + n <= 4; ++start) {
        uint64_t key = 0;
        for (int k = 0; k < n; ++k) key = key * kWords + w[start + k];
        if (seen[n].insert(key).second) {
          grams[n].emplace_back(w + start, w + start + n);
          ++total;
        }
      }
    }
  }
  const std::string file =
      "/tmp/rescorer_bench_" + std::to_string(getpid()) + "_" + tag + ".arpa";
  std::ofstream out(file);
  out << "\\data\\\nngram 1=" << words + 2 << "\n";
  for (int n = 2; n <= 4; ++n) out << "ngram " << n << "=" << grams[n].size() << "\n";
  std::uniform_real_distribution<float> prob(-6.0f, -0.5f), bo(-1.0f, 0.0f);
  out << "\n\\1-grams:\n-99\t<s>\t" << bo(rng) << "\n-2\t</s>\n";
  for (int w = 0; w < words; ++w) {
    out << prob(rng) << "\t" << Name(w) << "\t" << bo(rng) << "\n";
  }
  for (int n = 2; n <= 4; ++n) {
    out << "\n\\" << n << "-grams:\n";
    for (const auto& g : grams[n]) {
      out << prob(rng) << "\t";
      for (int k = 0; k < n; ++k) out << (k ? " " : "") << Name(g[k]);
      if (n < 4) out << "\t" << bo(rng);
      out << "\n";
    }
  }
  out << "\n\\end\\\n";
  return file;
}

// Counts what the wrapper asks of the rescorer: every GetLogProb is a
// score-cache miss; each model whose state entry is in the cache is a
// state-cache hit.
class CountingRescorer : public KenLMRescorer {
 public:
  using KenLMRescorer::GetLogProb;
  void GetLogProb(const RescoringHistoryT<4>& history, int32_t word,
                  StateCache* state_cache, float* base_cost,
                  ExtraCosts* extra) const override {
    ++calls;
    for (int32_t index = 0; index < 3; ++index) {
      const bool hit = state_cache->Peek({history, index}) != state_cache->end();
      state_hits += hit;
      if (index == kMainIndex) main_state_hits += hit;
    }
    KenLMRescorer::GetLogProb(history, word, state_cache, base_cost, extra);
  }
  mutable int64_t calls = 0;
  mutable int64_t state_hits = 0;
  mutable int64_t main_state_hits = 0;
  // Models by name: bugfix 0, newword 1, secondpass 2.
  static constexpr int32_t kMainIndex = 2;
};

struct Setup {
  std::vector<std::string> files;
  fst::SymbolTable words;
  LMRescorerConfig config;
  // Hypotheses per utterance; each a word sequence.
  std::vector<std::vector<std::vector<uint16_t>>> utterances;
  std::vector<uint16_t> query_context;

  Setup() {
    files = {WriteModel("main", kWords, 600000, 1),
             WriteModel("bugfix", kWords / 4, 100000, 2),
             WriteModel("newword", kWords / 10, 50000, 3)};
    words.AddSymbol("<eps>", 0);
    for (int w = 0; w < kWords; ++w) words.AddSymbol(Name(w), w + 1);
    const char* names[] = {"secondpass", "bugfix", "newword"};
    const char* weights[] = {"1", "0.2", "0.1"};
    std::string text = "model_type: 'KenLMRescorer' epoch: 2 ";
    for (int i = 0; i < 3; ++i) {
      text += std::string("kenlm_config { name: '") + names[i] + "' group: '" +
              names[i] + "' weight: " + weights[i] + " model_path: '" + files[i] +
              "' } ";
    }
    google::protobuf::TextFormat::ParseFromString(text, &config);

    // Each utterance: a reference of 20 words and 7 variants with one to
    // three substituted words, scored word by word as the decoder's
    // lattice arcs are.
    std::mt19937_64 rng(5);
    for (int u = 0; u < 200; ++u) {
      std::vector<uint16_t> reference(20);
      for (auto& w : reference) w = SkewedWord(rng, kWords) + 1;
      std::vector<std::vector<uint16_t>> hyps = {reference};
      for (int v = 0; v < 7; ++v) {
        std::vector<uint16_t> hyp = reference;
        for (int s = 0; s <= v % 3; ++s) {
          hyp[rng() % hyp.size()] = SkewedWord(rng, kWords) + 1;
        }
        hyps.push_back(hyp);
      }
      utterances.push_back(hyps);
    }
    for (int p = 0; p < 100; ++p) {
      query_context.push_back(kContextSeparator);
      const int length = 2 + p % 3;
      for (int k = 0; k < length; ++k) query_context.push_back(SkewedWord(rng, kWords) + 1);
    }
    query_context.push_back(kContextSeparator);
  }
  ~Setup() {
    for (const auto& f : files) std::remove(f.c_str());
  }
};

Setup& TheSetup() {
  static Setup* setup = new Setup;
  return *setup;
}

// Scores every utterance's hypotheses; returns the number of words.
int64_t ScoreAll(LMRescorerWrapper* wrapper, bool with_context, float* sum) {
  Setup& setup = TheSetup();
  int64_t words = 0;
  for (const auto& hyps : setup.utterances) {
    wrapper->Reset();
    if (with_context) {
      wrapper->SetContext(nullptr,
                          std::make_unique<std::vector<uint16_t>>(setup.query_context));
    }
    for (const auto& hyp : hyps) {
      RescoringHistoryT<4> history({kContextSeparator});
      for (uint16_t w : hyp) {
        int32_t match = 0;
        *sum += wrapper->GetLmScore(history, w, &match);
        history = history.Shifted(w);
        ++words;
      }
    }
  }
  return words;
}

void BM_ScoreHypotheses(benchmark::State& state) {
  Setup& setup = TheSetup();
  const bool with_context = state.range(0) != 0;

  CountingRescorer counting;
  counting.Init(setup.config, &setup.words);
  float sum = 0;
  int64_t asked;
  {
    LMRescorerWrapper wrapper(&counting, false, kCacheSize);
    asked = ScoreAll(&wrapper, with_context, &sum);
  }

  std::unique_ptr<LMRescorer> rescorer = counting.Copy();
  LMRescorerWrapper wrapper(rescorer.get(), false, kCacheSize);
  int64_t words = 0;
  for (auto _ : state) words += ScoreAll(&wrapper, with_context, &sum);
  benchmark::DoNotOptimize(sum);
  state.counters["words/s"] = benchmark::Counter(words, benchmark::Counter::kIsRate);
  state.counters["score_hit_rate"] =
      1.0 - static_cast<double>(counting.calls) / static_cast<double>(asked);
  state.counters["state_hit_rate"] =
      static_cast<double>(counting.state_hits) / (3.0 * counting.calls);
  state.counters["main_state_hit_rate"] =
      static_cast<double>(counting.main_state_hits) / counting.calls;
}
BENCHMARK(BM_ScoreHypotheses)->Arg(0)->Arg(1)->ArgName("query_context")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvar

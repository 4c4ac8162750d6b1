// The n-gram layer on a generated 4-gram model of 50,000 words and about a
// million n-grams: FullScore calls per second while walking random word
// sequences state by state, as the rescorer does once per word and model,
// and the ARPA load rate in MB/s.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "lm/model.h"

namespace {

constexpr int kWords = 50000;
// The generated file, removed when the program ends.
char g_model_file[64];

// A word drawn with a skewed distribution, so that frequent words recur and
// longer n-grams match often.
int SkewedWord(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double x = u(rng);
  return static_cast<int>(kWords * x * x * x);
}

std::string Name(int w) { return "w" + std::to_string(w); }

// Writes the model once per process and returns its path. N-grams come from
// random 4-word walks; every walk adds its 4-gram and all its shorter
// contiguous pieces, so the model is closed under prefixes and suffixes.
const std::string& ModelPath() {
  static const std::string path = [] {
    std::mt19937_64 rng(7);
    std::vector<std::unordered_set<uint64_t>> seen(5);
    std::vector<std::vector<std::vector<int>>> grams(5);
    size_t total = kWords;
    while (total < 1000000) {
      int w[4];
      for (int& x : w) x = SkewedWord(rng);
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
    std::string file = "/tmp/lm_bench_" + std::to_string(getpid()) + ".arpa";
    std::ofstream out(file);
    out << "\\data\\\nngram 1=" << kWords + 2 << "\n";
    for (int n = 2; n <= 4; ++n) out << "ngram " << n << "=" << grams[n].size() << "\n";
    std::uniform_real_distribution<float> prob(-6.0f, -0.5f), bo(-1.0f, 0.0f);
    out << "\n\\1-grams:\n" << "-99\t<s>\t" << bo(rng) << "\n-2\t</s>\n";
    for (int w = 0; w < kWords; ++w) out << prob(rng) << "\t" << Name(w) << "\t" << bo(rng) << "\n";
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
    std::snprintf(g_model_file, sizeof(g_model_file), "%s", file.c_str());
    std::atexit([] { std::remove(g_model_file); });
    return file;
  }();
  return path;
}

void BM_FullScoreWalk(benchmark::State& state) {
  lm::ngram::ProbingModel model(ModelPath().c_str());
  std::mt19937_64 rng(11);
  std::vector<lm::WordIndex> words(1 << 16);
  for (auto& w : words) w = model.GetVocabulary().Index(Name(SkewedWord(rng)));
  lm::ngram::State states[2] = {model.BeginSentenceState(), {}};
  size_t i = 0;
  int cur = 0;
  float sum = 0;
  for (auto _ : state) {
    sum += model.FullScore(states[cur], words[i], states[1 - cur]).prob;
    cur = 1 - cur;
    i = (i + 1) & (words.size() - 1);
    if (i % 20 == 0) states[cur] = model.BeginSentenceState();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullScoreWalk);

void BM_ArpaLoad(benchmark::State& state) {
  const std::string& path = ModelPath();
  std::ifstream in(path, std::ios::ate | std::ios::binary);
  const int64_t bytes = in.tellg();
  for (auto _ : state) {
    lm::ngram::ProbingModel model(path.c_str());
    benchmark::DoNotOptimize(&model);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ArpaLoad)->Unit(benchmark::kMillisecond);

}  // namespace

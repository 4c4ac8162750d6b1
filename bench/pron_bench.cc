// The grapheme-to-phoneme generator's cost per word: a generated model of 26
// letters, 200 letter clusters and 40 phones (about 3,000 arcs), asked for
// the pronunciation of 6- and 12-letter words.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "pron/g2p_model_for_test.h"
#include "pron/g2p_pron_generator_impl.h"

namespace {

using zelvar::g2p_test::G2pRule;

std::string Phone(int i) { return "P" + std::to_string(i); }

const zelvar::G2pPronGenerator& Generator() {
  static const zelvar::G2pPronGenerator* generator = [] {
    std::mt19937 rng(5);
    std::vector<G2pRule> rules;
    auto weight = [&] { return 0.5f + static_cast<float>(rng() % 100) / 20.0f; };
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      for (int n = 0; n < 40; ++n) {
        rules.push_back({std::string(1, letter), Phone(n), weight()});
      }
    }
    for (int c = 0; c < 200; ++c) {
      std::string cluster(1, static_cast<char>('A' + c % 26));
      for (int n = 2 + c % 2; n > 1; --n) {
        cluster += "|" + std::string(1, static_cast<char>('A' + rng() % 26));
      }
      for (int n = 0; n < 8; ++n) {
        const std::string phone = n == 0 ? Phone(rng() % 40) + "|" + Phone(rng() % 40)
                                         : Phone(rng() % 40);
        rules.push_back({cluster, phone, weight()});
      }
    }
    static char dir[] = "/tmp/pron_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    atexit([] { zelvar::File::DeleteRecursively(dir); });
    const std::string path = std::string(dir) + "/g2p.fst";
    if (!zelvar::g2p_test::WriteG2pModel(zelvar::g2p_test::MakeG2pModel(rules), path)) {
      abort();
    }
    return new zelvar::G2pPronGenerator(path);
  }();
  return *generator;
}

void BM_G2pGetPron(benchmark::State& state) {
  const zelvar::G2pPronGenerator& g2p = Generator();
  std::mt19937 rng(9);
  std::vector<std::string> words(64);
  for (std::string& word : words) {
    for (int i = 0; i < state.range(0); ++i) word += static_cast<char>('a' + rng() % 26);
  }
  size_t i = 0;
  std::vector<std::vector<std::string>> prons;
  for (auto _ : state) {
    g2p.GetPron(words[i], &prons);
    benchmark::DoNotOptimize(prons);
    if (++i == words.size()) i = 0;
  }
}
BENCHMARK(BM_G2pGetPron)->Arg(6)->Arg(12)->Unit(benchmark::kMicrosecond);

}  // namespace

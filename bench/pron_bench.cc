// The grapheme-to-phoneme generator's cost per word: a generated model of 26
// letters, 200 letter clusters and 40 phones (about 3,000 arcs), asked for
// the pronunciation of 6- and 12-letter words. The pronunciation cache's
// cost per name of a 1,000-name contact list (two to four Chinese
// characters, some names with Latin letters or digits), on a cold cache
// (every name recognised) and on a warm one (every name cached).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "pron/g2p_model_for_test.h"
#include "pron/dict_pron_generator.h"
#include "pron/g2p_pron_generator_impl.h"
#include "pron/pron_cache.h"

namespace {

using zelvar::g2p_test::G2pRule;

std::string Phone(int i) { return "P" + std::to_string(i); }

// The model is built on the first call and shared by both word lengths, so building it stays out
// of the timed loops. The fixed seed makes the rules repeatable from run to run. The object is
// never deleted and so stays valid until the process ends.
const zelvar::G2pPronGenerator& Generator() {
  static const zelvar::G2pPronGenerator* generator = [] {
    std::mt19937 rng(5);
    std::vector<G2pRule> rules;
    // Weights run from 0.5 to 5.45 in steps of 0.05, since the remainder is 0 to 99.
    auto weight = [&] { return 0.5f + static_cast<float>(rng() % 100) / 20.0f; };
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      for (int n = 0; n < 40; ++n) {
        rules.push_back({std::string(1, letter), Phone(n), weight()});
      }
    }
    // Even c gives a cluster of two letters, odd c one of three, joined by "|". For c = 27 the
    // first letter is 'B' (27 % 26 = 1) and n starts at 3, so two random letters follow. Each
    // cluster gets eight rules, the first of which writes two phones.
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
    // mkdtemp overwrites the X's in place, so the array must be writable. It is static because
    // atexit takes a plain function pointer: the lambda can capture nothing, and the name must
    // still exist when the handler runs.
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
  // The words are drawn before timing starts, with a fixed seed, so each run asks for the same 64.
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

// A dictionary of 2,000 characters from U+4E00 up (one or two readings of
// three phones each), the ten digits (one or two readings), the letters
// and "'S"; the tiny grapheme-to-phoneme model of the tests.
struct ContactSetup {
  std::shared_ptr<zelvar::PronGenerator> dict;
  std::shared_ptr<zelvar::PronGenerator> g2p;
  std::vector<std::string> names;
};

// Handles only code points that take three bytes, U+0800 to U+FFFF. 0x4E00 gives E4 B8 80.
std::string Utf8(uint32_t code) {
  std::string out(3, '\0');
  out[0] = static_cast<char>(0xE0 | (code >> 12));
  out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (code & 0x3F));
  return out;
}

// Built once and kept until exit, like the generator above, so the cold and the warm benchmark see
// the same names.
const ContactSetup& Contacts() {
  static const ContactSetup* setup = [] {
    std::mt19937 rng(17);
    auto dict = std::make_shared<zelvar::PronunciationDict>();
    auto reading = [&] {
      return "p" + std::to_string(rng() % 20) + " v" + std::to_string(rng() % 30) +
             " t" + std::to_string(rng() % 5);
    };
    for (uint32_t i = 0; i < 2000; ++i) {
      auto& prons = (*dict)[Utf8(0x4E00 + i)];
      prons.insert(reading());
      // About one character in five draws a second reading.
      if (rng() % 5 == 0) prons.insert(reading());
    }
    for (char c = '0'; c <= '9'; ++c) {
      auto& prons = (*dict)[std::string(1, c)];
      prons.insert(reading());
      if (c == '1' || c == '2') prons.insert(reading());
    }
    for (char c = 'A'; c <= 'Z'; ++c) (*dict)[std::string(1, c)] = {reading()};
    (*dict)["'S"] = {"Z"};
    static char dir[] = "/tmp/pron_cache_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    atexit([] { zelvar::File::DeleteRecursively(dir); });
    const std::string g2p_path = std::string(dir) + "/g2p.fst";
    if (!zelvar::g2p_test::WriteG2pModel(
            zelvar::g2p_test::MakeG2pModel(zelvar::g2p_test::TinyRules()), g2p_path)) {
      abort();
    }
    auto* out = new ContactSetup;
    out->dict = std::make_shared<zelvar::DictPronGenerator>(dict, false);
    out->g2p = std::make_shared<zelvar::G2pPronGenerator>(g2p_path);
    const std::string latin = "abcdehox";
    for (int n = 0; n < 1000; ++n) {
      std::string name;
      const int chars = 2 + rng() % 3;
      // Characters come from the same 2,000 code points the dictionary was filled with, so each
      // has an entry there.
      for (int i = 0; i < chars; ++i) name += Utf8(0x4E00 + rng() % 2000);
      if (n % 10 == 3) {  // a Latin nickname in front
        std::string nick;
        // The bound is drawn again before every letter. It is at least 3 and at most 5, so three
        // letters are certain, a fourth needs a draw of 1 or 2, a fifth a draw of 2, and a sixth
        // is impossible.
        for (int i = 0; i < 3 + static_cast<int>(rng() % 3); ++i) {
          nick += latin[rng() % latin.size()];
        }
        name = nick + name;
      }
      if (n % 10 == 7) name += std::to_string(rng() % 1000);  // a number behind
      out->names.push_back(name);
    }
    return out;
  }();
  return *setup;
}

// Inverting the rate turns names per second into seconds per name: 10 iterations over 1,000 names
// in 2 s show 0.0002 s. Call it after the timed loop, when the iteration count is final.
void SetPerName(benchmark::State& state, size_t names) {
  state.counters["per_name"] = benchmark::Counter(
      static_cast<double>(state.iterations() * names),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PronCacheColdList(benchmark::State& state) {
  const ContactSetup& setup = Contacts();
  std::vector<std::vector<std::string>> prons;
  for (auto _ : state) {
    // A new cache in every iteration keeps the list cold; its construction and destruction are
    // part of the measured time.
    zelvar::PronCache cache(setup.g2p, setup.dict);
    for (const std::string& name : setup.names) cache.GetPron(name, &prons);
    benchmark::DoNotOptimize(prons);
  }
  SetPerName(state, setup.names.size());
}
BENCHMARK(BM_PronCacheColdList)->Unit(benchmark::kMillisecond);

void BM_PronCacheWarmList(benchmark::State& state) {
  const ContactSetup& setup = Contacts();
  zelvar::PronCache cache(setup.g2p, setup.dict);
  std::vector<std::vector<std::string>> prons;
  // This untimed pass fills the cache, so the loop below measures lookups of names already seen.
  for (const std::string& name : setup.names) cache.GetPron(name, &prons);
  for (auto _ : state) {
    for (const std::string& name : setup.names) cache.GetPron(name, &prons);
    benchmark::DoNotOptimize(prons);
  }
  SetPerName(state, setup.names.size());
}
BENCHMARK(BM_PronCacheWarmList)->Unit(benchmark::kMillisecond);

}  // namespace

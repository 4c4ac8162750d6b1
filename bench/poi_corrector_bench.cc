// The POI corrector's lookups: fuzzy matching on a model of 200,000
// pronunciations (2 to 12 syllables over 400 syllables, each syllable with
// two fuzzy alternatives of cost 0.5 and 1.0) at the threshold 1.0 used for
// long names, for queries of 4, 8 and 12 syllables; and the pronunciation of
// a 10-character name through a compact dictionary and word segmenter.
#include <benchmark/benchmark.h>
#include <marisa.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/string_util.h"
#include "grammar/segmentation_utils.h"
#include "pron/dict_pron_generator.h"
#include "server/query_corrector/poi_corrector.h"
#include "server/query_corrector/query_trie.h"
#include "util/string/string_map.h"

namespace {

const char* const kInitials[] = {"",  "B",  "P",  "M", "F", "D", "T", "N",
                                 "L", "G",  "K",  "H", "J", "Q", "X", "ZH",
                                 "CH", "SH", "R", "Z", "C", "S", "Y", "W"};
const char* const kFinals[] = {"A",   "O",   "E",   "AI",  "EI",   "AO",
                               "OU",  "AN",  "EN",  "ANG", "ENG",  "ONG",
                               "I",   "IA",  "IE",  "IAO", "IU",   "IAN",
                               "IN",  "IANG", "ING", "U",  "UA",   "UO"};

const std::string& BenchDir() {
  static const std::string* dir = [] {
    static char pattern[] = "/tmp/poi_corrector_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    atexit([] { zelvar::File::DeleteRecursively(pattern); });
    return new std::string(pattern);
  }();
  return *dir;
}

std::string WriteBenchFile(const std::string& name, const std::string& text) {
  const std::string path = BenchDir() + "/" + name;
  if (!zelvar::File::WriteStringToFile(text, path, false)) abort();
  return path;
}

struct PoiSetup {
  std::unique_ptr<zelvar::QueryTrie> trie;
  // Model keys by syllable count, lower-cased as the corrector asks.
  std::vector<std::vector<std::string>> queries_by_length;
};

const PoiSetup& ThePoiSetup() {
  static const PoiSetup* setup = [] {
    std::vector<std::string> syllables;
    for (const char* initial : kInitials) {
      for (const char* final_part : kFinals) {
        if (syllables.size() < 400) {
          syllables.push_back(std::string(initial) + final_part);
        }
      }
    }
    std::mt19937 rng(23);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::string fuzzy;
    for (size_t i = 0; i < syllables.size(); ++i) {
      fuzzy += syllables[i] + "," + syllables[(i + 1) % 400] + ":0.5," +
               syllables[(i + 7) % 400] + ":1.0\n";
    }
    std::set<std::string> keys;
    auto* result = new PoiSetup;
    result->queries_by_length.resize(13);
    while (keys.size() < 200000) {
      const size_t length = 2 + pick(11);
      std::string key;
      for (size_t n = 0; n < length; ++n) {
        if (n > 0) key += " ";
        key += syllables[pick(syllables.size())];
      }
      if (!keys.insert(key).second) continue;
      auto& queries = result->queries_by_length[length];
      if (queries.size() < 1000) queries.push_back(key);
    }
    std::string text;
    for (const std::string& key : keys) text += key + "\tPOI" + key + "\n";
    const std::string model = BenchDir() + "/poi.model";
    if (!zelvar::StringMap().Build(WriteBenchFile("poi.txt", text), model)) {
      abort();
    }
    result->trie = std::make_unique<zelvar::QueryTrie>(
        WriteBenchFile("fuzzy.txt", fuzzy));
    if (!result->trie->Load(model)) abort();
    return result;
  }();
  return *setup;
}

void BM_FuzzyMatch(benchmark::State& state) {
  const PoiSetup& setup = ThePoiSetup();
  const std::vector<std::string>& queries =
      setup.queries_by_length[state.range(0)];
  size_t i = 0;
  size_t results_seen = 0;
  std::vector<zelvar::Result> results;
  for (auto _ : state) {
    results.clear();
    setup.trie->FuzzyMatch(queries[i], 1.0f, &results);
    results_seen += results.size();
    if (++i == queries.size()) i = 0;
  }
  std::vector<std::string> syllables, path;
  zelvar::SplitStringToVector(queries[0], ' ', &syllables);
  std::vector<std::pair<std::string, float>> variants;
  zelvar::FuzzyPinyinMap map;
  // Every syllable has two alternatives of cost 0.5 and 1.0.
  for (const std::string& s : syllables) map[s] = {{"X", 0.5f}, {"Y", 1.0f}};
  setup.trie->GenFuzzyPron(syllables, 0, 0.0f, 1.0f, map, &path, &variants);
  state.counters["variants"] = static_cast<double>(variants.size());
  state.counters["results_per_query"] = benchmark::Counter(
      static_cast<double>(results_seen), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FuzzyMatch)->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

struct G2pSetup {
  std::unique_ptr<zelvar::DictPronGenerator> generator;
  std::unique_ptr<zelvar::CompactWordSegmenter> segmenter;
};

// A compact dictionary of ten characters and two words, and a word trie
// over the same, made once.
const G2pSetup& TheG2pSetup() {
  static const G2pSetup* setup = [] {
    const char* const characters[] = {"北", "京", "市", "朝", "阳", "区",
                                      "建", "国", "路", "号"};
    const char* const syllables[] = {"bei3",  "jing1", "shi4", "chao2",
                                     "yang2", "qu1",   "jian4", "guo2",
                                     "lu4",   "hao4"};
    std::string dict = "北京\tbei3 jing1\n朝阳\tchao2 yang2|zhao1 yang2\n";
    marisa::Keyset keyset;
    keyset.push_back("北京");
    keyset.push_back("朝阳");
    for (int i = 0; i < 10; ++i) {
      dict += std::string(characters[i]) + "\t" + syllables[i] + "\n";
      keyset.push_back(characters[i]);
    }
    const std::string dict_model = BenchDir() + "/dict.model";
    if (!zelvar::StringMap().Build(WriteBenchFile("dict.txt", dict),
                                   dict_model)) {
      abort();
    }
    marisa::Trie words;
    words.build(keyset);
    const std::string trie_path = BenchDir() + "/words.trie";
    words.save(trie_path.c_str());
    auto* result = new G2pSetup;
    result->generator =
        std::make_unique<zelvar::DictPronGenerator>(dict_model, true);
    result->segmenter =
        std::make_unique<zelvar::CompactWordSegmenter>(trie_path);
    return result;
  }();
  return *setup;
}

void BM_QueryG2p(benchmark::State& state) {
  const G2pSetup& setup = TheG2pSetup();
  const std::string name = "北京市朝阳区建国路号";  // ten characters
  std::vector<std::string> tokens;
  for (auto _ : state) {
    tokens.clear();
    zelvar::QueryG2p(name, setup.segmenter.get(), setup.generator.get(),
                     &tokens);
    benchmark::DoNotOptimize(tokens.data());
  }
  state.counters["tokens"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_QueryG2p)->Unit(benchmark::kMicrosecond);

}  // namespace

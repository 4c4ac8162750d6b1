// The string map as the POI corrector uses it: a model of 200,000 upper-case
// pinyin keys (2 to 6 syllables) whose values are 1 to 3 place names joined
// by "|". Reports the model file's size, the time to open it, and the cost
// of exact, common-prefix and one-syllable predictive lookups.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "util/string/string_map.h"

namespace {

// Some entries are prefixes of others, such as XI of XIN and CHEN of CHENG, so a search by one
// syllable can also reach keys whose first syllable is a longer one.
const char* const kSyllables[] = {
    "BEI",  "JING", "SHANG", "HAI",  "GUANG", "ZHOU", "SHEN", "ZHEN", "TIAN",
    "JIN",  "CHENG", "DU",   "XI",   "AN",    "NAN",  "WU",   "HAN",  "HANG",
    "SU",   "CHANG", "SHA",  "DONG", "LU",    "JIE",  "DAO",  "QIAO", "MEN",
    "HU",   "SHAN",  "HE",   "YUAN", "GONG",  "ZHAN", "DA",   "XUE",  "YI",
    "ZHONG", "XIN",  "HUA",  "MIN",  "GUO",   "JIA",  "LI",   "WANG", "ZHANG",
    "LIU",  "CHEN",  "YANG", "HUANG", "ZHAO", "FENG", "LONG", "QING", "PING"};
// Each entry is a multi-byte UTF-8 string, so names are built by appending strings, not chars. The
// literal 18 in TheModel() must stay equal to the number of entries here.
const char* const kNameCharacters[] = {"北", "京", "上", "海", "广", "州",
                                       "东", "西", "南", "路", "街", "桥",
                                       "门", "湖", "山", "园", "站", "大"};

struct Model {
  std::string path;
  std::vector<std::string> keys;
};

// Generated once for all benchmarks.
const Model& TheModel() {
  // Built on the first call and never deleted, so references to it stay valid through the whole
  // run. Benchmarks call this before their timed loop, which keeps the generation out of the
  // measured time.
  static const Model* model = [] {
    std::mt19937 rng(17);
    const size_t num_syllables = sizeof(kSyllables) / sizeof(kSyllables[0]);
    // The plain remainder keeps the generated text the same for a given seed, whereas the results
    // of the standard distributions may differ between libraries.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // The set drops repeated keys, so the loop ends at exactly 200,000 distinct ones, and it
    // yields them in sorted order for the input text.
    std::set<std::string> keys;
    while (keys.size() < 200000) {
      std::string key;
      for (size_t n = 2 + pick(5); n > 0; --n) key += kSyllables[pick(num_syllables)];
      keys.insert(key);
    }
    std::string text;
    for (const std::string& key : keys) {
      text += key + "\t";
      for (size_t names = 1 + pick(3), i = 0; i < names; ++i) {
        if (i > 0) text += "|";
        for (size_t n = 2 + pick(4); n > 0; --n) text += kNameCharacters[pick(18)];
      }
      text += "\n";
    }
    // mkdtemp writes the final name into this array, so it must be writable. Being static lets the
    // exit handler, a lambda without captures, use it.
    static char dir[] = "/tmp/string_map_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    atexit([] { zelvar::File::DeleteRecursively(dir); });
    auto* result = new Model;
    result->path = std::string(dir) + "/poi.model";
    const std::string input = std::string(dir) + "/poi.txt";
    zelvar::File::WriteStringToFile(text, input, false);
    if (!zelvar::StringMap().Build(input, result->path)) abort();
    result->keys.assign(keys.begin(), keys.end());
    // Without the shuffle, successive lookups would use neighbours in sorted order, which share
    // long prefixes.
    std::shuffle(result->keys.begin(), result->keys.end(), rng);
    return result;
  }();
  return *model;
}

void BM_OpenModelFile(benchmark::State& state) {
  const Model& model = TheModel();
  for (auto _ : state) {
    // The map is constructed and destroyed inside the loop, so the time covers its release as well
    // as the opening.
    zelvar::StringMap map;
    if (!map.OpenModelFile(model.path)) abort();
    benchmark::DoNotOptimize(map);
  }
  uint64_t size = 0;
  zelvar::File::FileSize(model.path, &size);
  state.counters["file_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_OpenModelFile)->Unit(benchmark::kMillisecond);

const zelvar::StringMap& LoadedMap() {
  static const zelvar::StringMap* map = [] {
    auto* m = new zelvar::StringMap;
    if (!m->OpenModelFile(TheModel().path)) abort();
    return m;
  }();
  return *map;
}

void BM_Find(benchmark::State& state) {
  const zelvar::StringMap& map = LoadedMap();
  const std::vector<std::string>& keys = TheModel().keys;
  size_t i = 0;
  std::string value;
  for (auto _ : state) {
    // The queries are all keys of the model, so this times successful lookups only; misses are not
    // measured.
    benchmark::DoNotOptimize(map.Find(keys[i], &value));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_Find);

// Queries a key with a syllable appended, as a corrector's longer text.
void BM_CommonPrefixSearch(benchmark::State& state) {
  const zelvar::StringMap& map = LoadedMap();
  const std::vector<std::string>& keys = TheModel().keys;
  size_t i = 0;
  std::vector<std::string> values;
  size_t found = 0;
  for (auto _ : state) {
    values.clear();
    // Building the longer query string is part of the measured time.
    map.CommonPrefixSearch(keys[i] + "LU", &values);
    found += values.size();
    if (++i == keys.size()) i = 0;
  }
  state.counters["values_per_call"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CommonPrefixSearch);

void BM_PredictiveSearchOneSyllable(benchmark::State& state) {
  const zelvar::StringMap& map = LoadedMap();
  size_t i = 0;
  std::vector<std::string> values;
  size_t found = 0;
  for (auto _ : state) {
    values.clear();
    // With 200,000 keys and 54 first syllables, one call matches about 3,700 keys on average,
    // hence the microsecond unit.
    map.PredictiveSearch(kSyllables[i], &values);
    found += values.size();
    if (++i == sizeof(kSyllables) / sizeof(kSyllables[0])) i = 0;
  }
  state.counters["values_per_call"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PredictiveSearchOneSyllable)->Unit(benchmark::kMicrosecond);

}  // namespace

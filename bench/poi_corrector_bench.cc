// The POI corrector's lookups: fuzzy matching on a model of 200,000
// pronunciations (2 to 12 syllables over 400 syllables, each syllable with
// two fuzzy alternatives of cost 0.5 and 1.0) at the threshold 1.0 used for
// long names, for queries of 4, 8 and 12 syllables; and the pronunciation of
// a 10-character name through a compact dictionary and word segmenter.
//
// Then whole corrections, as every final result of a model with a POI
// corrector pays them: CorrectQuery on a model of 100,000 generated names
// (4 to 12 characters over 800 characters, two per syllable) with 50 tagger
// patterns and 5,000 affix words, for recognised names of 4, 8 and 12
// characters with one homophone wrong; beside it the corrector's parts
// alone (tagging, pronunciation, trie lookup; filtering and splicing are
// the rest), and CorrectQuery from 4 threads on one corrector.
#include <benchmark/benchmark.h>
#include <marisa.h>
#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "grammar/segmentation_utils.h"
#include "pron/dict_pron_generator.h"
#include "server/query_corrector/poi_corrector.h"
#include "server/query_corrector/poi_corrector_for_test.h"
#include "server/query_corrector/poi_tagger.h"
#include "server/query_corrector/query_trie.h"
#include "util/string/string_map.h"

namespace {

const char* const kInitials[] = {"",  "B",  "P",  "M", "F", "D", "T", "N",
                                 "L", "G",  "K",  "H", "J", "Q", "X", "ZH",
                                 "CH", "SH", "R", "Z", "C", "S", "Y", "W"};
// Initials and finals are joined mechanically, so many of the resulting syllables are not real
// Pinyin. No initial contains a vowel and each final begins with one, so two different pairs
// cannot spell the same syllable.
const char* const kFinals[] = {"A",   "O",   "E",   "AI",  "EI",   "AO",
                               "OU",  "AN",  "EN",  "ANG", "ENG",  "ONG",
                               "I",   "IA",  "IE",  "IAO", "IU",   "IAN",
                               "IN",  "IANG", "ING", "U",  "UA",   "UO"};

// The directory is made on the first call and shared by the setups. The string is deliberately
// never freed, so the reference stays valid until the process ends.
const std::string& BenchDir() {
  static const std::string* dir = [] {
    // mkdtemp replaces the X's in this buffer in place, so it must be writable. It is static
    // because the exit handler captures nothing and still needs the final path when it runs.
    static char pattern[] = "/tmp/poi_corrector_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    atexit([] { zelvar::File::DeleteRecursively(pattern); });
    return new std::string(pattern);
  }();
  return *dir;
}

// Returns the path so that a call can be nested in the builder or constructor that reads the file.
// A failed write ends the run, since timings over a missing model would mean nothing.
std::string WriteBenchFile(const std::string& name, const std::string& text) {
  const std::string path = BenchDir() + "/" + name;
  if (!zelvar::File::WriteStringToFile(text, path, false)) abort();
  return path;
}

// Built once by ThePoiSetup and then only read. The index of queries_by_length is the syllable
// count itself, so entries 0 and 1 exist but stay empty.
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
        // The tables give 24 x 24 = 576 pairs. The cap is reached within the 17th initial, CH,
        // with CHIAO as the last syllable; later initials contribute nothing. The modulo 400 below
        // relies on this exact count.
        if (syllables.size() < 400) {
          syllables.push_back(std::string(initial) + final_part);
        }
      }
    }
    // A fixed seed with a plain modulo gives the same model on every platform. The standard
    // distributions would not, because their algorithms are left to the library.
    std::mt19937 rng(23);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::string fuzzy;
    for (size_t i = 0; i < syllables.size(); ++i) {
      // The first line is "A,O:0.5,AN:1.0". The modulo wraps the end of the list, so the last one
      // is "CHIAO,A:0.5,OU:1.0".
      fuzzy += syllables[i] + "," + syllables[(i + 1) % 400] + ":0.5," +
               syllables[(i + 7) % 400] + ":1.0\n";
    }
    std::set<std::string> keys;
    auto* result = new PoiSetup;
    result->queries_by_length.resize(13);
    while (keys.size() < 200000) {
      // Lengths run from 2 to 12, which is why the query table has 13 entries.
      const size_t length = 2 + pick(11);
      std::string key;
      for (size_t n = 0; n < length; ++n) {
        if (n > 0) key += " ";
        key += syllables[pick(syllables.size())];
      }
      // A repeated key is dropped before it can become a query, so the set reaches exactly 200,000
      // distinct keys and no query occurs twice.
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

// The argument indexes queries_by_length directly, so it must lie between 2 and 12; a shorter
// length has no queries, and queries[0] would not exist. Building the model happens before the
// timed loop.
void BM_FuzzyMatch(benchmark::State& state) {
  const PoiSetup& setup = ThePoiSetup();
  const std::vector<std::string>& queries =
      setup.queries_by_length[state.range(0)];
  size_t i = 0;
  size_t results_seen = 0;
  std::vector<zelvar::Result> results;
  for (auto _ : state) {
    // Emptied per query so that results_seen adds up only the current query's matches; the vector
    // keeps its capacity between iterations.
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
  // Run once after timing, to report how much the search has to expand. Only the costs matter
  // here, so the placeholder names X and Y will do. Within a total of 1.0, four syllables allow 15
  // combinations: 1 unchanged, 4 with one 0.5, 4 with one 1.0 and 6 with two 0.5. Twelve syllables
  // allow 91.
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
    // One line per entry: the word, a tab, its syllables. The second word carries two alternative
    // pronunciations separated by a bar.
    std::string dict = "北京\tbei3 jing1\n朝阳\tchao2 yang2|zhao1 yang2\n";
    marisa::Keyset keyset;
    keyset.push_back("北京");
    keyset.push_back("朝阳");
    for (int i = 0; i < 10; ++i) {
      dict += std::string(characters[i]) + "\t" + syllables[i] + "\n";
      // Single characters go into the trie as words too, so the parts of the benchmark name
      // outside the two longer words, such as 市 and 区, are also covered.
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
  // The name never changes, so the tokens left by the last iteration stand for all of them.
  state.counters["tokens"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_QueryG2p)->Unit(benchmark::kMicrosecond);


// The syllables of the correction benchmarks: the same 400 as above.
std::vector<std::string> BenchSyllables() {
  // The position in this list matters: syllable i is later given the characters kNameCharacterBase
  // + 2i and the one after it.
  std::vector<std::string> syllables;
  for (const char* initial : kInitials) {
    for (const char* final_part : kFinals) {
      if (syllables.size() < 400) {
        syllables.push_back(std::string(initial) + final_part);
      }
    }
  }
  return syllables;
}

std::string BenchCharacter(int code) { return zelvar::UTF8CodeToUTF8String(code); }

// Changes ASCII capitals only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string BenchLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The corrector over 100,000 generated names, and per name length the
// recognised queries: a model name with one character replaced by its
// homophone, after the trigger word of the last tagger pattern.
struct CorrectorSetup {
  // The tagger and trie are separate instances built from the corrector's own configuration, so
  // that each step can be timed alone on the same data.
  std::unique_ptr<zelvar::PoiCorrector> corrector;
  std::unique_ptr<zelvar::PoiTagger> tagger;
  std::unique_ptr<zelvar::QueryTrie> trie;
  // Parallel to names_by_length: entry i here is the trigger word followed by entry i there. Both
  // are indexed by the number of characters in the name.
  std::vector<std::vector<std::string>> queries_by_length;
  std::vector<std::vector<std::string>> names_by_length;
};

// With 400 syllables the name characters end at 0x511F. Affix and trigger words use 50 x 2 + 5,000
// x 3 = 15,100 characters, from 0x6000 to 0x9AFB, so the two ranges cannot meet. Check this again
// when changing any of the counts.
constexpr int kNameCharacterBase = 0x4E00;   // two characters per syllable
constexpr int kAffixCharacterBase = 0x6000;  // affix and trigger words

const CorrectorSetup& TheCorrectorSetup() {
  static const CorrectorSetup* setup = [] {
    zelvar::LogMessage::min_log_level = 1;  // three INFO lines per query
    const std::vector<std::string> syllables = BenchSyllables();
    std::mt19937 rng(41);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    zelvar::poi_test::PoiTestData data;
    // Both fields are appended to below, so any text they start with would otherwise remain in the
    // test data.
    data.mandarin_dictionary.clear();
    data.fuzzy_map.clear();
    for (size_t i = 0; i < syllables.size(); ++i) {
      const std::string syllable = BenchLower(syllables[i]);
      for (int k = 0; k < 2; ++k) {
        // Characters 0x4E00 and 0x4E01 both read "a1", 0x4E02 and 0x4E03 both "o1", and so on.
        // These readings are invented; what counts is that each pair sounds alike.
        data.mandarin_dictionary +=
            BenchCharacter(kNameCharacterBase + 2 * static_cast<int>(i) + k) +
            "\t" + syllable + "1\n";
      }
      data.fuzzy_map += syllable + "," + BenchLower(syllables[(i + 1) % 400]) +
                        ":0.5," + BenchLower(syllables[(i + 7) % 400]) +
                        ":1.0\n";
    }
    // 50 patterns of two-character triggers and 2,500 prefix and 2,500
    // suffix words of three characters, none made of name characters.
    int next_affix = kAffixCharacterBase;
    // Takes fresh characters on each call, so no two of these words share a character.
    auto affix_word = [&](int characters) {
      std::string word;
      for (int k = 0; k < characters; ++k) word += BenchCharacter(next_affix++);
      return word;
    };
    std::string trigger;
    data.patterns = "# mandarin_patterns\n";
    for (int i = 0; i < 50; ++i) {
      // After the loop this still holds the last pattern's trigger, characters 0x6062 and 0x6063,
      // which is put before each query below.
      trigger = affix_word(2);
      data.patterns += trigger + "(.+)\n";
    }
    data.patterns += "# prefix\n";
    for (int i = 0; i < 2500; ++i) data.patterns += affix_word(3) + ",2\n";
    data.patterns += "# suffix\n";
    for (int i = 0; i < 2500; ++i) data.patterns += affix_word(3) + "\n";

    auto* result = new CorrectorSetup;
    result->queries_by_length.resize(13);
    result->names_by_length.resize(13);
    std::map<std::string, std::string> model;  // key -> names joined by "|"
    std::set<std::string> names;
    while (names.size() < 100000) {
      const size_t length = 4 + pick(9);
      std::string name, key;
      std::vector<size_t> picked;
      for (size_t n = 0; n < length; ++n) {
        const size_t s = pick(syllables.size());
        // Kept so that the homophone can be found later from the syllable number, without looking
        // up the character's reading.
        picked.push_back(s);
        name += BenchCharacter(kNameCharacterBase + 2 * static_cast<int>(s) +
                               static_cast<int>(pick(2)));
        // Model keys keep the upper case and carry no digit, unlike the dictionary's readings.
        key += (n > 0 ? " " : "") + syllables[s];
      }
      if (!names.insert(name).second) continue;
      // Different names can share a key, because each syllable has two characters; they are then
      // listed together under it.
      std::string& value = model[key];
      value += (value.empty() ? "" : "|") + name;
      auto& queries = result->queries_by_length[length];
      if (queries.size() < 1000) {
        // The same name with one character its homophone.
        const size_t at = pick(length);
        std::vector<std::string> characters;
        zelvar::SplitUTF8String(name, &characters);
        const int code = kNameCharacterBase + 2 * static_cast<int>(picked[at]);
        // The pair's other character is chosen. For syllable 3 the pair is 0x4E06 and 0x4E07, and
        // each is replaced by the other. The dictionary reads both alike, so the altered name
        // still has the pronunciation of the model name.
        characters[at] = BenchCharacter(characters[at] == BenchCharacter(code)
                                            ? code + 1
                                            : code);
        std::string wrong;
        for (const std::string& c : characters) wrong += c;
        queries.push_back(trigger + wrong);
        result->names_by_length[length].push_back(wrong);
      }
    }
    for (const auto& [key, value] : model) {
      data.poi_model += key + "\t" + value + "\n";
    }
    const zelvar::PoiCorrectorConfig config =
        zelvar::poi_test::WritePoiTestConfig(BenchDir(), data, "corrector");
    result->corrector = std::make_unique<zelvar::PoiCorrector>(config, nullptr);
    result->tagger = std::make_unique<zelvar::PoiTagger>(config);
    result->trie =
        std::make_unique<zelvar::QueryTrie>(config.fuzzy_pinyin_map_path());
    if (!result->trie->Load(config.poi_path())) abort();
    return result;
  }();
  return *setup;
}

// Called inside the timed loops of BM_CorrectQuery and BM_CorrectQueryTagging, so building the
// query is part of both figures.
zelvar::Query BenchQuery(const std::string& text) {
  zelvar::Query query;
  query.set_type("poi");
  query.set_lang("mandarin");
  query.mutable_poi()->set_query(text);
  return query;
}

// The cost bound the corrector uses for this many syllables.
float BenchMaxCost(size_t syllables) {
  // The 4-character runs are therefore searched with 0.5, the 8- and 12-character runs with 1.0.
  return syllables >= 7 ? 1.0f : syllables >= 4 ? 0.5f : 0.0f;
}

// Also run with several threads. Initialising the static setup is thread-safe: one thread builds
// it while the others wait, and all of this precedes the timed loop. Arguments must lie between 4
// and 12, since shorter lengths have no queries and the modulo would divide by zero.
void BM_CorrectQuery(benchmark::State& state) {
  const CorrectorSetup& setup = TheCorrectorSetup();
  const std::vector<std::string>& queries =
      setup.queries_by_length[state.range(0)];
  // Spreads the threads over the list, starting at queries 0, 97, 194 and 291, so that they do not
  // ask for the same name in step.
  size_t i = state.thread_index() * 97;
  int64_t corrected = 0;
  for (auto _ : state) {
    zelvar::CorrectedResult result;
    corrected += setup.corrector->CorrectQuery(
        BenchQuery(queries[i % queries.size()]), &result);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["corrected"] = benchmark::Counter(
      static_cast<double>(corrected), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CorrectQuery)
    ->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);
// Calls per second (items_per_second) from one and from four threads.
BENCHMARK(BM_CorrectQuery)
    ->Arg(8)->Threads(1)->Threads(4)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CorrectQueryTagging(benchmark::State& state) {
  const CorrectorSetup& setup = TheCorrectorSetup();
  const std::vector<std::string>& queries =
      setup.queries_by_length[state.range(0)];
  size_t i = 0;
  for (auto _ : state) {
    zelvar::TagResult tag;
    setup.tagger->TagQuery(BenchQuery(queries[i % queries.size()]), &tag);
    benchmark::DoNotOptimize(tag.pois_size());
    ++i;
  }
}
BENCHMARK(BM_CorrectQueryTagging)
    ->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

void BM_CorrectQueryPronunciation(benchmark::State& state) {
  const CorrectorSetup& setup = TheCorrectorSetup();
  // Names without the trigger word, which is the part the pattern's "(.+)" stands for.
  const std::vector<std::string>& names = setup.names_by_length[state.range(0)];
  size_t i = 0;
  std::vector<std::string> syllables;
  for (auto _ : state) {
    syllables.clear();
    setup.corrector->G2p(names[i % names.size()], "mandarin", &syllables);
    benchmark::DoNotOptimize(syllables.data());
    ++i;
  }
}
BENCHMARK(BM_CorrectQueryPronunciation)
    ->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

void BM_CorrectQueryLookup(benchmark::State& state) {
  const CorrectorSetup& setup = TheCorrectorSetup();
  const std::vector<std::string>& names = setup.names_by_length[state.range(0)];
  // Pronunciations are worked out before timing starts, so the loop measures the trie search
  // alone. Syllables are joined with single spaces, as in the model's keys.
  std::vector<std::string> keys;
  for (const std::string& name : names) {
    std::vector<std::string> syllables;
    setup.corrector->G2p(name, "mandarin", &syllables);
    keys.push_back(zelvar::JoinVectorToString(syllables, " "));
  }
  const float max_cost = BenchMaxCost(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  size_t candidates = 0;
  std::vector<zelvar::Result> results;
  for (auto _ : state) {
    results.clear();
    setup.trie->FuzzyMatch(keys[i % keys.size()], max_cost, &results);
    candidates += results.size();
    ++i;
  }
  state.counters["candidates"] = benchmark::Counter(
      static_cast<double>(candidates), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CorrectQueryLookup)
    ->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

}  // namespace

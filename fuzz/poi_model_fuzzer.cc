// The POI corrector's model files over arbitrary bytes. The first byte
// modulo four chooses the file the rest of the input is: 0 a query-trie
// model (a string-map model) loaded beside a valid fuzzy-pinyin map, 1 the
// fuzzy-pinyin map, 2 the tagger's scrambled pattern file, 3 the model
// selector's GPS database. What loads answers a few queries.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/poi_model_path_config.pb.h"
#include "engine/util/poi_model_selector.h"
#include "fuzz/fuzz_util.h"
#include "server/query_corrector/poi_tagger.h"
#include "server/query_corrector/query_trie.h"

namespace {

constexpr char kFuzzyMap[] = "BEI,PEI:0.5,BEN:1\nJING,JIN:0.5\nXI,SHI:1\n";

const char* const kPronunciations[] = {"", "bei jing", "BEI JING XI", "a",
                                       "bei jing xi zhan", "北"};

void UseTrie(const zelvar::QueryTrie& trie) {
  for (const char* pronunciation : kPronunciations) {
    std::vector<std::string> names;
    trie.Match(pronunciation, &names);
    std::vector<zelvar::Result> results;
    trie.Match(pronunciation, &results);
    trie.FuzzyMatch(pronunciation, 2.0f, &results);
  }
}

void UseTagger(const zelvar::PoiTagger& tagger) {
  for (const char* text : {"", "导航到北京市海淀区中关村", "去天安门", "abc"}) {
    zelvar::Query query;
    query.set_type("poi");
    query.set_lang("mandarin");
    query.mutable_poi()->set_query(text);
    zelvar::TagResult result;
    tagger.TagQuery(query, &result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const int kind = data[0] % 4;
  zelvar::fuzz::MemoryFile file(data + 1, size - 1);
  zelvar::fuzz::MemoryFile fuzzy(reinterpret_cast<const uint8_t*>(kFuzzyMap),
                                 sizeof(kFuzzyMap) - 1);
  if (kind == 0 || kind == 1) {
    std::unique_ptr<zelvar::QueryTrie> trie;
    bool loaded = true;
    if (zelvar::fuzz::Refused([&] {
          trie = std::make_unique<zelvar::QueryTrie>(
              kind == 1 ? file.Path() : fuzzy.Path());
          if (kind == 0) loaded = trie->Load(file.Path());
        }) ||
        !loaded) {
      return 0;
    }
    UseTrie(*trie);
  } else if (kind == 2) {
    zelvar::PoiCorrectorConfig config;
    config.set_poi_tag_config_path(file.Path());
    std::unique_ptr<zelvar::PoiTagger> tagger;
    if (zelvar::fuzz::Refused(
            [&] { tagger = std::make_unique<zelvar::PoiTagger>(config); })) {
      return 0;
    }
    UseTagger(*tagger);
  } else {
    // The selector is process-wide and keeps what it loaded: the answers
    // must come from some region, whichever input brought it.
    const uint8_t none[] = {'\n'};
    zelvar::fuzz::MemoryFile names(none, sizeof(none));
    zelvar::PoiModelPathConfig config;
    config.set_poi_db_path(names.Path());
    config.set_gps_db_path(file.Path());
    zelvar::PoiModelSelector* selector = zelvar::PoiModelSelector::Instance();
    if (zelvar::fuzz::Refused(
            [&] { selector->LoadPoiModelPathConfig(config); })) {
      return 0;
    }
    for (const float position : {0.0f, 116.4f, 39.9f, -1.0f}) {
      selector->GetGpsProvinceName(position, 39.9f);
      selector->GetPoiModelPath(position, position);
    }
  }
  return 0;
}

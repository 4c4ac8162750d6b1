// Test and benchmark helper: the files of a POI corrector written into a
// directory (the scrambled tagger pattern file, compact dictionaries and the
// POI model as string-map models, the fuzzy-pinyin map) and the
// configuration naming them, with a small standard set of data.
#ifndef SERVER_QUERY_CORRECTOR_POI_CORRECTOR_FOR_TEST_H_
#define SERVER_QUERY_CORRECTOR_POI_CORRECTOR_FOR_TEST_H_

#include <stdexcept>
#include <string>

#include "base/file/file.h"
#include "server/query_corrector/query_corrector_config.pb.h"
#include "util/encode/scrambler.h"
#include "util/string/string_map.h"

namespace zelvar {
namespace poi_test {

// Destinations after "导航到" or "去"; a province, a city and a district
// word as prefixes; "公园" and "大厦" as suffixes.
inline const char kPoiTestPatterns[] =
    "# mandarin_patterns\n"
    "导航到(.+)\n"
    "去(.+)\n"
    "# cantonese_patterns\n"
    "去(.+)\n"
    "# prefix\n"
    "广东省,1\n"
    "深圳市,2\n"
    "南山区,3\n"
    "# suffix\n"
    "公园\n"
    "大厦\n";

// Compact Mandarin dictionary: one syllable per character, homophones
// among them (上/尚, 界/介, 莲/连, 花/华 apart in tone).
inline const char kPoiTestMandarinDictionary[] =
    "导\tdao3\n航\thang2\n到\tdao4\n去\tqu4\n广\tguang3\n东\tdong1\n"
    "省\tsheng3\n深\tshen1\n圳\tzhen4\n市\tshi4\n南\tnan2\n山\tshan1\n"
    "区\tqu1\n公\tgong1\n园\tyuan2\n宫\tgong1\n大\tda4\n厦\tsha4\n"
    "沙\tsha1\n海\thai3\n上\tshang4\n尚\tshang4\n世\tshi4\n界\tjie4\n"
    "介\tjie4\n莲\tlian2\n连\tlian2\n花\thua1\n华\thua2\n湖\thu2\n";

// Syllable alternatives of the fuzzy lookups.
inline const char kPoiTestFuzzyMap[] =
    "shang,shan:0.5\n"
    "shan,shang:0.5\n"
    "sha,xia:0.5\n"
    "hua,huang:0.5\n";

// What a corrector is built from; an empty text leaves its path unset.
struct PoiTestData {
  std::string patterns = kPoiTestPatterns;
  std::string mandarin_dictionary = kPoiTestMandarinDictionary;
  std::string cantonese_dictionary;
  // "KEY TAB names" lines, names joined by "|".
  std::string poi_model;
  std::string fuzzy_map = kPoiTestFuzzyMap;
  std::string language = "mandarin";
};

// Writes `text` to dir/name and returns the path; throws when it cannot.
inline std::string WritePoiTestFile(const std::string& dir,
                                    const std::string& name,
                                    const std::string& text) {
  const std::string path = dir + "/" + name;
  if (!File::WriteStringToFile(text, path, false)) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

// Builds a string-map model at dir/name from "key TAB value" lines.
inline std::string WritePoiTestModel(const std::string& dir,
                                     const std::string& name,
                                     const std::string& lines) {
  const std::string model = dir + "/" + name;
  if (!StringMap().Build(WritePoiTestFile(dir, name + ".txt", lines), model)) {
    throw std::runtime_error("cannot build the model " + model);
  }
  return model;
}

// Writes the files of `data` into `dir` (names starting with `tag`) and
// returns the configuration naming them.
inline PoiCorrectorConfig WritePoiTestConfig(const std::string& dir,
                                             const PoiTestData& data,
                                             const std::string& tag = "poi") {
  PoiCorrectorConfig config;
  config.set_poi_tag_config_path(
      WritePoiTestFile(dir, tag + "-patterns", Encrypt(data.patterns)));
  if (!data.mandarin_dictionary.empty()) {
    config.set_g2p_path(
        WritePoiTestModel(dir, tag + "-mandarin", data.mandarin_dictionary));
  }
  if (!data.cantonese_dictionary.empty()) {
    config.set_g2p_cantonese_path(
        WritePoiTestModel(dir, tag + "-cantonese", data.cantonese_dictionary));
  }
  config.set_poi_path(WritePoiTestModel(dir, tag + "-model", data.poi_model));
  config.set_fuzzy_pinyin_map_path(
      WritePoiTestFile(dir, tag + "-fuzzy", data.fuzzy_map));
  config.set_language(data.language);
  return config;
}

}  // namespace poi_test
}  // namespace zelvar

#endif  // SERVER_QUERY_CORRECTOR_POI_CORRECTOR_FOR_TEST_H_

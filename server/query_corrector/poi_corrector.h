// Query correctors: `QueryCorrector` is the interface, `PoiCorrector` the
// corrector of place names (POIs) inside recognised texts. It tags the name,
// turns it into toneless pinyin, looks the syllables up in the POI model and
// writes the closest known name over what was recognised. A model builds one
// at load time when its parameters enable POI correction; the POI model can be
// reloaded while sessions correct.
//
//   zelvar::PoiCorrector corrector(config, segmenter);
//   zelvar::CorrectedResult result;
//   if (corrector.CorrectQuery(query, &result)) use(result.corrected_query());
//
// Beside them, the query pronunciation (a text turned into pinyin syllables
// without tone digits, with runs of Latin letters and digits kept verbatim)
// and `util::EditDistance`.
#ifndef SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_
#define SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "server/query_corrector/query_corrector_config.pb.h"
#include "server/query_corrector/query_entity.pb.h"

namespace util {

// The Levenshtein distance between two sequences whose elements are compared
// whole: insertion, deletion and substitution each cost 1.
template <typename T>
int EditDistance(const std::vector<T>& a, const std::vector<T>& b) {
  const size_t columns = b.size() + 1;
  std::vector<int> table((a.size() + 1) * columns);
  for (size_t i = 0; i <= a.size(); ++i) table[i * columns] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) table[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const int substitute =
          table[(i - 1) * columns + j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      const int remove = table[(i - 1) * columns + j] + 1;
      const int insert = table[i * columns + j - 1] + 1;
      table[i * columns + j] = std::min(substitute, std::min(remove, insert));
    }
  }
  return table.back();
}

}  // namespace util

namespace zelvar {

class DictPronGenerator;
class QueryTagger;
class QueryTrie;
class WordSegmenter;

// Appends the pronunciation tokens of `text` to *tokens: every run of the
// bytes space, apostrophe, ampersand, ASCII digits and letters as one token
// exactly as written, and the syllables of the text between them
// (QueryG2pInternal). Both pointers are borrowed.
void QueryG2p(const std::string& text, const WordSegmenter* segmenter,
              const DictPronGenerator* generator,
              std::vector<std::string>* tokens);
// Appends the syllables of `text`: per word of the segmenter (the whole text
// as one word when `segmenter` is null), every token of the word's first
// pronunciation, or, for a word without one, the first token of each
// character's first pronunciation; one trailing ASCII digit (the tone) is
// dropped from each token.
void QueryG2pInternal(const std::string& text, const WordSegmenter* segmenter,
                      const DictPronGenerator* generator,
                      std::vector<std::string>* tokens);

class QueryCorrector {
 public:
  virtual ~QueryCorrector();

  // Loads the correction rules, if the corrector has any.
  virtual void LoadRuleBasedCorrector() = 0;
  // Corrects the query's text into result->corrected_query; true when
  // something was replaced, otherwise false with result->status saying why.
  virtual bool CorrectQuery(const Query& query,
                            CorrectedResult* result) const = 0;
  // The known entities that the query's text may name.
  virtual bool GetQueryCandidates(const Query& query,
                                  std::vector<Result>* results) const = 0;
};

class PoiCorrector : public QueryCorrector {
 public:
  // The segmenter may be null (each run of Chinese text is then one word);
  // it stays the caller's, serves both languages and must outlive the
  // corrector. A configuration file that does not exist, an empty or
  // unknown language, or a POI model path that does not exist end the
  // process; a POI model that exists but does not load raises the toolkit
  // error naming it.
  PoiCorrector(const PoiCorrectorConfig& config, WordSegmenter* segmenter);
  // From the text-format configuration named by the flag
  // poi_corrector_config_path.
  explicit PoiCorrector(WordSegmenter* segmenter);
  // From the text-format configuration at `config_path`.
  PoiCorrector(const std::string& config_path, WordSegmenter* segmenter);
  ~PoiCorrector() override;
  PoiCorrector(const PoiCorrector&) = delete;
  PoiCorrector& operator=(const PoiCorrector&) = delete;

  // Builds the tagger, the dictionaries whose paths are set and the POI
  // trie, then checks the language.
  void Init(const PoiCorrectorConfig& config);
  void Init(const std::string& config_path);

  // Loads the POI model of the configuration into a new trie over its
  // fuzzy-pinyin map and makes it the corrector's.
  bool LoadOrBuildPoiTrie(const PoiCorrectorConfig& config);
  // Replaces the POI model with the one at `path`, waiting for running
  // lookups. True when the new model was loaded; a missing path or a model
  // that does not load leaves the old model answering and gives false.
  bool ReloadModel(const std::string& path);

  // Nothing to load: the rule table stays empty.
  void LoadRuleBasedCorrector() override;
  // Tags the query's text and corrects every place name found: "success"
  // when one was replaced, "failed" when none was, "tag_failed" (with the
  // text unchanged) when the tagger found none.
  bool CorrectQuery(const Query& query, CorrectedResult* result) const override;
  // Replaces *results with the exact POI matches of the longest head of the
  // query's syllables that has any; false (and none) for a query not of
  // type "poi" or without a matching head.
  bool GetQueryCandidates(const Query& query,
                          std::vector<Result>* results) const override;
  // The rule for the unit's city and norm_poi, else for "全国"; no caller
  // in the system, and the table is empty.
  bool HitRuleBasedCorrector(const PoiUnit& unit, std::string* out) const;

  // The toneless syllables of `text` (appended) through the Cantonese
  // dictionary and segmenter for the language "cantonese", the Mandarin ones
  // otherwise; none when that dictionary was not configured.
  void G2p(const std::string& text, const std::string& language,
           std::vector<std::string>* syllables) const;

  // Corrects every unit of the tag result in turn (the whole name, then
  // without its prefix, without its suffix, without both) and writes the
  // text, status and city into *result; true when a name was replaced.
  bool CorrectPoiInternal(const TagResult& tag, CorrectedResult* result) const;
  // Corrects the unit's norm_poi: true with *out the corrected text, which
  // has the byte length of norm_poi. A name shorter than
  // poi_min_correction_size characters gives false with *out = norm_poi;
  // other failures leave *out alone.
  bool CorrectPoiInternal(const PoiUnit& unit, std::string* out) const;

  // The configured language ("mandarin" or "cantonese"); sessions put it
  // into the "lang" of the queries they correct.
  const std::string& language() const { return language_; }

 private:
  std::unique_ptr<QueryTrie> trie_;
  std::unique_ptr<QueryTagger> tagger_;
  std::unique_ptr<DictPronGenerator> mandarin_pron_generator_;
  std::unique_ptr<DictPronGenerator> cantonese_pron_generator_;
  const WordSegmenter* mandarin_segmenter_;   // borrowed
  const WordSegmenter* cantonese_segmenter_;  // borrowed, the same one
  std::map<std::string, std::string> rules_;
  mutable SharedMutex rule_mutex_;   // guards rules_
  mutable SharedMutex model_mutex_;  // guards trie_ against ReloadModel
  std::string language_;
};

}  // namespace zelvar

#endif  // SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_

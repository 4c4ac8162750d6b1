// Query taggers: `QueryTagger` is the interface, `PoiTagger` finds the place
// name (POI) in a recognised text with one list of regular expressions per
// language and splits off its leading administrative words (province, city,
// district) and one trailing generic word. The POI corrector owns one.
//
//   zelvar::PoiTagger tagger(config);   // reads config.poi_tag_config_path()
//   zelvar::TagResult tag;
//   if (tagger.TagQuery(query, &tag)) use(tag.pois(0));
//
// Pattern file, stored scrambled as a whole, one item per line: the headers
// "# mandarin_patterns", "# cantonese_patterns", "# prefix" and "# suffix"
// open their sections (other "#" lines are comments, lines before the first
// header are ignored). A pattern line is an RE2 expression whose first group
// is the place name; a prefix line is "word,code" with code "1" (province),
// "2" (city) or "3" (district); a suffix line is one word.
#ifndef SERVER_QUERY_CORRECTOR_POI_TAGGER_H_
#define SERVER_QUERY_CORRECTOR_POI_TAGGER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/query_corrector/query_corrector_config.pb.h"
#include "server/query_corrector/query_entity.pb.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace zelvar {

// The marisa trie of a tagger's affix words (defined with the tagger).
class PoiAffixTrie;

class QueryTagger {
 public:
  virtual ~QueryTagger();

  // Finds what the query names and appends it to result->pois; true on
  // success, with result->raw_query set to the query's text.
  virtual bool TagQuery(const Query& query, TagResult* result) const = 0;
};

class PoiTagger : public QueryTagger {
 public:
  // Loads the pattern file named by config.poi_tag_config_path(); an empty
  // path gives a tagger without patterns. A pattern that does not compile
  // ends the process.
  explicit PoiTagger(const PoiCorrectorConfig& config);
  ~PoiTagger() override;
  PoiTagger(const PoiTagger&) = delete;
  PoiTagger& operator=(const PoiTagger&) = delete;

  // Tags queries of type "poi" (an ERROR and false for any other type): one
  // PoiUnit with the place name, its byte offsets in the text and its
  // prefix, suffix, province, city and district ("" when absent). False,
  // with nothing appended, when no pattern finds a name. Safe to call from
  // many threads at once.
  bool TagQuery(const Query& query, TagResult* result) const override;

 private:
  void Init(const PoiCorrectorConfig& config);
  // Fills prefix_types_ and affix_trie_ from the lines of the two sections.
  void BuildAffixTrie(const std::vector<std::string>& prefix_lines,
                      const std::vector<std::string>& suffix_lines);
  bool TagPoiInternal(const Query& query, TagResult* result) const;

  std::vector<std::unique_ptr<re2::RE2>> mandarin_patterns_;
  std::vector<std::unique_ptr<re2::RE2>> cantonese_patterns_;
  // Strips a trailing division word ("省", "市", "自治区", ...) from a name.
  std::unique_ptr<re2::RE2> division_pattern_;
  // Prefix word -> its type code.
  std::map<std::string, std::string> prefix_types_;
  // Prefix words and byte-reversed suffix words in one trie; null when the
  // file gave none.
  std::unique_ptr<PoiAffixTrie> affix_trie_;
};

}  // namespace zelvar

#endif  // SERVER_QUERY_CORRECTOR_POI_TAGGER_H_

// The query trie finds POI names by pronunciation (pinyin syllables joined by
// single spaces): exactly, through the names of every model key that is a
// prefix of the query, and through fuzzy-pinyin variants of the query with
// their substitution costs. The POI model is a string-map file from upper-case
// pronunciations to names joined by "|". Apart from the lookups, the trie
// collects items (a pronunciation and its entity) and builds a double-array
// trie over their syllable-id sequences, the offline path to a trie image.
//
//   zelvar::QueryTrie trie(fuzzy_map_path);
//   trie.Load(model_path);
//   std::vector<zelvar::Result> results;
//   trie.FuzzyMatch("bei jing", 1.0, &results);
#ifndef SERVER_QUERY_CORRECTOR_QUERY_TRIE_H_
#define SERVER_QUERY_CORRECTOR_QUERY_TRIE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/query_corrector/query_darts.h"
#include "server/query_corrector/query_entity.pb.h"

namespace zelvar {

class StringMap;

class QueryTrie {
 public:
  // Reads the fuzzy-pinyin map: per line a syllable, then alternatives
  // written "SYLLABLE:COST", all separated by ",". A missing file is an
  // ERROR and leaves the map empty.
  explicit QueryTrie(const std::string& fuzzy_pinyin_map_path);
  ~QueryTrie();
  QueryTrie(const QueryTrie&) = delete;
  QueryTrie& operator=(const QueryTrie&) = delete;

  // Loads the POI model at `path` and makes it the model. A model that does
  // not load is an ERROR naming the file: false, and the previous model
  // stays. A path that does not exist ends the process.
  bool Load(const std::string& path);

  // Adds an item: its upper-cased syllables get ids in order of first
  // appearance, and its entity joins the candidates entry of its syllable
  // sequence (a new entry for a new sequence).
  void AddItem(const std::string& pronunciation, const Entity& entity);
  // Builds the double-array trie over the sorted sequences added, then
  // Clear()s. A failed build ends the process.
  bool Build();
  // Fills the darts index (the candidates entry of each sorted sequence)
  // and frees the sequences.
  void Clear();

  // What the item build left: the trie (null before Build), the entries,
  // the candidates position of each key index of the trie, the syllable ids.
  const QueryDarts* darts() const { return darts_.get(); }
  const std::vector<Candidates>& candidates() const { return candidates_; }
  const std::vector<uint32_t>& darts_index() const { return darts_index_; }
  const SyllableIdMap& symbols() const { return symbols_; }

  // The model values of the pronunciation, used as given: the exact key's
  // value, else the values of every key that is a byte prefix of it.
  // Replaces *names; true when it is non-empty. Nothing before a Load.
  bool Match(const std::string& pronunciation,
             std::vector<std::string>* names) const;
  // The same for the upper-cased pronunciation, one result per name (type
  // "poi", cost 0) appended to *results; true when *results is non-empty.
  bool Match(const std::string& pronunciation,
             std::vector<Result>* results) const;
  // Looks up every fuzzy variant of the upper-cased pronunciation whose
  // cost is at most `threshold`, in generation order, appending one result
  // per name with the variant's cost (neither sorted nor merged).
  bool FuzzyMatch(const std::string& pronunciation, float threshold,
                  std::vector<Result>* results) const;

  // Appends the variants of syllables[index ...] behind *path: depth-first,
  // each syllable first as itself, then replaced by each of its alternatives
  // in list order whose cost keeps the sum within `threshold`.
  void GenFuzzyPron(const std::vector<std::string>& syllables, int index,
                    float cost, float threshold,
                    const FuzzyPinyinMap& fuzzy_map,
                    std::vector<std::string>* path,
                    std::vector<std::pair<std::string, float>>* output) const;

 private:
  void ReadFuzzyPinyinMap(const std::string& path);

  std::unique_ptr<StringMap> model_;  // null until a Load succeeds
  std::unique_ptr<QueryDarts> darts_;
  std::vector<Candidates> candidates_;
  std::vector<std::vector<int32_t>> keys_;
  std::map<std::vector<int32_t>, uint32_t> key_index_;
  std::vector<uint32_t> darts_index_;
  SyllableIdMap symbols_;
  FuzzyPinyinMap fuzzy_map_;
};

}  // namespace zelvar

#endif  // SERVER_QUERY_CORRECTOR_QUERY_TRIE_H_

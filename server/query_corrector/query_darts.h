// The query double-array trie: a trie over sequences of syllable ids that
// the query trie builds from the pronunciations of its items. Declared here
// with the two maps it shares with its owner.
#ifndef SERVER_QUERY_CORRECTOR_QUERY_DARTS_H_
#define SERVER_QUERY_CORRECTOR_QUERY_DARTS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelvar {

// Syllable to its id; ids are 0 ... size - 1.
typedef std::map<std::string, int32_t> SyllableIdMap;
// Syllable to its fuzzy alternatives and their costs, in file order.
typedef std::map<std::string, std::vector<std::pair<std::string, float>>>
    FuzzyPinyinMap;

class QueryDarts {
 public:
  // Both maps stay the caller's; they must outlive the trie and not change
  // while it is used.
  QueryDarts(const SyllableIdMap* symbols, const FuzzyPinyinMap* fuzzy_map);
  ~QueryDarts();
  QueryDarts(const QueryDarts&) = delete;
  QueryDarts& operator=(const QueryDarts&) = delete;

 private:
  const SyllableIdMap* symbols_;
  std::vector<std::string> names_;  // names_[id] is the syllable of the id
  const FuzzyPinyinMap* fuzzy_map_;
};

}  // namespace zelvar

#endif  // SERVER_QUERY_CORRECTOR_QUERY_DARTS_H_

// Corrections of a query by hand-written rules: each rule is a regular
// expression whose first group picks a piece out of the query and a text
// that replaces that piece. Rules are grouped under keys in one JSON file;
// the rules of the key "all" apply to every key. Inverse text normalisation
// asks for corrections of every normalised text:
//
//   RuleQueryChecker checker("rules.json");
//   std::vector<std::string> corrected;
//   checker.CorrectQuery("all", text, &corrected);
//
// After construction the checker only reads its tables; threads share one.
#ifndef POST_PROCESSOR_ITN_RULE_QUERY_CHECKER_H_
#define POST_PROCESSOR_ITN_RULE_QUERY_CHECKER_H_

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}  // namespace Json

namespace zelvar {

class RuleQueryChecker {
 public:
  // What a compiled pattern's piece becomes: `replace`, everywhere (offset
  // 0) or only at the first occurrence starting at byte `offset` or later.
  struct RegBindInfo {
    std::string replace;
    int32_t offset = 0;
  };
  using BindInfos = std::map<const re2::RE2*, RegBindInfo>;
  using IndexMap = std::map<int, const re2::RE2*>;

  // Loads the rule file (see Reload).
  explicit RuleQueryChecker(const std::string& path);
  ~RuleQueryChecker();
  RuleQueryChecker(const RuleQueryChecker&) = delete;
  RuleQueryChecker& operator=(const RuleQueryChecker&) = delete;

  // Builds one pattern set per key of the file, in ascending byte order of
  // the keys: the key's own rules, then (for every key but "all") those of
  // "all". A file that cannot be read ends the process ("Failed to read
  // file : "); one that is not JSON, or whose parts have the wrong types,
  // loses what does not fit after an ERROR or WARNING.
  void Reload(const std::string& path);

  // Appends one corrected form of the query per matching rule of the key
  // (or of "all" when the key is empty or unknown), each made from the
  // query as passed in, in the order in which the rules were added; forms
  // equal to the query are left out. True when a form was appended.
  bool CorrectQuery(const std::string& key, const std::string& query,
                    std::vector<std::string>* results) const;

  // Adds one rule object to a set being built: the first binding of a
  // pattern text wins. A pattern that does not compile is skipped.
  void AddPattern(const Json::Value& rule, re2::RE2::Set* set,
                  BindInfos* bind_infos, IndexMap* index_map);

  // The compiled pattern of the text, compiled and kept on first use; null
  // (after WARNING "Bad pattern: ") when it does not compile.
  const re2::RE2* GetRe2Object(const std::string& pattern);

 private:
  // Adds the well-formed rules of one key's array to a set.
  void AddRules(const std::string& key, const Json::Value& rules,
                re2::RE2::Set* set, BindInfos* bind_infos,
                IndexMap* index_map);

  BindInfos bind_infos_;
  std::map<std::string, std::shared_ptr<re2::RE2::Set>> pattern_sets_;
  std::map<std::string, IndexMap> index_maps_;
  // Owns every compiled pattern, one per distinct text; kept across reloads.
  std::map<std::string, std::unique_ptr<re2::RE2>> pattern_cache_;
};

}  // namespace zelvar

#endif  // POST_PROCESSOR_ITN_RULE_QUERY_CHECKER_H_

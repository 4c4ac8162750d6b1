// Keyword utilities of the session engine: finding which registered keyword
// a decoded phone string contains (exactly, or within a bounded token edit
// distance), reading the model's keyword limit list and per-keyword
// configuration files, and the duration and score checks that accept or
// reject a detected keyword.
//
//   std::pair<std::string, std::string> hit =
//       zelvar::EngineUtil::MatchKeyword(phone_to_keyword, phones, limits);
//   if (!hit.first.empty() &&
//       zelvar::EngineUtil::CheckDuration(hit.second, frames, tables[1],
//                                         0.14f, 0.4f, 0.14f, 0.45f)) ...
//
// The tables belong to the caller (the model keeps them with its decoder
// search options); the functions keep no state and take no locks.
#ifndef ENGINE_UTIL_ENGINE_UTIL_H_
#define ENGINE_UTIL_ENGINE_UTIL_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvar {

// Three sets of keyword characters: 0 characters that keep a middle position
// strict ("COMMON"), 1 last characters that keep the end strict ("EOW"),
// 2 polyphonic characters that loosen the match ("POLY").
typedef std::vector<std::set<std::string>> KeywordLimitLists;
// Phone string -> keyword text it spells.
typedef std::map<std::string, std::string> PhoneToKeywordMap;
// Keyword text -> largest token edit distance that still matches (1 or 2).
typedef std::map<std::string, int32_t> KeywordMatchLimits;
// One per-keyword table: keyword text, or a keyword's character count in
// decimal, -> threshold.
typedef std::unordered_map<std::string, float> KeywordThresholds;
// The five per-keyword tables: 0 least score ratio, 1 reference duration or
// packed duration bounds, 2 largest absolute score, 3 second absolute-score
// level, 4 least rescoring score.
typedef std::vector<KeywordThresholds> PerKeywordTables;

class EngineUtil {
 public:
  EngineUtil() = delete;

  // Reads lines "<character>_<kind>" with kind "COMMON", "EOW" or "POLY"
  // into sets 0, 1 and 2 of *lists (kept entries stay; the sequence is
  // grown to three sets when shorter). A line with fewer than two
  // underscore-separated pieces is skipped with a warning; other kinds and
  // pieces after the second are ignored. A missing file ends the process.
  static void ParseKeywordLimitList(const std::string& path,
                                    KeywordLimitLists* lists);

  // Finds the keyword whose phone string the decoded phone text contains:
  // entries are visited from the largest key down; an exact occurrence near
  // the end of the text (within the key's length + 10 bytes), or a fuzzy
  // match for keywords with a match limit, wins. Returns (matched phone
  // text, keyword), both empty when nothing matched.
  static std::pair<std::string, std::string> MatchKeyword(
      const PhoneToKeywordMap& phone_to_keyword, const std::string& text,
      const KeywordMatchLimits& limits);

  // Fuzzy match of a pronunciation of at least 8 phones: its first five
  // phones must occur verbatim in the text; the shortest run of text tokens
  // after them whose token edit distance to the remaining phones is at most
  // limit is returned with the anchor in front. Empty when there is none.
  static std::string KeywordEditDistanceMatch(const std::string& pronunciation,
                                              const std::string& text,
                                              int32_t limit);

  // Appends five empty tables to *tables and fills the first five of the
  // sequence from the per-keyword configuration file (sections opened by
  // "# <name>" header lines; "key:value", "key:low:high" and
  // "key:a:b:c" lines; the first line for a key wins). A number field that
  // does not start with a number, or an integer outside the 32-bit range,
  // raises the toolkit error naming the file, the line and the field. A
  // missing file ends the process.
  static void ParsePerKeywordConfig(const std::string& path,
                                    PerKeywordTables* tables);

  // True when duration (frames) lies between low x reference and high x
  // reference, the reference taken from the keyword's entry (factors
  // keyword_low/high) or, for a non-ASCII keyword, from the entry of its
  // character count (factors count_low/high). Without an entry, any positive
  // duration passes; zero or below never does.
  static bool CheckDuration(const std::string& keyword, int32_t duration,
                            const KeywordThresholds& durations,
                            float keyword_low, float keyword_high,
                            float count_low, float count_high);

  // As CheckDuration, with the entry holding two packed 16-bit bounds
  // (low | high << 16) that the duration must lie between, inclusive.
  static bool CheckDurationWithBound(const std::string& keyword,
                                     int32_t duration,
                                     const KeywordThresholds& durations);

  // False when the ratio threshold (keyword entry, count entry for non-ASCII
  // keywords, else default_ratio) exceeds ratio; otherwise true unless an
  // absolute threshold exists (same fallback) and is below abs_score.
  static bool CheckDiffAndAbsScore(const std::string& keyword, float ratio,
                                   float abs_score, float default_ratio,
                                   const KeywordThresholds& ratios,
                                   const KeywordThresholds& abs_thresholds);

  // 1 accept, 2 between the two levels, 0 reject. A keyword missing from
  // either table is judged against default_threshold alone (1 or 0).
  static int32_t CheckAbsScore(const std::string& keyword, float score,
                               const KeywordThresholds& first,
                               const KeywordThresholds& second,
                               float default_threshold);

  // True without an entry for the keyword, else when score reaches it.
  static bool CheckRescore(const std::string& keyword, float score,
                           const KeywordThresholds& thresholds);
};

// Removes markup from `text` in place, in one pass over its bytes: every
// byte from a "<" up to and including the next ">" is dropped (a ">" outside
// a tag too, and an unclosed "<" drops the rest), and a space that directly
// follows another kept space is dropped, so runs of spaces shrink to one,
// also across a removed tag. Leading and trailing single spaces stay.
void TrimAllTags(std::string* text);

}  // namespace zelvar

#endif  // ENGINE_UTIL_ENGINE_UTIL_H_

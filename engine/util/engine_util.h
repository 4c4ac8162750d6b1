// Keyword and context utilities of the session engine: registering keywords
// (pronunciation and match limit), finding which registered keyword a
// decoded phone string contains (exactly, or within a bounded token edit
// distance), reading the model's keyword limit list and per-keyword
// configuration files, the duration and score checks that accept or reject a
// detected keyword, turning context phrases into decoder labels, the
// "<context>" tag functions, and phoneme-to-word conversion through a
// lexicon graph.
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
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "grammar/grammar_util.h"

namespace fst {
class SymbolTable;
template <class W> struct ArcTpl;
template <class T> class TropicalWeightTpl;
template <class A> class Fst;
}  // namespace fst

namespace zelvar {

class ChineseConverterHelper;
class PinyinSegmenter;
class TextNormalizer;
class WordSegmenter;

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
  // Separator label of a context label list: it starts, delimits and ends
  // every context phrase.
  static constexpr uint16_t kContextSeparator = 65532;
  // Label of a replacement word or phone the symbol table does not know.
  static constexpr uint16_t kUnknownContextLabel = 65535;

  // A lexicon graph: phoneme input labels, word output labels.
  typedef fst::Fst<fst::ArcTpl<fst::TropicalWeightTpl<float>>> LexiconFst;

  EngineUtil() = delete;

  // Registers the keywords that are not yet keys of *homophones: each one's
  // phone string (the first pronunciation of each of its words, found with
  // `segmenter` and `lexicon`) goes into *homophones, and a match limit of 1
  // or 2 (from its character count and `lists`) into *limits unless it
  // already has one. *length_bound is first recomputed as the longest
  // homophone value + 10 and raised as longer phone strings are added.
  // Without a segmenter or a dictionary holding words only the bound is
  // recomputed.
  static void SetKeywords(const std::vector<std::string>& keywords,
                          const KeywordLimitLists& lists,
                          const WordSegmenter* segmenter,
                          const std::shared_ptr<PronunciationDict>& lexicon,
                          HomophoneTable* homophones,
                          KeywordMatchLimits* limits, int32_t* length_bound);

  // Registers the keyword as SetKeywords does, then refuses (false) a
  // keyword that starts with the greeting "你好" and whose phone string ends
  // in "a1 W a1 W" (any tone digits); true otherwise.
  static bool CheckKeyword(const std::string& keyword,
                           const KeywordLimitLists& lists,
                           const WordSegmenter* segmenter,
                           const std::shared_ptr<PronunciationDict>& lexicon,
                           HomophoneTable* homophones,
                           KeywordMatchLimits* limits, int32_t* length_bound);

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

  // Fuzzy match of a pronunciation that starts with the greeting's phones
  // "n i3_eow h a3 W_eow": the shortest run of text tokens after the first
  // occurrence of that prefix whose weighted token edit distance to the rest
  // of the pronunciation is at most n x 0.25 + 0.5 (n the rest's tokens; a
  // substitution sharing the first byte costs 0.5) is returned with the
  // prefix in front. Empty when there is none.
  static std::string KeywordEOWEditDistanceMatch(const std::string& keyword,
                                                 const std::string& text);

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

  // Turns context phrases into one label list: kContextSeparator, the
  // labels of the first phrase last word first, kContextSeparator, ...,
  // kContextSeparator, never two separators in a row. An empty `contexts`
  // leaves every output as it was; otherwise the outputs are cleared first.
  // With `phone_to_keyword` null (dictation) each phrase is normalised,
  // converted to simplified script, cut into runs of one character class and
  // segmented into words; unknown words are dropped or replaced by their
  // first homophone. With `phone_to_keyword` (keywords) each phrase's phone
  // strings from *homophones become phone labels, *phone_to_keyword learns
  // which keyword each spells and *kinds gets 2 for a phrase starting with
  // "你好", else 0 (`kinds` is then required). Every pointer but `labels`
  // may be null; a null `labels` ends the process.
  static void SegmentContext(const fst::SymbolTable* symbols,
                             const std::vector<std::string>& contexts,
                             const WordSegmenter* segmenter,
                             const TextNormalizer* normalizer,
                             const ChineseConverterHelper* converter,
                             const PinyinSegmenter* pinyin,
                             const HomophoneTable* homophones,
                             std::vector<uint16_t>* labels,
                             PhoneToKeywordMap* phone_to_keyword,
                             std::vector<int32_t>* kinds);

  // Appends the labels of one run of one character class, last word first:
  // with a segmenter, its words (SegmentPinyin's for a Latin run); else, and
  // only with `phone_to_keyword`, the run itself when the symbol table knows
  // it, or the phones of each of its (upper-cased) homophone entries, each
  // sequence closed by kContextSeparator. Unknown replacements get
  // kUnknownContextLabel.
  static void Segment(const fst::SymbolTable* symbols,
                      const WordSegmenter* segmenter,
                      const PinyinSegmenter* pinyin,
                      const HomophoneTable* homophones,
                      const std::string& text, std::vector<uint16_t>* labels,
                      PhoneToKeywordMap* phone_to_keyword);

  // Appends, for each space-separated token of `text`, the token, its upper
  // or its lower case form, whichever the symbol table knows first; else
  // the pinyin syllables of its lower case form, or without a pinyin
  // segmenter the token itself.
  static void SegmentPinyin(const std::string& text,
                            const fst::SymbolTable* symbols,
                            const PinyinSegmenter* pinyin,
                            std::vector<std::string>* words);

  // An ASCII letter or digit, the space, '$', '\'' or '_'.
  static bool IsEnglishChar(char byte);

  // Replaces *graphemes with the non-epsilon output labels of the best path
  // of the phoneme sequence through `lexicon`; empty when no path exists.
  // `graphemes` may be null.
  static void PhonemeSeqToGraphmes(const std::vector<uint16_t>& phonemes,
                                   const LexiconFst& lexicon,
                                   std::vector<int32_t>* graphemes);
};

// Removes markup from `text` in place, in one pass over its bytes: every
// byte from a "<" up to and including the next ">" is dropped (a ">" outside
// a tag too, and an unclosed "<" drops the rest), and a space that directly
// follows another kept space is dropped, so runs of spaces shrink to one,
// also across a removed tag. Leading and trailing single spaces stay.
void TrimAllTags(std::string* text);
// Joins adjacent context spans: removes every "</context><context>".
void RemoveSequentialContextTag(std::string* text);
// Unwraps a context span whose inner text, spaces trimmed, is a single
// Chinese numeral character; other spans keep their tags.
void RemoveContextTagForNumber(std::string* text);
// The number of UTF-8 characters of the text without its tags; 0 when it is
// not valid UTF-8.
int32_t GetRuneNumWithoutTag(const std::string& text);

}  // namespace zelvar

#endif  // ENGINE_UTIL_ENGINE_UTIL_H_

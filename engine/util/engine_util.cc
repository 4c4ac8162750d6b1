/*
 * Supports keyword spotting and context biasing with functions that keep their results in the
 * caller's containers. SetKeywords turns keywords into phone strings and match limits, using
 * character sets read by ParseKeywordLimitList; MatchKeyword then looks for the phone strings near
 * the end of recognized text, first exactly and then by edit distance. ParsePerKeywordConfig fills
 * threshold tables of the kind the Check functions consult to accept or reject a detection by
 * ratio, score or duration. SegmentContext turns context phrases into one label list, each phrase
 * reversed and set off by separators. The rest maps phonemes to graphemes through a lexicon and
 * cleans tags from result text.
 */
#include "engine/util/engine_util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file/simple_line_reader.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/post_processor/chinese_converter_helper.h"
#include "engine/util/pinyin_segmenter.h"
#include "grammar/segmentation_utils.h"
#include "grammar/text_normalizer_impl.h"
#include "pron/dict_pron_generator.h"
#include "util/kaldi-error.h"
#include "util/utf8/rune.h"

namespace zelvar {
namespace {

// A keyword counts as ASCII when its character count equals its byte
// length; such keywords never fall back to a character-count entry.
bool IsAsciiKeyword(const std::string& keyword) {
  // "你好" has 2 characters in 6 bytes, so it is not ASCII; an empty keyword compares 0 with 0 and
  // is.
  return util::utflen(keyword.c_str()) == static_cast<int32_t>(keyword.size());
}

// The fallback key of a keyword: its character count in decimal.
std::string CharacterCountKey(const std::string& keyword) {
  return std::to_string(util::utflen(keyword.c_str()));
}

// The keyword's own entry, else for a non-ASCII keyword the entry of its
// character count; null without either.
const float* FindThreshold(const std::string& keyword,
                           const KeywordThresholds& table) {
  auto it = table.find(keyword);
  if (it != table.end()) return &it->second;
  if (IsAsciiKeyword(keyword)) return nullptr;
  // A four-character Chinese keyword without an entry of its own uses the entry whose key is "4".
  // The pointer returned refers into the table, so it is good only while that entry exists.
  it = table.find(CharacterCountKey(keyword));
  return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> SplitTokens(const std::string& text) {
  std::vector<std::string> tokens;
  SplitStringToVector(text, ' ', &tokens);
  return tokens;
}

// Section numbers of the per-keyword configuration file's header lines.
struct ConfigSection {
  const char* header;
  int32_t section;
};
// A header must equal the whole line, so even a trailing space makes it unknown. The spelling
// varies: sections 6 and 7 say "keyword" where the others say "keywords".
const ConfigSection kConfigSections[] = {
    {"# keywords_diff_threshold", 1},     {"# keywords_diff_cn", 2},
    {"# keywords_duration_threshold", 3}, {"# keywords_duration_cn", 4},
    {"# keywords_abs_threshold", 5},      {"# keyword_abs_cn", 6},
    {"# keyword_duration_bound", 7},
};

// Names the file, line and field of a number that cannot be stored.
class ConfigLine {
 public:
  ConfigLine(const std::string& path, size_t number, const std::string& text)
      : path_(path), number_(number), text_(text) {}

  // The leading floating-point number of the field.
  float Float(const std::string& field) const {
    const char* begin = field.c_str();
    char* end = nullptr;
    const double value = strtod(begin, &end);
    // strtod leaves end at begin when it converts nothing. Text after a number is ignored, so
    // "0.35 x" reads as 0.35.
    if (end == begin) Fail(field, "is not a number");
    return static_cast<float>(value);
  }

  // The leading decimal integer of the field, within 32 bits.
  int32_t Int(const std::string& field) const {
    const char* begin = field.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const long long value = strtoll(begin, &end, 10);
    if (end == begin) Fail(field, "is not a number");
    // ERANGE catches numbers too large for long long; the comparisons catch those that fit there
    // but not in 32 bits, such as 3000000000.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      Fail(field, "is outside the 32-bit integer range");
    }
    return static_cast<int32_t>(value);
  }

 private:
  [[noreturn]] void Fail(const std::string& field, const char* what) const {
    KALDI_ERR << "Per-keyword config " << path_ << ", line " << number_
              << " \"" << text_ << "\": field \"" << field << "\" " << what;
    abort();  // not reached: KALDI_ERR throws
  }

  // Path and text are held by reference, so both strings must outlive this object.
  // ParsePerKeywordConfig makes a new one for each line it parses.
  const std::string& path_;
  size_t number_;
  const std::string& text_;
};

// The float form of two 16-bit bounds packed as low | high << 16 in a
// 32-bit integer.
float PackBounds(int32_t low, int32_t high) {
  // Bounds 50 and 200 give 50 + 200 * 65536 = 13107250. The work is done unsigned so that a high
  // bound reaching the top bit does not shift into a sign. CheckDurationWithBound takes the halves
  // apart again.
  const uint32_t packed =
      static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
  return static_cast<float>(static_cast<int32_t>(packed));
}

// The greeting that starts the keywords the engine treats specially.
const char kGreeting[] = "你好";
// The greeting's phones, the fixed start of the pronunciations that
// KeywordEOWEditDistanceMatch handles.
const char kGreetingPhones[] = "n i3_eow h a3 W_eow";

bool InLimitSet(const KeywordLimitLists& lists, size_t set,
                const std::string& character) {
  // Sets 0, 1 and 2 are the COMMON, EOW and POLY characters of ParseKeywordLimitList. A set
  // missing from the lists counts as empty.
  return set < lists.size() && lists[set].count(character) > 0;
}

// The largest token edit distance at which a keyword of these characters
// still matches: 0, 1 or 2. The first two characters never count.
int32_t KeywordMatchLimit(const std::vector<std::string>& characters,
                          const KeywordLimitLists& lists, bool vowel_initial) {
  const size_t n = characters.size();
  int32_t limit = 0;
  bool low = true;
  if (n >= 3) {
    bool middle_loose = false;
    for (size_t i = 2; i + 1 < n; ++i) {
      // Covers the characters from the third to the last but one; a single one outside set 0 is
      // enough. A three-character keyword has none, so there the last character decides alone.
      if (!InLimitSet(lists, 0, characters[i])) middle_loose = true;
    }
    const bool end_loose = !InLimitSet(lists, 1, characters[n - 1]);
    bool poly = false;
    for (size_t i = 2; i < n; ++i) {
      if (InLimitSet(lists, 2, characters[i])) poly = true;
    }
    limit = (middle_loose || end_loose) ? 1 : 0;
    if (poly) {
      ++limit;
      // Keeps the result at 2 or below. A loose character and a set 2 character already give 2,
      // and low then turns false so that the vowel step cannot add a third.
      low = limit <= 1;
    }
  }
  // This also applies to keywords of fewer than three characters, whose limit is otherwise 0.
  if (vowel_initial && low) ++limit;
  return limit;
}

bool IsVowelPhone(const std::string& phone) {
  // Looks at the first byte only, so the tone does not matter: "a1" and "a4" both count. Phones
  // that start with i or u do not.
  return !phone.empty() &&
         (phone[0] == 'a' || phone[0] == 'e' || phone[0] == 'o');
}

// Registers one new keyword: its phone string, the length bound and its
// match limit.
void RegisterKeyword(const std::string& keyword, const KeywordLimitLists& lists,
                     const WordSegmenter& segmenter,
                     const DictPronGenerator& generator,
                     HomophoneTable* homophones, KeywordMatchLimits* limits,
                     int32_t* length_bound) {
  std::vector<std::string> words;
  segmenter.Segment(keyword, &words);
  std::vector<std::string> phones;
  bool vowel_initial = false;
  std::vector<std::vector<std::string>> prons;
  for (const std::string& word : words) {
    generator.GetPron(word, &prons);
    if (prons.empty()) {
      LOG("INFO") << "Cannot find pronunciation of Keyword : " << word;
      // The word adds no phones, but the keyword is still registered with the phones of its other
      // words, possibly with an empty string.
      continue;
    }
    const std::vector<std::string>& first = prons.front();
    phones.insert(phones.end(), first.begin(), first.end());
    // Set when some word of the keyword starts with a vowel phone, not just the first word. Of
    // several pronunciations only the first is used.
    if (!first.empty() && IsVowelPhone(first.front())) vowel_initial = true;
  }
  const std::string phone_string = JoinVectorToString(phones, " ");
  homophones->emplace(keyword, phone_string);
  // The bound moves only when the phone string is longer than it, and then leaves 10 bytes to
  // spare: with a bound of 30, a string of 34 bytes raises it to 44.
  if (static_cast<int64_t>(*length_bound) <
      static_cast<int64_t>(phone_string.size())) {
    *length_bound = static_cast<int32_t>(phone_string.size() + 10);
  }

  std::vector<std::string> characters;
  if (!util::SplitUtf8String(keyword, &characters)) {
    LOG("WARNING") << "Failed to split: " << keyword;
  }
  const int32_t limit = KeywordMatchLimit(characters, lists, vowel_initial);
  LOG("INFO") << "Keyword:" << keyword << " match limit:" << limit;
  // Limit 0 is not stored: MatchKeyword reads a missing entry as "exact matches only".
  if (limit != 0) limits->emplace(keyword, limit);
}

// Compares the end of a phone string with the pattern from the end
// backwards; a digit of the pattern (a tone) matches any byte.
bool EndsWithTonePattern(const std::string& phones,
                         const std::string& pattern) {
  if (phones.size() < pattern.size()) return false;
  const size_t offset = phones.size() - pattern.size();
  // The test runs before the decrement, so index 0 is still compared and the unsigned counter ends
  // the loop without wrapping inside the body.
  for (size_t i = pattern.size(); i-- > 0;) {
    const char expected = pattern[i];
    // The digit's place may hold any byte but must hold exactly one, so the pattern "a1 W" accepts
    // "a3 W" and rejects "a W".
    if (expected >= '0' && expected <= '9') continue;
    if (phones[offset + i] != expected) return false;
  }
  return true;
}

}  // namespace

void EngineUtil::SetKeywords(const std::vector<std::string>& keywords,
                             const KeywordLimitLists& lists,
                             const WordSegmenter* segmenter,
                             const std::shared_ptr<PronunciationDict>& lexicon,
                             HomophoneTable* homophones,
                             KeywordMatchLimits* limits,
                             int32_t* length_bound) {
  CHECK_NOTNULL(homophones);
  CHECK_NOTNULL(limits);
  CHECK_NOTNULL(length_bound);
  // The bound is rebuilt from the table on each call, whatever value came in, and is set before
  // the early returns below. An empty table gives 10.
  size_t longest = 0;
  for (const auto& entry : *homophones) {
    longest = std::max(longest, entry.second.size());
  }
  *length_bound = static_cast<int32_t>(longest + 10);

  // A dictionary without words cannot pronounce anything (and the
  // generator refuses one), so it counts as no dictionary.
  if (segmenter == nullptr || lexicon == nullptr || lexicon->empty()) return;

  // Judged against the table as the call found it: a keyword given twice
  // here is registered twice.
  std::vector<const std::string*> fresh;
  // The pointers refer into the caller's vector, which stays unchanged during this call.
  for (const std::string& keyword : keywords) {
    if (homophones->count(keyword) == 0) fresh.push_back(&keyword);
  }
  // With nothing new to register, the generator is not built at all.
  if (fresh.empty()) return;

  const DictPronGenerator generator(lexicon, false);
  for (const std::string* keyword : fresh) {
    RegisterKeyword(*keyword, lists, *segmenter, generator, homophones, limits,
                    length_bound);
  }
}

bool EngineUtil::CheckKeyword(const std::string& keyword,
                              const KeywordLimitLists& lists,
                              const WordSegmenter* segmenter,
                              const std::shared_ptr<PronunciationDict>& lexicon,
                              HomophoneTable* homophones,
                              KeywordMatchLimits* limits,
                              int32_t* length_bound) {
  // Registration comes first, because the check below reads the phone string it produces. It is
  // not undone on refusal: a keyword that gets false here remains in the tables.
  SetKeywords({keyword}, lists, segmenter, lexicon, homophones, limits,
              length_bound);
  if (!StartsWithASCII(keyword, kGreeting, false)) return true;
  auto it = homophones->find(keyword);
  // Reached when there was no segmenter or no usable dictionary, so no phones exist to judge; the
  // keyword is accepted.
  if (it == homophones->end()) return true;
  const std::string& phones = it->second;
  static const char kRefusedEnding[] = "a1 W a1 W";
  if (phones.size() < sizeof(kRefusedEnding) - 1) {
    LOG("INFO") << "Special case, a very short keyword : " << keyword;
    return true;
  }
  // Refuses a greeting keyword that ends in two bare "a" syllables of whatever tone: "h a3 W a4 W"
  // is refused, while "a3 W m a1 W" passes because "m" stands where the pattern has "W".
  return !EndsWithTonePattern(phones, kRefusedEnding);
}

std::string EngineUtil::KeywordEOWEditDistanceMatch(const std::string& keyword,
                                                    const std::string& text) {
  const std::string prefix = kGreetingPhones;
  // Here the keyword is a phone string, not written text. Without the greeting's phones in front
  // there is no match, and the greeting itself must occur exactly in the text.
  if (!StartsWithASCII(keyword, prefix, true)) return std::string();
  const size_t prefix_pos = text.find(prefix);
  // The text may be up to 10 bytes shorter than the keyword, which leaves room for missing phones.
  if (prefix_pos == std::string::npos ||
      static_cast<int64_t>(text.size()) <
          static_cast<int64_t>(keyword.size()) - 10) {
    return std::string();
  }
  const std::string rest = keyword.substr(prefix.size());
  if (rest.size() <= 4) return std::string();

  const std::vector<std::string> tokens =
      SplitTokens(text.substr(prefix_pos + prefix.size()));
  const std::vector<std::string> phones = SplitTokens(rest);
  const size_t n = phones.size();
  // The allowance grows with the length: 4 phones allow 1.5 and 6 allow 2.0.
  const double bound = static_cast<double>(n) * 0.25 + 0.5;
  std::vector<float> previous(n + 1), current(n + 1);
  // Row zero compares an empty text with the first j phones, each of them missing at cost 1.
  for (size_t j = 0; j <= n; ++j) previous[j] = static_cast<float>(j);
  std::string matched = prefix;
  for (const std::string& token : tokens) {
    current[0] = previous[0] + 1.0f;
    for (size_t j = 1; j <= n; ++j) {
      const std::string& phone = phones[j - 1];
      float cost = 1.0f;
      if (token == phone) {
        cost = 0.0f;
      } else if (token[0] == phone[0]) {
        // Phones that share their first byte cost half, so hearing "a1" for "a3" counts as 0.5 and
        // a wrong tone weighs less than a wrong phone.
        cost = 0.5f;
      }
      current[j] = std::min({previous[j] + 1.0f, current[j - 1] + 1.0f,
                             previous[j - 1] + cost});
    }
    matched += ' ';
    matched += token;
    // Tested after each token, so the shortest stretch within the bound is returned and later text
    // is not read. With 4 phones and a bound of 1.5, three exact tokens leave a distance of 1 and
    // already match, before the fourth is seen.
    if (static_cast<double>(current[n]) <= bound) return matched;
    previous.swap(current);
  }
  return std::string();
}

void EngineUtil::ParseKeywordLimitList(const std::string& path,
                                       KeywordLimitLists* lists) {
  static const char* const kKinds[] = {"COMMON", "EOW", "POLY"};
  // Grows the lists but does not clear them, so reading a second file adds to the sets of the
  // first.
  if (lists->size() < 3) lists->resize(3);
  std::vector<std::string> lines;
  file::SimpleLineReader(path).ReadLines(&lines);
  for (const std::string& line : lines) {
    std::vector<std::string> pieces;
    SplitStringToVector(line, '_', &pieces);
    if (pieces.size() < 2) {
      LOG("WARNING") << "keyword_limit_list Wrong Format: " << line;
      continue;
    }
    for (int32_t kind = 0; kind < 3; ++kind) {
      // A line "好_EOW" puts "好" in set 1. The order of kKinds fixes the set numbers that
      // KeywordMatchLimit relies on. A line with another kind is passed over without a message,
      // and pieces after the second are ignored.
      if (pieces[1] == kKinds[kind]) (*lists)[kind].insert(pieces[0]);
    }
  }
}

std::pair<std::string, std::string> EngineUtil::MatchKeyword(
    const PhoneToKeywordMap& phone_to_keyword, const std::string& text,
    const KeywordMatchLimits& limits) {
  std::string trimmed;
  // Trailing blanks would otherwise take up part of the short window searched below.
  TrimWhitespaceASCII(text, TRIM_TRAILING, &trimmed);
  // The walk starts at the back and the first hit wins. In plain string order a longer phone
  // string sorts after its own prefix, so going backwards tries the more specific keyword first.
  for (auto it = phone_to_keyword.rbegin(); it != phone_to_keyword.rend();
       ++it) {
    const std::string& phones = it->first;
    const std::string& keyword = it->second;
    // Only the end of the text can hold a keyword just spoken: the exact
    // test looks at the last (length + 10) bytes.
    size_t window_start = 0;
    // The comparison comes first because the unsigned subtraction would wrap on a short text. With
    // 100 bytes of text and 20 of phones the search starts at byte 70.
    if (trimmed.size() > phones.size() + 10) {
      window_start = trimmed.size() - (phones.size() + 10);
    }
    if (trimmed.find(phones, window_start) != std::string::npos) {
      return {phones, keyword};
    }
    auto limit = limits.find(keyword);
    // No stored limit means that the keyword tolerates no errors, so the exact test above was its
    // one chance.
    if (limit == limits.end()) continue;
    std::string matched =
        KeywordEditDistanceMatch(phones, trimmed, limit->second);
    // Returns the stretch of text that matched, which can differ from the keyword's own phones;
    // the exact case above returns the phones themselves.
    if (!matched.empty()) return {matched, keyword};
  }
  return {std::string(), std::string()};
}

std::string EngineUtil::KeywordEditDistanceMatch(
    const std::string& pronunciation, const std::string& text, int32_t limit) {
  const int32_t kAnchorTokens = 5;
  const std::vector<std::string> phones = SplitTokens(pronunciation);
  // Five phones serve as the anchor, so at least three remain to be compared. The text may be up
  // to 5 bytes shorter than the pronunciation.
  if (phones.size() < 8 ||
      static_cast<int64_t>(text.size()) <
          static_cast<int64_t>(pronunciation.size()) - 5) {
    return std::string();
  }
  const std::vector<std::string> anchor_phones(phones.begin(),
                                               phones.begin() + kAnchorTokens);
  const std::string anchor = JoinVectorToString(anchor_phones, " ");
  const size_t anchor_pos = text.find(anchor);
  // The anchor has to occur letter for letter, and its first occurrence is the one used; errors
  // are tolerated only after it.
  if (anchor_pos == std::string::npos) return std::string();

  const std::vector<std::string> tokens =
      SplitTokens(text.substr(anchor_pos + anchor.size()));
  const size_t n = phones.size() - kAnchorTokens;
  // Row i holds the distances between the first i text tokens and every
  // prefix of the remaining phones.
  std::vector<int32_t> previous(n + 1), current(n + 1);
  for (size_t j = 0; j <= n; ++j) previous[j] = static_cast<int32_t>(j);
  std::string matched = anchor;
  for (const std::string& token : tokens) {
    current[0] = previous[0] + 1;
    for (size_t j = 1; j <= n; ++j) {
      // Column j stands for the j-th phone after the anchor, hence the shift. Every difference
      // costs 1 here, with no half cost for a shared first letter as in
      // KeywordEOWEditDistanceMatch.
      const int32_t cost = token == phones[kAnchorTokens + j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                             previous[j - 1] + cost});
    }
    matched += ' ';
    matched += token;
    // Stops at the first token that brings the distance within the limit. With three phones left
    // and a limit of 1, two exact tokens leave a distance of 1 and match without the third.
    if (current[n] <= limit) return matched;
    // Reuses the two rows; the old values in current are overwritten before they are read in the
    // next turn.
    previous.swap(current);
  }
  return std::string();
}

void EngineUtil::ParsePerKeywordConfig(const std::string& path,
                                       PerKeywordTables* tables) {
  std::vector<std::string> lines;
  file::SimpleLineReader(path).ReadLines(&lines);
  tables->resize(tables->size() + 5);
  // The references are bound after the resize, because growing the container may move its
  // elements.
  KeywordThresholds& ratios = (*tables)[0];
  KeywordThresholds& durations = (*tables)[1];
  KeywordThresholds& abs_first = (*tables)[2];
  KeywordThresholds& abs_second = (*tables)[3];
  KeywordThresholds& rescores = (*tables)[4];

  // Numbers that come before the first known header are parsed, and so must be valid, but are
  // stored nowhere.
  int32_t section = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    if (StartsWithASCII(text, "#", true)) {
      for (const ConfigSection& header : kConfigSections) {
        // A line starting with "#" that matches no header is a plain comment and leaves the
        // current section in force.
        if (text == header.header) section = header.section;
      }
      continue;
    }
    const ConfigLine line(path, i + 1, text);
    std::vector<std::string> fields;
    SplitStringToVector(text, ':', &fields);
    const std::string& key = fields.empty() ? text : fields[0];
    if (fields.size() == 2) {
      // Parsed before the section is looked at, so a malformed number raises an error even where
      // the value would not be kept.
      const float value = line.Float(fields[1]);
      if (section == 1 || section == 2) ratios.emplace(key, value);
      if (section == 3 || section == 4) durations.emplace(key, value);
      if (section == 5 || section == 6) abs_first.emplace(key, value);
    } else if (fields.size() == 3) {
      const int32_t low = line.Int(fields[1]);
      const int32_t high = line.Int(fields[2]);
      // Packed bounds share the table with the plain durations of sections 3 and 4. The two forms
      // need different readers: CheckDurationWithBound for packed values, CheckDuration for plain
      // ones.
      if (section == 7) durations.emplace(key, PackBounds(low, high));
    } else if (fields.size() == 4 && section == 6) {
      const float first = line.Float(fields[1]);
      const float second = line.Float(fields[2]);
      const float rescore = line.Float(fields[3]);
      // In section 6 a line "word:2.0:3.5:0.6" puts 2.0, 3.5 and 0.6 under the same key in three
      // tables. A two-field line there fills only the first, and CheckAbsScore then falls back to
      // its default threshold.
      abs_first.emplace(key, first);
      abs_second.emplace(key, second);
      rescores.emplace(key, rescore);
    }
  }
}

bool EngineUtil::CheckDuration(const std::string& keyword, int32_t duration,
                               const KeywordThresholds& durations,
                               float keyword_low, float keyword_high,
                               float count_low, float count_high) {
  if (duration <= 0) return false;
  const float frames = static_cast<float>(duration);
  // The lookup is spelled out instead of using FindThreshold because the two kinds of entry scale
  // by different factors. With a reference of 60 and factors 0.5 and 2, durations from 30 to 120
  // pass, ends included.
  auto it = durations.find(keyword);
  if (it != durations.end()) {
    return keyword_low * it->second <= frames &&
           frames <= keyword_high * it->second;
  }
  if (IsAsciiKeyword(keyword)) return true;
  it = durations.find(CharacterCountKey(keyword));
  if (it != durations.end()) {
    return count_low * it->second <= frames && frames <= count_high * it->second;
  }
  // Without a reference there is nothing to compare with, so a positive duration passes.
  return true;
}

bool EngineUtil::CheckDurationWithBound(const std::string& keyword,
                                        int32_t duration,
                                        const KeywordThresholds& durations) {
  if (duration <= 0) return false;
  const float* value = FindThreshold(keyword, durations);
  if (value == nullptr) return true;
  // Packed values are floats of 32-bit integers; anything outside that range
  // is clamped before the halves are taken.
  const double rounded = static_cast<double>(*value + 0.5f);
  // The clamp must come before the cast, since converting a floating-point value that the integer
  // type cannot hold is undefined.
  const int64_t clamped = static_cast<int64_t>(
      std::max<double>(INT32_MIN, std::min<double>(INT32_MAX, rounded)));
  const uint32_t packed = static_cast<uint32_t>(clamped);
  // 13107250 splits into low 50 and high 200. A plain reference such as 60 would give low 60 and
  // high 0, which no duration satisfies, so the table must hold packed values.
  const int32_t low = static_cast<int32_t>(packed & 0xFFFFu);
  const int32_t high = static_cast<int32_t>(packed >> 16);
  return low <= duration && duration <= high;
}

bool EngineUtil::CheckDiffAndAbsScore(const std::string& keyword, float ratio,
                                      float abs_score, float default_ratio,
                                      const KeywordThresholds& ratios,
                                      const KeywordThresholds& abs_thresholds) {
  const float* ratio_threshold = FindThreshold(keyword, ratios);
  const float least_ratio =
      ratio_threshold != nullptr ? *ratio_threshold : default_ratio;
  // The ratio is a lower bound and equality passes. Keywords without an entry still face the
  // default ratio.
  if (least_ratio > ratio) return false;
  const float* abs_threshold = FindThreshold(keyword, abs_thresholds);
  if (abs_threshold == nullptr) return true;
  // The absolute score works the other way round: smaller is better, and the threshold is the
  // largest value accepted.
  return *abs_threshold >= abs_score;
}

int32_t EngineUtil::CheckAbsScore(const std::string& keyword, float score,
                                  const KeywordThresholds& first,
                                  const KeywordThresholds& second,
                                  float default_threshold) {
  auto first_it = first.find(keyword);
  auto second_it = second.find(keyword);
  // Both thresholds are needed for the three-way answer. If either is missing, the default decides
  // alone and the result is 1 or 0, not 2. There is no fallback by character count here.
  if (first_it == first.end() || second_it == second.end()) {
    return default_threshold >= score ? 1 : 0;
  }
  if (first_it->second >= score) return 1;
  // Scores above the first threshold but below the second form a middle band. With thresholds 2.0
  // and 3.5, a score of 1.8 gives 1, 3.0 gives 2, and 3.5 gives 0.
  if (score < second_it->second) return 2;
  return 0;
}

bool EngineUtil::CheckRescore(const std::string& keyword, float score,
                              const KeywordThresholds& thresholds) {
  auto it = thresholds.find(keyword);
  if (it == thresholds.end()) return true;
  // Here a higher score is better, unlike in CheckAbsScore, and a keyword without an entry passes.
  return score >= it->second;
}

namespace {

// Looks a word up; -1 when the table does not know it (or there is none).
int64_t FindSymbol(const fst::SymbolTable* symbols, const std::string& word) {
  return symbols == nullptr ? -1 : symbols->Find(word);
}

uint16_t ContextLabel(int64_t id) {
  return id < 0 ? EngineUtil::kUnknownContextLabel : static_cast<uint16_t>(id);
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    // Bytes of multi-byte UTF-8 characters lie outside a to z, so Chinese text passes through
    // unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool EndsWithSeparator(const std::vector<uint16_t>& labels) {
  return !labels.empty() && labels.back() == EngineUtil::kContextSeparator;
}

// Appends a phrase's labels, with a separator in front unless the list
// already ends with one.
void AppendPhrase(const std::vector<uint16_t>& phrase,
                  std::vector<uint16_t>* labels) {
  // An empty list does not end with a separator, so the first phrase gets one in front too.
  // Phrases 7 and 8 give S 7 S 8, with S the separator, and SegmentContext adds the closing S.
  if (!EndsWithSeparator(*labels)) labels->push_back(EngineUtil::kContextSeparator);
  labels->insert(labels->end(), phrase.begin(), phrase.end());
}

// Cuts text into maximal runs of bytes of one English character class.
std::vector<std::string> CharacterClassRuns(const std::string& text) {
  std::vector<std::string> runs;
  size_t start = 0;
  // Runs one step past the end so that the last run is cut too; the size test comes first, which
  // keeps text[i] from being compared there. "打开wifi吧" gives "打开", "wifi" and "吧".
  for (size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || EngineUtil::IsEnglishChar(text[i]) !=
                                EngineUtil::IsEnglishChar(text[start])) {
      if (i > start) runs.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return runs;
}

// The dictation labels of one piece: each run's labels (last word first)
// in front of those of the runs before it.
std::vector<uint16_t> PieceLabels(const fst::SymbolTable* symbols,
                                  const WordSegmenter* segmenter,
                                  const PinyinSegmenter* pinyin,
                                  const HomophoneTable* homophones,
                                  const std::string& piece) {
  std::vector<uint16_t> labels;
  for (const std::string& run : CharacterClassRuns(piece)) {
    std::vector<uint16_t> run_labels;
    EngineUtil::Segment(symbols, segmenter, pinyin, homophones, run,
                        &run_labels, nullptr);
    // Inserting at the front reverses the order of the runs, and each run is already reversed.
    // Words w1 w2 in one run and w3 in the next give w3 w2 w1, the whole piece backwards.
    labels.insert(labels.begin(), run_labels.begin(), run_labels.end());
  }
  return labels;
}

// The word form of Segment: false when the segmentation gave no words.
bool SegmentWords(const fst::SymbolTable* symbols,
                  const WordSegmenter& segmenter, const PinyinSegmenter* pinyin,
                  const HomophoneTable* homophones, const std::string& text,
                  std::vector<uint16_t>* labels,
                  PhoneToKeywordMap* phone_to_keyword) {
  std::vector<std::string> words;
  // The first byte decides for the whole text. The runs from PieceLabels are of one class
  // throughout, but a keyword phrase may be mixed. Segment has already turned away empty text.
  if (EngineUtil::IsEnglishChar(text[0])) {
    EngineUtil::SegmentPinyin(text, symbols, pinyin, &words);
  } else {
    segmenter.Segment(text, &words);
  }
  // Nothing has been added to the labels at this point, so Segment can go on to the phone form
  // with a clean list.
  if (words.empty()) return false;
  std::vector<std::string> kept;  // last word first
  for (auto word = words.rbegin(); word != words.rend(); ++word) {
    const int64_t id = FindSymbol(symbols, *word);
    if (id >= 0) {
      labels->push_back(ContextLabel(id));
      kept.push_back(*word);
      continue;
    }
    LOG("INFO") << "Find OOV word in context : " << *word;
    // An unknown word without a replacement is dropped and leaves no label.
    if (homophones == nullptr || homophones->empty()) continue;
    auto replacement = homophones->find(*word);
    if (replacement == homophones->end()) continue;
    VLOG(1) << "Replace OOV word with : " << replacement->second;
    // A replacement that the table does not know either still gets a label, the unknown one, and
    // stays in the joined key below.
    labels->push_back(ContextLabel(FindSymbol(symbols, replacement->second)));
    kept.push_back(replacement->second);
  }
  if (phone_to_keyword != nullptr && !kept.empty()) {
    std::string joined;
    // The words were kept last first, so a second reversal restores the spoken order. They are
    // joined without spaces to form the key that leads back to the original phrase.
    for (auto word = kept.rbegin(); word != kept.rend(); ++word) {
      joined += *word;
    }
    phone_to_keyword->emplace(joined, text);
  }
  // True even when every word was dropped: the phone form is for texts the segmentation could not
  // split at all.
  return true;
}

// The phone form of Segment: the text itself when known, else the phones
// of each homophone entry of its upper-case form.
void SegmentPhones(const fst::SymbolTable* symbols,
                   const HomophoneTable* homophones, const std::string& text,
                   std::vector<uint16_t>* labels,
                   PhoneToKeywordMap* phone_to_keyword) {
  const int64_t id = FindSymbol(symbols, text);
  if (id >= 0) {
    phone_to_keyword->emplace(text, text);
    labels->push_back(ContextLabel(id));
    return;
  }
  if (homophones == nullptr || homophones->empty()) return;
  // Entries are looked up in upper case, so a homophone key with lower-case ASCII letters is not
  // found here.
  const std::string keyword = AsciiUpper(text);
  auto range = homophones->equal_range(keyword);
  for (auto entry = range.first; entry != range.second; ++entry) {
    const std::string& value = entry->second;
    if (StartsWithASCII(value, "#", true)) {
      // An entry marked with "#" makes its phones lead back to the keyword but adds no labels.
      phone_to_keyword->emplace(value.substr(1), keyword);
      continue;
    }
    LOG("INFO") << "Replace OOV word with : " << value;
    const std::vector<std::string> phones = SplitTokens(value);
    if (phones.empty()) continue;
    for (auto phone = phones.rbegin(); phone != phones.rend(); ++phone) {
      labels->push_back(ContextLabel(FindSymbol(symbols, *phone)));
    }
    // Several pronunciations of one keyword are kept apart this way: "n i3" adds i3, n and a
    // separator. AppendPhrase sees that closing separator and does not add a second one before the
    // next phrase.
    if (!EndsWithSeparator(*labels)) labels->push_back(EngineUtil::kContextSeparator);
    phone_to_keyword->emplace(value, keyword);
  }
}

const char* const kChineseNumerals[] = {"零", "一", "幺", "二", "两", "三",
                                        "四", "五", "六", "七", "八", "九",
                                        "十", "百", "千", "万"};

bool IsChineseNumeral(const std::string& text) {
  // The whole text must be one listed character, so "十" qualifies and "十二" does not.
  for (const char* numeral : kChineseNumerals) {
    if (text == numeral) return true;
  }
  return false;
}

}  // namespace

void EngineUtil::SegmentContext(const fst::SymbolTable* symbols,
                                const std::vector<std::string>& contexts,
                                const WordSegmenter* segmenter,
                                const TextNormalizer* normalizer,
                                const ChineseConverterHelper* converter,
                                const PinyinSegmenter* pinyin,
                                const HomophoneTable* homophones,
                                std::vector<uint16_t>* labels,
                                PhoneToKeywordMap* phone_to_keyword,
                                std::vector<int32_t>* kinds) {
  // Returns before anything is cleared, so an empty context list leaves the results of an earlier
  // call in place.
  if (contexts.empty()) return;
  CHECK_NOTNULL(labels);
  labels->clear();
  // A non-null map selects the keyword mode, which also needs kinds. Without it the phrases take
  // the dictation path and kinds, if given, ends up empty.
  if (phone_to_keyword != nullptr) {
    CHECK_NOTNULL(kinds);
    phone_to_keyword->clear();
  }
  if (kinds != nullptr) kinds->clear();

  for (const std::string& phrase : contexts) {
    if (phone_to_keyword != nullptr) {
      std::vector<uint16_t> phrase_labels;
      // Keyword phrases go in as written; the normalizer and the converter are used only for
      // dictation phrases.
      Segment(symbols, segmenter, pinyin, homophones, phrase, &phrase_labels,
              phone_to_keyword);
      AppendPhrase(phrase_labels, labels);
      // One kind is stored for each phrase, even when it produced no labels, so kinds stays in
      // step with contexts.
      if (StartsWithASCII(phrase, kGreeting, false)) {
        kinds->push_back(2);
        VLOG(2) << "Set customized keyword : " << phrase << " with LA limit 2";
      } else {
        kinds->push_back(0);
      }
      continue;
    }
    std::vector<std::string> pieces;
    if (normalizer != nullptr) {
      normalizer->Process(phrase, &pieces);
    } else {
      pieces.push_back(phrase);
    }
    for (const std::string& piece : pieces) {
      // Starts as the piece itself, so that without a converter the text goes on unchanged.
      std::string simplified = piece;
      if (converter != nullptr) converter->HKTradToSimp(piece, &simplified);
      if (simplified.empty()) continue;
      AppendPhrase(
          PieceLabels(symbols, segmenter, pinyin, homophones, simplified),
          labels);
    }
  }
  // Closes the last phrase. If no phrase gave anything, the list is a single separator.
  if (!EndsWithSeparator(*labels)) labels->push_back(EngineUtil::kContextSeparator);

  if (FLAGS_v >= 3) {
    for (uint16_t label : *labels) {
      LOG("INFO") << "label:" << label << ", symbol:"
                  << (symbols == nullptr ? std::string()
                                         : symbols->Find(label));
    }
  }
}

void EngineUtil::Segment(const fst::SymbolTable* symbols,
                         const WordSegmenter* segmenter,
                         const PinyinSegmenter* pinyin,
                         const HomophoneTable* homophones,
                         const std::string& text, std::vector<uint16_t>* labels,
                         PhoneToKeywordMap* phone_to_keyword) {
  if (text.empty()) return;
  if (segmenter != nullptr &&
      SegmentWords(symbols, *segmenter, pinyin, homophones, text, labels,
                   phone_to_keyword)) {
    return;
  }
  // The phone form records its result in this map, so a caller without one gets no labels when the
  // word form fails.
  if (phone_to_keyword == nullptr) return;
  SegmentPhones(symbols, homophones, text, labels, phone_to_keyword);
}

void EngineUtil::SegmentPinyin(const std::string& text,
                               const fst::SymbolTable* symbols,
                               const PinyinSegmenter* pinyin,
                               std::vector<std::string>* words) {
  for (const std::string& token : SplitTokens(text)) {
    // The spelling as given is tried first, then upper case, then lower case: "Wifi", "WIFI",
    // "wifi". The first one known to the table is kept in that spelling, and the inequality tests
    // below avoid looking up the same string twice.
    if (FindSymbol(symbols, token) >= 0) {
      words->push_back(token);
      continue;
    }
    const std::string upper = AsciiUpper(token);
    if (upper != token && FindSymbol(symbols, upper) >= 0) {
      words->push_back(upper);
      continue;
    }
    const std::string lower = ToLowerASCII(token);
    if (lower != token && FindSymbol(symbols, lower) >= 0) {
      words->push_back(lower);
      continue;
    }
    if (pinyin != nullptr) {
      pinyin->Segment(lower, words);
    } else {
      // The unknown token is kept so that SegmentWords can still find a homophone for it.
      words->push_back(token);
    }
  }
}

bool EngineUtil::IsEnglishChar(char byte) {
  // Bytes of multi-byte UTF-8 characters fail every test whether char is signed or not, so
  // CharacterClassRuns cannot cut inside such a character. Other ASCII punctuation, such as "-",
  // also counts as not English.
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == ' ' || byte == '$' ||
         byte == '\'' || byte == '_';
}

void EngineUtil::PhonemeSeqToGraphmes(const std::vector<uint16_t>& phonemes,
                                      const LexiconFst& lexicon,
                                      std::vector<int32_t>* graphemes) {
  typedef fst::StdArc Arc;
  fst::VectorFst<Arc> acceptor;
  Arc::StateId state = acceptor.AddState();
  acceptor.SetStart(state);
  for (uint16_t phoneme : phonemes) {
    const Arc::StateId next = acceptor.AddState();
    // The sequence becomes a chain with one arc per phoneme and no cost of its own, so the
    // lexicon's weights alone decide the best path.
    acceptor.AddArc(state, Arc(phoneme, phoneme, Arc::Weight::One(), next));
    state = next;
  }
  acceptor.SetFinal(state, Arc::Weight::One());

  fst::VectorFst<Arc> composed;
  fst::ComposeStd(acceptor, lexicon, &composed);
  fst::VectorFst<Arc> path;
  fst::ShortestPath(composed, &path, 1);

  std::vector<int32_t> labels;
  state = path.Start();
  // No start state means that the lexicon accepts no reading of the sequence; the output is
  // emptied so that old graphemes do not remain.
  if (state == fst::kNoStateId) {
    if (graphemes != nullptr) graphemes->clear();
    return;
  }
  // The shortest path is a chain: one arc per state up to the final one.
  while (path.NumArcs(state) > 0) {
    fst::ArcIterator<fst::VectorFst<Arc>> arc(path, state);
    // Label 0 is epsilon, an arc that outputs nothing.
    if (arc.Value().olabel != 0) labels.push_back(arc.Value().olabel);
    state = arc.Value().nextstate;
  }
  if (graphemes != nullptr) graphemes->swap(labels);
}

void TrimAllTags(std::string* text) {
  std::string& s = *text;
  size_t out = 0;
  bool in_tag = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag && !(c == ' ' && out > 0 && s[out - 1] == ' ')) {
      s[out++] = c;
    }
  }
  s.resize(out);
}

void RemoveSequentialContextTag(std::string* text) {
  // Joins spans that touch: "<context>a</context><context>b</context>" becomes
  // "<context>ab</context>". Spans with even a space between them stay apart.
  ReplaceAllAfterOffset(text, 0, "</context><context>", "");
}

void RemoveContextTagForNumber(std::string* text) {
  static const std::string kOpen = "<context>";
  static const std::string kClose = "</context>";
  size_t from = 0;
  while (true) {
    const size_t open = text->find(kOpen, from);
    if (open == std::string::npos) return;
    const size_t inner_start = open + kOpen.size();
    const size_t close = text->find(kClose, inner_start);
    if (close == std::string::npos) return;
    const std::string inner = text->substr(inner_start, close - inner_start);
    std::string trimmed;
    TrimString(inner, " ", &trimmed);
    // Blanks are trimmed for the test only. The replacement puts back the inner text as it was, so
    // "<context> 三 </context>" becomes " 三 ".
    if (IsChineseNumeral(trimmed)) {
      text->replace(open, close + kClose.size() - open, inner);
      // The text has just become shorter, so the search goes on from the end of the inner text at
      // its new position and not from the old closing tag.
      from = open + inner.size();
    } else {
      from = close + kClose.size();
    }
  }
}

int32_t GetRuneNumWithoutTag(const std::string& text) {
  // TrimAllTags edits its argument, so it works on a copy. It also collapses repeated spaces,
  // which therefore count as one character.
  std::string untagged = text;
  TrimAllTags(&untagged);
  std::vector<std::string> characters;
  // Text that cannot be split as UTF-8 counts as 0, the same as empty text.
  if (!util::SplitUtf8String(untagged, &characters)) return 0;
  return static_cast<int32_t>(characters.size());
}

}  // namespace zelvar

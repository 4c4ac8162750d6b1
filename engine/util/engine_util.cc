#include "engine/util/engine_util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file/simple_line_reader.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/kaldi-error.h"
#include "util/utf8/rune.h"

namespace zelvar {
namespace {

// A keyword counts as ASCII when its character count equals its byte
// length; such keywords never fall back to a character-count entry.
bool IsAsciiKeyword(const std::string& keyword) {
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
    if (end == begin) Fail(field, "is not a number");
    return static_cast<float>(value);
  }

  // The leading decimal integer of the field, within 32 bits.
  int32_t Int(const std::string& field) const {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(begin, &end, 10);
    if (end == begin) Fail(field, "is not a number");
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

  const std::string& path_;
  size_t number_;
  const std::string& text_;
};

// The float form of two 16-bit bounds packed as low | high << 16 in a
// 32-bit integer.
float PackBounds(int32_t low, int32_t high) {
  const uint32_t packed =
      static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
  return static_cast<float>(static_cast<int32_t>(packed));
}

}  // namespace

void EngineUtil::ParseKeywordLimitList(const std::string& path,
                                       KeywordLimitLists* lists) {
  static const char* const kKinds[] = {"COMMON", "EOW", "POLY"};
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
      if (pieces[1] == kKinds[kind]) (*lists)[kind].insert(pieces[0]);
    }
  }
}

std::pair<std::string, std::string> EngineUtil::MatchKeyword(
    const PhoneToKeywordMap& phone_to_keyword, const std::string& text,
    const KeywordMatchLimits& limits) {
  std::string trimmed;
  TrimWhitespaceASCII(text, TRIM_TRAILING, &trimmed);
  for (auto it = phone_to_keyword.rbegin(); it != phone_to_keyword.rend();
       ++it) {
    const std::string& phones = it->first;
    const std::string& keyword = it->second;
    // Only the end of the text can hold a keyword just spoken: the exact
    // test looks at the last (length + 10) bytes.
    size_t window_start = 0;
    if (trimmed.size() > phones.size() + 10) {
      window_start = trimmed.size() - (phones.size() + 10);
    }
    if (trimmed.find(phones, window_start) != std::string::npos) {
      return {phones, keyword};
    }
    auto limit = limits.find(keyword);
    if (limit == limits.end()) continue;
    std::string matched =
        KeywordEditDistanceMatch(phones, trimmed, limit->second);
    if (!matched.empty()) return {matched, keyword};
  }
  return {std::string(), std::string()};
}

std::string EngineUtil::KeywordEditDistanceMatch(
    const std::string& pronunciation, const std::string& text, int32_t limit) {
  const int32_t kAnchorTokens = 5;
  const std::vector<std::string> phones = SplitTokens(pronunciation);
  if (phones.size() < 8 ||
      static_cast<int64_t>(text.size()) <
          static_cast<int64_t>(pronunciation.size()) - 5) {
    return std::string();
  }
  const std::vector<std::string> anchor_phones(phones.begin(),
                                               phones.begin() + kAnchorTokens);
  const std::string anchor = JoinVectorToString(anchor_phones, " ");
  const size_t anchor_pos = text.find(anchor);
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
      const int32_t cost = token == phones[kAnchorTokens + j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                             previous[j - 1] + cost});
    }
    matched += ' ';
    matched += token;
    if (current[n] <= limit) return matched;
    previous.swap(current);
  }
  return std::string();
}

void EngineUtil::ParsePerKeywordConfig(const std::string& path,
                                       PerKeywordTables* tables) {
  std::vector<std::string> lines;
  file::SimpleLineReader(path).ReadLines(&lines);
  tables->resize(tables->size() + 5);
  KeywordThresholds& ratios = (*tables)[0];
  KeywordThresholds& durations = (*tables)[1];
  KeywordThresholds& abs_first = (*tables)[2];
  KeywordThresholds& abs_second = (*tables)[3];
  KeywordThresholds& rescores = (*tables)[4];

  int32_t section = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    if (StartsWithASCII(text, "#", true)) {
      for (const ConfigSection& header : kConfigSections) {
        if (text == header.header) section = header.section;
      }
      continue;
    }
    const ConfigLine line(path, i + 1, text);
    std::vector<std::string> fields;
    SplitStringToVector(text, ':', &fields);
    const std::string& key = fields.empty() ? text : fields[0];
    if (fields.size() == 2) {
      const float value = line.Float(fields[1]);
      if (section == 1 || section == 2) ratios.emplace(key, value);
      if (section == 3 || section == 4) durations.emplace(key, value);
      if (section == 5 || section == 6) abs_first.emplace(key, value);
    } else if (fields.size() == 3) {
      const int32_t low = line.Int(fields[1]);
      const int32_t high = line.Int(fields[2]);
      if (section == 7) durations.emplace(key, PackBounds(low, high));
    } else if (fields.size() == 4 && section == 6) {
      const float first = line.Float(fields[1]);
      const float second = line.Float(fields[2]);
      const float rescore = line.Float(fields[3]);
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
  const int64_t clamped = static_cast<int64_t>(
      std::max<double>(INT32_MIN, std::min<double>(INT32_MAX, rounded)));
  const uint32_t packed = static_cast<uint32_t>(clamped);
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
  if (least_ratio > ratio) return false;
  const float* abs_threshold = FindThreshold(keyword, abs_thresholds);
  if (abs_threshold == nullptr) return true;
  return *abs_threshold >= abs_score;
}

int32_t EngineUtil::CheckAbsScore(const std::string& keyword, float score,
                                  const KeywordThresholds& first,
                                  const KeywordThresholds& second,
                                  float default_threshold) {
  auto first_it = first.find(keyword);
  auto second_it = second.find(keyword);
  if (first_it == first.end() || second_it == second.end()) {
    return default_threshold >= score ? 1 : 0;
  }
  if (first_it->second >= score) return 1;
  if (score < second_it->second) return 2;
  return 0;
}

bool EngineUtil::CheckRescore(const std::string& keyword, float score,
                              const KeywordThresholds& thresholds) {
  auto it = thresholds.find(keyword);
  if (it == thresholds.end()) return true;
  return score >= it->second;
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

}  // namespace zelvar

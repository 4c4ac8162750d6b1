#include "server/query_corrector/poi_tagger.h"

#include <marisa.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"
#include "grammar/grammar_util.h"

namespace zelvar {

// Prefix words and byte-reversed suffix words in one trie. Keys are collected
// first and the trie is built from all of them at once, as marisa requires.
class PoiAffixTrie {
 public:
  void AddKey(const std::string& key) { keys_.push_back(key); }
  bool HasKeys() const { return !keys_.empty(); }

  // Builds the trie (marisa's default configuration) and drops the key list.
  void Build() {
    marisa::Keyset keyset;
    for (const std::string& key : keys_) {
      keyset.push_back(key.data(), key.size());
    }
    trie_.build(keyset);
    keys_.clear();
  }

  // The longest key that is a prefix of `text` ("" when there is none).
  std::string LongestPrefixOf(const std::string& text) const {
    marisa::Agent agent;
    agent.set_query(text.data(), text.size());
    size_t length = 0;
    // Hits come shortest first.
    while (trie_.common_prefix_search(agent)) length = agent.key().length();
    return text.substr(0, length);
  }

 private:
  marisa::Trie trie_;
  std::vector<std::string> keys_;
};

namespace {

// A name followed by an optional administrative-division word; the first
// group is the name without it (the lazy group leaves the word to the second).
const char kPoiDivisionPattern[] =
    "(.*?)(壮族自治区|维吾尔自治区|回族自治区|自治区|特别行政区|省|市|地区|"
    "盟|自治州)?";

// The lines of the pattern file, by section.
struct PoiPatternSections {
  std::vector<std::string> mandarin;
  std::vector<std::string> cantonese;
  std::vector<std::string> prefix;
  std::vector<std::string> suffix;
};

struct PoiSectionHeader {
  const char* header;
  std::vector<std::string> PoiPatternSections::*lines;
};

const PoiSectionHeader kPoiSectionHeaders[] = {
    {"# mandarin_patterns", &PoiPatternSections::mandarin},
    {"# cantonese_patterns", &PoiPatternSections::cantonese},
    {"# prefix", &PoiPatternSections::prefix},
    {"# suffix", &PoiPatternSections::suffix},
};

// Sorts the lines into their sections. A header line switches the section;
// any other "#" line is a comment; lines before the first header are dropped.
void SortPoiPatternLines(const std::vector<std::string>& lines,
                         PoiPatternSections* sections) {
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : lines) {
    if (line.compare(0, 1, "#") != 0) {
      if (current != nullptr) current->push_back(line);
      continue;
    }
    for (const PoiSectionHeader& header : kPoiSectionHeaders) {
      if (line == header.header) current = &(sections->*header.lines);
    }
  }
}

void CompilePoiPatterns(const std::vector<std::string>& lines,
                        std::vector<std::unique_ptr<re2::RE2>>* patterns) {
  for (const std::string& line : lines) {
    std::unique_ptr<re2::RE2> pattern(new re2::RE2(line));
    if (!pattern->ok()) LOG("FATAL") << "Invalid Regular Expression : " << line;
    patterns->push_back(std::move(pattern));
  }
}

std::string PoiTrimmed(const std::string& text) {
  std::string trimmed;
  TrimWhitespaceASCII(text, TRIM_ALL, &trimmed);
  return trimmed;
}

std::string PoiReversed(const std::string& text) {
  return std::string(text.rbegin(), text.rend());
}

// Splits a "word,code" prefix line into its trimmed fields. False after an
// ERROR for a line without exactly two fields, and after a WARNING for a
// blank word (an empty key would be a prefix of every text).
bool ParsePoiPrefixLine(const std::string& line, std::string* word,
                        std::string* code) {
  std::vector<std::string> fields;
  SplitStringToVector(PoiTrimmed(line), ",", true, &fields);
  if (fields.size() != 2) {
    LOG("ERROR") << "Prefix item must contain two elements. Line : " << line;
    return false;
  }
  *word = PoiTrimmed(fields[0]);
  *code = PoiTrimmed(fields[1]);
  if (word->empty()) {
    LOG("WARNING") << "Prefix word is blank, line skipped : \"" << line << "\"";
    return false;
  }
  return true;
}

// What the tagger splits off a place name.
struct PoiAffixes {
  std::string prefix;
  std::string suffix;
  std::string province;
  std::string city;
  std::string district;
};

// The field a prefix word of each type code fills. Provinces and cities are
// stored without their division word; `log_label` names them at verbose
// level 1. Districts keep the whole word.
struct PoiPrefixType {
  const char* code;
  std::string PoiAffixes::*field;
  bool strip_division;
  const char* log_label;
};

const PoiPrefixType kPoiPrefixTypes[] = {
    {"1", &PoiAffixes::province, true, "Province : "},
    {"2", &PoiAffixes::city, true, "City : "},
    {"3", &PoiAffixes::district, false, nullptr},
};

// The first group of the whole word matched against the division pattern.
std::string PoiWithoutDivision(const std::string& word,
                               const re2::RE2& division) {
  std::string name;
  if (!re2::RE2::FullMatch(word, division, &name)) name.clear();
  return name;
}

// Fills the field of the prefix word's type, if it has a known one.
void ApplyPoiPrefixType(const std::string& word,
                        const std::map<std::string, std::string>& types,
                        const re2::RE2& division, PoiAffixes* affixes) {
  const auto it = types.find(word);
  if (it == types.end()) return;
  for (const PoiPrefixType& type : kPoiPrefixTypes) {
    if (it->second != type.code) continue;
    std::string value =
        type.strip_division ? PoiWithoutDivision(word, division) : word;
    if (type.log_label != nullptr) VLOG(1) << type.log_label << value;
    affixes->*type.field = std::move(value);
  }
}

// Takes the longest affix word off the front of the name while there is one;
// each becomes part of the prefix and fills the field of its type.
void SplitPoiPrefixes(const std::string& name, const PoiAffixTrie& trie,
                      const std::map<std::string, std::string>& types,
                      const re2::RE2& division, PoiAffixes* affixes) {
  std::string rest = name;
  for (std::string word = trie.LongestPrefixOf(rest); !word.empty();
       word = trie.LongestPrefixOf(rest)) {
    VLOG(1) << "Prefix : " << word;
    affixes->prefix += word;
    ApplyPoiPrefixType(word, types, division, affixes);
    rest.erase(0, word.size());
  }
}

}  // namespace

QueryTagger::~QueryTagger() = default;

PoiTagger::PoiTagger(const PoiCorrectorConfig& config) { Init(config); }

PoiTagger::~PoiTagger() = default;

void PoiTagger::Init(const PoiCorrectorConfig& config) {
  PoiPatternSections sections;
  const std::string& path = config.poi_tag_config_path();
  if (!path.empty()) {
    std::vector<std::string> lines;
    GrammarUtil::LoadFileToLines(path, true, &lines);
    SortPoiPatternLines(lines, &sections);
  }
  CompilePoiPatterns(sections.mandarin, &mandarin_patterns_);
  VLOG(1) << "Load Mandarin patterns " << sections.mandarin.size();
  CompilePoiPatterns(sections.cantonese, &cantonese_patterns_);
  VLOG(1) << "Load Cantonese patterns " << sections.cantonese.size();
  division_pattern_.reset(new re2::RE2(kPoiDivisionPattern));
  BuildAffixTrie(sections.prefix, sections.suffix);
}

void PoiTagger::BuildAffixTrie(const std::vector<std::string>& prefix_lines,
                               const std::vector<std::string>& suffix_lines) {
  std::unique_ptr<PoiAffixTrie> trie(new PoiAffixTrie);
  if (prefix_lines.empty()) LOG("ERROR") << "No prefix config.";
  for (const std::string& line : prefix_lines) {
    std::string word, code;
    if (!ParsePoiPrefixLine(line, &word, &code)) continue;
    prefix_types_[word] = code;
    trie->AddKey(word);
  }
  if (suffix_lines.empty()) LOG("ERROR") << "No suffix config.";
  for (const std::string& line : suffix_lines) {
    const std::string word = PoiTrimmed(line);
    if (word.empty()) {
      LOG("WARNING") << "Suffix word is blank, line skipped : \"" << line
                     << "\"";
      continue;
    }
    trie->AddKey(PoiReversed(word));
  }
  if (!trie->HasKeys()) {
    LOG("ERROR") << "Build prefix and suffix trie failed.";
    return;
  }
  trie->Build();
  affix_trie_ = std::move(trie);
  VLOG(1) << "Build prefix and suffix trie success.";
}

bool PoiTagger::TagQuery(const Query& query, TagResult* result) const {
  if (query.type() != "poi") {
    LOG("ERROR") << "Query type error, type : " << query.type();
    return false;
  }
  const bool ok = TagPoiInternal(query, result);
  if (ok) result->set_raw_query(query.poi().query());
  return ok;
}

bool PoiTagger::TagPoiInternal(const Query& query, TagResult* result) const {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::unique_ptr<re2::RE2>>& patterns =
      query.lang() == "cantonese" ? cantonese_patterns_ : mandarin_patterns_;
  LOG("INFO") << "Language : " << query.lang();

  const std::string& text = query.poi().query();
  std::string name;
  for (const std::unique_ptr<re2::RE2>& pattern : patterns) {
    // A pattern without a group names nothing.
    if (pattern->NumberOfCapturingGroups() < 1) continue;
    if (re2::RE2::PartialMatch(text, *pattern, &name) && !name.empty()) break;
    name.clear();
  }
  if (name.empty()) return false;
  // The name as the text first holds it, wherever the pattern found it.
  const size_t start = text.find(name);

  PoiAffixes affixes;
  if (affix_trie_ != nullptr) {
    SplitPoiPrefixes(name, *affix_trie_, prefix_types_, *division_pattern_,
                     &affixes);
    affixes.suffix =
        PoiReversed(affix_trie_->LongestPrefixOf(PoiReversed(name)));
  }

  PoiUnit* unit = result->add_pois();
  *unit->mutable_query() = query;
  unit->set_poi(name);
  unit->set_start(static_cast<int32_t>(start));
  unit->set_end(static_cast<int32_t>(start + name.size()));
  unit->set_prefix(affixes.prefix);
  unit->set_suffix(affixes.suffix);
  unit->set_province(affixes.province);
  unit->set_city(affixes.city);
  unit->set_district(affixes.district);

  const double elapsed_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - started)
                                .count();
  LOG("INFO") << "POI tagger : " << affixes.city << ", poi : " << name
              << ", prefix : " << affixes.prefix
              << ", suffix : " << affixes.suffix
              << ". Tagger takes : " << elapsed_ms << " ms";
  return true;
}

}  // namespace zelvar

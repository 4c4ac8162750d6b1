/*
 * Corrects place names in recognised text by sound. A query is tagged, each tagged name is tried
 * in up to four spans, and each span is turned into toneless syllables, looked up in the trie,
 * filtered by character distance and ranked; the winner is written over the same bytes of the
 * text. Init has to finish before any correction, since it creates the tagger, dictionaries and
 * trie used here. Lookups share a read lock on the trie, and replacing or reloading the model
 * takes the write lock.
 */
#include "server/query_corrector/poi_corrector.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "grammar/segmentation_utils.h"
#include "pron/dict_pron_generator.h"
#include "server/query_corrector/poi_tagger.h"
#include "server/query_corrector/query_trie.h"
#include "util/kaldi-error.h"
#include "util/utf8/rune.h"

// The path matters only to the constructor that takes just a segmenter; the other two flags are
// read on every correction, so a change applies from the next name on.
DECLARE_string(poi_corrector_config_path);
DECLARE_int32(poi_min_correction_size);
DECLARE_bool(poi_enable_fuzzy_match);

namespace zelvar {
namespace {

// The spans of a tagged name tried in turn: whole, without its prefix,
// without its suffix, without both.
struct PoiSpan {
  bool without_prefix;
  bool without_suffix;
};

// The order is a preference: the first span that can be corrected wins, so the longest text is
// tried first.
const PoiSpan kPoiSpans[] = {
    {false, false}, {true, false}, {false, true}, {true, true}};

// How far a candidate may be from a name of at least `min_syllables`
// syllables: the cost bound of the fuzzy lookup, and the character edit
// distance allowed to a candidate of positive cost.
struct PoiBounds {
  size_t min_syllables;
  float max_cost;
  int max_edit_distance;
};

// Rows run from the highest min_syllables down, and the first that fits is used: 5 syllables take
// {4, 0.5, 1}, 3 syllables take the last row, which allows no cost at all. A new row has to keep
// this order.
const PoiBounds kPoiBounds[] = {
    {8, 1.0f, 3}, {7, 1.0f, 2}, {6, 0.5f, 2}, {4, 0.5f, 1}, {0, 0.0f, 0}};

const PoiBounds& PoiBoundsFor(size_t syllables) {
  for (const PoiBounds& bounds : kPoiBounds) {
    if (syllables >= bounds.min_syllables) return bounds;
  }
  // The last row starts at 0 and so matches any count; this return only completes the function.
  return kPoiBounds[std::size(kPoiBounds) - 1];
}

// A unit's byte offset held within [low, high].
size_t ClampedOffset(int32_t offset, size_t low, size_t high) {
  // Negative offsets become 0 before the unsigned conversion, which would otherwise make them
  // huge. With low 3 and high 10, -1 gives 3 and 12 gives 10.
  const size_t at = offset < 0 ? 0 : static_cast<size_t>(offset);
  return std::min(std::max(at, low), high);
}

// Whether a cut at byte `at` of `text` falls between two UTF-8 characters.
bool IsCharacterBoundary(const std::string& text, size_t at) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. Both
  // ends of the text count as boundaries.
  return at == 0 || at >= text.size() ||
         (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Step of the candidate filter: sets the candidate's match_length and, when
// it is kept, its edit_distance. A candidate is dropped when its splice
// over `text` would cut a character, when its head is too short to compare,
// or when its characters are too far from the recognised ones.
bool KeepPoiCandidate(const std::string& text,
                      const std::vector<std::string>& chars,
                      const PoiBounds& bounds, Result* result) {
  const std::string& name = result->entity().poi().name();
  const size_t match_length = std::min(name.size(), text.size());
  result->set_match_length(static_cast<int32_t>(match_length));
  // The splice joins the head of the name to the tail of the text, both cut at match_length, so
  // the cut has to be clean in both strings.
  if (!IsCharacterBoundary(name, match_length) ||
      !IsCharacterBoundary(text, match_length)) {
    return false;
  }
  std::vector<std::string> compare;
  util::SplitUtf8String(name.substr(0, match_length), &compare);
  // When the byte lengths differ only a head of the longer string is compared, and fewer than four
  // characters of the name are too little evidence.
  if (name.size() != text.size() && compare.size() < 4) return false;
  const int distance = util::EditDistance(chars, compare);
  // At least two characters' worth of agreement is needed: 4 recognised characters allow a
  // distance of 2 but not 3, and 2 characters allow only 0.
  if (distance >= static_cast<int>(chars.size()) - 1) return false;
  // A candidate of cost 0 skips this bound, so a name that sounds the same may be written with
  // quite different characters.
  if (result->cost() > 0 && distance > bounds.max_edit_distance) return false;
  result->set_edit_distance(static_cast<float>(distance));
  return true;
}

// The bytes kept verbatim in a query's pronunciation.
bool IsLatinByte(char c) {
  // Bytes of a multi-byte UTF-8 character fall in none of these ranges, so a run never ends inside
  // a character.
  return c == ' ' || c == '\'' || c == '&' || (c >= '0' && c <= '9') ||
         (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The token without its tone: one trailing ASCII digit dropped.
std::string WithoutToneDigit(const std::string& token) {
  // "zhong1" becomes "zhong"; a token without a final digit is returned as it is.
  if (!token.empty() && token.back() >= '0' && token.back() <= '9') {
    return token.substr(0, token.size() - 1);
  }
  return token;
}

}  // namespace

void QueryG2p(const std::string& text, const WordSegmenter* segmenter,
              const DictPronGenerator* generator,
              std::vector<std::string>* tokens) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Each pass takes one run of other text and then one Latin run. "去KTV 3楼" gives the syllables
    // of 去, the single token "KTV 3", then the syllables of 楼.
    size_t i = pos;
    while (i < text.size() && !IsLatinByte(text[i])) ++i;
    if (i > pos) {
      QueryG2pInternal(text.substr(pos, i - pos), segmenter, generator,
                       tokens);
    }
    if (i == text.size()) return;
    size_t j = i + 1;
    while (j < text.size() && IsLatinByte(text[j])) ++j;
    tokens->push_back(text.substr(i, j - i));
    pos = j;
  }
}

void QueryG2pInternal(const std::string& text, const WordSegmenter* segmenter,
                      const DictPronGenerator* generator,
                      std::vector<std::string>* tokens) {
  std::vector<std::string> words;
  if (segmenter != nullptr) {
    segmenter->Segment(text, &words);
  } else {
    words.push_back(text);
  }
  std::vector<std::string> phones, characters;
  for (const std::string& word : words) {
    // `phones` is reused from word to word, so the test below relies on GetPron leaving it empty
    // for a word without a pronunciation.
    generator->GetPron(word, &phones);
    if (!phones.empty()) {
      for (const std::string& phone : phones) {
        tokens->push_back(WithoutToneDigit(phone));
      }
      continue;
    }
    util::SplitUtf8String(word, &characters);
    for (const std::string& character : characters) {
      generator->GetPron(character, &phones);
      // Only the first token of the character is used, and a character without a pronunciation is
      // left out without a message.
      if (!phones.empty()) tokens->push_back(WithoutToneDigit(phones[0]));
    }
  }
}

QueryCorrector::~QueryCorrector() = default;

PoiCorrector::PoiCorrector(const PoiCorrectorConfig& config,
                           WordSegmenter* segmenter)
    : mandarin_segmenter_(segmenter), cantonese_segmenter_(segmenter) {
  Init(config);
}

PoiCorrector::PoiCorrector(WordSegmenter* segmenter)
    : PoiCorrector(FLAGS_poi_corrector_config_path, segmenter) {}

PoiCorrector::PoiCorrector(const std::string& config_path,
                           WordSegmenter* segmenter)
    : mandarin_segmenter_(segmenter), cantonese_segmenter_(segmenter) {
  Init(config_path);
}

PoiCorrector::~PoiCorrector() = default;

void PoiCorrector::Init(const std::string& config_path) {
  if (!File::Exists(config_path)) {
    LOG("FATAL") << "poi corrector config not exist, "
                 << "file path : " << config_path;
  }
  // A file that does not parse leaves the language empty, which the
  // language check below reports.
  PoiCorrectorConfig config;
  ReadProtoFromTextFile(config_path, &config);
  Init(config);
}

void PoiCorrector::Init(const PoiCorrectorConfig& config) {
  tagger_ = std::make_unique<PoiTagger>(config);
  if (!config.g2p_path().empty()) {
    mandarin_pron_generator_ =
        std::make_unique<DictPronGenerator>(config.g2p_path(), true);
  }
  if (!config.g2p_cantonese_path().empty()) {
    cantonese_pron_generator_ =
        std::make_unique<DictPronGenerator>(config.g2p_cantonese_path(), true);
  }
  // The model is loaded before the language is checked, so a bad language is reported only after
  // the load.
  LoadOrBuildPoiTrie(config);
  const std::string& language = config.language();
  if (language.empty()) {
    LOG("FATAL") << "Please provide a language for poi corrector, "
                 << "should be [mandarin, cantonese].";
  }
  if (language != "mandarin" && language != "cantonese") {
    LOG("FATAL") << "Invalid language for poi corrector : " << language
                 << ", should be [mandarin, cantonese].";
  }
  language_ = language;
  const bool cantonese = language_ == "cantonese";
  const DictPronGenerator* dictionary = cantonese
                                            ? cantonese_pron_generator_.get()
                                            : mandarin_pron_generator_.get();
  // Start-up goes on without the dictionary: G2p then adds no syllables, and each correction in
  // that language ends as a failure.
  if (dictionary == nullptr) {
    LOG("WARNING") << "No pronunciation dictionary for the poi corrector's "
                   << "language " << language_ << " ("
                   << (cantonese ? "g2p_cantonese_path" : "g2p_path")
                   << " is empty): its queries are not corrected.";
  }
}

bool PoiCorrector::LoadOrBuildPoiTrie(const PoiCorrectorConfig& config) {
  LOG("INFO") << "Begin load poi trie from binary.";
  auto trie = std::make_unique<QueryTrie>(config.fuzzy_pinyin_map_path());
  const auto started = std::chrono::steady_clock::now();
  // A path that does not exist ends the process inside Load.
  if (!trie->Load(config.poi_path())) {
    KALDI_ERR << "Could not load the POI model " << config.poi_path();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  LOG("INFO") << "Load model with time in Ms : " << elapsed.count();
  // The load above ran on a local trie, so running corrections wait only for the pointer swap, and
  // a load that raises an error leaves trie_ as it was.
  WriteLock lock(&model_mutex_);
  trie_ = std::move(trie);
  return true;
}

bool PoiCorrector::ReloadModel(const std::string& path) {
  // The model is loaded in place, so the lock is held for the whole load and new lookups wait
  // until it ends. The trie object stays the same and keeps the fuzzy-pinyin map it was built
  // with.
  WriteLock lock(&model_mutex_);
  if (!File::Exists(path)) {
    LOG("ERROR") << "Invalid model path : " << path;
    return false;
  }
  return trie_->Load(path);
}

void PoiCorrector::LoadRuleBasedCorrector() {}

bool PoiCorrector::HitRuleBasedCorrector(const PoiUnit& unit,
                                         std::string* out) const {
  ReadLock lock(&rule_mutex_);
  // Keys join city and name with a comma, so a rule for "北京,天安门" is tried before "全国,天安门".
  for (const std::string& key :
       {unit.city() + "," + unit.norm_poi(), "全国," + unit.norm_poi()}) {
    const auto it = rules_.find(key);
    if (it == rules_.end()) continue;
    *out = it->second;
    LOG("INFO") << "Hit corrector rule : " << key;
    return true;
  }
  return false;
}

void PoiCorrector::G2p(const std::string& text, const std::string& language,
                       std::vector<std::string>* syllables) const {
  const bool cantonese = language == "cantonese";
  const DictPronGenerator* generator = cantonese
                                           ? cantonese_pron_generator_.get()
                                           : mandarin_pron_generator_.get();
  // Callers pass an empty vector and take it coming back empty as "no pronunciation".
  if (generator == nullptr) return;
  QueryG2p(text, cantonese ? cantonese_segmenter_ : mandarin_segmenter_,
           generator, syllables);
}

bool PoiCorrector::CorrectQuery(const Query& query,
                                CorrectedResult* result) const {
  TagResult tag;
  if (!tagger_->TagQuery(query, &tag)) {
    result->set_corrected_query(query.poi().query());
    result->set_status("tag_failed");
    return false;
  }
  return CorrectPoiInternal(tag, result);
}

// Tagger offsets refer to the raw query, yet they are applied to `working` after earlier
// replacements. This holds because a replacement has the byte length of the unit's poi: a
// corrected middle as long as the original, with prefix and suffix put back. A correction that
// changed the length would shift the units after it.
bool PoiCorrector::CorrectPoiInternal(const TagResult& tag,
                                      CorrectedResult* result) const {
  std::string working = tag.raw_query();
  bool corrected_any = false;
  for (const PoiUnit& original : tag.pois()) {
    PoiUnit unit = original;
    // Set before any check, so the result ends up with the city of the last unit, corrected or
    // not.
    result->set_city(unit.city());
    const size_t length = unit.poi().size();
    const size_t prefix = unit.prefix().size();
    const size_t suffix = unit.suffix().size();
    // This skips the whole-name span too, and also a unit whose poi is empty.
    if (prefix + suffix == length) continue;  // nothing between them
    for (const PoiSpan& span : kPoiSpans) {
      const size_t front = span.without_prefix ? prefix : 0;
      const size_t back = span.without_suffix ? suffix : 0;
      // Only a part that is there is cut; overlapping parts cannot both be.
      if ((span.without_prefix && prefix == 0) ||
          (span.without_suffix && suffix == 0) || front + back > length) {
        continue;
      }
      // For a poi "AABBBBCC" with prefix "AA" and suffix "CC" the spans are "AABBBBCC", "BBBBCC",
      // "AABBBB" and "BBBB".
      unit.set_norm_poi(unit.poi().substr(front, length - front - back));
      std::string corrected;
      if (!CorrectPoiInternal(unit, &corrected)) continue;
      // The end is clamped to no less than the start, so both substr calls below stay within the
      // text.
      const size_t start = ClampedOffset(unit.start(), 0, working.size());
      const size_t end = ClampedOffset(unit.end(), start, working.size());
      working = working.substr(0, start) +
                (span.without_prefix ? unit.prefix() : "") + corrected +
                (span.without_suffix ? unit.suffix() : "") +
                working.substr(end);
      corrected_any = true;
      break;
    }
  }
  result->set_corrected_query(working);
  result->set_status(corrected_any ? "success" : "failed");
  return corrected_any;
}

// Turns one span into syllables, looks them up, filters the candidates and picks one. The result
// keeps the span's byte length, which the splice in the caller depends on.
bool PoiCorrector::CorrectPoiInternal(const PoiUnit& unit,
                                      std::string* out) const {
  const std::string& text = unit.norm_poi();
  std::vector<std::string> chars;
  util::SplitUtf8String(text, &chars);
  if (static_cast<int64_t>(chars.size()) < FLAGS_poi_min_correction_size) {
    *out = text;
    return false;
  }
  std::vector<std::string> syllables;
  G2p(text, unit.query().lang(), &syllables);
  if (syllables.empty()) return false;
  const std::string key = JoinVectorToString(syllables, " ");
  LOG("INFO") << "Pron string : " << key;
  // The count is of tokens, so a whole Latin run such as "KTV 3" weighs as one syllable.
  const PoiBounds& bounds = PoiBoundsFor(syllables.size());
  VLOG(1) << "Query : " << text << ", City : " << unit.city()
          << ", max cost : " << bounds.max_cost
          << ", max edit distance : " << bounds.max_edit_distance;

  std::vector<Result> results;
  {
    // The lock covers the lookup alone; filtering and sorting work on the local results.
    ReadLock lock(&model_mutex_);
    if (FLAGS_poi_enable_fuzzy_match) {
      trie_->FuzzyMatch(key, bounds.max_cost, &results);
    } else {
      trie_->Match(key, &results);
    }
  }
  std::vector<Result> kept;
  for (Result& result : results) {
    if (KeepPoiCandidate(text, chars, bounds, &result)) {
      kept.push_back(std::move(result));
    }
  }
  if (kept.empty()) {
    VLOG(1) << "No candidates found.";
    return false;
  }
  // Stable: candidates equal in both keep the trie's order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Result& a, const Result& b) {
                     // Sound comes first, and the character distance only separates candidates of
                     // equal cost.
                     if (a.cost() != b.cost()) return a.cost() < b.cost();
                     return a.edit_distance() < b.edit_distance();
                   });
  for (const Result& result : kept) {
    const std::string& name = result.entity().poi().name();
    VLOG(1) << " Candidate Poi : " << name << ", Cost : " << result.cost()
            << ", Edit distance : " << result.edit_distance()
            << ", Distance : " << result.distance();
    // The whole list is searched because an exact name need not come first: a longer name that
    // begins with the text also has distance 0. The text stays unchanged, but the answer is true,
    // so no shorter span is tried.
    if (name == text) {  // the recognised name is a known place
      *out = text;
      return true;
    }
  }
  // A 12-byte name over a 15-byte text gives the name plus the text's last 3 bytes; a 15-byte name
  // over a 12-byte text gives the name's first 12 bytes.
  const Result& best = kept.front();
  const size_t match_length = static_cast<size_t>(best.match_length());
  *out = best.entity().poi().name().substr(0, match_length) +
         text.substr(match_length);
  return true;
}

bool PoiCorrector::GetQueryCandidates(const Query& query,
                                      std::vector<Result>* results) const {
  results->clear();
  if (query.type() != "poi") return false;
  std::vector<std::string> syllables;
  G2p(query.poi().query(), query.lang(), &syllables);
  if (syllables.empty()) return false;
  // Held across the loop, so every head is looked up in the same model even if a reload is
  // waiting.
  ReadLock lock(&model_mutex_);
  // Drops one syllable from the end per round: with 5 syllables and a first match at 3, the heads
  // of 5 and 4 are tried and missed before it.
  for (size_t k = syllables.size(); k > 0; --k) {
    results->clear();
    const std::vector<std::string> head(syllables.begin(),
                                        syllables.begin() + k);
    trie_->Match(JoinVectorToString(head, " "), results);
    if (!results->empty()) return true;
  }
  return false;
}

}  // namespace zelvar

/*
 * Looks up POI names by pronunciation, given as syllables separated by spaces. Load installs a
 * StringMap model that Match and FuzzyMatch read; FuzzyMatch first expands the query into
 * variants, using the fuzzy map read by the constructor. AddItem and Build form a separate path
 * that groups entities by syllable ids and turns the keys into a darts trie, so entities are added
 * before Build, which then frees the build-time keys.
 */
#include "server/query_corrector/query_trie.h"

#include <algorithm>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/string/string_map.h"

namespace zelvar {
namespace {

// Upper-cases the ASCII letters; other bytes stay as they are.
std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Appends one POI result per name of every value (names joined by "|").
void AppendPoiResults(const std::vector<std::string>& values, float cost,
                      std::vector<Result>* results) {
  std::vector<std::string> names;
  for (const std::string& value : values) {
    SplitStringToVector(value, '|', &names);
    for (const std::string& name : names) {
      Result result;
      result.mutable_entity()->set_type("poi");
      result.mutable_entity()->mutable_poi()->set_name(name);
      result.set_cost(cost);
      results->push_back(std::move(result));
    }
  }
}

}  // namespace

QueryTrie::QueryTrie(const std::string& fuzzy_pinyin_map_path) {
  ReadFuzzyPinyinMap(fuzzy_pinyin_map_path);
}

QueryTrie::~QueryTrie() = default;

void QueryTrie::ReadFuzzyPinyinMap(const std::string& path) {
  if (!File::Exists(path)) {
    LOG("ERROR") << "Fuzzy pinyin map path is not exists, path : " << path;
    return;
  }
  std::vector<std::string> lines;
  File::ReadFileToLines(path, &lines);
  std::vector<std::string> fields, parts;
  for (const std::string& raw : lines) {
    std::string line;
    TrimWhitespaceASCII(raw, TRIM_ALL, &line);
    line = UpperAscii(line);
    VLOG(1) << "Norm fuzzy map : " << line;
    SplitStringToVector(line, ',', &fields);
    // The first usable line for a syllable wins and later ones are skipped. A line "zh,z:0.5"
    // becomes ZH with the alternative Z at cost 0.5.
    if (fields.size() < 2 || fuzzy_map_.count(fields[0]) != 0) continue;
    auto& alternatives = fuzzy_map_[fields[0]];
    for (size_t i = 1; i < fields.size(); ++i) {
      SplitStringToVector(fields[i], ':', &parts);
      if (parts.size() != 2) {
        LOG("ERROR") << "Candidate should have 2 elements, pinyin and cost."
                     << " (" << path << ", syllable " << fields[0]
                     << ", candidate \"" << fields[i] << "\")";
        continue;
      }
      alternatives.emplace_back(parts[0], StringToFloat(parts[1]));
    }
  }
}

bool QueryTrie::Load(const std::string& path) {
  if (!File::Exists(path)) {
    LOG("FATAL") << "Model file not exists, " << "file path : " << path;
  }
  // Opened in a local first, so a failed open cannot disturb the model in use.
  auto model = std::make_unique<StringMap>();
  if (!model->OpenModelFile(path)) {
    LOG("ERROR") << "Fail to load POI model, file path : " << path
                 << "; the previous model stays";
    return false;
  }
  model_ = std::move(model);
  return true;
}

void QueryTrie::AddItem(const std::string& pronunciation,
                        const Entity& entity) {
  std::vector<std::string> syllables;
  SplitStringToVector(UpperAscii(pronunciation), ' ', &syllables);
  std::vector<int32_t> ids;
  for (const std::string& syllable : syllables) {
    // A known syllable keeps its id and a new one gets the count so far: "ni hao ni" on an empty
    // table gives 0, 1, 0.
    const auto inserted = symbols_.emplace(
        syllable, static_cast<int32_t>(symbols_.size()));
    ids.push_back(inserted.first->second);
  }
  const auto found = key_index_.find(ids);
  if (found != key_index_.end()) {
    *candidates_[found->second].add_entity() = entity;
    return;
  }
  // The size is read before candidates_ grows, so it is the index of the entry added below; ids is
  // copied here and may be moved only afterwards.
  key_index_.emplace(ids, static_cast<uint32_t>(candidates_.size()));
  keys_.push_back(std::move(ids));
  *candidates_.emplace_back().add_entity() = entity;
}

bool QueryTrie::Build() {
  // The initial unit count of the trie's array.
  constexpr size_t kInitialDartsUnits = 10485760;
  std::sort(keys_.begin(), keys_.end());
  auto darts = std::make_unique<QueryDarts>(&symbols_, &fuzzy_map_);
  if (darts->Build(keys_.size(), &keys_, kInitialDartsUnits) != 0) {
    LOG("FATAL") << "Fail to build darts";
  }
  darts_ = std::move(darts);
  Clear();
  return true;
}

void QueryTrie::Clear() {
  // Records, for each key in sorted order, the index of its candidate group, so this must run
  // after the sort and before key_index_ is emptied. Keys added as [0 1], [2], [0] sort to [0], [0
  // 1], [2] and give 2, 0, 1.
  for (const std::vector<int32_t>& key : keys_) {
    darts_index_.push_back(key_index_.at(key));
  }
  darts_index_.shrink_to_fit();
  candidates_.shrink_to_fit();
  std::vector<std::vector<int32_t>>().swap(keys_);
  key_index_.clear();
}

bool QueryTrie::Match(const std::string& pronunciation,
                      std::vector<std::string>* names) const {
  // Emptied before the model check so that a caller reusing one vector, as FuzzyMatch does, sees
  // no values from an earlier key.
  names->clear();
  if (model_ == nullptr) return false;
  std::string value;
  if (model_->Find(pronunciation, &value)) {
    VLOG(1) << "Match candidates for key : " << pronunciation
            << ", value : " << value;
    names->push_back(std::move(value));
  } else if (model_->CommonPrefixSearch(pronunciation, names)) {
    VLOG(1) << "Match common prefix candidates for key : " << pronunciation
            << ", value size : " << names->size();
  }
  return !names->empty();
}

bool QueryTrie::Match(const std::string& pronunciation,
                      std::vector<Result>* results) const {
  std::vector<std::string> values;
  Match(UpperAscii(pronunciation), &values);
  AppendPoiResults(values, 0.0f, results);
  return !results->empty();
}

bool QueryTrie::FuzzyMatch(const std::string& pronunciation, float threshold,
                           std::vector<Result>* results) const {
  std::vector<std::string> syllables;
  SplitStringToVector(UpperAscii(pronunciation), ' ', &syllables);
  std::vector<std::string> path;
  std::vector<std::pair<std::string, float>> variants;
  GenFuzzyPron(syllables, 0, 0.0f, threshold, fuzzy_map_, &path, &variants);
  VLOG(1) << "Fuzzy pron size : " << variants.size();
  std::vector<std::string> values;
  for (const auto& [variant, cost] : variants) {
    VLOG(1) << "Find fuzzy pron : " << variant;
    Match(variant, &values);
    AppendPoiResults(values, cost, results);
  }
  return !results->empty();
}

// Depth-first walk that keeps each syllable or swaps in an alternative; path holds the choices so
// far, and each push is undone by a pop. The unchanged pronunciation comes out first, at the
// starting cost. With one alternative at 0.6 for each of two syllables and a threshold of 1.0, the
// sums 0, 0.6 and 0.6 pass and 1.2 is cut.
void QueryTrie::GenFuzzyPron(
    const std::vector<std::string>& syllables, int index, float cost,
    float threshold, const FuzzyPinyinMap& fuzzy_map,
    std::vector<std::string>* path,
    std::vector<std::pair<std::string, float>>* output) const {
  if (static_cast<size_t>(index) == syllables.size()) {
    output->emplace_back(JoinVectorToString(*path, " "), cost);
    return;
  }
  const std::string& syllable = syllables[index];
  path->push_back(syllable);
  GenFuzzyPron(syllables, index + 1, cost, threshold, fuzzy_map, path, output);
  path->pop_back();
  const auto it = fuzzy_map.find(syllable);
  if (it == fuzzy_map.end()) return;
  for (const auto& [alternative, alternative_cost] : it->second) {
    const float sum = cost + alternative_cost;
    // The negated test also rejects a NaN sum, for which sum > threshold would be false.
    if (!(sum <= threshold)) continue;
    path->push_back(alternative);
    GenFuzzyPron(syllables, index + 1, sum, threshold, fuzzy_map, path,
                 output);
    path->pop_back();
  }
}

}  // namespace zelvar

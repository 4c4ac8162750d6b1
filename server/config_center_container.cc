/*
 * Serves configuration lists that can be replaced while other threads look them up. A setter
 * replaces a whole value under the write lock, and a lookup copies data out or tests membership
 * under the read lock, so no caller holds a reference into guarded data. Context words take a
 * longer path: the JSON document is first turned into a map, the map is swapped in, and a lookup
 * merges the shared "common" entry with that of the caller's key.
 */
#include "server/config_center_container.h"

#include <json/json.h>

#include <algorithm>

#include "base/log_lite.h"

namespace zelvar {
namespace {

// The words of one key's member: {"context": {"words": [...]}}. A member,
// "context" or "words" of another type gives no words; an element that is an
// array or an object has no text form and is skipped.
void AddWordsOfKey(const std::string& key, const Json::Value& member,
                   std::set<std::string>* words) {
  // The type is tested before each descent because JsonCpp's isMember and string-keyed operator[]
  // do not accept values such as arrays or strings.
  if (!member.isObject() || !member.isMember("context")) return;
  const Json::Value& context = member["context"];
  if (!context.isObject() || !context.isMember("words")) return;
  const Json::Value& list = context["words"];
  if (!list.isArray()) return;
  for (const Json::Value& word : list) {
    if (word.isArray() || word.isObject()) {
      LOG("WARNING") << "Skipped a context word that is not a string for "
                        "appkey: "
                     << key;
      continue;
    }
    // asString also converts scalars, so a number 5 is kept as "5"; the set drops duplicates.
    words->insert(word.asString());
  }
}

ConfigCenterContainer::ContextWordsMap BuildContextWords(
    const Json::Value& document) {
  ConfigCenterContainer::ContextWordsMap map;
  if (!document.isObject()) {
    LOG("WARNING") << "Context words document is not an object; no context "
                      "words are kept";
    return map;
  }
  std::vector<std::string> keys = document.getMemberNames();
  // The map is unordered, so sorting affects just the order of the log lines, which stays the same
  // from load to load.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    // operator[] creates the entry before the member is examined, so a key with a malformed member
    // stays in the map with an empty set.
    std::set<std::string>& words = map[key];
    AddWordsOfKey(key, document[key], &words);
    LOG("INFO") << "Loaded " << words.size()
                << " context words for appkey: " << key;
  }
  return map;
}

void InsertWordsOf(const ConfigCenterContainer::ContextWordsMap& map,
                   const std::string& key, std::set<std::string>* words) {
  // find, unlike operator[], never inserts, which matters because lookups hold just the read lock.
  const auto entry = map.find(key);
  if (entry != map.end()) words->insert(entry->second.begin(),
                                        entry->second.end());
}

}  // namespace

SharedMutex ConfigCenterContainer::shared_mutex_;
ConfigCenterContainer::ContextWordsMap ConfigCenterContainer::context_words_;
ConfigCenterContainer::KeywordsMap ConfigCenterContainer::keywords_;
ConfigCenterContainer::FalseTrigConfig ConfigCenterContainer::keywords_config_;
std::set<std::string> ConfigCenterContainer::checked_keywords_;
std::set<std::string> ConfigCenterContainer::context_filters_;
std::unordered_set<std::string> ConfigCenterContainer::noise_bypass_words_;

ConfigCenterContainer* ConfigCenterContainer::GetInstance() {
  // C++11 initialises a local static once, even when several threads make the first call together.
  static ConfigCenterContainer instance;
  return &instance;
}

void ConfigCenterContainer::SetContextWords(const Json::Value& document) {
  // Built before locking, so walking the document and logging do not hold up readers; the lock
  // covers just the swap.
  ContextWordsMap fresh = BuildContextWords(document);
  {
    WriteLock lock(&shared_mutex_);
    context_words_.swap(fresh);
  }
  // `fresh` now holds the old map, freed here outside the lock.
}

void ConfigCenterContainer::GetContextWords(const std::string& app_key,
                                            std::set<std::string>* words) {
  ReadLock lock(&shared_mutex_);
  InsertWordsOf(context_words_, "common", words);
  // With {a, b} under "common" and {b, c} under the key, the caller gains a, b and c.
  if (!app_key.empty()) InsertWordsOf(context_words_, app_key, words);
}

void ConfigCenterContainer::SetKeywords(const KeywordsMap& keywords) {
  WriteLock lock(&shared_mutex_);
  keywords_ = keywords;
}

std::vector<uint16_t> ConfigCenterContainer::GetKeywordsByDomain(
    const std::string& domain) const {
  ReadLock lock(&shared_mutex_);
  const auto entry = keywords_.find(domain);
  // The returned copy is complete before `lock` is destroyed, so a concurrent SetKeywords cannot
  // change it midway.
  return entry == keywords_.end() ? std::vector<uint16_t>() : entry->second;
}

void ConfigCenterContainer::SetFalseTrigConfig(const FalseTrigConfig& config) {
  WriteLock lock(&shared_mutex_);
  keywords_config_ = config;
}

ConfigCenterContainer::FalseTrigConfig
ConfigCenterContainer::GetFalseTrigConfig() const {
  ReadLock lock(&shared_mutex_);
  return keywords_config_;
}

void ConfigCenterContainer::SetFalseTrigKeywords(
    const std::vector<std::string>& keywords) {
  WriteLock lock(&shared_mutex_);
  checked_keywords_ = std::set<std::string>(keywords.begin(), keywords.end());
}

std::set<std::string> ConfigCenterContainer::GetFalseTrigKeywords() const {
  ReadLock lock(&shared_mutex_);
  return checked_keywords_;
}

bool ConfigCenterContainer::InKeywordsSet(const std::string& word) const {
  ReadLock lock(&shared_mutex_);
  // The comparison is exact: case or surrounding spaces make a different word.
  return checked_keywords_.count(word) > 0;
}

void ConfigCenterContainer::SetContextFilterData(
    const std::vector<std::string>& filters) {
  WriteLock lock(&shared_mutex_);
  context_filters_ = std::set<std::string>(filters.begin(), filters.end());
}

std::set<std::string> ConfigCenterContainer::GetContextFilterData() const {
  ReadLock lock(&shared_mutex_);
  return context_filters_;
}

void ConfigCenterContainer::SetNoiseModelBypassWords(
    const std::vector<std::string>& words) {
  WriteLock lock(&shared_mutex_);
  noise_bypass_words_ =
      std::unordered_set<std::string>(words.begin(), words.end());
}

bool ConfigCenterContainer::InBypassSet(const std::string& word) {
  ReadLock lock(&shared_mutex_);
  return noise_bypass_words_.count(word) > 0;
}

}  // namespace zelvar

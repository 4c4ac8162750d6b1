// A process-wide, thread-safe store of run-time configuration lists that a
// hosting server fills: context words per client application key, keyword
// ids per domain, false-trigger keywords and their settings, context filters
// and the words that bypass the noise model.
//
//   zelvar::ConfigCenterContainer::GetInstance()->SetContextWords(document);
//   std::set<std::string> words;
//   zelvar::ConfigCenterContainer::GetInstance()->GetContextWords(key, &words);
//
// All data is class-wide under one reader-writer lock: setters replace one
// member each as writers, lookups run as readers and return copies.
#ifndef SERVER_CONFIG_CENTER_CONTAINER_H_
#define SERVER_CONFIG_CENTER_CONTAINER_H_

#include <json/forwards.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"

namespace zelvar {

class ConfigCenterContainer {
 public:
  typedef std::unordered_map<std::string, std::set<std::string>>
      ContextWordsMap;
  typedef std::unordered_map<std::string, std::vector<uint16_t>> KeywordsMap;
  typedef std::vector<std::unordered_map<std::string, float>> FalseTrigConfig;

  // The single object, created on the first call.
  static ConfigCenterContainer* GetInstance();

  // Replaces the context words by those of `document`, an object mapping
  // each client application key (or "common") to {"context": {"words":
  // [...]}}. Members of another shape give their key no words; a document
  // that is not an object leaves no key at all.
  void SetContextWords(const Json::Value& document);
  // Adds the words of "common" and, when `app_key` is not empty, those of
  // `app_key` to *words (not cleared first).
  void GetContextWords(const std::string& app_key,
                       std::set<std::string>* words);

  void SetKeywords(const KeywordsMap& keywords);
  // The domain's keyword ids; empty for an unknown domain.
  std::vector<uint16_t> GetKeywordsByDomain(const std::string& domain) const;

  void SetFalseTrigConfig(const FalseTrigConfig& config);
  FalseTrigConfig GetFalseTrigConfig() const;

  void SetFalseTrigKeywords(const std::vector<std::string>& keywords);
  std::set<std::string> GetFalseTrigKeywords() const;
  // Whether the false-trigger keywords hold exactly `word`.
  bool InKeywordsSet(const std::string& word) const;

  void SetContextFilterData(const std::vector<std::string>& filters);
  std::set<std::string> GetContextFilterData() const;

  void SetNoiseModelBypassWords(const std::vector<std::string>& words);
  // Whether the noise-model bypass words hold exactly `word`.
  bool InBypassSet(const std::string& word);

 private:
  static SharedMutex shared_mutex_;
  static ContextWordsMap context_words_;
  static KeywordsMap keywords_;
  static FalseTrigConfig keywords_config_;
  static std::set<std::string> checked_keywords_;
  static std::set<std::string> context_filters_;
  static std::unordered_set<std::string> noise_bypass_words_;
};

}  // namespace zelvar

#endif  // SERVER_CONFIG_CENTER_CONTAINER_H_

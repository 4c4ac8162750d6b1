/*
 * Answers word lookups from one of two stores, picked at construction and held until destruction:
 * an in-memory dictionary or a string-map model. GetPron dispatches on compact_ to the matching
 * lookup. Both lookups clear the output first, log a miss through the same helper, and pass each
 * pronunciation text to AppendPhones.
 */
#include "pron/dict_pron_generator.h"

#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/string/string_map.h"

namespace zelvar {
namespace {

void LogMiss(const std::string& word) {
  VLOG(1) << "Failed to find pronunciation for word " << word << " with hex "
          << string2hex(word) << " in dict!";
}

// Appends the pronunciation's phones (split at spaces, empty pieces
// dropped) as one list.
void AppendPhones(const std::string& pron,
                  std::vector<std::vector<std::string>>* prons) {
  // A text of only spaces still adds an entry, an empty one.
  std::vector<std::string> phones;
  SplitStringToVector(pron, ' ', &phones);
  prons->push_back(std::move(phones));
}

}  // namespace

DictPronGenerator::DictPronGenerator(std::shared_ptr<PronunciationDict> dict,
                                     bool compact)
    : dict_(std::move(dict)) {
  if (compact) LOG("FATAL") << "Not support in compact mode.";
  // Tests the member because the parameter has been moved from; null is tested before empty()
  // dereferences it.
  CHECK(dict_ != nullptr && !dict_->empty())
      << " The pronunciation dictionary is empty";
}

DictPronGenerator::DictPronGenerator(const std::string& path, bool compact)
    : compact_(compact) {
  if (compact) {
    compact_map_ = std::make_shared<StringMap>();
    compact_map_->OpenModelFile(path);
    // Leaves dict_ null, so GetPronNormal must not be called on a compact generator.
    return;
  }
  dict_ = std::make_shared<PronunciationDict>();
  GrammarUtil::LoadDict(path, true, dict_.get());
  CHECK(!dict_->empty()) << " No pronunciation loaded from " << path;
}

DictPronGenerator::~DictPronGenerator() = default;

void DictPronGenerator::GetPron(
    const std::string& word,
    std::vector<std::vector<std::string>>* prons) const {
  if (compact_) {
    GetPronCompact(word, prons);
  } else {
    GetPronNormal(word, prons);
  }
}

void DictPronGenerator::GetPronNormal(
    const std::string& word,
    std::vector<std::vector<std::string>>* prons) const {
  prons->clear();
  auto it = dict_->find(word);
  if (it == dict_->end()) {
    LogMiss(word);
    return;
  }
  for (const std::string& pron : it->second) AppendPhones(pron, prons);
}

void DictPronGenerator::GetPronCompact(
    const std::string& word,
    std::vector<std::vector<std::string>>* prons) const {
  prons->clear();
  std::string value;
  if (!compact_map_->Find(word, &value)) {
    LogMiss(word);
    return;
  }
  // The value "p q|r s" becomes "p q" and "r s", then {p, q} and {r, s}.
  std::vector<std::string> prons_text;
  SplitStringToVector(value, '|', &prons_text);
  for (const std::string& pron : prons_text) AppendPhones(pron, prons);
}

}  // namespace zelvar

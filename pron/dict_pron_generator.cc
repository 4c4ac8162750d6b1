#include "pron/dict_pron_generator.h"

#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"

namespace zelvar {

DictPronGenerator::DictPronGenerator(std::shared_ptr<PronunciationDict> dict,
                                     bool compact)
    : dict_(std::move(dict)) {
  if (compact) LOG("FATAL") << "Not support in compact mode.";
  CHECK(dict_ != nullptr && !dict_->empty())
      << " The pronunciation dictionary is empty";
}

DictPronGenerator::~DictPronGenerator() = default;

void DictPronGenerator::GetPron(
    const std::string& word,
    std::vector<std::vector<std::string>>* prons) const {
  GetPronNormal(word, prons);
}

void DictPronGenerator::GetPronNormal(
    const std::string& word,
    std::vector<std::vector<std::string>>* prons) const {
  prons->clear();
  auto it = dict_->find(word);
  if (it == dict_->end()) {
    VLOG(1) << "Failed to find pronunciation for word " << word << " with hex "
            << string2hex(word) << " in dict!";
    return;
  }
  for (const std::string& pron : it->second) {
    std::vector<std::string> phones;
    SplitStringToVector(pron, ' ', &phones);
    prons->push_back(std::move(phones));
  }
}

}  // namespace zelvar

/*
 * Derives the first-pronunciation lookups, for one word or a list, from the pure virtual overload,
 * which is the one lookup a generator must supply itself.
 */
#include "pron/pron_generator.h"

#include "base/log_lite.h"

namespace zelvar {

PronGenerator::~PronGenerator() = default;

void PronGenerator::GetPron(const std::string& word,
                            std::vector<std::string>* pron) const {
  CHECK_NOTNULL(pron);
  pron->clear();
  std::vector<std::vector<std::string>> prons;
  GetPron(word, &prons);
  if (!prons.empty()) pron->swap(prons.front());
}

void PronGenerator::GetPron(const std::vector<std::string>& words,
                            std::vector<std::vector<std::string>>* prons) const {
  CHECK_NOTNULL(prons);
  prons->clear();
  std::vector<std::vector<std::string>> all;
  for (const std::string& word : words) {
    GetPron(word, &all);
    // Moving out of `all` is fine because the next lookup replaces its content.
    if (!all.empty()) prons->push_back(std::move(all.front()));
  }
}

}  // namespace zelvar

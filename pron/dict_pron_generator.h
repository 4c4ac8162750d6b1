// The dictionary pronunciation generator: answers from a pronunciation
// dictionary (word -> set of phone strings) that it shares with whoever
// loaded it. Pronunciations come in the set's (byte) order, each split at
// spaces into phones.
//
//   auto dict = std::make_shared<zelvar::PronunciationDict>();
//   zelvar::GrammarUtil::LoadDict(path, true, dict.get());
//   zelvar::DictPronGenerator generator(dict, false);
#ifndef PRON_DICT_PRON_GENERATOR_H_
#define PRON_DICT_PRON_GENERATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "grammar/grammar_util.h"
#include "pron/pron_generator.h"

namespace zelvar {

class DictPronGenerator : public PronGenerator {
 public:
  // Shares `dict`, which must hold at least one word (a failed check ends
  // the process otherwise). The compact form is not available over a
  // shared dictionary: `compact` set ends the process.
  DictPronGenerator(std::shared_ptr<PronunciationDict> dict, bool compact);
  ~DictPronGenerator() override;

  using PronGenerator::GetPron;
  void GetPron(const std::string& word,
               std::vector<std::vector<std::string>>* prons) const override;

  // Replaces *prons with the word's pronunciations from the dictionary; a
  // miss leaves it empty (logged at verbosity 1 and above, with the word's
  // bytes in hexadecimal).
  void GetPronNormal(const std::string& word,
                     std::vector<std::vector<std::string>>* prons) const;

 private:
  std::shared_ptr<PronunciationDict> dict_;
};

}  // namespace zelvar

#endif  // PRON_DICT_PRON_GENERATOR_H_

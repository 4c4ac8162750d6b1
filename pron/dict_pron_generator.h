// The dictionary pronunciation generator. In normal mode it answers from a
// pronunciation dictionary (word -> set of phone strings), loaded from a
// scrambled dictionary file or shared with whoever loaded it;
// pronunciations come in the set's (byte) order, each split at spaces into
// phones. In compact mode it answers from a string-map model whose value for
// a word holds its pronunciations joined by "|".
//
//   zelvar::DictPronGenerator generator(dict_path, false);
//   std::vector<std::vector<std::string>> prons;
//   generator.GetPron("你好", &prons);
#ifndef PRON_DICT_PRON_GENERATOR_H_
#define PRON_DICT_PRON_GENERATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "grammar/grammar_util.h"
#include "pron/pron_generator.h"

namespace zelvar {

class StringMap;

class DictPronGenerator : public PronGenerator {
 public:
  // Compact: opens the string-map model at `path` (a model that does not
  // load leaves a map that finds nothing). Normal: loads the scrambled
  // dictionary at `path`, which must give at least one word (a failed
  // check ends the process otherwise).
  DictPronGenerator(const std::string& path, bool compact);
  // Shares `dict`, which must hold at least one word (a failed check ends
  // the process otherwise). The compact form is not available over a
  // shared dictionary: `compact` set ends the process.
  DictPronGenerator(std::shared_ptr<PronunciationDict> dict, bool compact);
  ~DictPronGenerator() override;

  using PronGenerator::GetPron;
  void GetPron(const std::string& word,
               std::vector<std::vector<std::string>>* prons) const override;

  // Replace *prons with the word's pronunciations from the dictionary or
  // from the compact map; a miss leaves it empty (logged at verbosity 1 and
  // above, with the word's bytes in hexadecimal).
  void GetPronNormal(const std::string& word,
                     std::vector<std::vector<std::string>>* prons) const;
  void GetPronCompact(const std::string& word,
                      std::vector<std::vector<std::string>>* prons) const;

 private:
  std::shared_ptr<PronunciationDict> dict_;   // normal mode only
  std::shared_ptr<StringMap> compact_map_;    // compact mode only
  bool compact_ = false;
};

}  // namespace zelvar

#endif  // PRON_DICT_PRON_GENERATOR_H_

// The interface of every pronunciation generator: turns a word into its
// pronunciations, each a list of phone symbols, in the generator's order of
// preference. A word the generator cannot pronounce gets an empty answer.
//
//   std::vector<std::string> phones;
//   generator->GetPron("你好", &phones);   // the first pronunciation
#ifndef PRON_PRON_GENERATOR_H_
#define PRON_PRON_GENERATOR_H_

#include <string>
#include <vector>

namespace zelvar {

class PronGenerator {
 public:
  virtual ~PronGenerator();

  // Replaces *pron with the word's first pronunciation (empty when there is
  // none). A null output ends the process.
  virtual void GetPron(const std::string& word,
                       std::vector<std::string>* pron) const;
  // Replaces *prons with every pronunciation of the word.
  virtual void GetPron(const std::string& word,
                       std::vector<std::vector<std::string>>* prons) const = 0;
  // Replaces *prons with the first pronunciation of each word that has one;
  // words without pronunciation add nothing, so entries need not line up
  // with the words. A null output ends the process.
  virtual void GetPron(const std::vector<std::string>& words,
                       std::vector<std::vector<std::string>>* prons) const;
};

}  // namespace zelvar

#endif  // PRON_PRON_GENERATOR_H_

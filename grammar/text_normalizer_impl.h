// The text normaliser: turns a text into its normalised forms with one
// rule graph per entry of a comma-separated list. The model builds one when
// its configuration names rule graphs; sessions normalise host texts and
// context phrases with it. The normalisation itself is not built yet:
// construction raises the toolkit error, so a model that names rule graphs
// fails to load with that message.
#ifndef GRAMMAR_TEXT_NORMALIZER_IMPL_H_
#define GRAMMAR_TEXT_NORMALIZER_IMPL_H_

#include <string>
#include <vector>

namespace zelvar {

class TextNormalizer {
 public:
  explicit TextNormalizer(const std::string& rule_fsts);
  ~TextNormalizer();

  // Appends the normalised forms of `text` to *results.
  void Process(const std::string& text,
               std::vector<std::string>* results) const;
};

}  // namespace zelvar

#endif  // GRAMMAR_TEXT_NORMALIZER_IMPL_H_

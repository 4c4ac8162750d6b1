// The text normaliser: turns a text into its normalised forms, one per rule
// graph of a comma-separated list, each the text rewritten by longest match
// with the blanks the rule graphs expect. The model builds one when its
// configuration names rule graphs; sessions normalise host texts and
// context phrases with it, from several threads at once.
//
//   TextNormalizer normalizer("tn/numbers.fst,tn/units.fst");
//   std::vector<std::string> forms;
//   normalizer.Process("打给ab", &forms);
#ifndef GRAMMAR_TEXT_NORMALIZER_IMPL_H_
#define GRAMMAR_TEXT_NORMALIZER_IMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "engine/post_processor/blank_processor.h"
#include "util/string_composer.h"

namespace zelvar {

class TextNormalizerImpl {
 public:
  explicit TextNormalizerImpl(const std::string& rule_fsts);

  // Builds a composer for every listed file that exists, in list order
  // (ERROR "tn fst path error: " for the others). A file that exists but
  // cannot be read raises the toolkit error.
  void Init(const std::string& rule_fsts);

  // Appends the normalised form of each composer, starting from `text`
  // every time, unless an equal form is already in *results. Without a
  // composer the form is the text itself, after a WARNING.
  void Process(const std::string& text,
               std::vector<std::string>* results) const;

 private:
  // The text rewritten by one composer, with the blank handling around it.
  std::string Normalize(const StringComposer& composer,
                        const std::string& text) const;

  std::vector<std::unique_ptr<StringComposer>> composers_;
  std::unique_ptr<BlankProcessor> blank_processor_;
};

class TextNormalizer {
 public:
  explicit TextNormalizer(const std::string& rule_fsts);
  ~TextNormalizer();

  // Appends the normalised forms of `text` to *results (see
  // TextNormalizerImpl::Process).
  void Process(const std::string& text,
               std::vector<std::string>* results) const;

 private:
  std::unique_ptr<TextNormalizerImpl> impl_;
};

}  // namespace zelvar

#endif  // GRAMMAR_TEXT_NORMALIZER_IMPL_H_

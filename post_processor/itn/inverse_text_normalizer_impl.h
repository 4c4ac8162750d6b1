// Inverse text normalisation: spoken-form recognised text becomes written
// form (numbers, dates, times and fractions as digits and symbols) in three
// stages: a longest-match rewrite with a rule graph, a list of regular-
// expression replacements and the rule query checker. Each stage comes from
// its own file and is left out when the file does not exist.
//
// The post-processor "InverseTextNormalizer" applies it to the best text of
// every final result whose inverse-text-normalisation switch is on.
#ifndef POST_PROCESSOR_ITN_INVERSE_TEXT_NORMALIZER_IMPL_H_
#define POST_PROCESSOR_ITN_INVERSE_TEXT_NORMALIZER_IMPL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/interface/post_processor.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace zelvar {

class BlankProcessor;
class RuleQueryChecker;
class StringComposer;

class InverseTextNormalizerImpl {
 public:
  // The rule graph, the replacement list (one rule per line: a pattern and
  // its rewrite, separated by spaces; a pattern alone deletes its matches)
  // and the JSON rule file.
  InverseTextNormalizerImpl(const std::string& rule_fst,
                            const std::string& replacement_list,
                            const std::string& replace_reg_file);
  ~InverseTextNormalizerImpl();
  InverseTextNormalizerImpl(const InverseTextNormalizerImpl&) = delete;
  InverseTextNormalizerImpl& operator=(const InverseTextNormalizerImpl&) =
      delete;

  // Rewrites the query in place through the stages that exist; true.
  bool Process(std::string* query) const;

  // Swaps the marked number pairs «<<a:b>>» and «<<a/b>>» of the rule graph
  // into written order (b:a, b/a), then applies the replacement rules in
  // file order.
  void ReplaceWords(std::string* text) const;

 private:
  std::vector<std::pair<std::unique_ptr<re2::RE2>, std::string>> replacements_;
  std::unique_ptr<StringComposer> composer_;
  std::unique_ptr<RuleQueryChecker> checker_;
  std::unique_ptr<BlankProcessor> blank_processor_;
};

class InverseTextNormalizer : public PostProcessor {
 public:
  InverseTextNormalizer();
  ~InverseTextNormalizer() override;

  // Builds the implementation from the configuration's
  // inverse_text_normalizer_param (all paths empty when it is absent).
  void Init(const PostProcessorConfig& config) override;
  // Rewrites the first n-best text when the result asks for inverse text
  // normalisation; always lets the chain go on.
  bool Process(DecoderResult* result) override;
  // Rewrites the text; true.
  bool Process(std::string* text) override;

 private:
  std::unique_ptr<InverseTextNormalizerImpl> impl_;
};

}  // namespace zelvar

#endif  // POST_PROCESSOR_ITN_INVERSE_TEXT_NORMALIZER_IMPL_H_

#include "grammar/text_normalizer_impl.h"

#include "util/kaldi-error.h"

namespace zelvar {

TextNormalizer::TextNormalizer(const std::string& rule_fsts) {
  KALDI_ERR << "TextNormalizer is not built yet (rule graphs " << rule_fsts
            << ")";
}

TextNormalizer::~TextNormalizer() = default;

void TextNormalizer::Process(const std::string& text,
                             std::vector<std::string>* results) const {
  KALDI_ERR << "TextNormalizer is not built yet";
}

}  // namespace zelvar

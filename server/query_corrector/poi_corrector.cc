#include "server/query_corrector/poi_corrector.h"

#include "grammar/segmentation_utils.h"
#include "pron/dict_pron_generator.h"
#include "util/kaldi-error.h"
#include "util/utf8/rune.h"

namespace zelvar {
namespace {

// The bytes kept verbatim in a query's pronunciation.
bool IsLatinByte(char c) {
  return c == ' ' || c == '\'' || c == '&' || (c >= '0' && c <= '9') ||
         (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The token without its tone: one trailing ASCII digit dropped.
std::string WithoutToneDigit(const std::string& token) {
  if (!token.empty() && token.back() >= '0' && token.back() <= '9') {
    return token.substr(0, token.size() - 1);
  }
  return token;
}

}  // namespace

void QueryG2p(const std::string& text, const WordSegmenter* segmenter,
              const DictPronGenerator* generator,
              std::vector<std::string>* tokens) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t i = pos;
    while (i < text.size() && !IsLatinByte(text[i])) ++i;
    if (i > pos) {
      QueryG2pInternal(text.substr(pos, i - pos), segmenter, generator,
                       tokens);
    }
    if (i == text.size()) return;
    size_t j = i + 1;
    while (j < text.size() && IsLatinByte(text[j])) ++j;
    tokens->push_back(text.substr(i, j - i));
    pos = j;
  }
}

void QueryG2pInternal(const std::string& text, const WordSegmenter* segmenter,
                      const DictPronGenerator* generator,
                      std::vector<std::string>* tokens) {
  std::vector<std::string> words;
  if (segmenter != nullptr) {
    segmenter->Segment(text, &words);
  } else {
    words.push_back(text);
  }
  std::vector<std::string> phones, characters;
  for (const std::string& word : words) {
    generator->GetPron(word, &phones);
    if (!phones.empty()) {
      for (const std::string& phone : phones) {
        tokens->push_back(WithoutToneDigit(phone));
      }
      continue;
    }
    util::SplitUtf8String(word, &characters);
    for (const std::string& character : characters) {
      generator->GetPron(character, &phones);
      if (!phones.empty()) tokens->push_back(WithoutToneDigit(phones[0]));
    }
  }
}

QueryCorrector::~QueryCorrector() = default;

PoiCorrector::PoiCorrector(const PoiCorrectorConfig& config,
                           WordSegmenter* segmenter)
    : language_(config.language()) {
  KALDI_ERR << "PoiCorrector is not built yet (language \""
            << config.language() << "\")";
}

PoiCorrector::~PoiCorrector() = default;

bool PoiCorrector::CorrectQuery(const Query& query,
                                CorrectedResult* result) const {
  KALDI_ERR << "PoiCorrector is not built yet";
  return false;  // not reached: KALDI_ERR throws
}

bool PoiCorrector::ReloadModel(const std::string& path) {
  KALDI_ERR << "PoiCorrector is not built yet (model " << path << ")";
  return false;  // not reached: KALDI_ERR throws
}

}  // namespace zelvar

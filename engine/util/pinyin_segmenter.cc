#include "engine/util/pinyin_segmenter.h"

#include "util/kaldi-error.h"

namespace zelvar {

PinyinSegmenter* PinyinSegmenter::GetInstance(const std::string& path) {
  KALDI_ERR << "PinyinSegmenter is not built yet (pinyin list " << path
            << ")";
  return nullptr;
}

void PinyinSegmenter::Segment(
    const std::string& input,
    std::vector<std::vector<std::string>>* segmentations) {
  KALDI_ERR << "PinyinSegmenter is not built yet";
}

void PinyinSegmenter::Segment(const std::string& input,
                              std::vector<std::string>* syllables) {
  KALDI_ERR << "PinyinSegmenter is not built yet";
}

}  // namespace zelvar

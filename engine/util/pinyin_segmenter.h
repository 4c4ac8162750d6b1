// The process-wide pinyin segmenter: splits run-together pinyin (the Latin
// transcription of Chinese) into syllables from a syllable list file. The
// model obtains it when its pinyin list file exists; context segmentation
// uses it for Latin-script phrases. The segmentation itself is not built
// yet: every operation raises the toolkit error, so a model that names a
// pinyin list fails to load with that message.
#ifndef ENGINE_UTIL_PINYIN_SEGMENTER_H_
#define ENGINE_UTIL_PINYIN_SEGMENTER_H_

#include <string>
#include <vector>

namespace zelvar {

class PinyinSegmenter {
 public:
  // The process-wide instance, built from `path` on the first call.
  static PinyinSegmenter* GetInstance(const std::string& path);
  // Appends the segmentations of `input`.
  static void Segment(const std::string& input,
                      std::vector<std::vector<std::string>>* segmentations);
  // One segmentation of `input` into *syllables.
  static void Segment(const std::string& input,
                      std::vector<std::string>* syllables);
};

}  // namespace zelvar

#endif  // ENGINE_UTIL_PINYIN_SEGMENTER_H_

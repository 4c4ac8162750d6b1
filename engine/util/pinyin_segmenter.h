// The process-wide pinyin segmenter: splits run-together pinyin (the Latin
// transcription of Chinese) into syllables from a syllable list file, by a
// depth-first search that prefers longer syllables. The model obtains it when
// its pinyin list file exists; context segmentation uses the one-segmentation
// form for Latin-script phrases the word table lacks.
//
//   zelvar::PinyinSegmenter::GetInstance(list_path);
//   std::vector<std::string> syllables;
//   zelvar::PinyinSegmenter::Segment("xian", &syllables);   // appends "xian"
#ifndef ENGINE_UTIL_PINYIN_SEGMENTER_H_
#define ENGINE_UTIL_PINYIN_SEGMENTER_H_

#include <string>
#include <vector>

namespace zelvar {

class PinyinSegmenter {
 public:
  // The process-wide instance. The first call builds it from `path` (once,
  // also when several threads call at once); later calls ignore `path`.
  static PinyinSegmenter* GetInstance(const std::string& path);

  // Replaces the class-wide syllable list with the lines of `path` (empty
  // lines dropped), sorted by CompareLength. A missing file leaves the list
  // as it was, after an ERROR. Must not run while anyone segments: use
  // GetInstance.
  explicit PinyinSegmenter(const std::string& path);

  // Whether a comes first: longer syllables first, then the greater bytes.
  static bool CompareLength(const std::string& a, const std::string& b);

  // Appends the segmentations of `input` in depth-first order (longer
  // syllables first; matching ignores ASCII case, the pieces keep the
  // input's), stopping once the vector holds max_path_number of them.
  static void Segment(const std::string& input,
                      std::vector<std::vector<std::string>>* segmentations);
  // Appends the first segmentation of `input` without "'" tokens; appends
  // the input whole when it is empty, longer than max_pinyin_length bytes or
  // has no segmentation.
  static void Segment(const std::string& input,
                      std::vector<std::string>* syllables);

 private:
  static std::vector<std::string> pinyin_set_;
};

}  // namespace zelvar

#endif  // ENGINE_UTIL_PINYIN_SEGMENTER_H_

#include "engine/util/pinyin_segmenter.h"

#include <algorithm>
#include <cstdint>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/string_util.h"

DECLARE_int32(max_pinyin_length);
DECLARE_int32(max_path_number);

namespace zelvar {

std::vector<std::string> PinyinSegmenter::pinyin_set_;

PinyinSegmenter* PinyinSegmenter::GetInstance(const std::string& path) {
  // Built once, also under concurrent first calls; lives until the process
  // ends.
  static PinyinSegmenter* const instance = new PinyinSegmenter(path);
  return instance;
}

PinyinSegmenter::PinyinSegmenter(const std::string& path) {
  File::ReadFileToLines(path, &pinyin_set_);
  std::sort(pinyin_set_.begin(), pinyin_set_.end(), CompareLength);
}

bool PinyinSegmenter::CompareLength(const std::string& a,
                                    const std::string& b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// A depth-first search over the positions of the input. At each position
// the syllables are tried in list order; after coming back to a position the
// scan resumes after the syllable taken back. A position from which the
// search came back without any complete segmentation can never complete: it
// is remembered and counts as having no syllable when reached again, so
// input that nothing covers costs one pass per position instead of one per
// path.
void PinyinSegmenter::Segment(
    const std::string& input,
    std::vector<std::vector<std::string>>* segmentations) {
  const std::string lower = ToLowerASCII(input);
  const size_t size = input.size();
  std::vector<std::string> path;
  // Result count when the search arrived at each position on the path (the
  // last entry is the current position's).
  std::vector<size_t> arrivals = {segmentations->size()};
  std::vector<bool> dead(size + 1, false);
  size_t position = 0;
  std::string last;
  while (true) {
    if (position == size) {
      if (path.empty()) return;
      segmentations->push_back(path);
      if (static_cast<int64_t>(segmentations->size()) >=
          FLAGS_max_path_number) {
        return;
      }
    } else {
      auto entry = pinyin_set_.begin();
      if (!last.empty()) {
        entry = std::upper_bound(pinyin_set_.begin(), pinyin_set_.end(),
                                 ToLowerASCII(last), CompareLength);
      }
      if (dead[position]) entry = pinyin_set_.end();
      const size_t rest = size - position;
      for (; entry != pinyin_set_.end(); ++entry) {
        if (entry->empty() || entry->size() > rest) continue;
        if (lower.compare(position, entry->size(), *entry) == 0) break;
      }
      if (entry != pinyin_set_.end()) {
        path.push_back(input.substr(position, entry->size()));
        position += entry->size();
        arrivals.push_back(segmentations->size());
        last.clear();
        continue;
      }
      if (position == 0) return;
      if (segmentations->size() == arrivals.back()) dead[position] = true;
    }
    // Go back: the last syllable is tried no more at its position.
    last = path.back();
    path.pop_back();
    arrivals.pop_back();
    position -= last.size();
  }
}

void PinyinSegmenter::Segment(const std::string& input,
                              std::vector<std::string>* syllables) {
  VLOG(1) << "pinyin input:" << input;
  if (input.empty() ||
      static_cast<int64_t>(input.size()) > FLAGS_max_pinyin_length) {
    syllables->push_back(input);
    return;
  }
  std::vector<std::vector<std::string>> segmentations;
  Segment(input, &segmentations);
  if (segmentations.empty()) {
    syllables->push_back(input);
    return;
  }
  for (const std::string& token : segmentations.front()) {
    if (token != "'") syllables->push_back(token);
  }
}

}  // namespace zelvar

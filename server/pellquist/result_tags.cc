/*
 * Splices a short-pause tag into a recognised text at the end of each reported partial text. All
 * offsets are collected and ordered before a copy of the text is changed.
 */
#include "server/pellquist/result_tags.h"

#include <algorithm>

#include "base/log_lite.h"
#include "base/string_util.h"

namespace zelvar {

std::string ShortPauseTag() {
  return StringPrintf("<short_pause>%d</short_pause>", 400);
}

std::string GetFinalResultWithTag(const std::string& text,
                                  const std::vector<std::string>& pauses) {
  // Insertion points, visited from the last pause to the first.
  std::vector<size_t> points;
  for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
    if (it->empty()) {
      LOG("INFO") << "Skip empty partial result.";
      continue;
    }
    const size_t found = text.find(*it);
    if (found != std::string::npos) points.push_back(found + it->size());
  }
  std::stable_sort(points.begin(), points.end(),
                   [](size_t x, size_t y) { return x > y; });
  const std::string tag = ShortPauseTag();
  std::string result = text;
  // For "ab cd" with pauses "ab" and "cd" the points run 5, 2: inserting at 5 first leaves offset
  // 2 valid.
  for (size_t point : points) result.insert(point, tag);
  return result;
}

}  // namespace zelvar

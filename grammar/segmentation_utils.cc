#include "grammar/segmentation_utils.h"

#include <marisa.h>

#include "base/log_lite.h"
#include "util/utf8/rune.h"

namespace zelvar {

WordSegmenter::~WordSegmenter() = default;

CompactWordSegmenter::CompactWordSegmenter(const std::string& path)
    : trie_(std::make_unique<marisa::Trie>()) {
  trie_->load(path.c_str());
}

CompactWordSegmenter::~CompactWordSegmenter() = default;

bool CompactWordSegmenter::Segment(const std::string& text,
                                   std::vector<std::string>* words) const {
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t position = 0;
  marisa::Agent agent;
  while (position < length) {
    agent.set_query(text.data() + position, length - position);
    // Prefixes come shortest first: the last one found is the longest.
    std::string longest;
    while (trie_->common_prefix_search(agent)) {
      longest.assign(agent.key().ptr(), agent.key().length());
    }
    if (longest.empty()) {
      VLOG(3) << "not found.";
      util::Rune rune;
      position += util::chartorune(&rune, text.c_str() + position);
      continue;
    }
    VLOG(3) << "Find longest word : " << longest;
    position += static_cast<int32_t>(longest.size());
    words->push_back(longest);
  }
  return true;
}

}  // namespace zelvar

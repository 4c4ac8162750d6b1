// Word-segmenter files over arbitrary bytes. The first byte chooses the
// reader (odd: the rest is a compact trie file for CompactWordSegmenter;
// even: a word list for DoubleArrayWordSegmenter::LoadDict). A segmenter
// that loads segments a few fixed texts and pieces of the input.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "grammar/segmentation_utils.h"

namespace {

// `within_text`: every word is a byte prefix of the rest of the text, so the
// words together are no longer than the text (the compact segmenter; the
// double-array one answers dictionary words, which may go on past what they
// matched).
void Use(const zelvar::WordSegmenter& segmenter, const std::string& input,
         bool within_text) {
  std::vector<std::string> texts = {"", "北京市海淀区", "abc北京",
                                    std::string("\xe5\x8c", 2),
                                    std::string("a\0b", 3)};
  for (size_t length : {size_t{3}, size_t{16}}) {
    if (input.size() >= length) texts.push_back(input.substr(0, length));
  }
  for (const std::string& text : texts) {
    std::vector<std::string> words;
    segmenter.Segment(text, &words);
    size_t total = 0;
    for (const std::string& word : words) total += word.size();
    if (within_text && total > text.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  zelvar::fuzz::MemoryFile file(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    std::unique_ptr<zelvar::CompactWordSegmenter> segmenter;
    if (zelvar::fuzz::Refused([&] {
          segmenter =
              std::make_unique<zelvar::CompactWordSegmenter>(file.Path());
        })) {
      return 0;
    }
    Use(*segmenter, input, true);
  } else {
    // Starts from an empty dictionary: only the file's words count.
    zelvar::DoubleArrayWordSegmenter segmenter(std::make_shared<
        std::unordered_map<std::string, std::unordered_set<std::string>>>());
    bool loaded = false;
    if (zelvar::fuzz::Refused([&] { loaded = segmenter.LoadDict(file.Path()); }) ||
        !loaded) {
      return 0;
    }
    Use(segmenter, input, false);
  }
  return 0;
}

// Word segmenters: split a text written without blanks between words into
// dictionary words by forward maximum matching (at each position the longest
// dictionary word that starts there; a character that starts none is
// dropped). So far the interface and the segmenter over a ready-made
// marisa-trie file, which the model loads from its word-segmenter file.
//
//   zelvar::CompactWordSegmenter segmenter(trie_path);
//   std::vector<std::string> words;
//   segmenter.Segment("打电话给张三", &words);   // appends
#ifndef GRAMMAR_SEGMENTATION_UTILS_H_
#define GRAMMAR_SEGMENTATION_UTILS_H_

#include <memory>
#include <string>
#include <vector>

namespace marisa {
class Trie;
}  // namespace marisa

namespace zelvar {

class WordSegmenter {
 public:
  virtual ~WordSegmenter();
  // Appends the words of `text` to *words (never cleared); always true.
  virtual bool Segment(const std::string& text,
                       std::vector<std::string>* words) const = 0;
};

// Over a trie in marisa-trie's own saved format whose keys are the words
// as UTF-8 byte strings. Matching is byte-wise; an unmatched character is
// skipped by its UTF-8 length (an undecodable byte by one).
class CompactWordSegmenter : public WordSegmenter {
 public:
  // Loads the file; the library's exception for a missing or malformed
  // file leaves the constructor.
  explicit CompactWordSegmenter(const std::string& path);
  ~CompactWordSegmenter() override;

  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override;

 private:
  std::unique_ptr<marisa::Trie> trie_;
};

}  // namespace zelvar

#endif  // GRAMMAR_SEGMENTATION_UTILS_H_

// Word segmenters: split a text written without blanks between words into
// dictionary words by forward maximum matching (at each position the longest
// dictionary word that starts there; a character that starts none is
// dropped). One segmenter keeps its words in an in-memory double-array trie,
// one loads a ready-made marisa-trie file (the model's word segmenter); beside
// them, the same matching over a word set, a split into characters and a join.
//
//   zelvar::CompactWordSegmenter segmenter(trie_path);
//   std::vector<std::string> words;
//   segmenter.Segment("打电话给张三", &words);   // appends
#ifndef GRAMMAR_SEGMENTATION_UTILS_H_
#define GRAMMAR_SEGMENTATION_UTILS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "grammar/trie/darts.h"

namespace fst {
class SymbolTable;
}  // namespace fst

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

// One dictionary word and, until a build releases them, its code points.
struct Lexicon {
  explicit Lexicon(const std::string& word);

  std::string word;
  std::vector<int32_t> codes;  // up to the first undecodable sequence
};

// Over a double-array trie built in memory, keyed by the words' code points.
// Matching is by character: text after an undecodable sequence (or U+FFFD)
// is not segmented.
class DoubleArrayWordSegmenter : public WordSegmenter {
 public:
  // Every symbol of the table is a word, epsilon included.
  explicit DoubleArrayWordSegmenter(const fst::SymbolTable& symbols);
  // The map's keys are the words; the mapped sets are not read.
  explicit DoubleArrayWordSegmenter(
      std::shared_ptr<
          std::unordered_map<std::string, std::unordered_set<std::string>>>
          word_map);
  ~DoubleArrayWordSegmenter() override;

  // Adds the words of a word-list file (the first TAB field of every line;
  // empty lines and lines beginning with "#" skipped) to the dictionary and
  // rebuilds. A missing file ends the process. A word without any code point
  // (the empty word, one beginning with an undecodable sequence) throws
  // std::out_of_range and leaves the segmenter as it was.
  bool LoadDict(const std::string& path);
  // Rebuilds the trie over every word; throws std::out_of_range, before the
  // trie is touched, for a word without any code point. Always true.
  bool BuildDarts();

  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override;

 private:
  Darts::DoubleArray darts_;  // a view of units_ once built
  std::string units_;         // the built trie's slots
  // Sorted by code points; a leaf's value is the word's index here.
  std::vector<Lexicon> lexicons_;
};

// Over a trie in marisa-trie's own saved format whose keys are the words
// as UTF-8 byte strings. Matching is byte-wise; an unmatched character is
// skipped by its UTF-8 length (an undecodable byte by one).
class CompactWordSegmenter : public WordSegmenter {
 public:
  // Loads the file. A file that cannot be read, whose layout does not hold
  // what its lengths declare, or that the library refuses raises the
  // toolkit error naming it.
  explicit CompactWordSegmenter(const std::string& path);
  ~CompactWordSegmenter() override;

  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override;

 private:
  std::string image_;  // the file's bytes, which the trie is mapped onto
  std::unique_ptr<marisa::Trie> trie_;
};

// Appends the words of `text` found in `dict`: the text is cut into tokens at
// white space, and each token by forward maximum matching over its
// characters. A character that starts no word is dropped with a WARNING.
void LongestMatchBasedWordSegmentation(
    const std::string& text, const std::unordered_set<std::string>& dict,
    std::vector<std::string>* words);

// Appends one UTF-8 string per character of `text`, up to the first
// undecodable sequence (or U+FFFD).
void CharacterBasedWordSegmentation(const std::string& text,
                                    std::vector<std::string>* words);

// words[begin] .. words[end - 1] joined with `sep`. Needs
// begin < end <= words.size(); anything else is a fatal check failure.
std::string MakeString(const std::vector<std::string>& words,
                       const std::string& sep, size_t begin, size_t end);

}  // namespace zelvar

#endif  // GRAMMAR_SEGMENTATION_UTILS_H_

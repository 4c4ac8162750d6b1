// The vocabulary of an n-gram model: word text to word index. Index 0 is the
// unknown word <unk>; the other words follow in the order of the model
// file's unigrams.
#ifndef LM_VOCABULARY_H_
#define LM_VOCABULARY_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lm/state.h"

namespace lm {
namespace ngram {
namespace detail {
class ArpaReader;
}  // namespace detail
}  // namespace ngram

namespace base {

class Vocabulary {
 public:
  virtual ~Vocabulary() = default;

  // The index of `word`, or 0 (<unk>) for a word the model does not know.
  WordIndex Index(std::string_view word) const;
  WordIndex BeginSentence() const { return begin_sentence_; }
  WordIndex EndSentence() const { return end_sentence_; }
  WordIndex NotFound() const { return 0; }
  // Number of words, <unk> included.
  WordIndex Size() const { return static_cast<WordIndex>(words_.size()); }

 protected:
  Vocabulary() = default;

 private:
  friend class ngram::detail::ArpaReader;

  // Reserves room for `count` words; the map's keys point into words_, so
  // no word may be added beyond it.
  void Reserve(size_t count);
  // Adds a word; false when it is there already.
  bool Add(std::string_view word);

  std::vector<std::string> words_;
  std::unordered_map<std::string_view, WordIndex> index_;
  WordIndex begin_sentence_ = 0;
  WordIndex end_sentence_ = 0;
};

}  // namespace base

namespace ngram {

// The vocabulary of the hashed model classes.
class ProbingVocabulary : public base::Vocabulary {};
// The vocabulary of the trie model classes.
class SortedVocabulary : public base::Vocabulary {};

}  // namespace ngram
}  // namespace lm

#endif  // LM_VOCABULARY_H_

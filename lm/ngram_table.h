// The n-grams of one order above 1: an open-addressing hash table from the
// n word indexes (most recent word first) to the n-gram's base-10 log
// probability and back-off weight. Entries are stored inline, so a lookup
// normally touches one cache line.
#ifndef LM_NGRAM_TABLE_H_
#define LM_NGRAM_TABLE_H_

#include <cstdint>
#include <vector>

#include "lm/state.h"

namespace lm {
namespace ngram {
namespace detail {

struct ProbBackoff {
  float prob;
  float backoff;
};

class NgramTable {
 public:
  // A table for n-grams of `order` words, sized for `count` of them.
  NgramTable(int order, uint64_t count);

  // Adds an n-gram; false when it is there already. words[0] is the most
  // recent word.
  bool Insert(const WordIndex* words, ProbBackoff value);
  // Looks up the n-gram made of `word` followed by context[0 .. order - 2]
  // (the most recent context word first); false when it is not there.
  bool Find(WordIndex word, const WordIndex* context, ProbBackoff* out) const;

 private:
  uint64_t Slot(WordIndex word, const WordIndex* context) const;

  int order_;
  uint32_t stride_;  // order_ words, then the probability and the back-off
  uint64_t mask_;    // number of slots - 1 (a power of two)
  std::vector<uint32_t> slots_;
};

}  // namespace detail
}  // namespace ngram
}  // namespace lm

#endif  // LM_NGRAM_TABLE_H_

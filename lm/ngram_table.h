// The n-grams of one order above 1: an open-addressing hash table from the
// n word indexes (most recent word first) to the n-gram's base-10 log
// probability and back-off weight. Entries are stored inline; beside them
// one byte per slot holds a fingerprint of the slot's hash (0: empty), so
// that a look-up of an absent n-gram, the common case, mostly reads only
// that small array, and one of a present n-gram one entry besides.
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
  // The mixed hash of an n-gram: its low bits give the first slot, its top
  // byte the fingerprint.
  uint64_t Hash(WordIndex word, const WordIndex* context) const;
  static uint8_t Mark(uint64_t hash) {
    const uint8_t mark = static_cast<uint8_t>(hash >> 56);
    return mark == 0 ? 1 : mark;
  }

  int order_;
  uint32_t stride_;  // order_ words, then the probability and the back-off
  uint64_t mask_;    // number of slots - 1 (a power of two)
  std::vector<uint32_t> slots_;
  std::vector<uint8_t> marks_;  // per slot: 0 when empty, else Mark(hash)
};

}  // namespace detail
}  // namespace ngram
}  // namespace lm

#endif  // LM_NGRAM_TABLE_H_

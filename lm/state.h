// The value types of the n-gram layer: word indexes, the model state that
// carries a history from one query to the next, and the result of a query.
// Kept apart from the models so that caches of states need only this header.
#ifndef LM_STATE_H_
#define LM_STATE_H_

#include <cstdint>

namespace lm {

// Index of a word in a model's vocabulary; 0 is the unknown word <unk>.
typedef uint32_t WordIndex;

// The highest n-gram order a model may have; a state holds one word less.
constexpr int kMaxOrder = 5;

// The result of scoring one word.
struct FullScoreReturn {
  // Base-10 log probability of the word after the state's context, back-off
  // weights of the skipped longer contexts included.
  float prob;
};

namespace ngram {

// A history as a model sees it: the most recent words first, each with the
// base-10 back-off weight of the n-gram made of it and the words after it in
// the array (words[0 .. i] has back-off backoff[i]). Slots at or past
// `length` are 0. Copied and compared by value.
struct State {
  WordIndex words[kMaxOrder - 1];
  float backoff[kMaxOrder - 1];
  unsigned char length;
};

inline bool operator==(const State& a, const State& b) {
  if (a.length != b.length) return false;
  for (int i = 0; i < a.length; ++i) {
    if (a.words[i] != b.words[i] || a.backoff[i] != b.backoff[i]) return false;
  }
  return true;
}
inline bool operator!=(const State& a, const State& b) { return !(a == b); }

}  // namespace ngram
}  // namespace lm

#endif  // LM_STATE_H_

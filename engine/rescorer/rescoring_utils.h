// Word histories of the rescorer and the keys of its two caches: the score
// cache (word, four-word history, rescorer key) and the model-state cache
// (four-word history, model index), with their hash functors; the
// Aho-Corasick tree of the phrase look-ahead.
//
//   RescoringHistoryT<4> h({b, a});        // slot 0 = b (most recent), slot 1 = a
//   RescoringHistoryT<4> next = h.Shifted(c);   // (c, b, a, 0)
//   uint16_t w = h[2];                     // 0xfffc: an empty slot
#ifndef ENGINE_RESCORER_RESCORING_UTILS_H_
#define ENGINE_RESCORER_RESCORING_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "lm/state.h"

namespace zelvar {

// What an empty history slot reads as; also the phrase separator of context
// vectors, so that the start of an utterance matches the start of a phrase.
constexpr uint16_t kContextSeparator = 0xfffc;
// In slot 0: a blocked history, after which every word is refused.
constexpr uint16_t kBlockedHistory = 0xfffd;

namespace internal {
// Ends the process with FATAL "Out of range!".
[[noreturn]] void HistoryIndexOutOfRange();
}  // namespace internal

// N 16-bit word ids, slot 0 the most recent word; a stored 0 is an empty
// slot (before the start of the utterance). Compared slot by slot on the
// stored values.
template <int N>
class RescoringHistoryT {
 public:
  RescoringHistoryT() : slots_{} {}
  // Slots from the most recent on; the rest stay empty. More than N words
  // end the process with "Out of range!".
  RescoringHistoryT(std::initializer_list<uint16_t> words) : slots_{} {
    if (words.size() > N) internal::HistoryIndexOutOfRange();
    size_t i = 0;
    for (uint16_t w : words) slots_[i++] = w;
  }

  // The word of slot `index`, 0xfffc for an empty slot. An index of N or
  // more ends the process with FATAL "Out of range!".
  uint16_t operator[](size_t index) const {
    if (index >= N) internal::HistoryIndexOutOfRange();
    return slots_[index] == 0 ? kContextSeparator : slots_[index];
  }

  // The stored value of a slot (0 for an empty one), and its setter; an
  // index of N or more ends the process as above.
  uint16_t Slot(size_t index) const {
    if (index >= N) internal::HistoryIndexOutOfRange();
    return slots_[index];
  }
  void SetSlot(size_t index, uint16_t word) {
    if (index >= N) internal::HistoryIndexOutOfRange();
    slots_[index] = word;
  }

  // The history after `word`: (word, slot 0, ..., slot N-2) with the stored
  // values, so empty slots stay empty.
  RescoringHistoryT Shifted(uint16_t word) const {
    RescoringHistoryT next;
    next.slots_[0] = word;
    for (int i = 1; i < N; ++i) next.slots_[i] = slots_[i - 1];
    return next;
  }

  friend bool operator==(const RescoringHistoryT& a, const RescoringHistoryT& b) {
    for (int i = 0; i < N; ++i) {
      if (a.slots_[i] != b.slots_[i]) return false;
    }
    return true;
  }
  friend bool operator!=(const RescoringHistoryT& a, const RescoringHistoryT& b) {
    return !(a == b);
  }

 private:
  uint16_t slots_[N];
};

// The four stored slots of a history side by side, slot 0 lowest: equal
// histories and only they give equal values.
inline uint64_t PackedHistory(const RescoringHistoryT<4>& h) {
  return uint64_t{h.Slot(0)} | uint64_t{h.Slot(1)} << 16 |
         uint64_t{h.Slot(2)} << 32 | uint64_t{h.Slot(3)} << 48;
}

// An Aho-Corasick automaton over word phrases, in one fixed-size record
// without pointers (zeroed when value-initialised: make_unique<...>()).
// Labels 0 to 149; at most 2000 nodes, node 0 the root. A matching
// position is a node id, starting at 0.
struct AhoCorasickTree {
  static constexpr int kMaxNodes = 2000;
  static constexpr int kLabels = 150;

  // Inserts the labels of [first, last) as one phrase; an empty range marks
  // the root as an end. A phrase that the tree cannot hold (a label of 150
  // or more, more nodes than are left, more than 255 words) is left out
  // whole with an ERROR naming it, and false is returned: nothing of it
  // enters the tree.
  template <class Iterator>
  bool Insert(Iterator first, Iterator last) {
    return InsertPhrase(std::vector<uint16_t>(first, last));
  }
  bool InsertPhrase(const std::vector<uint16_t>& phrase);

  // Child of a node for a label; 0 for none.
  uint16_t transitions[kMaxNodes][kLabels];
  // Nodes created besides the root.
  uint16_t node_count;
  // Node to continue from when a label has no child; 0 is the root.
  uint16_t failure[kMaxNodes];
  // 1 where a phrase ends.
  uint8_t end[kMaxNodes];
  // Position of the node in its phrase, 1 for a first word; the root 0.
  uint8_t depth[kMaxNodes];
};

// The n-gram layer's model state, stored by value in the state cache.
using State = lm::ngram::State;

// Score-cache key: (word, history, rescorer key).
typedef std::tuple<uint16_t, RescoringHistoryT<4>, int32_t> LMHistoryCKey;
// State-cache key: (history, model index).
typedef std::pair<RescoringHistoryT<4>, int32_t> RescoringHistoryCKey;

namespace internal {

// A 64-bit finaliser (multiply-xorshift) that spreads every input bit over
// the whole result, so that histories which share their last word still
// fall into different buckets.
inline uint64_t MixedBits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

inline uint64_t HistoryHash(const RescoringHistoryT<4>& h, uint64_t extra) {
  return MixedBits(PackedHistory(h) ^ MixedBits(extra + 0x9e3779b97f4a7c15ull));
}

}  // namespace internal

// Both hashes mix all four history slots with the other fields, so that
// the many histories that end in the same word spread over the buckets.
// Equal keys hash equally; hash values live in memory only (no file or peer
// sees them). Inline: every cache query hashes its key.
class LMHistoryCKeyHash {
 public:
  size_t operator()(const LMHistoryCKey& key) const {
    const uint64_t extra = uint64_t{std::get<0>(key)} << 32 |
                           static_cast<uint32_t>(std::get<2>(key));
    return static_cast<size_t>(internal::HistoryHash(std::get<1>(key), extra));
  }
};

class RescoringHistoryCKeyHash {
 public:
  size_t operator()(const RescoringHistoryCKey& key) const {
    return static_cast<size_t>(
        internal::HistoryHash(key.first, static_cast<uint32_t>(key.second)));
  }
};

// The bounded recency cache (declared here; defined with the caches).
template <class Key, class Payload, class Hash>
class HashingMRUCache;

// The model-state cache that the rescorer's queries read and fill.
typedef HashingMRUCache<RescoringHistoryCKey, State, RescoringHistoryCKeyHash>
    StateCache;

}  // namespace zelvar

#endif  // ENGINE_RESCORER_RESCORING_UTILS_H_

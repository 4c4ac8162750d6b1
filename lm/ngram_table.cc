/*
 * Stores and finds n-grams by linear probing from a slot picked by the hash. Insert and Find must
 * hash and step alike, or stored entries become unreachable. Nothing is ever removed, so an empty
 * slot proves that an n-gram is absent.
 */
#include "lm/ngram_table.h"

#include <cstring>

namespace lm {
namespace ngram {
namespace detail {
namespace {

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

NgramTable::NgramTable(int order, uint64_t count)
    : order_(order), stride_(static_cast<uint32_t>(order) + 2) {
  // At most half the slots are used, so probe sequences stay short.
  uint64_t slots = 2;
  while (slots < 2 * count) slots <<= 1;
  // For 3000 trigrams the loop stops at 8192 slots, so the mask is 8191 and each entry takes 5
  // values. Probing ends only at a match or an empty slot, so inserting no more than `count`
  // n-grams keeps it finite.
  mask_ = slots - 1;
  slots_.assign(slots * stride_, 0);
  marks_.assign(slots, 0);
}

uint64_t NgramTable::Hash(WordIndex word, const WordIndex* context) const {
  uint64_t h = word;
  for (int i = 0; i + 1 < order_; ++i) {
    h = (h * 0x9e3779b97f4a7c15ULL) ^ context[i];
  }
  return Mix(h);
}

bool NgramTable::Insert(const WordIndex* words, ProbBackoff value) {
  const uint64_t hash = Hash(words[0], words + 1);
  for (uint64_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
    uint32_t* entry = &slots_[slot * stride_];
    if (marks_[slot] == 0) {
      std::memcpy(entry, words, sizeof(WordIndex) * order_);
      // The two floats are copied bit for bit into the last two integers of the entry.
      std::memcpy(entry + order_, &value, sizeof(value));
      marks_[slot] = Mark(hash);
      return true;
    }
    if (std::memcmp(entry, words, sizeof(WordIndex) * order_) == 0) {
      return false;
    }
  }
}

bool NgramTable::Find(WordIndex word, const WordIndex* context,
                      ProbBackoff* out) const {
  const uint64_t hash = Hash(word, context);
  const uint8_t mark = Mark(hash);
  for (uint64_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
    if (marks_[slot] == 0) return false;
    // Equal n-grams have equal hashes, so a different fingerprint rules the slot out without
    // reading its entry.
    if (marks_[slot] != mark) continue;
    const uint32_t* entry = &slots_[slot * stride_];
    if (entry[0] == word &&
        std::memcmp(entry + 1, context, sizeof(WordIndex) * (order_ - 1)) == 0) {
      std::memcpy(out, entry + order_, sizeof(*out));
      return true;
    }
  }
}

}  // namespace detail
}  // namespace ngram
}  // namespace lm

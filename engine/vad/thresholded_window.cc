/*
 * Keeps a sliding window of per-frame decisions and reports whether enough of them were active,
 * and how confidently. A ThresholdedWindow feeds two rings: a BitRing of packed flags, counted on
 * request, and a MovingWindowAverager that holds logarithms of float samples with a running sum.
 * Confidence() joins them by dividing that sum by the active count. SetCountThresh changes how
 * many recent positions count, while the bit storage keeps its constructed length.
 */
#include "engine/vad/thresholded_window.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/log_lite.h"

namespace zelvar {

// ---------------------------------------------------------------------------
// MovingWindowAverager

MovingWindowAverager::MovingWindowAverager() : sum_(0.0f), index_(0) {}

MovingWindowAverager::MovingWindowAverager(int size, float value)
    : sum_(0.0f), index_(0) {
  if (size < 0) throw std::length_error("MovingWindowAverager: negative size");
  values_.assign(static_cast<size_t>(size), value);
  sum_ = static_cast<float>(size) * value;
}

float MovingWindowAverager::Avg() const {
  if (values_.empty()) return 0.0f;
  return sum_ / static_cast<float>(values_.size());
}

void MovingWindowAverager::Add(float x) {
  if (values_.empty()) return;
  // The old value must leave the sum before its slot is overwritten. Adding 5 to four slots of 1
  // gives (5 - 1) + 4 = 8.
  sum_ = (x - values_[index_]) + sum_;
  values_[index_] = x;
  index_ = (index_ + 1) % values_.size();
}

void MovingWindowAverager::Reset(float x) {
  std::fill(values_.begin(), values_.end(), x);
  index_ = 0;
  sum_ = x * static_cast<float>(values_.size());
}

float MovingWindowAverager::Get(int i) const {
  CHECK(i >= 0);
  CHECK(!values_.empty());
  return values_[static_cast<size_t>(i) % values_.size()];
}

void MovingWindowAverager::Resize(int n, float x) {
  if (n < 0) throw std::length_error("MovingWindowAverager: negative size");
  const size_t new_size = static_cast<size_t>(n);
  std::vector<float> next;
  size_t next_index = 0;
  if (new_size == 0) {
    // empty ring
  } else if (values_.empty()) {
    next.assign(new_size, x);
  } else {
    const size_t old_size = values_.size();
    const size_t i = index_;
    next.reserve(new_size);
    // With slots [1, 2, 3, 4], index 1 and n = 6, the ring becomes [2, 3, 4, 1, x, x].
    if (new_size > i && new_size > old_size) {
      // All old values, oldest first, then fillers that are overwritten first.
      next.insert(next.end(), values_.begin() + i, values_.end());
      next.insert(next.end(), values_.begin(), values_.begin() + i);
      next.resize(new_size, x);
      // The next Add lands on the first filler, so the old values survive until the fillers are
      // used up.
      next_index = old_size;
    } else if (new_size > i) {
      // The newest new_size values: the tail of slots i.., then slots 0..i-1.
      next.insert(next.end(), values_.begin() + (old_size - (new_size - i)),
                  values_.end());
      next.insert(next.end(), values_.begin(), values_.begin() + i);
    } else {
      next.insert(next.end(), values_.begin() + (i - new_size),
                  values_.begin() + i);
    }
  }
  values_.swap(next);
  index_ = next_index;
  // Summing afresh also drops the rounding error that repeated Add calls gather in the running
  // sum.
  sum_ = 0.0f;
  for (float v : values_) sum_ += v;
}

// ---------------------------------------------------------------------------
// ThresholdedWindow

// Activity flags packed 32 to a word; position p is bit p % 32 of word p / 32.
struct ThresholdedWindow::BitRing {
  // Members initialise in declaration order, so num_words has to stay declared before words, which
  // is sized from it. A cap of 66 gives (66 + 31) / 32 = 3 words.
  explicit BitRing(int32_t cap)
      : capacity(cap), num_words((cap + 31) / 32), words(num_words, 0u),
        position(0), size(cap) {}

  void Set(int32_t p, bool on) {
    const uint32_t mask = 1u << (p % 32);
    if (on) {
      words[p / 32] |= mask;
    } else {
      words[p / 32] &= ~mask;
    }
  }

  // Set bits among positions [lo, hi), 0 <= lo <= hi <= capacity.
  int CountRange(int32_t lo, int32_t hi) const {
    int count = 0;
    while (lo < hi) {
      const int32_t word = lo / 32;
      const int32_t first = lo % 32;
      // For [30, 35) the first pass takes bits 30 and 31, the second bits 0 to 2 of the next word.
      const int32_t last = std::min<int32_t>(32, first + (hi - lo));  // exclusive
      uint32_t bits = words[word] >> first;
      const int32_t width = last - first;
      // A full word skips the mask, because shifting a 32-bit value by 32 is undefined.
      if (width < 32) bits &= (1u << width) - 1u;
      count += __builtin_popcount(bits);
      lo += width;
    }
    return count;
  }

  int32_t capacity;
  int32_t num_words;
  std::vector<uint32_t> words;
  int32_t position;  // next position written
  int32_t size;      // number of most recent positions that count
};

ThresholdedWindow::ThresholdedWindow(size_t count_thresh, float count_ratio,
                                     float sample_thresh)
    : sample_thresh_(sample_thresh),
      count_thresh_(count_thresh),
      max_count_thresh_(count_thresh),
      count_ratio_(count_ratio) {
  // Computed in double first so that a huge threshold cannot overflow int.
  const double length =
      static_cast<double>(static_cast<float>(count_thresh) / count_ratio);
  // A zero ratio fails here too: the quotient is infinite or, for 0 / 0, NaN, which fails both
  // comparisons.
  CHECK(length >= 1.0 && length <= static_cast<double>(kMaxCapacity))
      << ": window of count threshold " << count_thresh << " and ratio "
      << count_ratio << " would hold " << length << " positions";
  const int32_t capacity =
      static_cast<int32_t>(static_cast<float>(count_thresh) / count_ratio);
  bits_ = std::make_unique<BitRing>(capacity);
  averager_ = std::make_unique<MovingWindowAverager>(capacity, 0.0f);
}

ThresholdedWindow::~ThresholdedWindow() = default;

void ThresholdedWindow::Push(bool active) {
  bits_->Set(bits_->position, active);
  // Wraps at capacity, not at size, so bits outside a shortened window stay stored until they are
  // overwritten.
  bits_->position = (bits_->position + 1) % bits_->capacity;
}

void ThresholdedWindow::Push(float x) {
  Push(x >= sample_thresh_);
  averager_->Add(x > sample_thresh_
                     ? static_cast<float>(std::log(static_cast<double>(x)))
                     : 0.0f);
}

void ThresholdedWindow::Reset() {
  std::fill(bits_->words.begin(), bits_->words.end(), 0u);
  bits_->position = 0;
  averager_->Reset(0.0f);
}

size_t ThresholdedWindow::Size() const { return static_cast<size_t>(bits_->size); }

int ThresholdedWindow::NumActives() const {
  const BitRing& ring = *bits_;
  // Whole words can be counted because Push sets only positions below capacity, so the spare bits
  // of the last word stay 0.
  if (ring.size == ring.capacity) {
    int count = 0;
    for (uint32_t w : ring.words) count += __builtin_popcount(w);
    return count;
  }
  // The `size` positions before `position`, wrapping past position 0.
  if (ring.size <= ring.position) {
    return ring.CountRange(ring.position - ring.size, ring.position);
  }
  // Capacity 66, position 0 and size 33 give wrapped = 33, so positions 33 to 65 are counted.
  const int32_t wrapped = ring.size - ring.position;
  return ring.CountRange(0, ring.position) +
         ring.CountRange(ring.capacity - wrapped, ring.capacity);
}

float ThresholdedWindow::Confidence() const {
  if (!Activated()) return 0.0f;
  const int actives = NumActives();
  if (actives == 0) return 0.0f;  // unreachable with a count threshold >= 1
  // Inactive samples add 0 to the sum, so the divisor is the active count, not the window size.
  // For 0.6 and 0.9 the logs sum to about -0.616, and exp(-0.308) is about 0.735.
  return static_cast<float>(
      std::exp(static_cast<double>(averager_->Sum() / static_cast<float>(actives))));
}

std::string ThresholdedWindow::CountInfo() const {
  return std::to_string(NumActives()) + "/" + std::to_string(Size());
}

void ThresholdedWindow::SetCountThresh(size_t n) {
  // Clamping first keeps the quotient within the range the constructor checked, so the int32_t
  // cast cannot overflow.
  n = std::min(n, max_count_thresh_);
  const int32_t size = std::min<int32_t>(
      bits_->capacity,
      static_cast<int32_t>(static_cast<float>(n) / count_ratio_));
  // Returns before any member changes, so the former threshold and window stay in force.
  if (n == 0 || size < 1) {
    LOG("WARNING") << "Ignoring count threshold " << n
                   << ": the window would hold no position";
    return;
  }
  count_thresh_ = n;
  bits_->size = size;
  averager_->Resize(size, 0.0f);
}

}  // namespace zelvar

/*
 * Keeps the members as a sorted array and derives from it the form of lookup that count() follows.
 * The constructors and the assignment fill slow_set_ first and call InitInternal last, since
 * bounds, flags and bitmap are all computed from that array.
 */
#include "util/const-integer-set.h"

#include <algorithm>

#include "util/stl-utils.h"

namespace kaldi {

template <class I>
ConstIntegerSet<I>::ConstIntegerSet(const std::vector<I>& input)
    : slow_set_(input) {
  SortAndUniq(&slow_set_);
  InitInternal();
}

template <class I>
ConstIntegerSet<I>::ConstIntegerSet(const ConstIntegerSet& other)
    : slow_set_(other.slow_set_) {
  InitInternal();
}

template <class I>
ConstIntegerSet<I>& ConstIntegerSet<I>::operator=(
    const ConstIntegerSet& other) {
  if (this != &other) {
    slow_set_ = other.slow_set_;
    InitInternal();
  }
  return *this;
}

template <class I>
void ConstIntegerSet<I>::InitInternal() {
  // Assignment can arrive with an old bitmap, whose set bits resize() would keep.
  quick_set_.clear();
  if (slow_set_.empty()) {
    // Crossed bounds make count() reject every value: 0 is below the lowest, 1 above the highest.
    lowest_member_ = static_cast<I>(1);
    highest_member_ = static_cast<I>(0);
    contiguous_ = false;
    quick_ = false;
    return;
  }
  lowest_member_ = slow_set_.front();
  highest_member_ = slow_set_.back();
  // In 64 bits: the span of two far-apart 32-bit members does not fit 32.
  const int64_t range = static_cast<int64_t>(highest_member_) + 1 -
                        static_cast<int64_t>(lowest_member_);
  const int64_t size = static_cast<int64_t>(slow_set_.size());
  // Sorted members without repeats that fill their span have no gaps: {3, 4, 5} gives 5 + 1 - 3 =
  // 3, the size.
  if (range == size) {
    contiguous_ = true;
    quick_ = false;
    return;
  }
  contiguous_ = false;
  // A bitmap only when it is smaller than the member array itself.
  if (range < size * static_cast<int64_t>(sizeof(I) * 8)) {
    // For unsigned short {10, 12, 13, 15} the span 6 is below 4 * 16 = 64, and member 13 sets bit
    // 3.
    quick_set_.resize(static_cast<size_t>(range), false);
    for (I member : slow_set_) {
      quick_set_[static_cast<size_t>(static_cast<int64_t>(member) -
                                     lowest_member_)] = true;
    }
    quick_ = true;
  } else {
    quick_ = false;
  }
}

template <class I>
int32_t ConstIntegerSet<I>::count(I i) const {
  // Must come first: the contiguous answer relies on it, and the bitmap index is valid only within
  // the bounds.
  if (i < lowest_member_ || i > highest_member_) return 0;
  if (contiguous_) return 1;
  if (quick_) {
    return quick_set_[static_cast<size_t>(static_cast<int64_t>(i) -
                                          lowest_member_)]
               ? 1
               : 0;
  }
  return std::binary_search(slow_set_.begin(), slow_set_.end(), i) ? 1 : 0;
}

template class ConstIntegerSet<int>;
template class ConstIntegerSet<unsigned short>;

}  // namespace kaldi

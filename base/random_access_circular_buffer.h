// The most recent elements of an unbounded sequence, each addressed by its
// absolute position in the sequence (a frame index). A ring of fixed
// capacity: pushing element n overwrites element n - capacity.
//
//   zelvar::RandomAccessCircularBuffer<Frame> cache;
//   cache.set_max_size(100);
//   cache.Push(frame);                       // gets index cache.last()
//   if (cache.first() <= i && i <= cache.last()) Use(cache.Get(i));
//
// The ring does not lock: its users guard it or keep it on one thread.
#ifndef BASE_RANDOM_ACCESS_CIRCULAR_BUFFER_H_
#define BASE_RANDOM_ACCESS_CIRCULAR_BUFFER_H_

#include <cstddef>
#include <vector>

#include "base/log_lite.h"

namespace zelvar {

template <typename T>
class RandomAccessCircularBuffer {
 public:
  RandomAccessCircularBuffer() = default;

  // Empties the ring (indices restart at 0) and makes room for `max_size`
  // (> 0) elements. Slots that stay keep their storage for reuse.
  void set_max_size(size_t max_size) {
    CHECK(max_size > 0) << " circular buffer size 0";
    max_size_ = max_size;
    offset_ = 0;
    last_ = -1;
    first_ = -1;
    items_.resize(max_size);
  }

  // Appends a copy of `x` as index last() + 1, dropping the oldest element
  // when the ring is full.
  void Push(const T& x) {
    CHECK(max_size_ > 0) << " push into an unsized circular buffer";
    const int n = last_ + 1;
    int slot = n - offset_;
    if (slot >= static_cast<int>(max_size_)) {
      // A new lap of the ring: slot 0 now holds index n.
      offset_ = n;
      slot = 0;
    }
    items_[slot] = x;
    last_ = n;
    const int capacity = static_cast<int>(max_size_);
    first_ = (n + 1 < capacity) ? 0 : n - capacity + 1;
  }

  // The element with absolute index `i`, which must lie in first()..last().
  const T& Get(int i) const {
    CHECK(last_ >= 0) << " get " << i << " from an empty circular buffer";
    CHECK(first_ <= i) << " index " << i << " is gone, oldest is " << first_;
    CHECK(i <= last_) << " index " << i << " not there yet, newest is "
                      << last_;
    int slot = i - offset_;
    if (slot < 0) slot += static_cast<int>(max_size_);
    return items_[slot];
  }

  // Oldest and newest index held; both -1 while empty.
  int first() const { return first_; }
  int last() const { return last_; }
  size_t max_size() const { return max_size_; }

 private:
  size_t max_size_ = 0;
  int offset_ = 0;  // absolute index held in slot 0 during the current lap
  int last_ = -1;
  int first_ = -1;
  std::vector<T> items_;
};

}  // namespace zelvar

#endif  // BASE_RANDOM_ACCESS_CIRCULAR_BUFFER_H_

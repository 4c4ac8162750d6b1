// A first-in first-out ring of fixed capacity. All storage is allocated when
// the ring is sized; pushes copy into the slots in place, so elements that own
// storage (vectors) keep it across laps and nothing is allocated per element.
//
//   zelvar::CircularBuffer<float> window(400);
//   window.PushBatch(samples, n);
//   window.FrontBatch(frame, 400);
//   window.PopBatch(160);
//
// The ring does not lock: its users guard it or keep it on one thread.
#ifndef BASE_CIRCULAR_BUFFER_H_
#define BASE_CIRCULAR_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <memory>

#include "base/log_lite.h"

namespace zelvar {

template <typename T>
class CircularBuffer {
 public:
  // No storage: every element operation fails until set_max_size.
  CircularBuffer() = default;

  // Storage for `max_size` (> 0) elements, empty.
  explicit CircularBuffer(int max_size) {
    CHECK(max_size > 0) << " circular buffer size " << max_size;
    set_max_size(static_cast<size_t>(max_size));
  }

  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  // Empties the ring and replaces its storage with `max_size` (> 0)
  // default-constructed elements; the old elements are destroyed.
  void set_max_size(size_t max_size) {
    CHECK(max_size > 0) << " circular buffer size 0";
    data_.reset(new T[max_size]());
    CHECK(data_ != nullptr);
    max_size_ = max_size;
    size_ = 0;
    head_ = 0;
    tail_ = max_size - 1;
  }

  // Appends a copy of `x`; the ring must not be full.
  void Push(const T& x) {
    CHECK(data_ != nullptr) << " push into an unsized circular buffer";
    CHECK(size_ != max_size_) << " push into a full circular buffer of "
                              << max_size_;
    tail_ = (tail_ + 1) % max_size_;
    data_[tail_] = x;
    ++size_;
  }

  // A copy of the oldest element; the ring must not be empty.
  T Front() const {
    CHECK(data_ != nullptr) << " front of an unsized circular buffer";
    CHECK(size_ > 0) << " front of an empty circular buffer";
    return data_[head_];
  }

  // Drops the oldest element; the ring must not be empty. The slot keeps its
  // contents (and storage) until a later push overwrites it.
  void Pop() {
    CHECK(data_ != nullptr) << " pop from an unsized circular buffer";
    CHECK(size_ > 0) << " pop from an empty circular buffer";
    head_ = (head_ + 1) % max_size_;
    --size_;
  }

  // Copies the `n` oldest elements, oldest first, to dst[0..n) (assigning
  // into the existing destination objects) without removing them.
  void FrontBatch(T* dst, size_t n) const {
    CHECK(data_ != nullptr) << " front of an unsized circular buffer";
    CHECK(n <= size_) << " asked for " << n << " elements, " << size_
                      << " held";
    if (n == 0) return;
    const size_t first = std::min(n, max_size_ - head_);
    std::copy(data_.get() + head_, data_.get() + head_ + first, dst);
    std::copy(data_.get(), data_.get() + (n - first), dst + first);
  }

  // Appends src[0..n) in order; they must fit.
  void PushBatch(const T* src, size_t n) {
    CHECK(data_ != nullptr) << " push into an unsized circular buffer";
    CHECK(n <= max_size_ - size_) << " pushing " << n << " elements, room for "
                                  << max_size_ - size_;
    if (n == 0) return;
    const size_t start = (tail_ + 1) % max_size_;
    const size_t first = std::min(n, max_size_ - start);
    std::copy(src, src + first, data_.get() + start);
    std::copy(src + first, src + n, data_.get());
    tail_ = (tail_ + n) % max_size_;
    size_ += n;
  }

  // Drops the `n` oldest elements; asking for more than are held is a
  // failure rather than a corrupted ring.
  void PopBatch(size_t n) {
    CHECK(data_ != nullptr) << " pop from an unsized circular buffer";
    CHECK(n <= size_) << " popping " << n << " elements, " << size_
                      << " held";
    head_ = (head_ + n) % max_size_;
    size_ -= n;
  }

  size_t size() const { return size_; }
  size_t max_size() const { return max_size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == max_size_; }

 private:
  size_t max_size_ = 0;
  size_t size_ = 0;
  size_t head_ = 0;  // slot of the oldest element
  size_t tail_ = 0;  // slot of the newest element
  std::unique_ptr<T[]> data_;
};

}  // namespace zelvar

#endif  // BASE_CIRCULAR_BUFFER_H_

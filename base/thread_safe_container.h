// A bounded producer-consumer buffer with end-of-input and termination.
// Producers block while it is full, consumers while it is empty.
// `SetFinished` ends the input: consumers drain what is held, then get false.
// `Terminate` aborts: both sides get false at once, waiters included.
//
//   zelvar::ThreadSafeContainer<Row> rows;
//   rows.SetMaxSize(1000);
//   rows.WaitAndPush(row);                   // producer thread
//   while (rows.WaitAndPop(row)) Use(row);   // consumer thread
//
// Elements are copied in and out (a pop assigns into the caller's object, so
// its storage is reused); nothing hands out references to held elements.
#ifndef BASE_THREAD_SAFE_CONTAINER_H_
#define BASE_THREAD_SAFE_CONTAINER_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/circular_buffer.h"
#include "base/mutex.h"

namespace zelvar {

// Container needs set_max_size(n) (which empties it), Push(const T&),
// FrontBatch(T* dst, 1), Pop() and size(): the interface of CircularBuffer.
template <typename T, typename Container = CircularBuffer<T>>
class ThreadSafeContainer {
 public:
  ThreadSafeContainer() = default;
  // Wakes nobody: the owner terminates the container and joins its threads
  // first.
  ~ThreadSafeContainer() = default;
  ThreadSafeContainer(const ThreadSafeContainer&) = delete;
  ThreadSafeContainer& operator=(const ThreadSafeContainer&) = delete;

  // Sets the capacity to `n` (> 0), dropping every element held, and wakes
  // waiting producers. Until it is called the capacity is 0 and every push
  // waits.
  void SetMaxSize(uint64_t n) {
    MutexLock lock(&lock_);
    capacity_ = n;
    buffer_.set_max_size(n);
    not_full_.SignalAll();
  }

  // Appends a copy of `x`, waiting while the container is full. False when
  // the input was finished or the container terminated (before or during
  // the wait).
  bool WaitAndPush(const T& x) {
    MutexLock lock(&lock_);
    while (true) {
      if (push_closed_ || finished_) return false;
      if (buffer_.size() < capacity_) break;
      not_full_.Wait(&lock_);
    }
    Append(x);
    return true;
  }

  // The same, waiting at most `timeout_ms` milliseconds in all for room.
  // False when the element was not appended; `*timed_out` (when given) is
  // then true if the wait ran out and false if the container was finished
  // or terminated.
  bool WaitAndPush(const T& x, int64_t timeout_ms, bool* timed_out) {
    using Clock = std::chrono::steady_clock;
    // The clock counts nanoseconds in 64 bits: a longer wait (about a
    // century here) would overflow the deadline into the past.
    constexpr int64_t kMaxTimeoutMs = int64_t{100} * 365 * 24 * 3600 * 1000;
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
    if (timed_out != nullptr) *timed_out = false;
    MutexLock lock(&lock_);
    while (true) {
      if (push_closed_ || finished_) return false;
      if (buffer_.size() < capacity_) break;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (timed_out != nullptr) *timed_out = true;
        return false;
      }
      // Round up, so that a wait never ends just short of the deadline and
      // spins.
      // One wait takes int milliseconds; a longer rest is waited in turns.
      const int64_t left_ms = std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(),
          std::numeric_limits<int>::max());
      not_full_.WaitWithTimeout(&lock_, static_cast<int>(left_ms));
    }
    Append(x);
    return true;
  }

  // Takes the oldest element into `out`, waiting while the container is
  // empty. False when terminated, or when finished and drained.
  bool WaitAndPop(T& out) {
    MutexLock lock(&lock_);
    while (true) {
      if (pop_closed_) return false;
      if (buffer_.size() > 0) break;
      if (finished_) return false;
      not_empty_.Wait(&lock_);
    }
    TakeFront(out);
    return true;
  }

  // Takes the oldest element into `out` without waiting; false when the
  // container is empty. It ignores the finished and terminated states, so
  // an owner can also take back what is left after Terminate (to release
  // elements that own resources).
  bool TryPop(T& out) {
    MutexLock lock(&lock_);
    if (buffer_.size() == 0) return false;
    TakeFront(out);
    return true;
  }

  // No more input: pushes are refused, pops drain what is held. Wakes every
  // waiter.
  void SetFinished() {
    MutexLock lock(&lock_);
    finished_ = true;
    not_full_.SignalAll();
    not_empty_.SignalAll();
  }

  // Aborts: every push and pop is refused from now on, and every waiter
  // returns false at once. Elements held stay until destruction (or TryPop).
  void Terminate() {
    MutexLock lock(&lock_);
    push_closed_ = true;
    pop_closed_ = true;
    not_full_.SignalAll();
    not_empty_.SignalAll();
  }

  // Number of elements held.
  size_t Size() const {
    MutexLock lock(&lock_);
    return buffer_.size();
  }
  bool Empty() const { return Size() == 0; }
  uint64_t max_size() const {
    MutexLock lock(&lock_);
    return capacity_;
  }

 private:
  // Both with lock_ held.
  void Append(const T& x) {
    buffer_.Push(x);
    not_empty_.Signal();
  }
  void TakeFront(T& out) {
    // Assign into the caller's object so that its storage is reused.
    buffer_.FrontBatch(&out, 1);
    buffer_.Pop();
    not_full_.Signal();
  }

  Container buffer_;
  mutable Mutex lock_;
  Condition not_full_;
  Condition not_empty_;
  bool push_closed_ = false;
  bool pop_closed_ = false;
  uint64_t capacity_ = 0;
  bool finished_ = false;
};

}  // namespace zelvar

#endif  // BASE_THREAD_SAFE_CONTAINER_H_

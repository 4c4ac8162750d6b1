// An unbounded first-in first-out queue for handing items between threads:
// producers `Push`, consumers `Pop` (waits for an item) or `TryPop` (never
// waits). Items are copied in and out; every operation holds the queue's lock.
//
//   zelvar::ConcurrentQueue<std::string> queue;
//   queue.Push("work");                       // on one thread
//   std::string item;
//   queue.Pop(item);                          // on another
#ifndef BASE_CONCURRENT_QUEUE_H_
#define BASE_CONCURRENT_QUEUE_H_

#include <cstddef>
#include <queue>

#include "base/mutex.h"

namespace zelvar {

template <typename T>
class ConcurrentQueue {
 public:
  ConcurrentQueue() = default;
  // No thread may still wait in Pop.
  virtual ~ConcurrentQueue() = default;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // Appends a copy of `item` and wakes one waiting Pop.
  virtual void Push(const T& item) {
    MutexLock lock(&lock_);
    queue_.push(item);
    cond_.Signal();
  }

  virtual bool Empty() const {
    MutexLock lock(&lock_);
    return queue_.empty();
  }

  // Takes the oldest item into `out`; false (and `out` untouched) when the
  // queue is empty.
  virtual bool TryPop(T& out) {
    MutexLock lock(&lock_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop();
    return true;
  }

  // Waits until the queue holds an item, then takes the oldest into `out`.
  // Only a Push (or a Swap that brings items in) releases a waiting Pop.
  virtual void Pop(T& out) {
    MutexLock lock(&lock_);
    while (queue_.empty()) cond_.Wait(&lock_);
    out = queue_.front();
    queue_.pop();
  }

  // Exchanges the whole content with `other` in constant time. Waiting Pops
  // are woken, since the exchange may have brought items in.
  virtual void Swap(std::queue<T>* other) {
    MutexLock lock(&lock_);
    queue_.swap(*other);
    cond_.SignalAll();
  }

  virtual size_t Size() const {
    MutexLock lock(&lock_);
    return queue_.size();
  }

 private:
  std::queue<T> queue_;
  mutable Mutex lock_;
  Condition cond_;
};

}  // namespace zelvar

#endif  // BASE_CONCURRENT_QUEUE_H_

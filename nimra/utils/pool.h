// A blocking pool of shared objects (the interpreters of a model). Pop waits
// for a free object and returns a handle that puts the object back, at the
// back of the queue, when its last copy is released: the object idle for
// longest goes out first. The pool must be owned by a std::shared_ptr; every
// handle out keeps a share of it, so a handle may outlive its model.
#ifndef NIMRA_UTILS_POOL_H_
#define NIMRA_UTILS_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zelvar {
namespace nimra {
namespace utils {

template <typename T>
class Queue : public std::enable_shared_from_this<Queue<T>> {
 public:
  virtual ~Queue() = default;

  // Appends at the back and wakes one waiter.
  void Push(std::shared_ptr<T> element) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(element));
    }
    cond_.notify_one();
  }

 protected:
  std::mutex mutex_;
  std::deque<std::shared_ptr<T>> queue_;
  std::condition_variable cond_;
};

template <typename T>
class Pool : public Queue<T> {
 public:
  // Waits for a free element and returns a handle to it; releasing the last
  // copy of the handle calls reset with the element (outside the lock) and
  // puts it back. An empty reset throws std::bad_function_call at once; a
  // pool not owned by a shared pointer throws std::bad_weak_ptr.
  std::shared_ptr<T> Pop(std::function<void(T*)> reset) {
    if (!reset) throw std::bad_function_call();
    std::shared_ptr<Pool> self =
        std::static_pointer_cast<Pool>(this->shared_from_this());
    std::shared_ptr<T> element;
    {
      std::unique_lock<std::mutex> lock(this->mutex_);
      this->cond_.wait(lock, [this] { return !this->queue_.empty(); });
      element = std::move(this->queue_.front());
      this->queue_.pop_front();
    }
    T* raw = element.get();
    // Should the handle fail to build, the standard runs the deleter at
    // once: the element goes back and the failure is rethrown.
    return std::shared_ptr<T>(
        raw, Return{std::move(element), std::move(self), std::move(reset)});
  }
  std::shared_ptr<T> Pop() {
    return Pop([](T*) {});
  }

 private:
  // The handle's deleter.
  struct Return {
    std::shared_ptr<T> element;
    std::shared_ptr<Pool> pool;
    std::function<void(T*)> reset;

    void operator()(T* raw) {
      reset(raw);
      std::shared_ptr<Pool> owner = std::move(pool);
      {
        std::lock_guard<std::mutex> lock(owner->mutex_);
        owner->queue_.push_back(std::move(element));
      }
      owner->cond_.notify_one();
      // Dropping the share last: a pool whose model is gone dies here.
    }
  };
};

}  // namespace utils
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_UTILS_POOL_H_

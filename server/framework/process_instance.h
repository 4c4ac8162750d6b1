// One process-wide instance of a class, made on first use and deleted by the
// current base::AtExitManager (which must exist when the instance is made):
//
//   Reporter* reporter = zelvar::ProcessInstance<Reporter>::Get();
//
// An atomic state (none, being made, made) lets exactly one first caller
// construct the instance while concurrent first callers yield until it is
// made. After the at-exit manager has deleted it, the next Get makes a new
// one. Using the instance while the manager deletes it is the caller's error.
#ifndef SERVER_FRAMEWORK_PROCESS_INSTANCE_H_
#define SERVER_FRAMEWORK_PROCESS_INSTANCE_H_

#include <atomic>
#include <thread>

#include "base/at_exit.h"

namespace zelvar {

template <typename T>
class ProcessInstance {
 public:
  static T* Get() {
    if (state_.load(std::memory_order_acquire) == kMade) return instance_;
    int expected = kNone;
    if (state_.compare_exchange_strong(expected, kBeingMade,
                                       std::memory_order_acq_rel)) {
      instance_ = new T();
      base::AtExitManager::RegisterCallback(&Delete, nullptr);
      state_.store(kMade, std::memory_order_release);
      return instance_;
    }
    while (state_.load(std::memory_order_acquire) != kMade) {
      std::this_thread::yield();
    }
    return instance_;
  }

 private:
  enum State { kNone = 0, kBeingMade = 1, kMade = 2 };

  static void Delete(void*) {
    delete instance_;
    instance_ = nullptr;
    state_.store(kNone, std::memory_order_release);
  }

  static inline std::atomic<int> state_{kNone};
  static inline T* instance_ = nullptr;
};

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_PROCESS_INSTANCE_H_

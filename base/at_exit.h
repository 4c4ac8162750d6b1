// Clean-up callbacks that run when a scope ends, newest first. A program
// creates one manager on the stack of main; code anywhere registers callbacks
// on the current manager without a reference to it.
//
//   int main() {
//     base::AtExitManager exit_manager;
//     ...
//     base::AtExitManager::RegisterCallback(&CloseDumps, dumps);
//   }  // CloseDumps(dumps) runs here
//
// A manager made with the shadowing constructor hides the current one until
// it ends. Using the functions while no manager exists ends the process.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include <deque>
#include <stack>

#include "base/mutex.h"

namespace base {

class AtExitManager {
 public:
  typedef void (*AtExitCallbackType)(void*);

  // Becomes the current manager; the previous one is forgotten.
  AtExitManager();
  // Becomes the current manager until it ends; then the previous one is
  // current again. The argument is not used.
  explicit AtExitManager(bool shadow);
  // Runs the current manager's callbacks and restores the shadowed manager.
  ~AtExitManager();

  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;

  // Registers func(param) on the current manager (from any thread). The
  // callbacks run with the manager's lock held: they must not register or
  // process callbacks themselves.
  static void RegisterCallback(AtExitCallbackType func, void* param);

  // Runs the current manager's callbacks now, newest first, and forgets them.
  static void ProcessCallbacksNow();

 private:
  struct CallbackAndParam {
    CallbackAndParam(AtExitCallbackType func, void* param)
        : func_(func), param_(param) {}
    AtExitCallbackType func_;
    void* param_;
  };

  zelvar::Mutex lock_;
  std::stack<CallbackAndParam, std::deque<CallbackAndParam>> stack_;
  AtExitManager* next_manager_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_

/*
 * Keeps one process-wide pointer to the current manager, and both static functions act on whatever
 * it points to. A registered callback is pushed on that manager's stack under its lock; processing
 * pops and calls until the stack is empty, which gives the newest-first order. The destructor
 * drains the stack through the same path and only then puts the saved pointer back.
 */
#include "base/at_exit.h"

#include "base/log_lite.h"

namespace base {
namespace {

// The current manager; created and destroyed by one thread (main) while no
// other thread registers, so it needs no lock.
AtExitManager* g_current_at_exit_manager = nullptr;

}  // namespace

AtExitManager::AtExitManager() : next_manager_(nullptr) {
  g_current_at_exit_manager = this;
}

AtExitManager::AtExitManager(bool /*shadow*/)
    : next_manager_(g_current_at_exit_manager) {
  g_current_at_exit_manager = this;
}

AtExitManager::~AtExitManager() {
  if (g_current_at_exit_manager == nullptr) {
    LOG("FATAL") << "Tried to ~AtExitManager without an AtExitManager";
  }
  ProcessCallbacksNow();
  g_current_at_exit_manager = next_manager_;
}

void AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  if (g_current_at_exit_manager == nullptr) {
    LOG("FATAL") << "Tried to RegisterCallback without an AtExitManager";
  }
  AtExitManager* manager = g_current_at_exit_manager;
  zelvar::MutexLock lock(&manager->lock_);
  manager->stack_.push(CallbackAndParam(func, param));
}

void AtExitManager::ProcessCallbacksNow() {
  if (g_current_at_exit_manager == nullptr) {
    LOG("FATAL") << "Tried to ProcessCallbacksNow without an AtExitManager";
  }
  AtExitManager* manager = g_current_at_exit_manager;
  zelvar::MutexLock lock(&manager->lock_);
  while (!manager->stack_.empty()) {
    // Copied out, since pop destroys the element that top refers to.
    const CallbackAndParam callback = manager->stack_.top();
    manager->stack_.pop();
    callback.func_(callback.param_);
  }
}

}  // namespace base

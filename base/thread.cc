/*
 * Runs a subclass's Run on a POSIX thread and applies name, CPU set and scheduling policy to it
 * from outside. TryStart creates the thread with RunThread as entry, and Start is the same call
 * with failure turned into a FATAL line. The nice value and the exit handle are stored in the
 * object beforehand and picked up by RunThread on the new thread, while SetName, BindCpu and
 * SetSchedulerPolicy act on tid_ and so need a started thread. Interrupt and Run communicate
 * through the atomic interrupted_, and Join clears started_, which makes another start possible.
 */
#include "base/thread.h"

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "base/cpu_util.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"

DECLARE_int32(default_thread_stacksize);

namespace zelvar {
namespace {

// Scheduling policy names and the numbers applied for them.
struct PolicyName {
  const char* name;
  int policy;
};
constexpr PolicyName kPolicies[] = {
    {"SCHED_OTHER", SCHED_OTHER}, {"SCHED_FIFO", SCHED_FIFO},
    {"SCHED_RR", SCHED_RR},       {"SCHED_BATCH", SCHED_BATCH},
    {"SCHED_IDLE", SCHED_IDLE},
};

// Matches the whole name, case included: "SCHED_RR" gives SCHED_RR, while "rr" falls through the
// table to SCHED_OTHER.
int PolicyNumber(const std::string& name) {
  for (const PolicyName& entry : kPolicies) {
    if (name == entry.name) return entry.policy;
  }
  return SCHED_OTHER;
}

// Turns the handle into a plain number so that log lines from different methods can be matched to
// one thread.
uint64_t HandleNumber(pthread_t handle) {
  return static_cast<uint64_t>(handle);
}

}  // namespace

Thread::Thread(bool joinable) : joinable_(joinable) {}

Thread::~Thread() {}

void Thread::Start() {
  std::string error;
  if (!TryStart(&error)) LOG("FATAL") << "Thread create failed: " << error;
}

bool Thread::TryStart(std::string* error) {
  CHECK(!started_) << " thread already started";
  pthread_attr_t attr;
  CHECK(pthread_attr_init(&attr) == 0) << " Failed to init thread attr.";
  CHECK(pthread_attr_setdetachstate(&attr, joinable_
                                               ? PTHREAD_CREATE_JOINABLE
                                               : PTHREAD_CREATE_DETACHED) == 0)
      << " Failed to set thread detach state.";
  // A size the platform refuses leaves its default stack size.
  pthread_attr_setstacksize(&attr,
                            static_cast<size_t>(FLAGS_default_thread_stacksize));
  // Cleared before the create, because after an Interrupt and a restart the new thread could
  // otherwise poll the old true value and end at once.
  interrupted_ = false;
  const int result = pthread_create(&tid_, &attr, &Thread::RunThread, this);
  CHECK(pthread_attr_destroy(&attr) == 0) << " Failed to destroy attr.";
  if (result != 0) {
    // The handle is unspecified after a failed create; 0 tells owners that
    // there is nothing to join.
    tid_ = 0;
    *error = internal::ErrorText(result);
    return false;
  }
  started_ = true;
  return true;
}

void* Thread::RunThread(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  const uint64_t handle = HandleNumber(pthread_self());
  // On Linux the process scope with id 0 changes the calling thread only.
  if (setpriority(PRIO_PROCESS, 0, self->nice_) != 0) {
    // Saved first, since the logging calls below may change errno.
    const int error_number = errno;
    LOG("ERROR") << "Setpriority for thread " << handle
                 << " failed: " << internal::ErrorText(error_number);
  } else {
    LOG("INFO") << "Setpriority for thread " << handle << " to "
                << self->nice_;
  }
  // Read once before Run, so a handle registered or cleared while Run is executing has no effect
  // on this run.
  const ExitHandle exit_handle = self->exit_handle_;
  self->Run();
  // The handle runs on the ending thread itself, so a joining owner also waits for it. An
  // interrupt raised before this test suppresses it, even if Run ended by itself.
  if (exit_handle != nullptr && !self->interrupted_.load()) {
    exit_handle(nullptr);
  }
  return nullptr;
}

void Thread::Join() {
  CHECK(started_) << " join of a thread that is not started";
  CHECK(joinable_) << " join of a detached thread";
  const int result = pthread_join(tid_, nullptr);
  if (result != 0) {
    LOG("ERROR") << "Thread join failed: " << internal::ErrorText(result);
  }
  started_ = false;
}

// The flag goes up before the join; the other way round, Join would wait for a Run that was never
// told to stop. For a detached thread started_ stays true, as only Join clears it.
void Thread::Interrupt() {
  if (!started_) return;
  interrupted_ = true;
  // A detached thread cannot be waited for; it sees the flag and ends.
  if (joinable_) Join();
}

void Thread::SetName(const std::string& name) {
  CHECK(started_) << " naming a thread that is not started";
  const int result = pthread_setname_np(tid_, name.c_str());
  if (result != 0) {
    LOG("ERROR") << "Thread " << HandleNumber(tid_)
                 << " setname failed: " << internal::ErrorText(result);
  }
}

void Thread::SetNiceValue(int nice) {
  LOG("INFO") << "nice = " << nice;
  nice_ = nice;
}

void Thread::BindCpu(const std::vector<int>& cpu_ids) {
  CHECK(started_) << " binding a thread that is not started";
  // An empty list means no restriction is asked for, and the thread keeps its present affinity.
  if (cpu_ids.empty()) return;
  cpu_set_t mask;
  const int count = internal::FillCpuMask(cpu_ids, &mask);
  LOG("INFO") << "set cpu count: " << count
              << " for thread:" << HandleNumber(tid_);
  if (pthread_setaffinity_np(tid_, sizeof(mask), &mask) != 0) {
    LOG("ERROR") << "Failed to call pthread_setaffinity_np.";
  }
}

void Thread::SetSchedulerPolicy(const std::string& policy, int priority) {
  CHECK(started_) << " scheduling a thread that is not started";
  const int new_policy = PolicyNumber(policy);
  int old_policy = SCHED_OTHER;
  sched_param param{};
  // Fetched for the old policy in the log line; the priority it returns is overwritten next.
  pthread_getschedparam(tid_, &old_policy, &param);
  param.sched_priority = priority;
  const int result = pthread_setschedparam(tid_, new_policy, &param);
  if (result != 0) {
    LOG("ERROR") << "pthread_setschedparam failed. Error description: "
                 << internal::ErrorText(result);
  } else {
    LOG("INFO") << "old policy : " << old_policy
                << ", new policy : " << new_policy
                << ", priority : " << priority;
  }
}

void Thread::RegisterExitHandle(ExitHandle handle) { exit_handle_ = handle; }

void Thread::UnRegisterExitHandle(ExitHandle /*handle*/) {
  exit_handle_ = nullptr;
}

}  // namespace zelvar

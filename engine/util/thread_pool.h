// The decoding thread pool of a model: a FIFO of tasks served by a fixed
// number of worker threads. Each task occupies its worker until its Run
// returns, so at most n tasks run at once and the others wait in order.
//
//   zelvar::ThreadPool pool(4);
//   pool.SetNiceValue(0);           // stored for Start
//   pool.Start();
//   pool.SetName("Asr.ModelImpl");  // needs started threads
//   pool.ScheduleTask(new MyTask);  // the pool owns the task
//   pool.Shutdown();                // queued tasks are deleted unrun
#ifndef ENGINE_UTIL_THREAD_POOL_H_
#define ENGINE_UTIL_THREAD_POOL_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

namespace zelvar {

// A unit of work; deleted by the pool after it has run (or unrun at
// Shutdown).
class Task {
 public:
  virtual ~Task() {}
  virtual void Run() = 0;
};

class ThreadPool;

// One thread of a pool: takes tasks from the front of the queue until the
// pool stops.
class Worker : public Thread {
 public:
  explicit Worker(ThreadPool* pool);
  ~Worker() override;
  void Run() override;

 private:
  ThreadPool* pool_;  // borrowed
};

class ThreadPool {
 public:
  // Creates n joinable workers, not started; none for n <= 0 (such a pool
  // never runs a task).
  explicit ThreadPool(int n);
  // Shutdown.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts every worker.
  void Start();
  // Starts the workers in order until the platform cannot create one: then
  // false with its reason in `error`; the workers started before it run
  // until Shutdown, which joins them.
  bool TryStart(std::string* error);
  // Queues the task at the back and wakes one worker; the pool owns it.
  void ScheduleTask(Task* task);
  // Takes `task` out of the queue and deletes it unrun; true when it was
  // still queued. False when no worker has it queued any more: it runs or
  // has run (it is then not touched, not even read). The caller makes sure
  // that the address names no other task, e.g. by knowing the task has not
  // returned yet.
  bool RemoveTask(const Task* task);
  // Stops and joins the workers (a running task completes first) and
  // deletes the tasks still queued, front to back, without running them.
  // A second call finds nothing to do.
  void Shutdown();

  // Each applies the Thread operation of the same name to every worker, in
  // order. SetNiceValue takes effect at Start; SetName, BindCpu and
  // SetSchedulerPolicy need started workers.
  void SetName(const std::string& name);
  void SetNiceValue(int nice);
  void BindCpu(const std::vector<int>& cpu_ids);
  void SetSchedulerPolicy(const std::string& policy, int priority);
  void RegisterExitHandle(Thread::ExitHandle handle);
  void UnRegisterExitHandle(Thread::ExitHandle handle);

 private:
  friend class Worker;
  friend class ThreadPoolPeer;  // tests

  std::vector<Thread*> workers_;  // owned Workers
  std::deque<Task*> tasks_;       // owned, oldest first
  // Guards tasks_ and stop_; taken before count_mutex_ when both are held.
  Mutex queue_mutex_;
  // Signalled when a task arrives or the pool stops.
  Condition queue_cond_;
  bool stop_ = false;
  Mutex count_mutex_;  // guards running_
  int32_t running_ = 0;
};

}  // namespace zelvar

#endif  // ENGINE_UTIL_THREAD_POOL_H_

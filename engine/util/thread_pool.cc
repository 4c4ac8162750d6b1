/*
 * Hands queued tasks to a fixed set of threads, each looping in Worker::Run. ScheduleTask appends
 * to the shared queue and signals; a waiting worker pops the front task, runs it without holding a
 * lock and deletes it. Shutdown sets the stop flag, wakes the workers, joins the started ones and
 * then deletes what is left in the queue. The queue and the flag share one mutex, while the
 * running count has its own.
 */
#include "engine/util/thread_pool.h"

#include "base/log_lite.h"

namespace zelvar {

Worker::Worker(ThreadPool* pool) : Thread(true), pool_(pool) {}

Worker::~Worker() {}

void Worker::Run() {
  while (true) {
    Task* task = nullptr;
    {
      MutexLock lock(&pool_->queue_mutex_);
      // The condition is tested again after each wake-up, since another worker may have taken the
      // task first.
      while (!pool_->stop_ && pool_->tasks_.empty()) {
        pool_->queue_cond_.Wait(&pool_->queue_mutex_);
      }
      // Stop is tested before the queue is used, so remaining tasks stay there for Shutdown to
      // delete.
      if (pool_->stop_) return;
      task = pool_->tasks_.front();
      pool_->tasks_.pop_front();
    }
    {
      MutexLock lock(&pool_->count_mutex_);
      ++pool_->running_;
    }
    task->Run();
    delete task;
    {
      MutexLock lock(&pool_->count_mutex_);
      --pool_->running_;
    }
  }
}

ThreadPool::ThreadPool(int n) {
  for (int i = 0; i < n; ++i) workers_.push_back(new Worker(this));
}

ThreadPool::~ThreadPool() { Shutdown(); }

void ThreadPool::Start() {
  for (Thread* worker : workers_) worker->Start();
}

bool ThreadPool::TryStart(std::string* error) {
  for (Thread* worker : workers_) {
    if (!worker->TryStart(error)) return false;
  }
  return true;
}

void ThreadPool::ScheduleTask(Task* task) {
  {
    MutexLock queue_lock(&queue_mutex_);
    tasks_.push_back(task);
    MutexLock count_lock(&count_mutex_);
    VLOG(1) << "num task running " << running_ << " num task waiting "
            << tasks_.size();
  }
  queue_cond_.Signal();
}

bool ThreadPool::RemoveTask(const Task* task) {
  Task* removed = nullptr;
  {
    MutexLock lock(&queue_mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (*it == task) {
        removed = *it;
        tasks_.erase(it);
        break;
      }
    }
  }
  // Deleted after the lock is released, so the task's destructor does not run under queue_mutex_;
  // deleting nullptr does nothing.
  delete removed;
  return removed != nullptr;
}

void ThreadPool::Shutdown() {
  {
    MutexLock lock(&queue_mutex_);
    stop_ = true;
    queue_cond_.Broadcast();
  }
  // Joining happens without queue_mutex_, because a worker needs it to return from Wait and see
  // stop_.
  for (Thread* worker : workers_) {
    // A pool that was never started has nothing to join.
    if (worker->tid() != 0) worker->Join();
    delete worker;
  }
  workers_.clear();
  std::deque<Task*> unrun;
  {
    MutexLock lock(&queue_mutex_);
    unrun.swap(tasks_);
  }
  for (Task* task : unrun) delete task;
}

void ThreadPool::SetName(const std::string& name) {
  for (Thread* worker : workers_) worker->SetName(name);
}

void ThreadPool::SetNiceValue(int nice) {
  for (Thread* worker : workers_) worker->SetNiceValue(nice);
}

void ThreadPool::BindCpu(const std::vector<int>& cpu_ids) {
  for (Thread* worker : workers_) worker->BindCpu(cpu_ids);
}

void ThreadPool::SetSchedulerPolicy(const std::string& policy, int priority) {
  for (Thread* worker : workers_) worker->SetSchedulerPolicy(policy, priority);
}

void ThreadPool::RegisterExitHandle(Thread::ExitHandle handle) {
  for (Thread* worker : workers_) worker->RegisterExitHandle(handle);
}

void ThreadPool::UnRegisterExitHandle(Thread::ExitHandle handle) {
  for (Thread* worker : workers_) worker->UnRegisterExitHandle(handle);
}

}  // namespace zelvar

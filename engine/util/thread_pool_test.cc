/*
 * Checks the pool's scheduling order, concurrency limit, removal, shutdown and per-worker settings
 * with tasks that log their own life. A RecordingTask notes its start, end and deletion in a
 * Record shared with the test thread, and may wait at a Latch in between. Tests wait on the
 * Record's condition and open latches instead of sleeping, which keeps the order of events under
 * their control. ThreadPoolPeer reads the pool's private state, taking the matching mutex for the
 * running count and the stop flag.
 */
#include "engine/util/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/address_space_for_test.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"

DECLARE_int32(default_thread_stacksize);

namespace zelvar {

class ThreadPoolPeer {
 public:
  static int32_t Running(ThreadPool* pool) {
    MutexLock lock(&pool->count_mutex_);
    return pool->running_;
  }
  static bool Stopping(ThreadPool* pool) {
    MutexLock lock(&pool->queue_mutex_);
    return pool->stop_;
  }
  // Returns a reference to the pool's own vector, which Shutdown empties, so the workers have to
  // be inspected before that.
  static const std::vector<Thread*>& Workers(const ThreadPool& pool) {
    return pool.workers_;
  }
};

namespace {

// A gate that threads wait at until it is opened.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate lets a thread that arrives after Open pass at once and ignores spurious
    // wake-ups. The gate does not close again, so opening it twice is harmless.
    cond_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// What the tasks of one test record: start order, the largest number
// running at once, how many ran, how many were deleted.
struct Record {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<int> started;
  int running = 0;
  int max_running = 0;
  int finished = 0;
  int deleted = 0;

  // Waits until `count` tasks have started.
  void WaitStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return started.size() >= count; });
  }
  void WaitFinished(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return finished >= count; });
  }
};

class RecordingTask : public Task {
 public:
  RecordingTask(int id, Record* record, Latch* gate = nullptr)
      : id_(id), record_(record), gate_(gate) {}
  ~RecordingTask() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    ++record_->deleted;
  }
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->started.push_back(id_);
      ++record_->running;
      // Updated under the same mutex as the count itself, so no peak between two tasks can be
      // missed.
      if (record_->running > record_->max_running) {
        record_->max_running = record_->running;
      }
      record_->cond.notify_all();
    }
    // The mutex is released before this wait. If it were held, no other task could record its
    // start and WaitStarted in the test thread could not return.
    if (gate_ != nullptr) gate_->Wait();
    std::lock_guard<std::mutex> lock(record_->mutex);
    --record_->running;
    ++record_->finished;
    record_->cond.notify_all();
  }

 private:
  int id_;
  Record* record_;
  Latch* gate_;
};

TEST(ThreadPoolTest, OneWorkerRunsTasksInSchedulingOrder) {
  Record record;
  ThreadPool pool(1);
  pool.Start();
  for (int id = 0; id < 5; ++id) pool.ScheduleTask(new RecordingTask(id, &record));
  // All five must finish before Shutdown, which would delete tasks still queued without running
  // them. The fifth deletion comes after that task's Run, so the count of 5 is certain only once
  // Shutdown has joined the worker.
  record.WaitFinished(5);
  pool.Shutdown();
  EXPECT_EQ(record.started, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(record.max_running, 1);
  EXPECT_EQ(record.deleted, 5);
}

TEST(ThreadPoolTest, AtMostNTasksRunAtOnce) {
  const int n = 3;
  Record record;
  std::vector<Latch> gates(n + 1);
  ThreadPool pool(n);
  pool.Start();
  for (int id = 0; id <= n; ++id) {
    pool.ScheduleTask(new RecordingTask(id, &record, &gates[id]));
  }
  record.WaitStarted(n);
  {
    // With three tasks held at their gates no worker is free, so the fourth cannot have started,
    // however long the test thread took to get here.
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.started.size(), static_cast<size_t>(n));
  }
  // The waiting task starts once one of the running ones returns.
  gates[1].Open();
  record.WaitStarted(n + 1);
  EXPECT_EQ(record.started.back(), n);
  for (Latch& gate : gates) gate.Open();
  record.WaitFinished(n + 1);
  pool.Shutdown();
  EXPECT_EQ(record.max_running, n);
  // A worker lowers the count only after it has run and deleted its task, so zero is guaranteed
  // once Shutdown has joined the workers, not already after WaitFinished.
  EXPECT_EQ(ThreadPoolPeer::Running(&pool), 0);
  EXPECT_EQ(record.deleted, n + 1);
}

TEST(ThreadPoolTest, ShutdownLetsTheRunningTaskEndAndDeletesQueuedOnes) {
  Record record;
  Latch gate;
  ThreadPool pool(1);
  pool.Start();
  pool.ScheduleTask(new RecordingTask(0, &record, &gate));
  pool.ScheduleTask(new RecordingTask(1, &record));
  pool.ScheduleTask(new RecordingTask(2, &record));
  record.WaitStarted(1);
  // A second thread is needed because Shutdown blocks in Join while task 0 waits at the gate.
  // Opening the gate earlier could let the worker take task 1; once stop_ is set, it leaves the
  // loop after task 0 and tasks 1 and 2 are deleted unrun.
  std::thread opener([&] {
    // The running task is let go only once Shutdown has begun.
    while (!ThreadPoolPeer::Stopping(&pool)) std::this_thread::yield();
    gate.Open();
  });
  pool.Shutdown();
  opener.join();
  EXPECT_EQ(record.started, std::vector<int>{0});
  EXPECT_EQ(record.finished, 1);
  EXPECT_EQ(record.deleted, 3);
  EXPECT_EQ(ThreadPoolPeer::Running(&pool), 0);
  // A second Shutdown, and the destructor after it, find nothing to do.
  pool.Shutdown();
  EXPECT_EQ(record.deleted, 3);
}

// A queued task taken out is deleted unrun and the others keep their
// order; the running one, and one already run, are not found.
TEST(ThreadPoolTest, RemoveTaskTakesOnlyAQueuedTaskOut) {
  Record record;
  Latch gate;
  ThreadPool pool(1);
  pool.Start();
  auto* running = new RecordingTask(0, &record, &gate);
  auto* queued = new RecordingTask(1, &record);
  pool.ScheduleTask(running);
  pool.ScheduleTask(queued);
  pool.ScheduleTask(new RecordingTask(2, &record));
  // Makes sure that the worker has already taken task 0 off the queue; before that, RemoveTask
  // would find it there and delete it. The closed gate then keeps it running during both calls.
  record.WaitStarted(1);
  EXPECT_FALSE(pool.RemoveTask(running));
  EXPECT_TRUE(pool.RemoveTask(queued));
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.deleted, 1);
  }
  gate.Open();
  // Only tasks 0 and 2 can finish. Waiting for both keeps Shutdown from deleting task 2 while it
  // is still queued.
  record.WaitFinished(2);
  pool.Shutdown();
  EXPECT_EQ(record.started, (std::vector<int>{0, 2}));
  EXPECT_EQ(record.deleted, 3);
}

TEST(ThreadPoolTest, PoolWithoutWorkersDeletesItsQueuedTask) {
  Record record;
  {
    ThreadPool pool(0);
    pool.Start();
    EXPECT_TRUE(ThreadPoolPeer::Workers(pool).empty());
    pool.ScheduleTask(new RecordingTask(0, &record));
    pool.Shutdown();
    EXPECT_EQ(record.deleted, 1);
  }
  // The constructor's loop does not run for a negative count, so this pool is as empty as one of
  // size 0.
  ThreadPool negative(-2);
  EXPECT_TRUE(ThreadPoolPeer::Workers(negative).empty());
  EXPECT_TRUE(record.started.empty());
  EXPECT_EQ(record.deleted, 1);
}

TEST(ThreadPoolTest, UnstartedPoolShutsDownAndDeletesItsTasks) {
  Record record;
  {
    // Leaving the scope runs the destructor and with it Shutdown, which skips the join for workers
    // whose tid is 0 and deletes the queued task.
    ThreadPool pool(2);
    pool.ScheduleTask(new RecordingTask(0, &record));
  }
  EXPECT_TRUE(record.started.empty());
  EXPECT_EQ(record.deleted, 1);
}

// Runs in a child process, so the stack size flag and the address space cap do not affect other
// tests. With 48 MB of room, one stack of 32 MB leaves 16 MB, too little for the second.
TEST(ThreadPoolTest, TryStartStopsAtTheFirstThreadThePlatformCannotCreate) {
  if (!kAddressSpaceCapUsable) GTEST_SKIP() << kNoAddressSpaceCap;
  // Room for one stack of 32 MB, not for two: the first worker starts, the
  // second is not created, the third not tried; Shutdown joins the first.
  EXPECT_EXIT(
      {
        FLAGS_default_thread_stacksize = 32 << 20;
        ThreadPool pool(3);
        if (!CapAddressSpaceAbove(size_t{48} << 20)) _exit(3);
        std::string error;
        if (pool.TryStart(&error) || error.empty()) _exit(1);
        const std::vector<Thread*>& workers = ThreadPoolPeer::Workers(pool);
        if (workers[0]->tid() == 0 || workers[1]->tid() != 0 ||
            workers[2]->tid() != 0) {
          // The exit codes tell failures apart: 3 when the cap could not be set, 1 when TryStart
          // succeeded or gave no reason, 2 when the wrong workers have a thread.
          _exit(2);
        }
        pool.Shutdown();
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The pool is not started, so the logged numbers are fixed: nothing runs, and the new task counts
// as waiting because it is queued before the message is built.
TEST(ThreadPoolTest, SchedulingLogsTheCountsAtVerbosityOne) {
  const int32_t saved = FLAGS_v;
  FLAGS_v = 1;
  ThreadPool pool(1);
  testing::internal::CaptureStderr();
  Record record;
  pool.ScheduleTask(new RecordingTask(0, &record));
  std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  EXPECT_NE(log.find("num task running 0 num task waiting 1"),
            std::string::npos)
      << log;
}

// Linux limits a thread name to 15 characters and a terminating NUL, so the buffer is large enough
// and the 13 characters of "Asr.ModelImpl" are not cut.
std::string ThreadName(pthread_t tid) {
  char name[32] = {0};
  pthread_getname_np(tid, name, sizeof(name));
  return name;
}

// Atomic because the workers may leave at the same time and each calls the handle.
std::atomic<int> exit_calls{0};
void CountExit(void*) { ++exit_calls; }

TEST(ThreadPoolTest, SettersReachEveryWorker) {
  ThreadPool pool(3);
  pool.SetNiceValue(0);
  pool.RegisterExitHandle(&CountExit);
  pool.Start();
  pool.SetName("Asr.ModelImpl");
  pool.SetSchedulerPolicy("SCHED_OTHER", 0);
  pool.BindCpu({0});
  // A refused binding or policy only logs.
  pool.BindCpu({100000});
  pool.SetSchedulerPolicy("SCHED_FIFO", 99);
  for (Thread* worker : ThreadPoolPeer::Workers(pool)) {
    // pthread_getname_np reads the name the kernel shows in /proc.
    EXPECT_EQ(ThreadName(worker->tid()), "Asr.ModelImpl");
  }
  pool.Shutdown();
  // Read after Shutdown has joined the three workers; one call from each gives 3.
  EXPECT_EQ(exit_calls, 3);
}

}  // namespace
}  // namespace zelvar

// The synchronisation types of the whole system: thin wrappers over one POSIX
// mutex, read-write lock, condition variable or semaphore each, with scoped
// holders. Timed waits measure their deadlines on the monotonic clock, so a
// step of the wall clock neither lengthens nor cuts a wait.
#ifndef BASE_MUTEX_H_
#define BASE_MUTEX_H_

#include <pthread.h>
#include <semaphore.h>

namespace zelvar {

// A normal, non-recursive mutex.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock();
  void Unlock();
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// A mutex that the holding thread may lock again (and must unlock as often).
class RecMutex {
 public:
  RecMutex();
  ~RecMutex();
  RecMutex(const RecMutex&) = delete;
  RecMutex& operator=(const RecMutex&) = delete;
  void Lock();
  void Unlock();
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Locks for its scope; Unlock releases early.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mutex);
  ~MutexLock();
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void Unlock();

 private:
  Mutex* mutex_;
};

class RecMutexLock {
 public:
  explicit RecMutexLock(RecMutex* mutex);
  ~RecMutexLock();
  RecMutexLock(const RecMutexLock&) = delete;
  RecMutexLock& operator=(const RecMutexLock&) = delete;
  void Unlock();

 private:
  RecMutex* mutex_;
};

// A read-write lock: many readers or one writer.
class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void ReadLock();
  void WriteLock();
  bool TryReadLock();
  bool TryWriteLock();
  void Unlock();

 private:
  pthread_rwlock_t rwlock_;
};

class ReadLock {
 public:
  explicit ReadLock(SharedMutex* mutex);
  ~ReadLock();
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex* mutex_;
};

class WriteLock {
 public:
  explicit WriteLock(SharedMutex* mutex);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex* mutex_;
};

// A condition variable used with a Mutex that its waiters hold.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  void Wait(Mutex* mutex);
  // One timed wait of `milliseconds` (0 or negative: none); true when woken
  // (or a spurious wake-up), false when the deadline passed. No predicate:
  // the caller checks its own condition afterwards.
  bool WaitWithTimeout(Mutex* mutex, int milliseconds);
  void Signal();
  void SignalAll();
  // Wakes all waiters, like SignalAll, without checking the result.
  void Broadcast();

 private:
  pthread_cond_t cond_;
};

// The same over a RecMutex.
class RecCondition {
 public:
  RecCondition();
  ~RecCondition();
  RecCondition(const RecCondition&) = delete;
  RecCondition& operator=(const RecCondition&) = delete;
  void Wait(RecMutex* mutex);
  bool WaitWithTimeout(RecMutex* mutex, int milliseconds);
  void Signal();
  void SignalAll();
  void Broadcast();

 private:
  pthread_cond_t cond_;
};

// A counting semaphore. Results are the platform's: 0 success, -1 failure.
class Semaphore {
 public:
  Semaphore(unsigned int initial_count, int process_shared);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  int Wait();
  int Post();
  int TryWait();
  // Waits at most `seconds` + `microseconds`; -1 when the deadline passed.
  int TimeWait(int seconds, int microseconds);
  int GetValue(int* value);

 private:
  sem_t sem_;
};

class SemaphoreLock {
 public:
  explicit SemaphoreLock(Semaphore* semaphore);
  ~SemaphoreLock();
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;
  void Unlock();

 private:
  Semaphore* semaphore_;
};

}  // namespace zelvar

#endif  // BASE_MUTEX_H_

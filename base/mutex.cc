/*
 * Wraps the POSIX thread and semaphore calls in classes that own the native object from
 * constructor to destructor, with scoped locks that acquire on construction and release on
 * destruction. Timed waits share one deadline helper on the monotonic clock, so setting the wall
 * clock does not change their length. Setup of conditions, read-write locks and semaphores is
 * verified with CHECK, while the plain mutex calls drop their results; LogMessage itself locks a
 * Mutex when it writes to a file.
 */
#include "base/mutex.h"

#include <time.h>

#include <cstdint>

#include "base/log_lite.h"

namespace zelvar {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Absolute monotonic deadline `nanos` from now.
struct timespec MonotonicDeadline(int64_t nanos) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t total =
      static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec + nanos;
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(total / kNanosPerSecond);
  deadline.tv_nsec = static_cast<long>(total % kNanosPerSecond);
  // Division truncates towards zero: a total of -1500000000 gives -1 s and -500000000 ns, which
  // becomes -2 s and 500000000 ns, the same instant with tv_nsec in its legal range.
  if (deadline.tv_nsec < 0) {  // a negative wait: a deadline in the past
    deadline.tv_nsec += kNanosPerSecond;
    deadline.tv_sec -= 1;
  }
  return deadline;
}

// A condition measures deadlines on the realtime clock by default. Without setclock it would
// compare them with the wrong clock, and timed waits would end at the wrong moment.
void InitMonotonicCondition(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  CHECK(pthread_condattr_init(&attr) == 0);
  CHECK(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0);
  CHECK(pthread_cond_init(cond, &attr) == 0);
  pthread_condattr_destroy(&attr);
}

// The caller holds `mutex` and holds it again after a wakeup or a timeout. True means woken,
// perhaps spuriously, so the awaited state must be tested again; false covers a timeout and any
// error. The cast precedes the multiplication because 3000 ms is already 3000000000 ns, too much
// for a 32-bit int.
bool TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, int milliseconds) {
  const struct timespec deadline =
      MonotonicDeadline(static_cast<int64_t>(milliseconds) * 1000000);
  return pthread_cond_timedwait(cond, mutex, &deadline) == 0;
}

}  // namespace

Mutex::Mutex() { pthread_mutex_init(&mutex_, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }
void Mutex::Lock() { pthread_mutex_lock(&mutex_); }
void Mutex::Unlock() { pthread_mutex_unlock(&mutex_); }

RecMutex::RecMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}
RecMutex::~RecMutex() { pthread_mutex_destroy(&mutex_); }
void RecMutex::Lock() { pthread_mutex_lock(&mutex_); }
void RecMutex::Unlock() { pthread_mutex_unlock(&mutex_); }

MutexLock::MutexLock(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
MutexLock::~MutexLock() {
  if (mutex_ != nullptr) mutex_->Unlock();
}
// Call it at most once: the null left here makes the destructor skip its release, and a second
// call would go through that null.
void MutexLock::Unlock() {
  mutex_->Unlock();
  mutex_ = nullptr;
}

RecMutexLock::RecMutexLock(RecMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
RecMutexLock::~RecMutexLock() {
  if (mutex_ != nullptr) mutex_->Unlock();
}
void RecMutexLock::Unlock() {
  mutex_->Unlock();
  mutex_ = nullptr;
}

SharedMutex::SharedMutex() {
  CHECK(pthread_rwlock_init(&rwlock_, nullptr) == 0) << "Fail to init rwlock";
}
SharedMutex::~SharedMutex() {
  CHECK(pthread_rwlock_destroy(&rwlock_) == 0) << "Fail to destroy rwlock";
}
void SharedMutex::ReadLock() { pthread_rwlock_rdlock(&rwlock_); }
void SharedMutex::WriteLock() { pthread_rwlock_wrlock(&rwlock_); }
bool SharedMutex::TryReadLock() { return pthread_rwlock_tryrdlock(&rwlock_) == 0; }
bool SharedMutex::TryWriteLock() { return pthread_rwlock_trywrlock(&rwlock_) == 0; }
void SharedMutex::Unlock() { pthread_rwlock_unlock(&rwlock_); }

ReadLock::ReadLock(SharedMutex* mutex) : mutex_(mutex) { mutex_->ReadLock(); }
ReadLock::~ReadLock() { mutex_->Unlock(); }
WriteLock::WriteLock(SharedMutex* mutex) : mutex_(mutex) { mutex_->WriteLock(); }
WriteLock::~WriteLock() { mutex_->Unlock(); }

Condition::Condition() { InitMonotonicCondition(&cond_); }
Condition::~Condition() { CHECK(pthread_cond_destroy(&cond_) == 0); }
void Condition::Wait(Mutex* mutex) {
  CHECK(pthread_cond_wait(&cond_, mutex->native()) == 0);
}
bool Condition::WaitWithTimeout(Mutex* mutex, int milliseconds) {
  return TimedWait(&cond_, mutex->native(), milliseconds);
}
void Condition::Signal() { CHECK(pthread_cond_signal(&cond_) == 0); }
void Condition::SignalAll() { CHECK(pthread_cond_broadcast(&cond_) == 0); }
void Condition::Broadcast() { pthread_cond_broadcast(&cond_); }

RecCondition::RecCondition() { InitMonotonicCondition(&cond_); }
RecCondition::~RecCondition() { CHECK(pthread_cond_destroy(&cond_) == 0); }
// Hold `mutex` exactly once here: the wait gives up a single level, so a deeper hold would keep
// other threads out while this one sleeps.
void RecCondition::Wait(RecMutex* mutex) {
  CHECK(pthread_cond_wait(&cond_, mutex->native()) == 0);
}
bool RecCondition::WaitWithTimeout(RecMutex* mutex, int milliseconds) {
  return TimedWait(&cond_, mutex->native(), milliseconds);
}
void RecCondition::Signal() { CHECK(pthread_cond_signal(&cond_) == 0); }
void RecCondition::SignalAll() { CHECK(pthread_cond_broadcast(&cond_) == 0); }
void RecCondition::Broadcast() { pthread_cond_broadcast(&cond_); }

// A process_shared of 0 serves the threads of one process; any other value needs the object to lie
// in memory the processes share.
Semaphore::Semaphore(unsigned int initial_count, int process_shared) {
  CHECK(sem_init(&sem_, process_shared, initial_count) == 0);
}
Semaphore::~Semaphore() { sem_destroy(&sem_); }
int Semaphore::Wait() { return sem_wait(&sem_); }
int Semaphore::Post() { return sem_post(&sem_); }
int Semaphore::TryWait() { return sem_trywait(&sem_); }
int Semaphore::GetValue(int* value) { return sem_getvalue(&sem_, value); }

// Returns 0 once the count is taken, otherwise -1, with errno ETIMEDOUT when time ran out. The two
// parts add up: 1 and 500000 wait 1500000000 ns. The probe catches a failing clock, which
// MonotonicDeadline does not report.
int Semaphore::TimeWait(int seconds, int microseconds) {
  struct timespec probe;
  if (clock_gettime(CLOCK_MONOTONIC, &probe) != 0) {
    LOG("ERROR") << "get clock time error!";
    return -1;
  }
  const int64_t nanos = static_cast<int64_t>(seconds) * kNanosPerSecond +
                        static_cast<int64_t>(microseconds) * 1000;
  const struct timespec deadline = MonotonicDeadline(nanos);
  return sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline);
}

SemaphoreLock::SemaphoreLock(Semaphore* semaphore) : semaphore_(semaphore) {
  semaphore_->Wait();
}
SemaphoreLock::~SemaphoreLock() {
  if (semaphore_ != nullptr) semaphore_->Post();
}
void SemaphoreLock::Unlock() {
  semaphore_->Post();
  semaphore_ = nullptr;
}

}  // namespace zelvar

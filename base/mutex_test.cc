#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace zelvar {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ConditionTest, WaitWithTimeoutOfZeroOrNegativeReturnsFalseAtOnce) {
  Mutex mutex;
  Condition cond;
  for (int ms : {0, -5, -100000}) {
    MutexLock lock(&mutex);
    const auto start = Clock::now();
    EXPECT_FALSE(cond.WaitWithTimeout(&mutex, ms)) << ms;
    EXPECT_LT(SecondsSince(start), 0.5) << ms;
  }
}

TEST(ConditionTest, WaitWithTimeoutTimesOutAfterTheGivenMilliseconds) {
  Mutex mutex;
  Condition cond;
  MutexLock lock(&mutex);
  const auto start = Clock::now();
  bool woken = cond.WaitWithTimeout(&mutex, 1500);
  const double waited = SecondsSince(start);
  if (!woken) {  // a spurious wake-up may end it early; a timeout may not
    EXPECT_GE(waited, 1.45);
  }
}

TEST(ConditionTest, WaitWithTimeoutReturnsTrueWhenSignalled) {
  Mutex mutex;
  Condition cond;
  bool ready = false;
  std::thread signaller([&] {
    MutexLock lock(&mutex);
    ready = true;
    cond.Signal();
  });
  {
    MutexLock lock(&mutex);
    while (!ready) {
      cond.WaitWithTimeout(&mutex, 60000);
    }
  }
  signaller.join();
  EXPECT_TRUE(ready);
}

// Both SignalAll and Broadcast must wake every waiter.
TEST(ConditionTest, SignalAllAndBroadcastWakeEveryWaiter) {
  for (bool use_broadcast : {false, true}) {
    Mutex mutex;
    Condition cond;
    bool go = false;
    int waiting = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        MutexLock lock(&mutex);
        ++waiting;
        while (!go) cond.Wait(&mutex);
        ++woken;
      });
    }
    for (;;) {
      MutexLock lock(&mutex);
      if (waiting == 4) break;
      lock.Unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      MutexLock lock(&mutex);
      go = true;
      if (use_broadcast) cond.Broadcast(); else cond.SignalAll();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), 4) << (use_broadcast ? "Broadcast" : "SignalAll");
  }
}

TEST(MutexLockTest, EarlyUnlockReleasesOnce) {
  Mutex mutex;
  {
    MutexLock lock(&mutex);
    lock.Unlock();
    // Another holder can take it now...
    std::thread([&] { MutexLock inner(&mutex); }).join();
    // ...and holds it when the early-unlocked guard goes out of scope.
    mutex.Lock();
  }
  // The guard's destructor did not unlock a second time: the mutex is still
  // held, so another thread cannot take it.
  int try_result = 0;
  std::thread([&] { try_result = pthread_mutex_trylock(mutex.native()); })
      .join();
  EXPECT_EQ(try_result, EBUSY);
  mutex.Unlock();
}

TEST(RecMutexTest, SameThreadLocksTwiceAndMustUnlockTwice) {
  RecMutex mutex;
  mutex.Lock();
  mutex.Lock();
  std::atomic<bool> taken{false};
  std::thread other([&] {
    RecMutexLock lock(&mutex);
    taken = true;
  });
  mutex.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST(SharedMutexTest, TryLocksOnAFreeLockSucceed) {
  SharedMutex mutex;
  EXPECT_TRUE(mutex.TryReadLock());
  mutex.Unlock();
  EXPECT_TRUE(mutex.TryWriteLock());
  mutex.Unlock();
}

TEST(SharedMutexTest, ReadersShareWritersAreAlone) {
  SharedMutex mutex;
  {
    ReadLock reader(&mutex);
    // A second reader is admitted while the first holds it...
    bool second_reader = false;
    std::thread([&] {
      second_reader = mutex.TryReadLock();
      if (second_reader) mutex.Unlock();
    }).join();
    EXPECT_TRUE(second_reader);
    // ...a writer is not.
    bool writer = true;
    std::thread([&] {
      writer = mutex.TryWriteLock();
      if (writer) mutex.Unlock();
    }).join();
    EXPECT_FALSE(writer);
  }
  {
    WriteLock writer(&mutex);
    bool reader = true;
    std::thread([&] {
      reader = mutex.TryReadLock();
      if (reader) mutex.Unlock();
    }).join();
    EXPECT_FALSE(reader);
  }
}

TEST(SemaphoreTest, TimeWaitTimesOutAfterSecondsPlusMicroseconds) {
  struct Case {
    int seconds;
    int micros;
  } cases[] = {{1, 500000}, {0, 1500000}};
  for (const Case& c : cases) {
    Semaphore sem(0, 0);
    const auto start = Clock::now();
    EXPECT_EQ(sem.TimeWait(c.seconds, c.micros), -1);
    const double waited = SecondsSince(start);
    EXPECT_GE(waited, 1.45) << c.seconds << "s " << c.micros << "us";
  }
}

TEST(SemaphoreTest, TimeWaitReturnsZeroWhenPosted) {
  Semaphore sem(0, 0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.Post();
  });
  EXPECT_EQ(sem.TimeWait(60, 0), 0);
  poster.join();
}

TEST(SemaphoreTest, CountsAndTryWait) {
  Semaphore sem(2, 0);
  int value = -1;
  EXPECT_EQ(sem.GetValue(&value), 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(sem.TryWait(), 0);
  EXPECT_EQ(sem.Wait(), 0);
  EXPECT_EQ(sem.TryWait(), -1);
  {
    sem.Post();
    SemaphoreLock lock(&sem);  // takes the one count
    sem.GetValue(&value);
    EXPECT_EQ(value, 0);
  }
  sem.GetValue(&value);
  EXPECT_EQ(value, 1);  // given back at the end of the scope
}

TEST(SemaphoreLockTest, EarlyUnlockPostsOnce) {
  Semaphore sem(1, 0);
  {
    SemaphoreLock lock(&sem);
    lock.Unlock();
  }
  int value = 0;
  sem.GetValue(&value);
  EXPECT_EQ(value, 1);
}

}  // namespace
}  // namespace zelvar

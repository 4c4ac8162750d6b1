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

// Condition over Mutex and RecCondition over RecMutex share one contract.
template <class M, class C, class L>
struct SyncTypes {
  using MutexType = M;
  using ConditionType = C;
  using LockType = L;
};

template <class T>
class ConditionTest : public testing::Test {};

using ConditionTypes =
    testing::Types<SyncTypes<Mutex, Condition, MutexLock>,
                   SyncTypes<RecMutex, RecCondition, RecMutexLock>>;
TYPED_TEST_SUITE(ConditionTest, ConditionTypes);

TYPED_TEST(ConditionTest, WaitWithTimeoutOfZeroOrNegativeReturnsFalse) {
  typename TypeParam::MutexType mutex;
  typename TypeParam::ConditionType cond;
  for (int ms : {0, -5, -100000}) {
    typename TypeParam::LockType lock(&mutex);
    EXPECT_FALSE(cond.WaitWithTimeout(&mutex, ms)) << ms;
  }
}

TYPED_TEST(ConditionTest, WaitWithTimeoutTimesOutAfterTheGivenMilliseconds) {
  typename TypeParam::MutexType mutex;
  typename TypeParam::ConditionType cond;
  typename TypeParam::LockType lock(&mutex);
  // Nobody signals: a wait may end early only by a spurious wake-up (true),
  // so one of a few waits must time out, and not before its deadline.
  bool timed_out = false;
  for (int attempt = 0; attempt < 3 && !timed_out; ++attempt) {
    const auto start = Clock::now();
    if (!cond.WaitWithTimeout(&mutex, 40)) {
      timed_out = true;
      EXPECT_GE(SecondsSince(start), 0.039);
    }
  }
  EXPECT_TRUE(timed_out);
}

TYPED_TEST(ConditionTest, WaitWithTimeoutReturnsTrueWhenSignalled) {
  typename TypeParam::MutexType mutex;
  typename TypeParam::ConditionType cond;
  typename TypeParam::LockType lock(&mutex);
  // The signaller needs the mutex, which the waiter gives up only once it is
  // parked in the wait: the signal cannot come before the wait.
  std::thread signaller([&] {
    typename TypeParam::LockType inner(&mutex);
    cond.Signal();
  });
  EXPECT_TRUE(cond.WaitWithTimeout(&mutex, 60000));
  lock.Unlock();
  signaller.join();
}

// Both SignalAll and Broadcast must wake every waiter.
TYPED_TEST(ConditionTest, SignalAllAndBroadcastWakeEveryWaiter) {
  for (bool use_broadcast : {false, true}) {
    typename TypeParam::MutexType mutex;
    typename TypeParam::ConditionType cond;
    bool go = false;
    int waiting = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        typename TypeParam::LockType lock(&mutex);
        ++waiting;
        while (!go) cond.Wait(&mutex);
        ++woken;
      });
    }
    for (;;) {
      typename TypeParam::LockType lock(&mutex);
      if (waiting == 4) break;
      lock.Unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      typename TypeParam::LockType lock(&mutex);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  // 40 ms each: from the microseconds alone, and with whole seconds carried
  // out of the microseconds into the seconds.
  struct Case {
    int seconds;
    int micros;
  } cases[] = {{0, 40000}, {-1, 1040000}};
  for (const Case& c : cases) {
    Semaphore sem(0, 0);
    const auto start = Clock::now();
    EXPECT_EQ(sem.TimeWait(c.seconds, c.micros), -1);
    const double waited = SecondsSince(start);
    EXPECT_GE(waited, 0.039) << c.seconds << "s " << c.micros << "us";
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

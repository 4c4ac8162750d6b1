#include "server/framework/timer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "server/framework/time_ticks.h"

namespace zelvar {
namespace {

// Counts callback runs and lets a test wait for the n-th.
struct Firings {
  Mutex mutex;
  Condition fired;
  int count = 0;
  TimeTicks last;

  Timer::Callback Callback() {
    return [this] {
      MutexLock lock(&mutex);
      ++count;
      last = TimeTicks::Now();
      fired.SignalAll();
    };
  }
  // False when fewer than `n` runs happened within a generous guard.
  bool WaitFor(int n) {
    const TimeTicks deadline =
        TimeTicks::Now() + TimeDelta::FromMilliseconds(10000);
    MutexLock lock(&mutex);
    while (count < n) {
      if (deadline < TimeTicks::Now()) return false;
      fired.WaitWithTimeout(&mutex, 10);
    }
    return true;
  }
  int Count() {
    MutexLock lock(&mutex);
    return count;
  }
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(TimerTest, FiresOnceAfterItsTime) {
  Firings firings;
  const TimeTicks start = TimeTicks::Now();
  Timer timer(0.03, firings.Callback(), false);
  ASSERT_TRUE(firings.WaitFor(1));
  EXPECT_GE((firings.last - start).InMilliseconds(), 30);
  SleepMs(80);
  EXPECT_EQ(firings.Count(), 1);
}

TEST(TimerTest, RestartCountsTheTimeAgainFromNow) {
  Firings firings;
  const TimeTicks start = TimeTicks::Now();
  Timer timer(0.1, firings.Callback(), false);
  SleepMs(60);
  const TimeTicks restarted = TimeTicks::Now();
  timer.Restart();
  ASSERT_TRUE(firings.WaitFor(1));
  EXPECT_GE((firings.last - restarted).InMilliseconds(), 100);
  EXPECT_GE((firings.last - start).InMilliseconds(), 160);
  // A restart after firing arms the timer again.
  timer.Restart();
  ASSERT_TRUE(firings.WaitFor(2));
}

TEST(TimerTest, CancelAndDestructionPreventTheCallback) {
  Firings firings;
  Timer cancelled(0.02, firings.Callback(), false);
  cancelled.Cancel();
  { Timer destroyed(0.02, firings.Callback(), false); }
  SleepMs(80);
  EXPECT_EQ(firings.Count(), 0);
  cancelled.Restart();  // a cancelled timer can be started again
  ASSERT_TRUE(firings.WaitFor(1));
}

TEST(TimerTest, DestructionWaitsForARunningCallback) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<Timer>(
      0.0,
      [&] {
        entered = true;
        SleepMs(50);
        finished = true;
      },
      false);
  while (!entered) std::this_thread::yield();
  timer.reset();
  EXPECT_TRUE(finished);
}

TEST(TimerDeathTest, RefusesRepeatingAndDestructionByItsOwnCallback) {
  EXPECT_DEATH(Timer(1, [] {}, true), "a repeating timer is not supported");
  EXPECT_DEATH(
      {
        Timer* timer = nullptr;
        Mutex mutex;
        mutex.Lock();  // held until the timer pointer is set
        timer = new Timer(
            0.0,
            [&] {
              mutex.Lock();
              delete timer;
            },
            false);
        mutex.Unlock();
        for (;;) SleepMs(10);
      },
      "a timer must not be destroyed by its own callback");
}

}  // namespace
}  // namespace zelvar

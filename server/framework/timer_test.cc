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

// The checks below need this thread to reach Restart, Cancel or the
// destructor before a timer's first deadline, which a loaded or instrumented
// machine can miss (starting a thread, or waking from a sleep, can take
// longer than a short time). Each attempt measures that it did; an attempt
// that did not says nothing about the timer and is made again with twice the
// time, up to this bound.
constexpr int kLongestMs = 20000;

TEST(TimerTest, RestartCountsTheTimeAgainFromNow) {
  for (int ms = 100;; ms *= 2) {
    ASSERT_LE(ms, kLongestMs) << "never restarted before the deadline";
    Firings firings;
    const TimeTicks start = TimeTicks::Now();
    Timer timer(ms / 1000.0, firings.Callback(), false);
    SleepMs(ms * 6 / 10);
    const TimeTicks restarted = TimeTicks::Now();
    timer.Restart();
    if ((TimeTicks::Now() - start).InMilliseconds() >= ms) continue;
    ASSERT_TRUE(firings.WaitFor(1));
    EXPECT_GE((firings.last - restarted).InMilliseconds(), ms);
    EXPECT_GE((firings.last - start).InMilliseconds(), ms * 16 / 10);
    // A restart after firing arms the timer again.
    timer.Restart();
    ASSERT_TRUE(firings.WaitFor(2));
    return;
  }
}

TEST(TimerTest, CancelAndDestructionPreventTheCallback) {
  for (int ms = 20;; ms *= 2) {
    ASSERT_LE(ms, kLongestMs) << "never cancelled before the deadline";
    Firings firings;
    const TimeTicks start = TimeTicks::Now();
    Timer cancelled(ms / 1000.0, firings.Callback(), false);
    cancelled.Cancel();
    { Timer destroyed(ms / 1000.0, firings.Callback(), false); }
    if ((TimeTicks::Now() - start).InMilliseconds() >= ms) continue;
    SleepMs(ms + 60);  // past both deadlines
    EXPECT_EQ(firings.Count(), 0);
    cancelled.Restart();  // a cancelled timer can be started again
    ASSERT_TRUE(firings.WaitFor(1));
    return;
  }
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

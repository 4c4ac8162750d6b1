/*
 * One worker thread per timer sleeps on a condition until the deadline passes, then runs the
 * callback. Restart, Cancel and the destructor only change the deadline or flags under the mutex
 * and signal; Loop rechecks them after each wake.
 */
#include "server/framework/timer.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>

#include "base/log_lite.h"
#include "base/thread.h"

namespace zelvar {

class Timer::Worker : public Thread {
 public:
  explicit Worker(Timer* timer) : Thread(true), timer_(timer) {}
  void Run() override { timer_->Loop(); }

 private:
  Timer* timer_;
};

Timer::Timer(double seconds, Callback callback, bool repeat)
    : duration_(TimeDelta::FromMicroseconds(
          static_cast<int64_t>(std::llround(seconds * 1e6)))),
      callback_(std::move(callback)) {
  CHECK(!repeat) << " a repeating timer is not supported";
  // Set before the worker starts, since Loop reads the deadline as soon as it runs.
  deadline_ = TimeTicks::Now() + duration_;
  worker_ = std::make_unique<Worker>(this);
  worker_->Start();
}

Timer::~Timer() {
  // Joining the worker from its own callback would wait for itself.
  CHECK(!pthread_equal(pthread_self(), worker_->tid()))
      << " a timer must not be destroyed by its own callback";
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    wake_.SignalAll();
  }
  worker_->Join();
}

void Timer::Restart() {
  MutexLock lock(&mutex_);
  deadline_ = TimeTicks::Now() + duration_;
  armed_ = true;
  wake_.SignalAll();
}

void Timer::Cancel() {
  MutexLock lock(&mutex_);
  armed_ = false;
  wake_.SignalAll();
}

void Timer::Loop() {
  mutex_.Lock();
  while (!stopping_) {
    if (!armed_) {
      wake_.Wait(&mutex_);
      continue;
    }
    const int64_t remaining_us = (deadline_ - TimeTicks::Now()).InMicroseconds();
    if (remaining_us > 0) {
      // Rounded up, so the wait never ends before the deadline.
      const int64_t ms = (remaining_us + 999) / 1000;
      wake_.WaitWithTimeout(&mutex_, ms > INT32_MAX ? INT32_MAX
                                                    : static_cast<int>(ms));
      continue;
    }
    // Disarmed before the callback and unlocked during it, so a Restart made meanwhile, even by
    // the callback itself, neither blocks nor gets lost.
    armed_ = false;
    mutex_.Unlock();
    callback_();
    mutex_.Lock();
  }
  mutex_.Unlock();
}

}  // namespace zelvar

// A one-shot timer that runs a callback on a thread of its own once its time
// has passed, counted on the monotonic clock from construction or from the
// last Restart:
//
//   zelvar::Timer timer(5, [this] { queue->Push(timeout_message); }, false);
//   timer.Restart();   // on every audio message: count the 5 s again
//   timer.Cancel();    // the utterance ended
//
// Restart, Cancel and destruction wake the timer's thread at once. The
// destructor stops the timer and waits for a callback that is running, so no
// callback outlives the timer's owner.
#ifndef SERVER_FRAMEWORK_TIMER_H_
#define SERVER_FRAMEWORK_TIMER_H_

#include <functional>
#include <memory>

#include "base/mutex.h"
#include "server/framework/time_ticks.h"

namespace zelvar {

class Timer {
 public:
  using Callback = std::function<void()>;

  // Starts counting `seconds` (fractions allowed). `repeat` must be false:
  // the timer runs its callback once per start.
  Timer(double seconds, Callback callback, bool repeat);
  // Must not run on the timer's own callback.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the count again from now, also after the timer fired or was
  // cancelled.
  void Restart();
  // Stops the count; the callback does not run until the next Restart.
  void Cancel();

 private:
  class Worker;

  // The timer thread's body.
  void Loop();

  const TimeDelta duration_;
  const Callback callback_;
  Mutex mutex_;
  Condition wake_;
  TimeTicks deadline_;
  bool armed_ = true;
  bool stopping_ = false;
  std::unique_ptr<Worker> worker_;
};

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_TIMER_H_

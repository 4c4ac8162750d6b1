// Monotonic time points and durations for measuring how long a request took:
//
//   zelvar::TimeTicks start = zelvar::TimeTicks::Now();
//   ...
//   int64_t ms = (zelvar::TimeTicks::Now() - start).InMilliseconds();
#ifndef SERVER_FRAMEWORK_TIME_TICKS_H_
#define SERVER_FRAMEWORK_TIME_TICKS_H_

#include <cstdint>

namespace zelvar {

class TimeDelta {
 public:
  TimeDelta() = default;
  static TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
  // Whole milliseconds, rounded toward zero.
  int64_t InMilliseconds() const { return us_ / 1000; }
  int64_t InMicroseconds() const { return us_; }

 private:
  explicit TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// A point on the monotonic clock, which a step of the wall clock does not
// move.
class TimeTicks {
 public:
  TimeTicks() = default;
  static TimeTicks Now();
  TimeDelta operator-(const TimeTicks& other) const {
    return TimeDelta::FromMicroseconds(us_ - other.us_);
  }
  TimeTicks operator+(const TimeDelta& delta) const {
    return TimeTicks(us_ + delta.InMicroseconds());
  }
  bool operator<(const TimeTicks& other) const { return us_ < other.us_; }

 private:
  explicit TimeTicks(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_TIME_TICKS_H_

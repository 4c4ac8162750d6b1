// A timer for measuring how long a step takes. It reads the monotonic
// clock, so a change of the wall clock neither lengthens nor cuts a measured
// interval (lattice determinisation compares it with its timeout).
#ifndef UTIL_TIMER_H_
#define UTIL_TIMER_H_

#include <time.h>

namespace kaldi {

class Timer {
 public:
  Timer() { Reset(); }

  // Starts measuring again from now.
  void Reset() { clock_gettime(CLOCK_MONOTONIC, &start_); }

  // Seconds since construction or the last Reset.
  double Elapsed() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start_.tv_sec) +
           (now.tv_nsec - start_.tv_nsec) / 1000000000.0;
  }

 private:
  struct timespec start_;
};

}  // namespace kaldi

#endif  // UTIL_TIMER_H_

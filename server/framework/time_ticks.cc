/*
 * Reads CLOCK_MONOTONIC as whole microseconds: 2 s and 1999 ns become 2000001.
 */
#include "server/framework/time_ticks.h"

#include <time.h>

namespace zelvar {

TimeTicks TimeTicks::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeTicks(static_cast<int64_t>(ts.tv_sec) * 1000000 +
                   ts.tv_nsec / 1000);
}

}  // namespace zelvar

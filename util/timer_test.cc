#include "util/timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kaldi {
namespace {

TEST(Timer, MeasuresASleepAndRestartsOnReset) {
  Timer timer;
  usleep(20000);
  const double first = timer.Elapsed();
  EXPECT_GE(first, 0.019);
  EXPECT_LT(first, 5.0);              // generous: only a sanity bound
  EXPECT_GE(timer.Elapsed(), first);  // monotonic
  timer.Reset();
  EXPECT_LT(timer.Elapsed(), first);
  EXPECT_GE(timer.Elapsed(), 0.0);
}

}  // namespace
}  // namespace kaldi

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
  EXPECT_GE(timer.Elapsed(), first);  // monotonic
  // Reset starts `timer` again after `witness` started, so `timer`, read
  // first, shows less time than `witness`; without the reset it would show
  // the 20 ms more.
  const Timer witness;
  timer.Reset();
  const double since_reset = timer.Elapsed();
  EXPECT_LE(since_reset, witness.Elapsed());
  EXPECT_GE(since_reset, 0.0);
}

}  // namespace
}  // namespace kaldi

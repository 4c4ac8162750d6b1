// Latency of the timed waits and timers under the rest of the system: a
// condition wait with a deadline already passed (what a poller pays when it
// finds nothing to wait for), a semaphore wait likewise, and one reset and
// reading of the toolkit timer. Figures are nanoseconds per call.
#include <benchmark/benchmark.h>

#include "base/mutex.h"
#include "util/timer.h"

namespace {

void BM_ConditionWaitWithZeroTimeout(benchmark::State& state) {
  zelvar::Mutex mutex;
  zelvar::Condition cond;
  zelvar::MutexLock lock(&mutex);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cond.WaitWithTimeout(&mutex, 0));
  }
}
BENCHMARK(BM_ConditionWaitWithZeroTimeout);

void BM_SemaphoreTimeWaitWithZeroTimeout(benchmark::State& state) {
  zelvar::Semaphore sem(0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(sem.TimeWait(0, 0));
}
BENCHMARK(BM_SemaphoreTimeWaitWithZeroTimeout);

void BM_TimerResetAndElapsed(benchmark::State& state) {
  kaldi::Timer timer;
  for (auto _ : state) {
    timer.Reset();
    benchmark::DoNotOptimize(timer.Elapsed());
  }
}
BENCHMARK(BM_TimerResetAndElapsed);

}  // namespace

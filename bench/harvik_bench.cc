// The batch tool's worker loop over the demo model: every worker owns one
// session caller and takes waves from a shared queue until it is empty, as
// the tool's workers do (without writing records). 64 copies of the demo
// sample at 1, 2, 4 and 8 workers.
//
// Counters: the real-time factor in total (wall time over audio time) and
// per worker (each worker's processing time over its audio time), waves per
// second, and the latency of finishing an utterance
// (FinishDecodingAndGetResult after the last chunk), median and 95th
// percentile, in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/concurrent_queue.h"
#include "base/file/proto_util.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel_util.h"

namespace {

constexpr int kWaves = 64;

std::string DemoDir() { return std::string(ZELVAR_BUILD_DIR) + "/testdata/demo"; }

zelvar::Morwick* DemoModel() {
  static zelvar::Morwick* model = [] {
    zelvar::MorwickParams params;
    zelvar::ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                "$model_path", DemoDir(), &params);
    return new zelvar::Morwick(params);
  }();
  return model;
}

struct WorkerTotals {
  double process_ms = 0;
  double audio_ms = 0;
  std::vector<double> latencies_ms;
};

void RunWorker(zelvar::ConcurrentQueue<std::string>* queue,
               WorkerTotals* totals) {
  zelvar::VantrelCaller caller(*DemoModel(), nullptr, nullptr, {}, nullptr, 1,
                               0, 0, 0, 200, 6, 0.4f);
  caller.set_disable_silence_detection(true);
  caller.set_stop_after_endpointer(true);
  caller.recognizer()->DisableDynamicBeam();
  std::string path;
  while (queue->TryPop(path)) {
    caller.DecodeWaveform(path, {}, "bench");
    totals->process_ms += caller.process_time_ms();
    totals->audio_ms += caller.duration_ms();
    totals->latencies_ms.push_back(caller.latency_ms());
  }
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * (values.size() - 1) + 0.5);
  return values[at];
}

void BM_WorkerLoop(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const std::string sample = DemoDir() + "/sample.wav";
  DemoModel();  // loaded once, outside the timing
  std::vector<double> latencies;
  double wall_s = 0, process_ms = 0, audio_ms = 0;
  int64_t waves = 0;
  for (auto _ : state) {
    zelvar::ConcurrentQueue<std::string> queue;
    for (int i = 0; i < kWaves; ++i) queue.Push(sample);
    std::vector<WorkerTotals> totals(workers);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back(RunWorker, &queue, &totals[i]);
    }
    for (std::thread& thread : threads) thread.join();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                            start)
                  .count();
    for (const WorkerTotals& t : totals) {
      process_ms += t.process_ms;
      audio_ms += t.audio_ms;
      latencies.insert(latencies.end(), t.latencies_ms.begin(),
                       t.latencies_ms.end());
    }
    waves += kWaves;
  }
  state.counters["rtf_total"] = wall_s * 1000 / audio_ms;
  state.counters["rtf_per_worker"] = process_ms / audio_ms;
  state.counters["waves_per_s"] = waves / wall_s;
  state.counters["finish_ms_p50"] = Percentile(latencies, 0.5);
  state.counters["finish_ms_p95"] = Percentile(latencies, 0.95);
}
BENCHMARK(BM_WorkerLoop)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

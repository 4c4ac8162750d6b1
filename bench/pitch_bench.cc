// Pitch tracking speed: the real-time factor of the online tracker on one
// core (seconds of computation per second of 16 kHz audio, fed in the pitch
// input's 100 ms chunks), the downsampling resampler's throughput, and one
// trellis step with the bounded and the exhaustive predecessor search.
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "engine/frontend/online_pitch.h"
#include "engine/frontend/pitch_trellis.h"
#include "engine/frontend/resample.h"

namespace {

const double kPi = 3.14159265358979323846;

// Voice-like audio: a harmonic tone whose pitch glides between 100 and
// 250 Hz, with pauses and background noise.
kaldi::Vector<float> SyntheticSpeech(double seconds) {
  const int32_t n = static_cast<int32_t>(seconds * 16000);
  kaldi::Vector<float> wave(n);
  std::mt19937 gen(1);
  std::normal_distribution<float> noise(0.0f, 100.0f);
  double phase = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double f0 = 175.0 + 75.0 * std::sin(2 * kPi * 0.3 * t);
    phase += 2 * kPi * f0 / 16000.0;
    double value = 0.0;
    if (std::fmod(t, 2.0) < 1.6) {
      for (int h = 1; h <= 6; ++h) value += std::sin(h * phase) / h;
    }
    wave(i) = static_cast<float>(5000.0 * value) + noise(gen);
  }
  return wave;
}

// Seconds of computation per second of audio, on one thread.
void BM_PitchRealTimeFactor(benchmark::State& state) {
  const double seconds = 20.0;
  const kaldi::Vector<float> wave = SyntheticSpeech(seconds);
  kaldi::PitchExtractionOptions opts;
  const int32_t chunk = opts.pitch_chunk_size;
  kaldi::Vector<float> row(2);
  for (auto _ : state) {
    kaldi::OnlinePitchFeature pitch(opts);
    for (int32_t pos = 0; pos < wave.Dim(); pos += chunk) {
      const int32_t len = std::min(chunk, wave.Dim() - pos);
      pitch.AcceptWaveform(wave.Range(pos, len));
    }
    pitch.InputFinished();
    for (int32_t t = 0; t < pitch.NumFramesReady(); ++t) {
      pitch.GetFrame(t, &row);
    }
    benchmark::DoNotOptimize(row.Data());
  }
  state.counters["rtf"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate |
                   benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PitchRealTimeFactor)->Unit(benchmark::kMillisecond);

// 16 kHz to 4 kHz with the tracker's filter, in 100 ms chunks.
void BM_LinearResample16kTo4k(benchmark::State& state) {
  const kaldi::Vector<float> wave = SyntheticSpeech(10.0);
  kaldi::Vector<float> out;
  for (auto _ : state) {
    kaldi::LinearResample resampler(16000, 4000, 1000.0f, 1);
    for (int32_t pos = 0; pos < wave.Dim(); pos += 1600) {
      resampler.Resample(wave.Range(pos, 1600), false, &out);
      benchmark::DoNotOptimize(out.Data());
    }
  }
  state.SetItemsProcessed(state.iterations() * wave.Dim());
}
BENCHMARK(BM_LinearResample16kTo4k)->Unit(benchmark::kMillisecond);

// One trellis column of the default 417 states; argument 1 selects the
// exhaustive search. The previous costs have several valleys, as after a
// frame whose NCCF peaks at a lag and its multiples.
void BM_PitchTrellisStep(benchmark::State& state) {
  kaldi::PitchExtractionOptions opts;
  kaldi::Vector<float> lags;
  kaldi::SelectLags(opts, &lags);
  const int32_t n = lags.Dim();
  kaldi::Vector<float> nccf(n), prev(n), next(n);
  for (int32_t i = 0; i < n; ++i) {
    nccf(i) = std::sin(i * 0.05f) * 0.8f;
    prev(i) = 1.0f - 0.8f * std::cos(i * 0.045f) + 0.002f * i;
  }
  const double step = std::log(1.0 + opts.delta_pitch);
  const float sq_log_step = static_cast<float>(step * step);
  kaldi::PitchFrameInfo first(n);
  kaldi::PitchFrameInfo column(&first);
  std::vector<std::pair<int32_t, int32_t>> bounds;
  kaldi::pitch_use_naive_search = state.range(0) != 0;
  for (auto _ : state) {
    column.ComputeBacktraces(opts, sq_log_step, nccf, lags, prev, &bounds,
                             &next);
    benchmark::DoNotOptimize(next.Data());
  }
  kaldi::pitch_use_naive_search = false;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PitchTrellisStep)->Arg(0)->Arg(1);

}  // namespace

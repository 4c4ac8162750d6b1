// Real-time factor of the filterbank and MFCC frontends per core on 60 s of
// 16 kHz audio with the default options (25 ms frames every 10 ms, dither,
// 23 mel bins, 13 cepstra). "rtf" is CPU seconds per second of audio on the
// one thread that runs the stream; "x_realtime" is its inverse.
//
// The stream benchmarks run the whole chain a session runs: 16-bit PCM
// bytes pushed in 100 ms blocks into the framer input, then every row read
// back. The batch benchmarks run Compute over the whole signal at once,
// which leaves out the framer's queue and frame cache. The push benchmark gives
// the host's cost of one 10 ms push into the framer input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_mfcc.h"
#include "engine/frontend/input_stream.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace {

constexpr double kAudioSeconds = 60.0;
constexpr int kSampleRate = 16000;
constexpr int kNumSamples = static_cast<int>(kAudioSeconds * kSampleRate);

// Speech-like test audio: a few harmonics with a slowly moving pitch over
// noise, on the 16-bit scale.
const std::vector<short>& TestAudio() {
  static const std::vector<short> audio = [] {
    std::vector<short> samples(kNumSamples);
    uint32_t state = 1u;
    double phase = 0.0;
    for (int i = 0; i < kNumSamples; ++i) {
      state = state * 1664525u + 1013904223u;
      const double noise = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
      const double t = static_cast<double>(i) / kSampleRate;
      phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin(2.0 * M_PI * 0.5 * t)) /
               kSampleRate;
      double value = 600.0 * noise;
      for (int h = 1; h <= 5; ++h) value += 2000.0 / h * std::sin(h * phase);
      samples[i] = static_cast<short>(std::lround(value));
    }
    return samples;
  }();
  return audio;
}

void SetRealTimeCounters(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(
      kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate |
                         benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(
      kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Pushes the audio as a session does and reads every row; returns the row
// count.
int RunStream(zelvar::FeatureInterface* stream) {
  const std::vector<short>& audio = TestAudio();
  const char* bytes = reinterpret_cast<const char*>(audio.data());
  const int block_bytes = 2 * zelvar::FeatureInterface::kBlockSamples;
  const int total_bytes = 2 * kNumSamples;
  for (int offset = 0; offset < total_bytes; offset += block_bytes) {
    const int n = std::min(block_bytes, total_bytes - offset);
    stream->AcceptWaveformInBytes(bytes + offset, n);
  }
  stream->InputFinished();
  kaldi::Vector<float> row(stream->Dim());
  int rows = 0;
  while (stream->Read(&row)) ++rows;
  benchmark::DoNotOptimize(row.Data());
  return rows;
}

// What the host's thread pays to push 10 ms of audio into the framer input
// while nothing reads (the decoding thread is busy): one copy into the
// chunk queue. The queue is replaced, outside the timing, before it is half
// full, so that no push waits for room or logs the queue size.
void BM_FramerAcceptShortChunk(benchmark::State& state) {
  const zelvar::FrameOptions opts;
  const kaldi::Vector<float> chunk(kSampleRate / 100);
  auto framer = std::make_unique<zelvar::FramerInput>(opts);
  int queued = 0;
  for (auto _ : state) {
    framer->AcceptWaveform(chunk);
    if (++queued == zelvar::FramerInput::kChunkQueueSize / 2) {
      state.PauseTiming();
      framer = std::make_unique<zelvar::FramerInput>(opts);
      queued = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_FramerAcceptShortChunk);

void BM_FbankStream(benchmark::State& state) {
  const kaldi::FbankOptions opts;
  int rows = 0;
  for (auto _ : state) {
    auto framer =
        std::make_shared<zelvar::FramerInput>(opts.window_opts.frame_opts);
    kaldi::Fbank fbank(opts, framer);
    rows = RunStream(&fbank);
  }
  state.counters["rows"] = rows;
  SetRealTimeCounters(state);
}
BENCHMARK(BM_FbankStream)->Unit(benchmark::kMillisecond);

void BM_MfccStream(benchmark::State& state) {
  const kaldi::MfccOptions opts;
  int rows = 0;
  for (auto _ : state) {
    auto framer = std::make_shared<zelvar::FramerInput>(
        opts.fbank_opts.window_opts.frame_opts);
    kaldi::Mfcc mfcc(opts, framer);
    rows = RunStream(&mfcc);
  }
  state.counters["rows"] = rows;
  SetRealTimeCounters(state);
}
BENCHMARK(BM_MfccStream)->Unit(benchmark::kMillisecond);

kaldi::Vector<float> AudioAsFloats() {
  const std::vector<short>& audio = TestAudio();
  kaldi::Vector<float> wave(kNumSamples);
  for (int i = 0; i < kNumSamples; ++i) wave(i) = audio[i];
  return wave;
}

void BM_FbankBatch(benchmark::State& state) {
  const kaldi::FbankOptions opts;
  const kaldi::Vector<float> wave = AudioAsFloats();
  auto framer =
      std::make_shared<zelvar::FramerInput>(opts.window_opts.frame_opts);
  kaldi::Fbank fbank(opts, framer);
  kaldi::Matrix<float> rows;
  for (auto _ : state) {
    fbank.Compute(wave, 1.0f, &rows, nullptr);
    benchmark::DoNotOptimize(rows.Data());
  }
  state.counters["rows"] = rows.NumRows();
  SetRealTimeCounters(state);
}
BENCHMARK(BM_FbankBatch)->Unit(benchmark::kMillisecond);

void BM_MfccBatch(benchmark::State& state) {
  const kaldi::MfccOptions opts;
  const kaldi::Vector<float> wave = AudioAsFloats();
  auto framer = std::make_shared<zelvar::FramerInput>(
      opts.fbank_opts.window_opts.frame_opts);
  kaldi::Mfcc mfcc(opts, framer);
  kaldi::Matrix<float> rows;
  for (auto _ : state) {
    mfcc.Compute(wave, 1.0f, &rows, nullptr);
    benchmark::DoNotOptimize(rows.Data());
  }
  state.counters["rows"] = rows.NumRows();
  SetRealTimeCounters(state);
}
BENCHMARK(BM_MfccBatch)->Unit(benchmark::kMillisecond);

}  // namespace

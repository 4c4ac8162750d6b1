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
//
// The whole-frontend benchmarks build a session's recognizer frontend and
// push 100 ms chunks on one thread while another reads every row; "rtf" is
// then the CPU time of the whole process per second of audio (per core).
// Also: the construction of a frontend, and the host's push of one 100 ms
// chunk into it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_mfcc.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/vad_model_for_test.h"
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

// Whole frontends.

enum FrontendKind { kFbankOnly, kFbankPitchCmvn, kFbankPitchVadCmvn };

// A statistics archive for `dim` features (means 0, unit variances).
std::string CmvnFile(int dim) {
  static std::string path;
  if (!path.empty()) return path;
  char name[] = "/tmp/frontend_bench_cmvn_XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  std::ofstream out(name);
  out << "global [\n";
  for (int i = 0; i < dim; ++i) out << " 0";
  out << " 100\n";
  for (int i = 0; i < dim; ++i) out << " 100";
  out << " 0 ]\n";
  path = name;
  return path;
}

zelvar::FrontendConfig MakeFrontendConfig(FrontendKind kind) {
  zelvar::FrontendOptions options;
  options.feature_type = "fbank";
  if (kind != kFbankOnly) {
    options.add_pitch = true;
    options.global_cmvn_stats = CmvnFile(23 + 3);
  }
  options.enable_segmenter = kind == kFbankPitchVadCmvn;
  return zelvar::FrontendConfig(options);
}

// A voice-activity network over the 23 log-mel values that always answers
// speech, so that the filter stream passes the whole utterance.
const zelvar::VadConfig& FrontendVadConfig(FrontendKind kind) {
  static const zelvar::VadConfig none;
  static const zelvar::VadConfig dnn = [] {
    zelvar::VadConfig vad;
    vad.vad_type = zelvar::kDNNBasedVad;
    kaldi::Matrix<float> affine(2, 24);
    affine(1, 23) = 10.0f;
    vad.dnn_voice_detector_config.acoustic_model =
        zelvar::test_support::AffineVadModel(affine, /*softmax=*/true);
    return vad;
  }();
  return kind == kFbankPitchVadCmvn ? dnn : none;
}

constexpr int kChunkBytes = 2 * kSampleRate / 10;  // 100 ms of 16-bit PCM

void BM_RecognizerFrontend(benchmark::State& state) {
  const auto kind = static_cast<FrontendKind>(state.range(0));
  const zelvar::FrontendConfig config = MakeFrontendConfig(kind);
  const zelvar::VadConfig& vad = FrontendVadConfig(kind);
  const char* bytes = reinterpret_cast<const char*>(TestAudio().data());
  const int total_bytes = 2 * kNumSamples;
  int rows = 0;
  for (auto _ : state) {
    zelvar::RecognizerFrontend frontend(config, vad);
    zelvar::FeatureInterface* output = frontend.output_.get();
    std::thread host([&] {
      for (int offset = 0; offset < total_bytes; offset += kChunkBytes) {
        output->AcceptWaveformInBytes(bytes + offset,
                                      std::min(kChunkBytes, total_bytes - offset));
      }
      output->InputFinished();
    });
    kaldi::Vector<float> row(output->Dim());
    rows = 0;
    while (output->Read(&row)) ++rows;
    host.join();
    frontend.Terminate();
  }
  state.counters["rows"] = rows;
  SetRealTimeCounters(state);
}
BENCHMARK(BM_RecognizerFrontend)
    ->ArgName("fbank|pitch_cmvn|pitch_vad_cmvn")
    ->Arg(kFbankOnly)
    ->Arg(kFbankPitchCmvn)
    ->Arg(kFbankPitchVadCmvn)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_RecognizerFrontendConstruction(benchmark::State& state) {
  const auto kind = static_cast<FrontendKind>(state.range(0));
  const zelvar::FrontendConfig config = MakeFrontendConfig(kind);
  const zelvar::VadConfig& vad = FrontendVadConfig(kind);
  for (auto _ : state) {
    zelvar::RecognizerFrontend frontend(config, vad);
    benchmark::DoNotOptimize(frontend.output_.get());
    frontend.Terminate();
  }
}
BENCHMARK(BM_RecognizerFrontendConstruction)
    ->ArgName("fbank|pitch_cmvn|pitch_vad_cmvn")
    ->Arg(kFbankOnly)
    ->Arg(kFbankPitchCmvn)
    ->Arg(kFbankPitchVadCmvn)
    ->Unit(benchmark::kMicrosecond);

// The host's cost of pushing one 100 ms chunk into a frontend whose reader
// is busy: the copies into the framer's (and pitch input's) queues. The
// frontend is replaced, outside the timing, before its queues are half full.
void BM_RecognizerFrontendPushChunk(benchmark::State& state) {
  const auto kind = static_cast<FrontendKind>(state.range(0));
  const zelvar::FrontendConfig config = MakeFrontendConfig(kind);
  const zelvar::VadConfig& vad = FrontendVadConfig(kind);
  const char* bytes = reinterpret_cast<const char*>(TestAudio().data());
  auto frontend = std::make_unique<zelvar::RecognizerFrontend>(config, vad);
  int queued = 0;
  for (auto _ : state) {
    frontend->output_->AcceptWaveformInBytes(bytes, kChunkBytes);
    if (++queued == zelvar::FramerInput::kChunkQueueSize / 2) {
      state.PauseTiming();
      frontend->Terminate();
      frontend = std::make_unique<zelvar::RecognizerFrontend>(config, vad);
      queued = 0;
      state.ResumeTiming();
    }
  }
  frontend->Terminate();
}
BENCHMARK(BM_RecognizerFrontendPushChunk)
    ->ArgName("fbank|pitch_cmvn|pitch_vad_cmvn")
    ->Arg(kFbankOnly)
    ->Arg(kFbankPitchCmvn)
    ->Arg(kFbankPitchVadCmvn)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

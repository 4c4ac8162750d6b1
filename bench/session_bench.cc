// Costs of the recognition session engine.
//
// BM_LoopPass: the normal decoding loop's own cost per pass, with a decoder
// that answers "go on" at once and a 20-word hypothesis that changes every
// pass, partial events on and a handler that copies the JSON. It bounds
// how finely a session can report partial texts.
//
// BM_ReceiveFrames: the host's cost of one 100 ms push (3,200 bytes) into a
// running filterbank session whose decoder drains the frontend, with 1 and
// with 50 sessions pushing from their own threads.
//
// On the demo model (the tiny generated model that recognises its sample):
// BM_LoadModel, the model load; BM_Reset, the start of an utterance (new
// frontend, decodable reset, new HCLG decoder, task scheduled);
// BM_FinalLatency, FinishDecodingAndGetResult after the last chunk of a
// 10-second utterance pushed at host speed (it includes whatever decoding
// is still behind); BM_Decode/k, k sessions decoding the sample at once on
// the pool ("rtf" = wall seconds per second of audio of one session);
// BM_SessionMemory, resident memory added per created and per decoding
// session.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <unistd.h>

#include "base/file/proto_util.h"
#include "engine/decoder/decoder_interface.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/interface/decodable_interface.h"
#include "engine/online/dunmere.h"
#include "engine/online/morwick.h"
#include "engine/online/morwick_config.h"
#include "engine/online/morwick_impl.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "engine/util/thread_pool.h"
#include "testdata/demo/demo_model.h"

namespace zelvar {
namespace {

// A decodable with nothing to score.
class NullDecodable : public kaldi::DecodableInterface {
 public:
  float LogLikelihood(int, int) override { return 0.0f; }
  bool IsLastFrame(int) override { return true; }
  int NumIndices() const override { return 1; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }
};

// Answers "go on" with a new 20-word hypothesis each pass, `passes` times,
// then the end of input.
class ChangingDecoder : public DecoderInterface {
 public:
  explicit ChangingDecoder(int passes) : passes_(passes) {
    for (int i = 0; i < 20; ++i) words_ += "word" + std::to_string(i) + " ";
  }
  int32_t Decode() override {
    ++pass_;
    hypothesis_ = words_ + std::to_string(pass_);
    return pass_ >= passes_ ? kInputEnded : kContinue;
  }
  std::string GetBestHypothesis() const override { return hypothesis_; }
  void GetDecoderResult(DecoderResult* result) const override {
    result->results.assign(1, RecognizerResult(hypothesis_, hypothesis_, "",
                                               0.0, {}));
  }
  void GetPhoneLevelLattice(fst::VectorFst<CompactLatticeArc>*) const override {}
  int32_t NumFramesDecoded() const override { return pass_; }
  int32_t NumFramesDecodedFromForceStart() const override { return pass_; }
  float FinalRelativeCost() const override { return 0.0f; }
  int32_t TrailingSilenceLength() const override { return 0; }
  int32_t SpeechStartFrame() const override { return 0; }
  void SetDynamicSilenceThreshold(int32_t) override {}
  void ForceToGraphStart() override {}

 private:
  int passes_;
  int pass_ = 0;
  std::string words_;
  std::string hypothesis_;
};

// Reads every frame of the session's frontend; the input's end ends it.
class DrainingDecoder : public ChangingDecoder {
 public:
  explicit DrainingDecoder(RecognizerFrontend* frontend)
      : ChangingDecoder(1), frontend_(frontend), row_(frontend->Dim()) {}
  int32_t Decode() override {
    return frontend_->GetFrame(frame_++, &row_) ? kContinue : kInputEnded;
  }

 private:
  RecognizerFrontend* frontend_;
  kaldi::Vector<float> row_;
  int frame_ = 0;
};

class CopyingHandler : public RecognizerEventInterface {
 public:
  void OnSilenceDetected(const Json::Value& v) override { last_ = v; }
  void OnShortPauseDetected(const Json::Value& v) override { last_ = v; }
  void OnPartialResult(const Json::Value& v) override { last_ = v; }

 private:
  Json::Value last_;
};

// A filterbank model record built by hand.
struct HandModel {
  explicit HandModel(int workers) : pool(workers) {
    FrontendOptions options;
    options.feature_type = "fbank";
    frontend = std::make_unique<FrontendConfig>(options);
    config.frontend_config = frontend.get();
    config.vad_config = &vad;
    config.search_opts = &search;
    config.online_decoder_opts = &decoder_opts;
    config.thread_pool = &pool;
    decoder_opts.output_partial = true;
    pool.Start();
  }
  ~HandModel() { pool.Shutdown(); }
  std::unique_ptr<FrontendConfig> frontend;
  VadConfig vad;
  dcd::SearchOptions search;
  OnlineFasterDecoderOpts decoder_opts;
  ThreadPool pool;
  MorwickConfig config;
};

void BM_LoopPass(benchmark::State& state) {
  HandModel model(1);
  const int passes = 1000;
  CopyingHandler handler;
  for (auto _ : state) {
    state.PauseTiming();
    Dunmere session(&model.config);
    session.DisableSilenceDetection();
    session.SetRecognizerEventHandler(&handler);
    session.SetPartsForTest(
        {[] { return std::make_shared<NullDecodable>(); },
         [passes] { return std::make_unique<ChangingDecoder>(passes); }});
    session.SetupFrontend();
    session.SetupDecodable(model.config);
    session.SetupDecoder();
    state.ResumeTiming();
    session.DecodingThreadInternalFunc();
  }
  state.counters["us_per_pass"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * passes * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopPass)->Unit(benchmark::kMillisecond);

HandModel* IntakeModel() {
  static HandModel* model = new HandModel(64);
  return model;
}

void BM_ReceiveFrames(benchmark::State& state) {
  HandModel* model = IntakeModel();
  Dunmere session(&model->config);
  session.SetPartsForTest(
      {[] { return std::make_shared<NullDecodable>(); },
       [&session] {
         return std::make_unique<DrainingDecoder>(session.frontend());
       }});
  session.DisableSilenceDetection();
  session.Reset({}, nullptr, false);
  std::vector<char> chunk(3200);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
  for (auto _ : state) {
    session.ReceiveFrames(chunk.data(), static_cast<int>(chunk.size()));
  }
  session.FinishDecodingAndGetResult();
}
BENCHMARK(BM_ReceiveFrames)->Threads(1)->Threads(50)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

std::string DemoDir() { return ZELVAR_DEMO_DIR; }

MorwickParams DemoParams() {
  MorwickParams params;
  if (!ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto", "$model_path",
                           DemoDir(), &params)) {
    std::abort();
  }
  return params;
}

// The demo sample as 16-bit PCM, repeated `times`.
std::string SamplePcm(int times, double* seconds) {
  const kaldi::Vector<float> wave = demo::RenderUtterance(
      demo::SamplePlan(16000.0f),
      demo::ToneFrequencies(DemoDir() + "/options.conf"));
  std::string pcm;
  for (int t = 0; t < times; ++t) {
    for (int i = 0; i < wave.Dim(); ++i) {
      const float clamped = std::min(32767.0f, std::max(-32768.0f, wave(i)));
      const auto sample = static_cast<int16_t>(clamped);
      pcm.push_back(static_cast<char>(sample & 0xff));
      pcm.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
  }
  *seconds = pcm.size() / 2 / 16000.0;
  return pcm;
}

void Push(Vantrel* session, const std::string& pcm) {
  for (size_t at = 0; at < pcm.size(); at += 3200) {
    session->ReceiveFrames(pcm.data() + at,
                           static_cast<int>(std::min<size_t>(3200, pcm.size() - at)));
  }
}

void BM_LoadModel(benchmark::State& state) {
  const MorwickParams params = DemoParams();
  for (auto _ : state) {
    Morwick model(params);
    benchmark::DoNotOptimize(model.GetModelSampFreq());
  }
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond);

void BM_Reset(benchmark::State& state) {
  MorwickImpl model(DemoParams());
  Dunmere session(&model.config());
  for (auto _ : state) {
    session.Reset({}, nullptr, false);
    state.PauseTiming();
    session.SetCancellable();
    session.CancelDecoding();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Reset)->Unit(benchmark::kMicrosecond);

void BM_FinalLatency(benchmark::State& state) {
  Morwick model(DemoParams());
  Vantrel* session = model.createRecognizer();
  double seconds = 0.0;
  std::string pcm = SamplePcm(1, &seconds);
  const int times = static_cast<int>(10.0 / seconds) + 1;
  pcm = SamplePcm(times, &seconds);
  for (auto _ : state) {
    state.PauseTiming();
    session->Reset();
    Push(session, pcm);
    state.ResumeTiming();
    benchmark::DoNotOptimize(session->FinishDecodingAndGetResult());
  }
  state.counters["audio_s"] = seconds;
  model.deleteRecognizer(session);
}
BENCHMARK(BM_FinalLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  MorwickParams params = DemoParams();
  params.set_num_recognizer_thread(sessions);
  Morwick model(params);
  std::vector<Vantrel*> all;
  for (int i = 0; i < sessions; ++i) all.push_back(model.createRecognizer());
  double seconds = 0.0;
  const std::string pcm = SamplePcm(4, &seconds);
  for (auto _ : state) {
    std::vector<std::thread> hosts;
    for (Vantrel* session : all) {
      hosts.emplace_back([session, &pcm] {
        session->Reset();
        Push(session, pcm);
        session->FinishDecodingAndGetResult();
      });
    }
    for (std::thread& host : hosts) host.join();
  }
  state.counters["rtf"] = benchmark::Counter(
      state.iterations() * seconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (Vantrel* session : all) model.deleteRecognizer(session);
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024.0);
}

void BM_SessionMemory(benchmark::State& state) {
  Morwick model(DemoParams());
  const int n = 100;
  for (auto _ : state) {
    std::vector<Vantrel*> all;
    const double before = ResidentKiB();
    for (int i = 0; i < n; ++i) all.push_back(model.createRecognizer());
    const double created = ResidentKiB();
    // Started utterances: frontend, decodable and decoder built; every task
    // but a few waits in the pool's queue.
    for (Vantrel* session : all) session->Reset();
    const double decoding = ResidentKiB();
    for (Vantrel* session : all) {
      session->NeedCancelDecoding();
      session->CancelDecoding();
    }
    for (Vantrel* session : all) model.deleteRecognizer(session);
    state.counters["KiB_per_created"] = (created - before) / n;
    state.counters["KiB_per_decoding"] = (decoding - before) / n;
  }
}
BENCHMARK(BM_SessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvar

BENCHMARK_MAIN();

// The lattice-faster search on a synthetic HCLG-like graph of 100,000
// states (HMM-like self-loops and forward arcs over 3000 transition ids,
// epsilon arcs with words on a tenth of the states) with random
// log-likelihoods, beam 16 and max-active 7000: frames decoded per second,
// live tokens per frame, and the real-time factor at 100 frames per second
// of audio.
//
// On the demo model that the default build generates, the heap
// allocations per frame once decoding is in its steady state (from the
// second utterance on), counted by this program's replaced global operator
// new: of the search alone (the sample's scores computed beforehand, one
// decoder kept from utterance to utterance) and of the whole chain (the
// frontend, the nnet3 decodable and the search over the sample's wave).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/allocation_counter_for_test.h"
#include "base/file/proto_util.h"
#include "engine/decoder/lattice-faster-decoder.h"
#include "engine/decoder/lattice-faster-online-decoder.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/interface/decodable_interface.h"
#include "engine/nnet3/am-nnet-simple.h"
#include "engine/nnet3/nnet3-decodable.h"
#include "engine/online/graph_manager/hclg_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/morwick_impl.h"
#include "engine/online/recognizer_params.pb.h"
#include "util/wave_reader.h"

namespace {

using zelvar::test_support::g_allocations;

constexpr int kStates = 100000;
constexpr int kTransitionIds = 3000;
constexpr int kFrames = 200;

const fst::StdConstFst& Graph() {
  static const fst::StdConstFst* graph = [] {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> state(0, kStates - 1);
    std::uniform_int_distribution<int> tid(1, kTransitionIds);
    std::uniform_int_distribution<int> word(1, 20000);
    std::uniform_real_distribution<float> cost(0.0f, 3.0f);
    fst::StdVectorFst g;
    for (int s = 0; s < kStates; ++s) g.AddState();
    g.SetStart(0);
    for (int s = 0; s < kStates; ++s) {
      g.AddArc(s, fst::StdArc(tid(rng), 0, cost(rng), s));
      g.AddArc(s, fst::StdArc(tid(rng), 0, cost(rng), (s + 1) % kStates));
      g.AddArc(s, fst::StdArc(tid(rng), 0, cost(rng), state(rng)));
      if (s % 10 == 0) {
        g.AddArc(s, fst::StdArc(0, word(rng), cost(rng), state(rng)));
        g.AddArc(s, fst::StdArc(0, 0, cost(rng), state(rng)));
      }
      if (s % 50 == 0) g.SetFinal(s, 0.0f);
    }
    return new fst::StdConstFst(g);
  }();
  return *graph;
}

class RandomDecodable : public kaldi::DecodableInterface {
 public:
  RandomDecodable() : scores_(static_cast<size_t>(kFrames) * kTransitionIds) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> loglike(-12.0f, 0.0f);
    for (float& v : scores_) v = loglike(rng);
  }
  float LogLikelihood(int frame, int index) override {
    return scores_[static_cast<size_t>(frame) * kTransitionIds + index - 1];
  }
  bool IsLastFrame(int frame) override { return frame + 1 >= kFrames; }
  int NumIndices() const override { return kTransitionIds; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }

 private:
  std::vector<float> scores_;
};

kaldi::LatticeFasterDecoderConfig Config() {
  kaldi::LatticeFasterDecoderConfig config;
  config.beam = 16.0f;
  config.max_active = 7000;
  return config;
}

// Reads the live token count of the newest frame.
class CountingDecoder
    : public kaldi::LatticeFasterDecoderTpl<fst::StdConstFst> {
 public:
  using LatticeFasterDecoderTpl::LatticeFasterDecoderTpl;
  int NewestFrameTokens() const {
    int n = 0;
    for (auto* e = token_hash_.ListHead(); e != nullptr; e = e->next) ++n;
    return n;
  }
};

void BM_LatticeFasterDecode(benchmark::State& state) {
  const fst::StdConstFst& graph = Graph();
  RandomDecodable decodable;
  CountingDecoder decoder(graph, Config());
  // Live tokens per frame, counted outside the timed runs.
  decoder.InitDecoding();
  double tokens = 0.0;
  for (int f = 0; f < kFrames; ++f) {
    decoder.AdvanceDecoding(&decodable, 1);
    tokens += decoder.NewestFrameTokens();
  }
  for (auto _ : state) {
    decoder.InitDecoding();
    decoder.AdvanceDecoding(&decodable, -1);
    benchmark::DoNotOptimize(decoder.NumFramesDecoded());
  }
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["frames_per_s"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate);
  // Seconds of decoding per second of audio at 100 frames per second.
  state.counters["rtf"] = benchmark::Counter(
      frames / 100.0, benchmark::Counter::kIsRate |
                          benchmark::Counter::kInvert);
  state.counters["live_tokens_per_frame"] = tokens / kFrames;
}
BENCHMARK(BM_LatticeFasterDecode)->Unit(benchmark::kMillisecond);

// ---- The demo model. ----

std::string DemoDir() { return std::string(ZELVAR_BUILD_DIR) + "/testdata/demo"; }

const zelvar::MorwickImpl& DemoModel() {
  static const zelvar::MorwickImpl* model = [] {
    zelvar::MorwickParams params;
    zelvar::ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                "$model_path", DemoDir(), &params);
    return new zelvar::MorwickImpl(params);
  }();
  return *model;
}

const kaldi::Vector<float>& DemoWave() {
  static const kaldi::Vector<float>* wave = [] {
    kaldi::WaveData data;
    data.ReadFromFile(DemoDir() + "/sample.wav");
    return new kaldi::Vector<float>(data.Data().Row(0));
  }();
  return *wave;
}

std::shared_ptr<zelvar::RecognizerFrontend> DemoFrontend() {
  const zelvar::MorwickConfig& config = DemoModel().config();
  auto frontend = std::make_shared<zelvar::RecognizerFrontend>(
      *config.frontend_config, *config.vad_config);
  frontend->AcceptWaveform(DemoWave());
  frontend->InputFinished();
  return frontend;
}

std::unique_ptr<zelvar::Nnet3Decodable> DemoDecodable(
    const std::shared_ptr<zelvar::RecognizerFrontend>& frontend) {
  const zelvar::MorwickConfig& config = DemoModel().config();
  return std::make_unique<zelvar::Nnet3Decodable>(
      dynamic_cast<const kaldi::nnet3::AmNnetSimple&>(*config.acoustic_model),
      *config.transition_model, *config.nnet3_decodable_config, frontend,
      0.0f, config.silence_phone_str);
}

const fst::StdFst& DemoGraph() {
  static const std::shared_ptr<const fst::StdFst> graph =
      dynamic_cast<const zelvar::HclgDecoderResource&>(
          *DemoModel().config().graph_resource)
          .GetGraph();
  return *graph;
}

kaldi::LatticeFasterDecoderConfig DemoSearchConfig() {
  kaldi::LatticeFasterDecoderConfig config;
  config.beam = DemoModel().config().online_decoder_opts->beam;
  return config;
}

// The sample's scores, computed once by the demo chain.
class ScoresDecodable : public kaldi::DecodableInterface {
 public:
  ScoresDecodable() {
    std::unique_ptr<zelvar::Nnet3Decodable> source =
        DemoDecodable(DemoFrontend());
    num_indices_ = source->NumIndices();
    for (int f = 0; !source->IsLastFrame(f - 1); ++f) {
      for (int i = 1; i <= num_indices_; ++i) {
        scores_.push_back(source->LogLikelihood(f, i));
      }
      ++num_frames_;
    }
  }
  float LogLikelihood(int frame, int index) override {
    return scores_[static_cast<size_t>(frame) * num_indices_ + index - 1];
  }
  bool IsLastFrame(int frame) override { return frame + 1 >= num_frames_; }
  int NumIndices() const override { return num_indices_; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }
  int num_frames() const { return num_frames_; }

 private:
  std::vector<float> scores_;
  int num_indices_ = 0;
  int num_frames_ = 0;
};

using DemoDecoder = kaldi::LatticeFasterOnlineDecoderTpl<fst::StdFst>;

// Decodes one utterance frame by frame, as the session does; returns the
// allocations made inside the frame steps and adds the frames to *frames.
long long DecodeCounting(DemoDecoder* decoder,
                         kaldi::DecodableInterface* decodable,
                         long long* frames) {
  decoder->InitDecoding();
  const long long before = g_allocations.load();
  while (!decodable->IsLastFrame(decoder->NumFramesDecoded() - 1)) {
    decoder->AdvanceDecoding(decodable, 1);
  }
  const long long made = g_allocations.load() - before;
  *frames += decoder->NumFramesDecoded();
  decoder->FinalizeDecoding();
  return made;
}

void SetDemoCounters(benchmark::State& state, long long allocations,
                     long long frames) {
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(frames);
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(frames) / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The search alone over the sample's scores, the decoder kept from
// utterance to utterance.
void BM_DemoSearchAllocations(benchmark::State& state) {
  static ScoresDecodable* scores = new ScoresDecodable();
  DemoDecoder decoder(DemoGraph(), DemoSearchConfig());
  long long frames = 0;
  DecodeCounting(&decoder, scores, &frames);  // the first utterance
  frames = 0;
  long long allocations = 0;
  for (auto _ : state) allocations += DecodeCounting(&decoder, scores, &frames);
  SetDemoCounters(state, allocations, frames);
}
BENCHMARK(BM_DemoSearchAllocations)->Unit(benchmark::kMillisecond);

// The whole chain over the sample's wave: a frontend per utterance (as a
// session makes one), the decodable reset onto it and the decoder kept.
void BM_DemoChainAllocations(benchmark::State& state) {
  DemoDecoder decoder(DemoGraph(), DemoSearchConfig());
  std::unique_ptr<zelvar::Nnet3Decodable> decodable =
      DemoDecodable(DemoFrontend());
  long long frames = 0;
  DecodeCounting(&decoder, decodable.get(), &frames);
  frames = 0;
  long long allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    decodable->Reset(DemoFrontend());
    state.ResumeTiming();
    allocations += DecodeCounting(&decoder, decodable.get(), &frames);
  }
  SetDemoCounters(state, allocations, frames);
}
BENCHMARK(BM_DemoChainAllocations)->Unit(benchmark::kMillisecond);

}  // namespace

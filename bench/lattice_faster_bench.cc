// The lattice-faster search on a synthetic HCLG-like graph of 100,000
// states (HMM-like self-loops and forward arcs over 3000 transition ids,
// epsilon arcs with words on a tenth of the states) with random
// log-likelihoods, beam 16 and max-active 7000: frames decoded per second,
// live tokens per frame, and the real-time factor at 100 frames per second
// of audio.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/decoder/lattice-faster-decoder.h"
#include "engine/interface/decodable_interface.h"

namespace {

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

}  // namespace

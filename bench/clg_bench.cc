// The CLG search's inner loop: one HMM expansion per active graph arc and
// frame. Reports million arc-frames per second for left-to-right HMMs of
// three and four token positions over a table-lookup decodable.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/decoder/dcd_search_state.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/interface/decodable_interface.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/proto/graph_resource_config.pb.h"

namespace {

using zelvar::dcd::ArcExpandOptions;
using zelvar::dcd::HMMTransitionModel;
using zelvar::dcd::SearchArc;
using zelvar::dcd::TokenTpl;

constexpr int kPdfs = 3000;
constexpr int kHmms = 2000;
constexpr int kArcs = 4096;  // active arcs per frame
constexpr int kFrames = 64;  // distinct score rows, reused cyclically

// Scores from a table: row = frame modulo the table's rows.
class TableDecodable : public kaldi::DecodableInterface {
 public:
  explicit TableDecodable(std::mt19937* rng) : table_(kFrames * kPdfs) {
    std::uniform_real_distribution<float> score(-12.0f, -0.5f);
    for (float& v : table_) v = score(*rng);
  }
  float LogLikelihood(int frame, int index) override {
    return table_[(frame % kFrames) * kPdfs + index];
  }
  bool IsLastFrame(int) override { return false; }
  int NumIndices() const override { return kPdfs; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }

 private:
  std::vector<float> table_;
};

// A model of kHmms chains of `positions` token positions, loaded from an
// arc-type file as the decoder loads it.
std::unique_ptr<HMMTransitionModel> MakeModel(int positions,
                                              std::mt19937* rng) {
  std::uniform_int_distribution<int> pdf(1, kPdfs - 1);
  const std::string path = "/tmp/clg_bench_arctypes_" +
                           std::to_string(positions) + ".bin";
  std::ofstream out(path, std::ios::binary);
  const int32_t count = kHmms;
  out.write(reinterpret_cast<const char*>(&count), sizeof(count));
  fst::FstWriteOptions opts(path, true, true, true, false);
  for (int h = 0; h < kHmms; ++h) {
    fst::StdVectorFst f;
    for (int s = 0; s < positions; ++s) f.AddState();
    f.SetStart(0);
    f.SetFinal(positions - 1, 0.0f);
    for (int s = 0; s + 1 < positions; ++s) {
      const int p = pdf(*rng);
      f.AddArc(s, fst::StdArc(p, p, 0.7f, s + 1));
    }
    zelvar::WriteVectorFst<fst::StdArc>(f, out, opts);
  }
  fst::StdVectorFst list;
  list.AddState();
  zelvar::WriteVectorFst<fst::StdArc>(list, out, opts);
  out.close();
  std::unique_ptr<HMMTransitionModel> model(
      HMMTransitionModel::ReadFsts(path, 1.0f));
  std::remove(path.c_str());
  return model;
}

void BM_ExpandBakis(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::unique_ptr<HMMTransitionModel> model = MakeModel(positions, &rng);
  TableDecodable decodable(&rng);
  std::uniform_int_distribution<int> label(0, kHmms - 1);
  std::vector<SearchArc> arcs(kArcs);
  auto* fake = reinterpret_cast<zelvar::dcd::LatticeState*>(0x1000);
  for (SearchArc& arc : arcs) {
    arc = SearchArc{};
    HMMTransitionModel::ClearTokens(4, arc.tokens);
    arc.ilabel = static_cast<uint16_t>(label(rng));
  }
  TokenTpl scratch[4];
  ArcExpandOptions opts;
  opts.scratch_tokens = scratch;
  int frame = 0;
  for (auto _ : state) {
    for (SearchArc& arc : arcs) {
      arc.tokens[0] = TokenTpl{fake, 1.0f};  // keep every HMM busy
      opts.arc = &arc;
      benchmark::DoNotOptimize(
          model->Expand(arc.ilabel, frame, &decodable, &opts));
    }
    ++frame;
  }
  state.counters["Marc_frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kArcs / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpandBakis)->Arg(3)->Arg(4)->ArgName("positions");

}  // namespace

// ---------------------------------------------------------------------------
// The CLG graph resource: a session copy with a hotword grammar composes a
// graph of its own; then the decoder expands it lazily.

namespace {

constexpr int kWords = 2000;

std::string WriteGraph(const fst::StdVectorFst& f, const std::string& name) {
  const std::string path = "/tmp/clg_bench_" + name;
  zelvar::WriteFst<fst::StdArc>(f, path);
  return path;
}

// A left FST that maps every word to itself through a two-arc chain (as a
// lexicon would, shortened), and a root grammar: a word loop with a hotword
// slot on the single arc out of state 1.
struct ResourceFiles {
  ResourceFiles() {
    std::mt19937 rng(3);
    fst::StdVectorFst left;
    left.AddState();
    left.SetStart(0);
    left.SetFinal(0, 0.0f);
    for (int w = 10; w < 10 + kWords; ++w) {
      const int mid = left.AddState();
      left.AddArc(0, fst::StdArc(1, 0, 0.5f, mid));
      left.AddArc(mid, fst::StdArc(1, w, 0.5f, 0));
    }
    fst::ArcSort(&left, fst::OLabelCompare<fst::StdArc>());
    fst::StdVectorFst grammar;
    for (int s = 0; s < 3; ++s) grammar.AddState();
    grammar.SetStart(0);
    grammar.AddArc(0, fst::StdArc(0, 0, 0.0f, 1));
    grammar.AddArc(1, fst::StdArc(0, 9, 0.0f, 2));  // the hotword slot
    grammar.SetFinal(2, 0.0f);
    std::uniform_real_distribution<float> cost(0.5f, 8.0f);
    for (int w = 10; w < 10 + kWords; ++w) {
      grammar.AddArc(2, fst::StdArc(w, w, cost(rng), 2));
    }
    fst::StdVectorFst hotword;
    hotword.AddState();
    hotword.AddState();
    hotword.SetStart(0);
    hotword.SetFinal(1, 0.0f);
    hotword.AddArc(0, fst::StdArc(11, 11, 0.0f, 1));
    left_path = WriteGraph(left, "left.fst");
    grammar_path = WriteGraph(grammar, "g.fst");
    hotword_path = WriteGraph(hotword, "hotword.fst");
    // Label 1 is a three-position HMM.
    std::ofstream out("/tmp/clg_bench_arctypes.bin", std::ios::binary);
    const int32_t count = 2;
    out.write(reinterpret_cast<const char*>(&count), sizeof(count));
    fst::FstWriteOptions opts("arctypes", true, true, true, false);
    fst::StdVectorFst eps, chain, list;
    eps.AddState();
    eps.AddState();
    eps.AddArc(0, fst::StdArc(0, 0, 0.0f, 1));
    for (int s = 0; s < 3; ++s) chain.AddState();
    chain.AddArc(0, fst::StdArc(1, 1, 0.0f, 1));
    chain.AddArc(1, fst::StdArc(2, 2, 0.0f, 2));
    list.AddState();
    zelvar::WriteVectorFst<fst::StdArc>(eps, out, opts);
    zelvar::WriteVectorFst<fst::StdArc>(chain, out, opts);
    zelvar::WriteVectorFst<fst::StdArc>(list, out, opts);
  }
  std::string left_path, grammar_path, hotword_path;
};

std::unique_ptr<zelvar::ClgDecoderResource> LoadModelResource() {
  static ResourceFiles files;
  zelvar::GraphResourceConfig config;
  config.set_transition_model("/tmp/clg_bench_arctypes.bin");
  config.set_graph(files.left_path + "," + files.grammar_path);
  config.set_hotword(files.hotword_path);
  auto resource = std::make_unique<zelvar::ClgDecoderResource>();
  resource->Load(config);
  return resource;
}

void BM_SessionCopyWithHotword(benchmark::State& state) {
  std::unique_ptr<zelvar::ClgDecoderResource> model = LoadModelResource();
  for (auto _ : state) {
    zelvar::ClgDecoderResource session(*model);  // copies, then Refresh
    benchmark::DoNotOptimize(session.graph_.get());
  }
}
BENCHMARK(BM_SessionCopyWithHotword)->Unit(benchmark::kMicrosecond);

void BM_ExpandPrivateComposedGraph(benchmark::State& state) {
  std::unique_ptr<zelvar::ClgDecoderResource> model = LoadModelResource();
  zelvar::ClgDecoderResource session(*model);
  int64_t states = 0;
  for (auto _ : state) {
    std::unique_ptr<fst::StdFst> graph(session.graph_->Copy(true));
    states += fst::CountStates(fst::StdVectorFst(*graph));
  }
  state.counters["states/s"] = benchmark::Counter(
      static_cast<double>(states), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpandPrivateComposedGraph)->Unit(benchmark::kMillisecond);

}  // namespace

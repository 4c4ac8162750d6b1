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

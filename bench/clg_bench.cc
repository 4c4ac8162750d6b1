// The CLG decoder: the HMM expansion of its inner loop (million arc-frames
// per second for left-to-right HMMs of three and four token positions over
// a table-lookup decodable), the graph resource's session copies, the
// frame search with and without rescoring over uniform scores (the worst
// case) and over scores peaked along a reference path (as a trained model
// gives them): frames per second, real-time factor, time per collection;
// and the session decoder's final result.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/decoder/clg_decoder.h"
#include "engine/decoder/dcd_search_state.h"
#include "engine/frontend/frontend.h"
#include "engine/online/online_clg_decoder.h"
#include "engine/online/result/decoder_result.h"
#include "engine/rescorer/kenlm_rescorer.h"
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

// ---------------------------------------------------------------------------
// The CLG frame search on a synthetic graph: 2000 words of three phones over
// 300 three-position HMMs, a loop state with every word and 200 history
// states with 20 words each and an epsilon back-off arc; uniform random
// scores, or scores peaked along a reference path.

namespace {

constexpr int kPhones = 300;
constexpr int kSearchWords = 2000;
constexpr int kHistories = 200;
constexpr int kSearchFrames = 100;

std::unique_ptr<HMMTransitionModel> PhoneModel() {
  std::vector<fst::StdVectorFst*> fsts;
  auto* eps = new fst::StdVectorFst;
  eps->AddState();
  eps->AddState();
  eps->AddArc(0, fst::StdArc(0, 0, 0.0f, 1));
  fsts.push_back(eps);
  for (int p = 0; p < kPhones; ++p) {
    auto* f = new fst::StdVectorFst;
    for (int s = 0; s < 3; ++s) f->AddState();
    f->AddArc(0, fst::StdArc(2 * p + 1, 2 * p + 1, 0.7f, 1));
    f->AddArc(1, fst::StdArc(2 * p + 2, 2 * p + 2, 0.7f, 2));
    fsts.push_back(f);
  }
  auto* list = new fst::StdVectorFst;
  list->AddState();
  fsts.push_back(list);
  return std::unique_ptr<HMMTransitionModel>(HMMTransitionModel::FromFsts(fsts));
}

// The graph with what the reference path of the peaked scores needs: each
// word's phones and the words leaving each history state.
struct SyntheticGraph {
  std::shared_ptr<const fst::StdFst> fst;
  std::vector<std::array<int, 3>> prons;
  std::vector<std::vector<int>> history_words;
};

SyntheticGraph MakeSearchGraph() {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> phone(1, kPhones);
  std::uniform_int_distribution<int> word(0, kSearchWords - 1);
  std::uniform_real_distribution<float> cost(1.0f, 9.0f);
  SyntheticGraph out;
  std::vector<std::array<int, 3>>& prons = out.prons;
  prons.resize(kSearchWords);
  for (auto& p : prons) p = {phone(rng), phone(rng), phone(rng)};
  auto graph = std::make_shared<fst::StdVectorFst>();
  const int loop = graph->AddState();
  graph->SetStart(loop);
  graph->SetFinal(loop, 0.0f);
  std::vector<int> histories;
  for (int h = 0; h < kHistories; ++h) histories.push_back(graph->AddState());
  // A word from `from` into `to`: three emitting arcs, the word on the first.
  auto add_word = [&](int from, int w, float g, int to) {
    const int a = graph->AddState();
    const int b = graph->AddState();
    graph->AddArc(from, fst::StdArc(prons[w][0], w + 1, g, a));
    graph->AddArc(a, fst::StdArc(prons[w][1], 0, 0.0f, b));
    graph->AddArc(b, fst::StdArc(prons[w][2], 0, 0.0f, to));
  };
  for (int w = 0; w < kSearchWords; ++w) {
    add_word(loop, w, cost(rng), histories[w % kHistories]);
  }
  out.history_words.resize(kHistories);
  for (int h = 0; h < kHistories; ++h) {
    for (int k = 0; k < 20; ++k) {
      const int w = word(rng);
      add_word(histories[h], w, cost(rng) * 0.5f, histories[w % kHistories]);
      out.history_words[h].push_back(w);
    }
    graph->AddArc(histories[h], fst::StdArc(0, 0, 2.0f, loop));  // back-off
  }
  out.fst = graph;
  return out;
}

// Scores of 2 * kPhones + 1 indices, a table of 64 rows used cyclically.
class SearchScores : public kaldi::DecodableInterface {
 public:
  SearchScores() : table_(64 * (2 * kPhones + 1)) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> score(-9.0f, -0.2f);
    for (float& v : table_) v = score(rng);
  }
  float LogLikelihood(int frame, int index) override {
    return table_[(frame % 64) * (2 * kPhones + 1) + index];
  }
  bool IsLastFrame(int frame) override { return frame + 1 >= limit; }
  int NumIndices() const override { return 2 * kPhones + 1; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }
  int limit = kSearchFrames;

 private:
  std::vector<float> table_;
};

// Scores as a trained model gives them, for `frames` frames: along one
// reference path through the graph (words drawn from the arcs that leave
// the state it is in, phones of 3 to 8 frames: one frame on the first
// position's index, the rest on the loop position's) the index of the
// position is near 0 (drawn from [-0.5, 0]); every other index is drawn
// from [-16, -4].
class PeakedScores : public kaldi::DecodableInterface {
 public:
  PeakedScores(const SyntheticGraph& graph, int frames)
      : frames_(frames), table_(static_cast<size_t>(frames) * kIndices) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> low(-16.0f, -4.0f), high(-0.5f, 0.0f);
    for (float& v : table_) v = low(rng);
    std::uniform_int_distribution<int> any_word(0, kSearchWords - 1);
    std::uniform_int_distribution<int> pick(0, 19), length(3, 8), back_off(0, 4);
    int history = -1;  // -1: the loop state
    for (int t = 0; t < frames;) {
      if (history >= 0 && back_off(rng) == 0) history = -1;
      const int w = history < 0 ? any_word(rng)
                                : graph.history_words[history][pick(rng)];
      for (int phone : graph.prons[w]) {
        const int d = length(rng);
        for (int k = 0; k < d && t < frames; ++k, ++t) {
          const int index = k == 0 ? 2 * phone - 1 : 2 * phone;
          table_[static_cast<size_t>(t) * kIndices + index] = high(rng);
        }
      }
      history = w % kHistories;
    }
  }
  float LogLikelihood(int frame, int index) override {
    return table_[static_cast<size_t>(frame) * kIndices + index];
  }
  bool IsLastFrame(int frame) override { return frame + 1 >= frames_; }
  int NumIndices() const override { return kIndices; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }

 private:
  static constexpr int kIndices = 2 * kPhones + 1;
  int frames_;
  std::vector<float> table_;
};

std::string SearchWord(int w) { return "w" + std::to_string(w); }

// A trigram model over the graph's words (ids 1 .. kSearchWords), with the
// configuration and word table a KenLM rescorer is initialised from.
struct SearchLm {
  SearchLm() {
    path = "/tmp/clg_bench_search_" + std::to_string(getpid()) + ".arpa";
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> word(0, kSearchWords - 1);
    std::uniform_real_distribution<float> prob(-5.0f, -0.5f), bo(-1.0f, 0.0f);
    std::set<std::pair<int, int>> bigrams;
    while (bigrams.size() < 20000) bigrams.insert({word(rng), word(rng)});
    std::ofstream out(path);
    out << "\\data\\\nngram 1=" << kSearchWords + 2 << "\nngram 2="
        << bigrams.size() << "\n\n\\1-grams:\n-99\t<s>\t" << bo(rng)
        << "\n-2\t</s>\n";
    for (int w = 0; w < kSearchWords; ++w) {
      out << prob(rng) << "\t" << SearchWord(w) << "\t" << bo(rng) << "\n";
    }
    out << "\n\\2-grams:\n";
    for (const auto& [a, b] : bigrams) {
      out << prob(rng) << "\t" << SearchWord(a) << " " << SearchWord(b) << "\n";
    }
    out << "\n\\end\\\n";
    out.close();
    words.AddSymbol("<eps>", 0);
    for (int w = 0; w < kSearchWords; ++w) words.AddSymbol(SearchWord(w), w + 1);
    google::protobuf::TextFormat::ParseFromString(
        "model_type: 'KenLMRescorer' epoch: 2 kenlm_config { name: "
        "'secondpass' group: 'secondpass' weight: 1 model_path: '" +
            path + "' }",
        &config);
  }
  ~SearchLm() { std::remove(path.c_str()); }
  std::string path;
  fst::SymbolTable words;
  zelvar::LMRescorerConfig config;
};

struct SearchSetup {
  std::unique_ptr<HMMTransitionModel> hmm = PhoneModel();
  SyntheticGraph synthetic = MakeSearchGraph();
  std::shared_ptr<const fst::StdFst> graph = synthetic.fst;
  SearchLm lm;
  zelvar::KenLMRescorer rescorer;
  // The model file is read by Init; the setup itself lives to the end of
  // the process, so the file goes now rather than with the setup.
  SearchSetup() {
    rescorer.Init(lm.config, &lm.words);
    std::remove(lm.path.c_str());
  }
};

SearchSetup& TheSearchSetup() {
  static SearchSetup* setup = new SearchSetup;
  return *setup;
}

// The search over `scores` once per iteration; frames per second and the
// real-time factor at 10 ms per frame (seconds of search per second of
// audio). Args: beam, rescoring (0/1).
template <class Scores>
void RunClgSearch(benchmark::State& state, Scores* scores, int frames) {
  SearchSetup& setup = TheSearchSetup();
  zelvar::dcd::SearchOptions opts;
  opts.cbeam = static_cast<float>(state.range(0));
  opts.use_rescoring = state.range(1) != 0;
  opts.use_search_pool = true;
  opts.use_lattice_pool = true;
  opts.max_lattice_states_cache = 100000;
  opts.max_rescoring_lattice_states_cache = 100000;
  zelvar::dcd::ClgDecoder decoder(*setup.hmm, opts, setup.graph,
                                  &setup.rescorer, nullptr);
  decoder.SetDecodable(scores);
  int64_t decoded = 0;
  for (auto _ : state) {
    decoder.CleanUp();
    decoder.BeginDecode();
    decoder.AdvanceDecoding(frames);
    decoded += decoder.NumFramesDecoded();
  }
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(decoded), benchmark::Counter::kIsRate);
  state.counters["RTF"] = benchmark::Counter(
      static_cast<double>(decoded) * 0.01,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Uniform scores: every path looks alike and the beam is full.
void BM_ClgSearch(benchmark::State& state) {
  SearchScores scores;
  RunClgSearch(state, &scores, kSearchFrames);
}
BENCHMARK(BM_ClgSearch)
    ->Args({8, 0})->Args({12, 0})->Args({8, 1})->Args({12, 1})->Iterations(1)
    ->ArgNames({"beam", "rescoring"})
    ->Unit(benchmark::kMillisecond);

// Peaked scores along a reference path over 10 seconds, as a trained model
// gives: few paths stay within the beam.
constexpr int kPeakedFrames = 1000;

void BM_ClgSearchPeaked(benchmark::State& state) {
  static PeakedScores* scores =
      new PeakedScores(TheSearchSetup().synthetic, kPeakedFrames);
  RunClgSearch(state, scores, kPeakedFrames);
}
BENCHMARK(BM_ClgSearchPeaked)
    ->Args({8, 0})->Args({12, 0})->Args({8, 1})->Args({12, 1})
    ->ArgNames({"beam", "rescoring"})
    ->Unit(benchmark::kMillisecond);

// One collection (mark, sweep, search-state sweep) plus malloc_trim, after
// 25 frames without collection.
void BM_ClgCollection(benchmark::State& state) {
  SearchSetup& setup = TheSearchSetup();
  zelvar::dcd::SearchOptions opts;
  opts.cbeam = 8.0f;
  opts.gc_period = 0;
  opts.use_rescoring = state.range(0) != 0;
  zelvar::dcd::ClgDecoder decoder(*setup.hmm, opts, setup.graph,
                                  &setup.rescorer, nullptr);
  SearchScores scores;
  decoder.SetDecodable(&scores);
  scores.limit = std::numeric_limits<int>::max();
  decoder.BeginDecode();
  for (auto _ : state) {
    state.PauseTiming();
    decoder.AdvanceDecoding(25);
    ++decoder.frame_;  // the next frame, up to its collection
    decoder.ExpandActiveStates();
    state.ResumeTiming();
    decoder.Gc();
    malloc_trim(0);
    state.PauseTiming();
    decoder.ExpandActiveArcs();
    decoder.ExpandEpsilonArcs(0);
    ++decoder.num_frames_decoded_;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClgCollection)->Arg(0)->Arg(1)->ArgName("rescoring")->Iterations(4)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// ---------------------------------------------------------------------------
// The CLG session decoder's final result at the end of a 10-second
// utterance (1000 frames) with rescoring on, 5 hypotheses and the lattice
// determinised: the delay between the end of speech and the final result.
// "decode_s" is the time the utterance took to decode.

namespace {

void BM_ClgSessionFinalResult(benchmark::State& state) {
  SearchSetup& setup = TheSearchSetup();
  zelvar::ClgDecoderResource resource;
  resource.hmm_model_ = std::shared_ptr<HMMTransitionModel>(
      setup.hmm.get(), [](HMMTransitionModel*) {});
  resource.graph_ = setup.graph;
  resource.rescorer_ = setup.rescorer.Copy();
  zelvar::dcd::SearchOptions opts;
  opts.cbeam = static_cast<float>(state.range(0));
  opts.clattice_beam = 8.0f;
  opts.use_rescoring = true;
  opts.cnbest = 5;
  opts.determinize_lattice_for_clg = true;
  opts.clg_silence_detection_interval = 1000;
  zelvar::FrontendOptions frontend_options;
  frontend_options.feature_type = "fbank";
  zelvar::FrontendConfig frontend_config(frontend_options);
  zelvar::VadConfig vad;
  vad.vad_type = zelvar::kDNNBasedVad;
  zelvar::RecognizerFrontend frontend(frontend_config, vad);
  frontend.endpointer_ = nullptr;  // the utterance ends with its input
  SearchScores scores;
  scores.limit = static_cast<int>(state.range(1));
  zelvar::OnlineClgDecoder decoder(resource, setup.lm.words, opts, frontend,
                                   &scores, nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  while (decoder.Decode() != zelvar::DecoderInterface::kInputEnded) {
  }
  const double decode_seconds = std::chrono::duration<double>(
      std::chrono::steady_clock::now() - start).count();
  zelvar::DecoderResult result;
  for (auto _ : state) {
    decoder.GetDecoderResult(&result);
    benchmark::DoNotOptimize(result.results.data());
  }
  state.counters["frames"] = decoder.NumFramesDecoded();
  state.counters["decode_s"] = decode_seconds;
  state.counters["hypotheses"] = static_cast<double>(result.results.size());
}
// Fixed iterations: the utterance is decoded once per run (about a minute
// with rescoring at beam 8), not once per calibration step.
BENCHMARK(BM_ClgSessionFinalResult)->Args({8, 1000})
    ->ArgNames({"beam", "frames"})->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

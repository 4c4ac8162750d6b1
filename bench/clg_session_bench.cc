// What a websocket server pays for the sessions of a CLG model with a
// hotword grammar and a rescorer prototype:
// - per connection: creating a session, which copies the model's graph
//   resource (its cascade and a search graph rebuilt with the hotword
//   spliced in) and clones the rescorer prototype; microseconds per session;
// - per utterance: a Reset with 20 context phrases, which builds a new
//   frontend, segments the phrases into word ids, resets the CLG decoder
//   with them and schedules the utterance; microseconds per Reset (the
//   utterance, which ends at once, is finished outside the timing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/decoder/clg_graphs_for_test.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/interface/decodable_interface.h"
#include "engine/online/dunmere.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/tessaly.h"
#include "engine/util/thread_pool.h"
#include "engine/vad/segmenter.h"
#include "grammar/segmentation_utils.h"

namespace zelvar {
namespace {

constexpr int kWords = 2000;
constexpr int kPhrases = 20;

// A chain reading the label pairs in order, final at its end.
fst::StdVectorFst Chain(const std::vector<std::pair<int, int>>& labels) {
  fst::StdVectorFst result;
  int state = result.AddState();
  result.SetStart(state);
  for (const auto& label : labels) {
    const int next = result.AddState();
    result.AddArc(state, fst::StdArc(label.first, label.second, 0.5f, next));
    state = next;
  }
  result.SetFinal(state, fst::StdArc::Weight::One());
  return result;
}

// The left operand of the composition: one state looping on every label.
fst::StdVectorFst Loops(int max_label) {
  fst::StdVectorFst result;
  result.SetStart(result.AddState());
  result.SetFinal(0, fst::StdArc::Weight::One());
  for (int x = 1; x <= max_label; ++x) {
    result.AddArc(0, fst::StdArc(x, x, 0.25f, 0));
  }
  return result;
}

// Words are the blank-separated pieces of a text.
class BlankSegmenter : public WordSegmenter {
 public:
  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override {
    std::istringstream in(text);
    for (std::string word; in >> word;) words->push_back(word);
    return true;
  }
};

// A decodable without frames: every utterance ends at once.
class EmptyDecodable : public kaldi::DecodableInterface {
 public:
  float LogLikelihood(int, int) override { return 0.0f; }
  bool IsLastFrame(int) override { return true; }
  int NumIndices() const override { return 0; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }
};

// The model: a CLG cascade of a left FST and a root grammar whose hotword
// slot holds a hotword grammar, a word table of kWords words, the
// DummyLMRescorer prototype and a pool of one worker.
struct ClgModel {
  ClgModel() : words("words") {
    words.AddSymbol("<eps>", 0);
    for (int w = 1; w <= kWords; ++w) words.AddSymbol("w" + std::to_string(w), w);
    FrontendOptions options;
    options.feature_type = "fbank";
    frontend = std::make_unique<FrontendConfig>(options);
    vad.vad_type = kDNNBasedVad;
    vad.kaldi_endpointer_config.silence_phones = "1";
    search.word_symbols = &words;
    search.word_map = {{1, 0xfffb}};
    config.frontend_config = frontend.get();
    config.vad_config = &vad;
    config.search_opts = &search;
    config.online_decoder_opts = &decoder_opts;
    config.word_symbols = &words;
    config.word_segmenter = &segmenter;
    config.query_white_list = &white_list;
    config.enable_segmenter = false;
    config.thread_pool = &pool;
    config.reset_freq = 1000000;
    resource.name_ = "ClgDecoderResource";
    resource.hmm_model_ = clg_test::MakeHmmModel(40);
    resource.cascade_ = std::make_shared<dcd::Cascade>();
    resource.cascade_->owns_fsts_ = false;
    resource.cascade_->fsts_ = {&left, &grammar};
    resource.cascade_->has_hotword_ = true;
    resource.cascade_->hotword_fst_ =
        std::make_shared<fst::StdVectorFst>(Chain({{30, 30}, {31, 31}}));
    resource.has_hotword_ = true;
    resource.graph_mode_ = 2;
    resource.Refresh();
    config.graph_resource = &resource;
    prototype = std::make_unique<Tessaly>(LMRescorer::Create("DummyLMRescorer"),
                                          nullptr);
    config.rescorer_prototype = prototype.get();
    pool.Start();
  }
  ~ClgModel() { pool.Shutdown(); }

  fst::SymbolTable words;
  std::unique_ptr<FrontendConfig> frontend;
  VadConfig vad;
  dcd::SearchOptions search;
  OnlineFasterDecoderOpts decoder_opts;
  BlankSegmenter segmenter;
  std::set<std::string> white_list;
  // The root grammar: state 1's one arc carries the hotword slot (9).
  const fst::StdVectorFst grammar =
      Chain({{11, 11}, {0, 9}, {12, 12}, {13, 13}, {18, 18}});
  const fst::StdVectorFst left = Loops(40);
  ClgDecoderResource resource;
  std::unique_ptr<Tessaly> prototype;
  ThreadPool pool{1};
  MorwickConfig config;
};

ClgModel& Model() {
  static ClgModel* model = new ClgModel();
  return *model;
}

void BM_CreateClgSession(benchmark::State& state) {
  ClgModel& model = Model();
  for (auto _ : state) {
    Dunmere session(&model.config);
    benchmark::DoNotOptimize(session.resource());
  }
}
BENCHMARK(BM_CreateClgSession)->Unit(benchmark::kMicrosecond);

void BM_ResetWithTwentyContextPhrases(benchmark::State& state) {
  ClgModel& model = Model();
  Dunmere session(&model.config);
  DunmerePartsForTest parts;
  parts.decodable = [] { return std::make_shared<EmptyDecodable>(); };
  session.SetPartsForTest(std::move(parts));
  std::vector<std::string> context;
  for (int p = 0; p < kPhrases; ++p) {
    context.push_back("w" + std::to_string(3 * p + 1) + " w" +
                      std::to_string(3 * p + 2) + " w" +
                      std::to_string(3 * p + 3));
  }
  // The first Reset builds the decoder; later ones reset it.
  session.Reset(context, nullptr, false);
  session.FinishDecodingAndGetResult();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    session.Reset(context, nullptr, false);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    session.FinishDecodingAndGetResult();
  }
}
BENCHMARK(BM_ResetWithTwentyContextPhrases)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvar

BENCHMARK_MAIN();

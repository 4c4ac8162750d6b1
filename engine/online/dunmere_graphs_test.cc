// Sessions of CLG and RNN-T models: the private graph resource with its
// cloned rescorer, the session's own search options, decoder resets with
// context, light restarts in keywords mode and grammar graphs installed at
// an utterance start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/file/file.h"
#include "base/openfst.h"
#include "engine/decoder/clg_graphs_for_test.h"
#include "engine/decoder/scripted_decoder_for_test.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "engine/nimra/nimra_decodable.h"
#include "engine/nimra/nimra_model_for_test.h"
#include "engine/online/dunmere.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/graph_manager/hclg_manager.h"
#include "engine/online/graph_manager/rnnt_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/online/online_clg_decoder.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/tessaly.h"
#include "engine/rnnt/fake_rnnt_model_for_test.h"
#include "engine/rnnt/online_rnnt_decoder.h"
#include "engine/rnnt/rnnt_acoustic_model.h"
#include "engine/rnnt/rnnt_decodable.h"
#include "engine/util/engine_util.h"
#include "engine/util/thread_pool.h"
#include "engine/vad/segmenter.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/segmentation_utils.h"
#include "lm/arpa_for_test.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {
namespace {

using test_support::DecoderStep;
using test_support::ScriptedDecodable;
using test_support::ScriptedDecoder;

constexpr uint16_t kSep = EngineUtil::kContextSeparator;

// The words a rescorer scores with the class parameters.
struct ClassWords : DummyLMRescorer {
  static const std::set<uint16_t>& Of(const LMRescorer& rescorer) {
    return rescorer.*(&ClassWords::class_words_);
  }
};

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

// A CLG graph over words 1..n: HMM label 1 is silence, label w + 1 spells
// word w; state 0 loops on every unit and is final.
fst::StdVectorFst* LoopGraph(int num_words) {
  auto* graph = new fst::StdVectorFst;
  graph->AddState();
  graph->SetStart(0);
  graph->SetFinal(0, 0.0f);
  graph->AddArc(0, fst::StdArc(1, 0, 0.0f, 0));
  for (int w = 1; w <= num_words; ++w) {
    graph->AddArc(0, fst::StdArc(w + 1, w, 0.0f, 0));
  }
  return graph;
}

std::shared_ptr<fst::StdVectorFst> OneArcGraph(int label) {
  auto graph = std::make_shared<fst::StdVectorFst>();
  graph->AddState();
  graph->AddState();
  graph->SetStart(0);
  graph->SetFinal(1, 0.0f);
  graph->AddArc(0, fst::StdArc(label, label, 0.0f, 1));
  return graph;
}

// What one reset of a CLG or RNN-T decoder received.
struct DecoderReset {
  const std::vector<uint16_t>* ids;
  bool has_list;
  std::vector<uint16_t> list;
  int32_t nbest;
};

// A CLG model built by hand: the toy CLG graph over the words "a", "b",
// "c" (a cascade of one graph), a DummyLMRescorer prototype whose holder
// takes model updates, a filterbank frontend and a decoding pool of one
// worker. Sessions decode with scripted decoders unless a test builds the
// real ones.
class GraphSessionTest : public testing::Test {
 protected:
  GraphSessionTest() : words_("words") {
    words_.AddSymbol("<eps>", 0);
    words_.AddSymbol("a", 1);
    words_.AddSymbol("b", 2);
    words_.AddSymbol("c", 3);
    FrontendOptions options;
    options.feature_type = "fbank";
    frontend_ = std::make_unique<FrontendConfig>(options);
    vad_.vad_type = kDNNBasedVad;
    vad_.kaldi_endpointer_config.silence_phones = "1";
    search_.word_symbols = &words_;
    search_.word_map = {{2, 0xfffb}, {3, 40}};
    config_.frontend_config = frontend_.get();
    config_.vad_config = &vad_;
    config_.search_opts = &search_;
    config_.online_decoder_opts = &decoder_opts_;
    config_.word_symbols = &words_;
    config_.word_segmenter = &segmenter_;
    config_.query_white_list = &white_list_;
    config_.enable_segmenter = false;
    config_.thread_pool = &pool_;
    config_.reset_freq = 100;
    graph_.reset(LoopGraph(3));
    clg_.name_ = "ClgDecoderResource";
    clg_.hmm_model_ = clg_test::MakeHmmModel(4);
    clg_.graph_ = graph_;
    clg_.cascade_ = std::make_shared<dcd::Cascade>();
    clg_.cascade_->owns_fsts_ = false;
    clg_.cascade_->fsts_ = {graph_.get()};
    config_.graph_resource = &clg_;
    MakePrototype();
    config_.rescorer_prototype = prototype_.get();
    pool_.Start();
  }
  ~GraphSessionTest() override {
    pool_.Shutdown();
    File::DeleteRecursively(dir_);
  }

  // The holder as loading builds it: a manager with one updatable model.
  void MakePrototype() {
    dir_ = testing::TempDir() + "dunmere_graphs_" + std::to_string(getpid());
    File::DeleteRecursively(dir_);
    ASSERT_TRUE(File::RecursivelyCreateDir(File::JoinPath(dir_, "bugfix"),
                                           0755));
    const std::string arpa = File::JoinPath(dir_, "bugfix.arpa");
    ASSERT_TRUE(File::WriteStringToFile(lm::SmallTrigramArpa(), arpa, false));
    LMRescorerConfig config;
    config.set_model_type("DummyLMRescorer");
    config.set_epoch(2);  // the epoch with run-time updates
    KenLMConfig* entry = config.add_kenlm_config();
    entry->set_name("bugfix");
    entry->set_group("bugfix");
    entry->set_weight(0.25f);
    entry->set_model_path(arpa);
    auto manager = std::make_unique<RescorerModelManager>(dir_, true);
    manager->Init(config, &words_);
    prototype_ = std::make_unique<Tessaly>(
        LMRescorer::Create("DummyLMRescorer"), std::move(manager));
  }

  // A session whose decodables and decoders are scripted: each decoder
  // ends its utterance at its first pass; resets are recorded.
  std::unique_ptr<Dunmere> Session() {
    auto session = std::make_unique<Dunmere>(&config_);
    DunmerePartsForTest parts;
    parts.decodable = [] {
      return std::make_shared<ScriptedDecodable>(kaldi::Matrix<float>(1, 1));
    };
    parts.decoder = [this] {
      ++decoders_built_;
      DecoderStep step;
      step.status = DecoderInterface::kInputEnded;
      return std::unique_ptr<DecoderInterface>(new ScriptedDecoder({step}));
    };
    parts.decoder_reset = [this](const std::vector<uint16_t>* ids,
                                 std::unique_ptr<std::vector<uint16_t>> list,
                                 int32_t nbest) {
      resets_.push_back(
          {ids, list != nullptr,
           list != nullptr ? *list : std::vector<uint16_t>(), nbest});
    };
    session->SetPartsForTest(std::move(parts));
    return session;
  }

  fst::SymbolTable words_;
  std::unique_ptr<FrontendConfig> frontend_;
  VadConfig vad_;
  dcd::SearchOptions search_;
  OnlineFasterDecoderOpts decoder_opts_;
  BlankSegmenter segmenter_;
  std::set<std::string> white_list_;
  std::shared_ptr<fst::StdVectorFst> graph_;
  ClgDecoderResource clg_;
  std::string dir_;
  std::unique_ptr<Tessaly> prototype_;
  ThreadPool pool_{1};
  MorwickConfig config_;
  int decoders_built_ = 0;
  std::vector<DecoderReset> resets_;
};

TEST_F(GraphSessionTest, ClgSessionHasAPrivateResourceWithACloneOfThePrototype) {
  Dunmere first(&config_);
  Dunmere second(&config_);
  for (const Dunmere* session : {&first, &second}) {
    auto* own = dynamic_cast<ClgDecoderResource*>(session->resource());
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, &clg_);
    EXPECT_EQ(own->name_, "ClgDecoderResource");
    // The model's graph and HMM model are shared, the cascade is not.
    EXPECT_EQ(own->graph_, clg_.graph_);
    EXPECT_EQ(own->hmm_model_, clg_.hmm_model_);
    EXPECT_NE(own->cascade_, clg_.cascade_);
    const LMRescorer* rescorer = own->GetRescorer();
    ASSERT_NE(dynamic_cast<const DummyLMRescorer*>(rescorer), nullptr);
    EXPECT_EQ(ClassWords::Of(*rescorer), (std::set<uint16_t>{0xfffb, 40}));
  }
  EXPECT_NE(first.resource(), second.resource());
  EXPECT_NE(first.resource()->GetRescorer(), second.resource()->GetRescorer());
  // The model's resource is left as it was.
  EXPECT_EQ(clg_.GetRescorer(), nullptr);
}

TEST_F(GraphSessionTest, HclgSessionKeepsTheModelsResource) {
  HclgDecoderResource hclg(graph_);
  config_.graph_resource = &hclg;
  const Dunmere session(&config_);
  EXPECT_EQ(session.resource(), &hclg);
  EXPECT_EQ(hclg.GetRescorer(), nullptr);
}

TEST_F(GraphSessionTest, RnntSessionHasAPrivateResourceWithItsSettings) {
  RnntDecoderResource rnnt;
  rnnt.name_ = "RnntDecoderResource";
  config_.graph_resource = &rnnt;
  std::unique_ptr<Dunmere> session = Session();
  auto* own = dynamic_cast<RnntDecoderResource*>(session->resource());
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, &rnnt);
  ASSERT_NE(own->GetRescorer(), nullptr);
  EXPECT_EQ(ClassWords::Of(*own->GetRescorer()),
            (std::set<uint16_t>{0xfffb, 40}));
  // The RNN-T decoder gets n-best, dictation and silence detection, but not
  // the CLG decoder's lattice and non-final switches.
  search_.allow_non_final = false;
  session->set_nbest(3);
  session->EnableDictation();
  session->DisableSilenceDetection();
  session->EnableEndlessStreaming();
  session->SetupFrontend();
  session->SetupDecoder();
  const dcd::SearchOptions& options = session->search_options();
  EXPECT_EQ(options.cnbest, 3);
  EXPECT_TRUE(options.segmenter_switch);
  EXPECT_FALSE(options.silence_detection);
  EXPECT_FALSE(options.gen_lattice);
  EXPECT_FALSE(options.allow_non_final);
}

TEST_F(GraphSessionTest, ModelResourceHoldingARescorerEndsTheProcess) {
  clg_.SetRescorer(LMRescorer::Create("DummyLMRescorer"));
  EXPECT_DEATH(Dunmere session(&config_),
               "Check failed at .*must hold no rescorer");
}

TEST_F(GraphSessionTest, UpdatedPrototypeReachesTheSessionAtItsNextReset) {
  std::unique_ptr<Dunmere> session = Session();
  const LMRescorer* rescorer = session->resource()->GetRescorer();
  EXPECT_EQ(rescorer->config_version(), 0);
  KenLMConfig update;
  update.set_model_path(File::JoinPath(dir_, "none.arpa"));
  ASSERT_TRUE(prototype_->UpdateConfig("bugfix", update));
  EXPECT_EQ(rescorer->config_version(), 0);  // not before the next utterance
  testing::internal::CaptureStderr();
  session->Reset({}, nullptr, false);
  session->FinishDecodingAndGetResult();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rescorer->config_version(), 1);
  // A session created after the update starts stamped.
  const Dunmere later(&config_);
  EXPECT_EQ(later.resource()->GetRescorer()->config_version(), 1);
}

TEST_F(GraphSessionTest, SessionSettingsGoIntoTheSessionsOwnOptions) {
  const struct {
    const char* name;
    int nbest;
    bool rescoring, endless, psm, model_non_final, dictation, silence;
    bool gen_lattice, non_final;
  } cases[] = {
      {"one hypothesis", 1, false, false, false, false, false, true, false,
       false},
      {"n-best without rescoring", 2, false, false, false, false, true, true,
       true, false},
      {"n-best with rescoring", 2, true, false, false, false, false, false,
       false, false},
      {"endless", 1, false, true, false, false, false, true, false, true},
      {"psm", 1, false, false, true, false, false, true, false, true},
      {"model's non-final kept", 1, false, false, false, true, false, true,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    search_.use_rescoring = c.rescoring;
    search_.allow_non_final = c.model_non_final;
    std::unique_ptr<Dunmere> session = Session();
    session->set_nbest(c.nbest);
    if (c.endless) session->EnableEndlessStreaming();
    if (c.psm) session->EnablePSM();
    if (c.dictation) session->EnableDictation();
    if (!c.silence) session->DisableSilenceDetection();
    session->SetupFrontend();
    session->SetupDecoder();
    const dcd::SearchOptions& options = session->search_options();
    EXPECT_EQ(options.cnbest, c.nbest);
    EXPECT_EQ(options.gen_lattice, c.gen_lattice);
    EXPECT_EQ(options.allow_non_final, c.non_final);
    EXPECT_EQ(options.segmenter_switch, c.dictation);
    EXPECT_EQ(options.silence_detection, c.silence);
    // The model's options stay as loaded.
    EXPECT_EQ(search_.cnbest, 1);
    EXPECT_FALSE(search_.gen_lattice);
    EXPECT_FALSE(search_.segmenter_switch);
    EXPECT_TRUE(search_.silence_detection);
    EXPECT_EQ(search_.allow_non_final, c.model_non_final);
  }
}

TEST_F(GraphSessionTest, TwoSessionsDecodeWithTheirOwnValues) {
  search_.embedding_table["a"] = {1.0f, 2.0f};
  Dunmere one(&config_);
  Dunmere two(&config_);
  two.set_nbest(4);
  two.EnableDictation();
  const int frames = 3;
  // Column 2 w + 1 scores the first position of word w's HMM (label w + 1).
  kaldi::Matrix<float> scores(frames, 9);
  scores.Set(-10.0f);
  for (int t = 0; t < frames; ++t) scores(t, 2 * (t + 1) + 1) = 0.0f;
  for (Dunmere* session : {&one, &two}) {
    DunmerePartsForTest parts;
    parts.decodable = [&scores] {
      return std::make_shared<ScriptedDecodable>(scores);
    };
    session->SetPartsForTest(std::move(parts));
    session->SetupFrontend();
    session->SetupDecodable(config_);
    session->SetupDecoder();
    ASSERT_NE(dynamic_cast<OnlineClgDecoder*>(session->decoder()), nullptr);
  }
  // Keyword tables the host updates between utterances reach the session
  // at its next decoder set-up; the embedding table is the model's alone.
  search_.keyword_map["k"] = "keyword";
  two.SetupDecoder();
  EXPECT_EQ(two.search_options().keyword_map.at("k"), "keyword");
  EXPECT_TRUE(two.search_options().embedding_table.empty());
  EXPECT_EQ(one.search_options().cnbest, 1);
  EXPECT_FALSE(one.search_options().segmenter_switch);
  EXPECT_EQ(two.search_options().cnbest, 4);
  EXPECT_TRUE(two.search_options().gen_lattice);
  EXPECT_TRUE(two.search_options().segmenter_switch);
  EXPECT_EQ(search_.cnbest, 1);
  EXPECT_FALSE(search_.gen_lattice);
  EXPECT_FALSE(search_.segmenter_switch);
  for (Dunmere* session : {&one, &two}) {
    DecoderInterface* decoder = session->decoder();
    int32_t status = DecoderInterface::kContinue;
    for (int i = 0; i < 20 && status != DecoderInterface::kInputEnded; ++i) {
      status = decoder->Decode();
    }
    EXPECT_EQ(status, DecoderInterface::kInputEnded);
    EXPECT_EQ(decoder->NumFramesDecoded(), frames);
    EXPECT_EQ(decoder->GetBestHypothesis(), "a b c");
  }
}

TEST_F(GraphSessionTest, ClgDecoderIsResetWithContextBetweenUtterances) {
  kaldi::Matrix<float> scores(3, 9);
  scores.Set(-10.0f);
  for (int t = 0; t < 3; ++t) scores(t, 2 * (t + 1) + 1) = 0.0f;
  Dunmere session(&config_);
  DunmerePartsForTest parts;
  parts.decodable = [&scores] {
    return std::make_shared<ScriptedDecodable>(scores);
  };
  session.SetPartsForTest(std::move(parts));
  session.DisableSilenceDetection();
  DecoderInterface* first = nullptr;
  for (const std::vector<std::string>& context :
       {std::vector<std::string>{}, std::vector<std::string>{"a b", "c"},
        std::vector<std::string>{"b"}}) {
    session.Reset(context, nullptr, false);
    const DecoderResult result = session.FinishDecodingAndGetResult();
    ASSERT_FALSE(result.results.empty());
    EXPECT_EQ(result.results[0].text, "a b c");
    ASSERT_NE(dynamic_cast<OnlineClgDecoder*>(session.decoder()), nullptr);
    if (first == nullptr) first = session.decoder();
    EXPECT_EQ(session.decoder(), first);  // reset, not rebuilt
  }
}

TEST_F(GraphSessionTest, ContextPhrasesResetTheDecoderWithTheSegmentedList) {
  std::unique_ptr<Dunmere> session = Session();
  session->set_nbest(2);
  const std::vector<uint16_t> ids = {7, 8};
  session->Reset({}, nullptr, false);  // the first decoder
  session->FinishDecodingAndGetResult();
  ASSERT_EQ(decoders_built_, 1);
  ASSERT_EQ(resets_.size(), 0u);
  // Phrases go in last word first, each after a separator.
  session->Reset({"a b", "c"}, &ids, false);
  session->FinishDecodingAndGetResult();
  EXPECT_EQ(decoders_built_, 1);
  ASSERT_EQ(resets_.size(), 1u);
  EXPECT_EQ(resets_[0].ids, &ids);
  ASSERT_TRUE(resets_[0].has_list);
  EXPECT_EQ(resets_[0].list,
            (std::vector<uint16_t>{kSep, 2, 1, kSep, 3, kSep}));
  EXPECT_EQ(resets_[0].nbest, 2);
  // Ids alone: an empty list.
  session->Reset({}, &ids, false);
  session->FinishDecodingAndGetResult();
  ASSERT_EQ(resets_.size(), 2u);
  EXPECT_TRUE(resets_[1].has_list);
  EXPECT_TRUE(resets_[1].list.empty());
  // rebuild_decoder: a fresh decoder, then the reset with the context.
  session->Reset({"c"}, nullptr, true);
  session->FinishDecodingAndGetResult();
  EXPECT_EQ(decoders_built_, 2);
  ASSERT_EQ(resets_.size(), 3u);
  EXPECT_EQ(resets_[2].ids, nullptr);
  EXPECT_EQ(resets_[2].list, (std::vector<uint16_t>{kSep, 3, kSep}));
}

TEST_F(GraphSessionTest, ResetPeriodBuildsAFreshDecoderWithoutContext) {
  const struct {
    int reset_freq;
    int decoders, resets;  // after three Resets without context
  } cases[] = {{1, 3, 0}, {100, 1, 2}, {2, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reset_freq);
    config_.reset_freq = c.reset_freq;
    decoders_built_ = 0;
    resets_.clear();
    std::unique_ptr<Dunmere> session = Session();
    for (int u = 0; u < 3; ++u) {
      session->Reset({}, nullptr, false);
      session->FinishDecodingAndGetResult();
    }
    EXPECT_EQ(decoders_built_, c.decoders);
    EXPECT_EQ(static_cast<int>(resets_.size()), c.resets);
  }
}

TEST_F(GraphSessionTest, LightRestartInKeywordsModeResetsWithTheContextIds) {
  search_.keywords_mode = true;
  std::unique_ptr<Dunmere> session = Session();
  const std::vector<uint16_t> ids = {5};
  pool_.Shutdown();  // the utterance's task stays unrun
  session->EnableLiveDecoding();
  session->set_nbest(3);
  session->Reset({}, &ids, false);
  ASSERT_EQ(resets_.size(), 1u);
  EXPECT_EQ(resets_[0].nbest, 3);
  for (bool rebuild : {false, true}) {
    session->Restart(rebuild);
    const DecoderReset& last = resets_.back();
    EXPECT_EQ(last.ids, &ids);
    EXPECT_FALSE(last.has_list);
    EXPECT_EQ(last.nbest, 1);
  }
  EXPECT_EQ(resets_.size(), 3u);
  // Without keywords mode a restart leaves the decoder alone.
  search_.keywords_mode = false;
  session->Restart(false);
  EXPECT_EQ(resets_.size(), 3u);
}

// Started without context ids, keyword spotting still needs its decoder on
// the restart's new frontend and decodable: a kept CLG decoder is reset
// (with no ids), an HCLG decoder, which has no reset, is rebuilt.
TEST_F(GraphSessionTest, KeywordRestartWithoutContextIdsPutsTheDecoderOnTheNewParts) {
  search_.keywords_mode = true;
  pool_.Shutdown();  // the utterances' tasks stay unrun
  {
    SCOPED_TRACE("CLG");
    std::unique_ptr<Dunmere> session = Session();
    session->EnableLiveDecoding();
    session->Reset({}, nullptr, false);
    const int built = decoders_built_;
    const size_t resets = resets_.size();
    session->Restart(false);
    ASSERT_EQ(resets_.size(), resets + 1);
    EXPECT_EQ(resets_.back().ids, nullptr);
    EXPECT_FALSE(resets_.back().has_list);
    EXPECT_EQ(resets_.back().nbest, 1);
    EXPECT_EQ(decoders_built_, built);
    // A full restart builds a decoder over the new parts; without ids
    // there is nothing to reset it with.
    session->Restart(true);
    EXPECT_EQ(decoders_built_, built + 1);
    EXPECT_EQ(resets_.size(), resets + 1);
  }
  {
    SCOPED_TRACE("HCLG");
    HclgDecoderResource hclg(graph_);
    hclg.name_ = "HclgDecoderResource";
    config_.graph_resource = &hclg;
    std::unique_ptr<Dunmere> session = Session();
    session->EnableLiveDecoding();
    session->Reset({}, nullptr, false);
    const int built = decoders_built_;
    const size_t resets = resets_.size();
    for (bool rebuild : {false, true}) session->Restart(rebuild);
    // One new decoder per restart, none built twice.
    EXPECT_EQ(decoders_built_, built + 2);
    EXPECT_EQ(resets_.size(), resets);
    // Outside keywords mode the light restart keeps the decoder.
    search_.keywords_mode = false;
    session->Restart(false);
    EXPECT_EQ(decoders_built_, built + 2);
  }
}

TEST_F(GraphSessionTest, GraphFormOfReset) {
  config_.reset_freq = 100;
  std::unique_ptr<Dunmere> session = Session();
  session->Reset({}, nullptr, false);
  session->FinishDecodingAndGetResult();
  ASSERT_EQ(decoders_built_, 1);
  auto* own = dynamic_cast<ClgDecoderResource*>(session->resource());
  ASSERT_NE(own, nullptr);
  const fst::SymbolTable* model_words = session->word_symbols();

  // No graph (null or without states): the plain Reset, words kept.
  auto grammar_words = std::make_shared<fst::SymbolTable>("grammar");
  session->Reset(nullptr, std::make_shared<fst::StdVectorFst>(), grammar_words,
                 {}, nullptr);
  session->FinishDecodingAndGetResult();
  EXPECT_EQ(decoders_built_, 1);
  EXPECT_EQ(session->word_symbols(), model_words);
  EXPECT_EQ(own->cascade_->contact_fst_, nullptr);

  // A contact graph without symbols: installed, decoder rebuilt, old words.
  std::shared_ptr<fst::StdVectorFst> contact = OneArcGraph(3);
  session->Reset(nullptr, contact, nullptr, {}, nullptr);
  session->FinishDecodingAndGetResult();
  EXPECT_EQ(decoders_built_, 2);
  EXPECT_EQ(own->cascade_->contact_fst_, contact);
  EXPECT_EQ(session->word_symbols(), model_words);

  // A hotword graph with symbols: they stay for later utterances.
  std::shared_ptr<fst::StdVectorFst> hotword = OneArcGraph(2);
  session->Reset(hotword, nullptr, grammar_words, {}, nullptr);
  session->FinishDecodingAndGetResult();
  EXPECT_EQ(decoders_built_, 3);
  EXPECT_EQ(own->cascade_->hotword_fst_, hotword);
  EXPECT_EQ(session->word_symbols(), grammar_words.get());
  session->Reset({}, nullptr, false);
  session->FinishDecodingAndGetResult();
  EXPECT_EQ(session->word_symbols(), grammar_words.get());
  EXPECT_EQ(own->cascade_->contact_fst_, contact);
  // The model's cascade never sees the session's grammars.
  EXPECT_EQ(clg_.cascade_->contact_fst_, nullptr);
  EXPECT_EQ(clg_.cascade_->hotword_fst_, nullptr);
}

// The words of every output label of a graph.
std::set<std::string> OutputWords(const fst::StdFst& graph,
                                  const fst::SymbolTable& words) {
  std::set<std::string> out;
  for (fst::StateIterator<fst::StdFst> siter(graph); !siter.Done(); siter.Next()) {
    for (fst::ArcIterator<fst::StdFst> aiter(graph, siter.Value()); !aiter.Done();
         aiter.Next()) {
      if (aiter.Value().olabel != 0) out.insert(words.Find(aiter.Value().olabel));
    }
  }
  return out;
}

// The grammar forms of StartDecoding with a real compiler: hotwords compile
// for a wake-up-word resource into the "WakeupWord" grammar, slot lists for
// a POI resource into the "Psm" grammar, and either way the compiled words
// become the session's word symbols.
TEST_F(GraphSessionTest, GrammarFormsOfStartDecodingCompileWordGraphs) {
  GrammarCompilerParams model = grammar_test::ParamsFromTextFile<GrammarCompilerParams>(
      grammar_test::ModelParamsText("dunmere-grammar-", {{"丁", {"S"}}},
                                    {"<eps>", "SIL", "S"}),
      "dunmere-grammar.params");
  GrammarCompiler compiler(std::make_shared<GrammarCompilerManager>(model));
  const std::string table = grammar_test::WriteEncodedTable(
      {"<eps>", "!SIL", "张", "三", "S_PHONE"}, "dunmere-grammar-words.bin");
  CompilerResourceParams params;
  params.set_grammar_fst("");
  params.set_word_symboltable_input(table);
  params.set_relabel_ipairs(grammar_test::TempPath("dunmere-no-relabel"));
  params.set_model_type(OfflineModelType::kWakeUpWord);
  std::unique_ptr<CompilerResourceManager> hotword_resources;
  testing::internal::CaptureStderr();
  hotword_resources = std::make_unique<CompilerResourceManager>(params);
  params.set_model_type(OfflineModelType::kPoi);

  std::unique_ptr<Dunmere> session = Session();
  auto* own = dynamic_cast<ClgDecoderResource*>(session->resource());
  ASSERT_NE(own, nullptr);
  session->StartDecoding(*hotword_resources, {"张三"}, &compiler);
  session->FinishDecodingAndGetResult();
  const fst::SymbolTable* hotword_words = session->word_symbols();
  ASSERT_NE(hotword_words, &words_);
  ASSERT_NE(own->cascade_->hotword_fst_, nullptr);
  EXPECT_EQ(OutputWords(*own->cascade_->hotword_fst_, *hotword_words),
            (std::set<std::string>{"<hotword>", "张", "三"}));

  session = Session();
  own = dynamic_cast<ClgDecoderResource*>(session->resource());
  ASSERT_NE(own, nullptr);
  session->StartDecoding(params, {{"CONTACT", {"三丁"}}}, &compiler);
  session->FinishDecodingAndGetResult();
  testing::internal::GetCapturedStderr();
  const fst::SymbolTable* slot_words = session->word_symbols();
  ASSERT_NE(slot_words, &words_);
  ASSERT_NE(own->cascade_->psm_fst_, nullptr);
  EXPECT_EQ(OutputWords(*own->cascade_->psm_fst_, *slot_words),
            (std::set<std::string>{"<contact>", "三", "丁"}));
  EXPECT_EQ(words_.Find("丁"), fst::kNoSymbol);
}

TEST_F(GraphSessionTest, GraphFormOfResetOnAnHclgModelIsThePlainReset) {
  HclgDecoderResource hclg(graph_);
  config_.graph_resource = &hclg;
  std::unique_ptr<Dunmere> session = Session();
  const fst::SymbolTable* model_words = session->word_symbols();
  session->Reset(OneArcGraph(2), OneArcGraph(3),
                 std::make_shared<fst::SymbolTable>("grammar"), {}, nullptr);
  session->FinishDecodingAndGetResult();
  EXPECT_EQ(session->resource(), &hclg);
  EXPECT_EQ(session->word_symbols(), model_words);
  EXPECT_EQ(decoders_built_, 1);
  EXPECT_TRUE(resets_.empty());
}

// A session of an engine model ("kNimra") builds the engine decodable over
// its frontend; an utterance without audio ends with an empty result, and
// the next utterance resets the same decodable.
TEST_F(GraphSessionTest, EngineModelSessionBuildsAndResetsItsDecodable) {
  nimra_test::NimraTestNet net;
  {
    Dunmere probe(&config_);
    probe.SetupFrontend();
    net.dim = probe.frontend()->Dim();
  }
  NimraAcousticModel nimra_model;
  std::istringstream network("xy" + nimra_test::WriteNimraNetwork(net));
  nimra_model.Read(network, true);
  kaldi::TransitionModel transitions;
  NimraDecodableConfig nimra_config;
  config_.transition_model = &transitions;
  config_.nimra_acoustic_scale = &nimra_config;
  config_.acoustic_model = &nimra_model;
  Dunmere session(&config_);
  session.Reset({}, nullptr, false);
  auto* decodable = dynamic_cast<NimraDecodable*>(session.decodable().get());
  ASSERT_NE(decodable, nullptr);
  EXPECT_EQ(decodable->NumIndices(), net.outputs);
  for (int utterance = 0; utterance < 2; ++utterance) {
    SCOPED_TRACE(utterance);
    if (utterance > 0) session.Reset({}, nullptr, false);
    EXPECT_EQ(session.decodable().get(), decodable);
    const DecoderResult result = session.FinishDecodingAndGetResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(result.results[0].text, "");
  }
}

// An RNN-T session over a scripted model: the utterance start builds the
// decoder over the session's frontend, the utterance decodes to a result,
// and the next one resets the same decoder.
TEST_F(GraphSessionTest, RnntSessionBuildsAndResetsItsDecoder) {
  RnntDecoderResource rnnt;
  rnnt.name_ = "RnntDecoderResource";
  config_.graph_resource = &rnnt;
  auto script = std::make_shared<FakeRnntScript>();
  {
    Dunmere probe(&config_);
    probe.SetupFrontend();
    script->feat_dim = probe.frontend()->Dim();
  }
  FakeRnntModel model(script);
  config_.acoustic_model = &model;
  Dunmere session(&config_);
  session.Reset({}, nullptr, false);
  auto* decoder = dynamic_cast<OnlineRnntDecoder*>(session.decoder());
  ASSERT_NE(decoder, nullptr);
  EXPECT_NE(dynamic_cast<RnntDecodable*>(session.decodable().get()), nullptr);
  // Without audio the stream ends at the finish: one chunk, one result.
  const DecoderResult first = session.FinishDecodingAndGetResult();
  EXPECT_EQ(first.results.size(), 1u);
  EXPECT_GE(script->encoder_calls, 1);
  const int resets = script->reset_hidden_calls;
  session.Reset({}, nullptr, false);
  EXPECT_EQ(session.decoder(), decoder);
  EXPECT_EQ(script->reset_hidden_calls, resets + 1);
  EXPECT_EQ(session.FinishDecodingAndGetResult().results.size(), 1u);
}

}  // namespace
}  // namespace zelvar

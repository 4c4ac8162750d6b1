#include "engine/online/online_clg_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log_lite.h"
#include "engine/decoder/clg_decoder.h"
#include "engine/decoder/clg_graphs_for_test.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/frontend.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/lattice/lattice_for_test.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/result/nbest_for_test.h"
#include "engine/vad/fake_endpointer_for_test.h"
#include "engine/vad/segmenter.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {
// A namespace of its own: the directory's tests are compiled together, and
// the faster decoder's test has helpers of the same names.
namespace clg_decoder_test {
namespace {

using test_support::ScriptedDecodable;

// Units of the test utterances: 0 is silence, w > 0 the word of id w.
constexpr int kSilence = 0;
// A score far below the favoured unit's: the search takes, frame by frame,
// exactly the unit the script names.
constexpr float kUnfavoured = -10.0f;

// The shared fake endpointer whose frame indices are twice the input
// frames, so the test sees the mapping.
std::shared_ptr<FakeEndpointer> Endpointer(int endpoint_from, int pause_from) {
  auto endpointer = std::make_shared<FakeEndpointer>(endpoint_from, pause_from);
  endpointer->frame_index_factor = 2;
  return endpointer;
}

// The decoder with its search and state visible to the tests.
class TestDecoder : public OnlineClgDecoder {
 public:
  using OnlineClgDecoder::OnlineClgDecoder;
  dcd::ClgDecoder* search() const { return decoder_.get(); }
  EndpointerInterface* endpointer() const { return endpointer_.get(); }
  int32_t hotword_state() const { return hotword_state_; }
  int32_t nbest() const { return nbest_; }
  bool has_kept_path() const { return best_path_ != nullptr; }
  using OnlineClgDecoder::SpotKeyword;
  std::string GetBestHypothesis() const override {
    ++hypothesis_calls;
    return OnlineClgDecoder::GetBestHypothesis();
  }
  mutable int hypothesis_calls = 0;
};

// Runs `f` at verbosity 2 and counts the arcs that best-path dumps wrote.
template <class F>
int CountDumpedArcs(F f) {
  const int verbosity = FLAGS_v;
  FLAGS_v = 2;
  testing::internal::CaptureStderr();
  f();
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = verbosity;
  int count = 0;
  for (size_t p = log.find("\tolabel: "); p != std::string::npos;
       p = log.find("\tolabel: ", p + 1)) {
    ++count;
  }
  return count;
}

int CountOccurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t p = text.find(what); p != std::string::npos;
       p = text.find(what, p + 1)) {
    ++count;
  }
  return count;
}

// A CLG graph over words 1..num_words: HMM label 1 is silence (no word),
// label w + 1 spells word w. State 0 loops on every unit and is final; with
// `trap_word` set, that word instead leads to state 1, which loops on it
// and is not final.
std::shared_ptr<fst::StdVectorFst> LoopGraph(int num_words, int trap_word) {
  auto graph = std::make_shared<fst::StdVectorFst>();
  graph->AddState();
  graph->AddState();
  graph->SetStart(0);
  graph->SetFinal(0, 0.0f);
  graph->AddArc(0, fst::StdArc(1, 0, 0.0f, 0));
  for (int w = 1; w <= num_words; ++w) {
    graph->AddArc(0, fst::StdArc(w + 1, w, 0.0f, w == trap_word ? 1 : 0));
  }
  if (trap_word > 0) {
    graph->AddArc(1, fst::StdArc(trap_word + 1, trap_word, 0.0f, 1));
  }
  return graph;
}

// What one decoder needs: resource, words, options, frontend, decodable.
struct Rig {
  explicit Rig(std::vector<std::string> word_list, int trap_word = 0)
      : words("words"), frontend_config(FbankOptions()) {
    words.AddSymbol("<eps>", 0);
    for (size_t i = 0; i < word_list.size(); ++i) {
      words.AddSymbol(word_list[i], static_cast<int64_t>(i + 1));
    }
    num_words = static_cast<int>(word_list.size());
    resource.hmm_model_ = clg_test::MakeHmmModel(num_words + 1);
    resource.graph_ = LoopGraph(num_words, trap_word);
    vad.vad_type = kDNNBasedVad;
    vad.kaldi_endpointer_config.silence_phones = "1";
    opts.word_symbols = &words;
  }

  // A model whose silence phone is HMMs 3 and 4 (neither of them arc type
  // 1) and a one-state graph looping over the word HMM `word` (which
  // outputs word `word`) and both silence HMMs.
  void UseSilenceOfTwoTypes(int word) {
    resource.hmm_model_ = clg_test::MakeHmmModel(4, 3, 0.0f, 1, {3, 4});
    auto graph = std::make_shared<fst::StdVectorFst>();
    graph->SetStart(graph->AddState());
    graph->SetFinal(0, 0.0f);
    graph->AddArc(0, fst::StdArc(word, word, 0.0f, 0));
    graph->AddArc(0, fst::StdArc(3, 0, 0.0f, 0));
    graph->AddArc(0, fst::StdArc(4, 0, 0.0f, 0));
    resource.graph_ = graph;
  }

  static FrontendOptions FbankOptions() {
    FrontendOptions options;
    options.feature_type = "fbank";
    return options;
  }

  // One score row per unit: the unit's first HMM position at 0, every
  // other column unfavoured.
  kaldi::Matrix<float> Scores(const std::vector<int>& units) const {
    kaldi::Matrix<float> m(static_cast<int>(units.size()),
                           2 * (num_words + 1) + 1);
    for (int t = 0; t < m.NumRows(); ++t) {
      for (int c = 0; c < m.NumCols(); ++c) m(t, c) = kUnfavoured;
      m(t, 2 * units[t] + 1) = favoured;  // label units[t] + 1, position 1
      auto runner_up = second_choice.find(t);
      if (runner_up != second_choice.end()) {
        m(t, 2 * runner_up->second + 1) = favoured - 0.5f;
      }
    }
    return m;
  }

  // A new decodable over the units (owned by the rig).
  kaldi::DecodableInterface* Decodable(const std::vector<int>& units,
                                       int subsampling = 1) {
    decodables.push_back(
        std::make_unique<ScriptedDecodable>(Scores(units), 0, subsampling));
    return decodables.back().get();
  }

  // Builds the frontend (with `endpointer` as its own) and the decoder.
  std::unique_ptr<TestDecoder> Make(
      const std::vector<int>& units,
      std::shared_ptr<EndpointerInterface> endpointer =
          Endpointer(1 << 30, 1 << 30),
      SegmenterConfig* custom = nullptr) {
    return MakeOver(Decodable(units), std::move(endpointer), custom);
  }
  // The same over a decodable of the test's own (which must outlive it).
  std::unique_ptr<TestDecoder> MakeOver(
      kaldi::DecodableInterface* decodable,
      std::shared_ptr<EndpointerInterface> endpointer =
          Endpointer(1 << 30, 1 << 30),
      SegmenterConfig* custom = nullptr) {
    frontend = std::make_unique<RecognizerFrontend>(frontend_config, vad);
    frontend->endpointer_ = std::move(endpointer);
    return std::make_unique<TestDecoder>(resource, words, opts, *frontend,
                                         decodable, custom, nullptr, nullptr);
  }

  fst::SymbolTable words;
  int num_words = 0;
  // Score of the unit each frame names (its acoustic cost negated).
  float favoured = 0.0f;
  // Frame -> a unit scored 0.5 below the favoured one.
  std::map<int, int> second_choice;
  ClgDecoderResource resource;
  dcd::SearchOptions opts;
  FrontendConfig frontend_config;
  VadConfig vad;
  std::unique_ptr<RecognizerFrontend> frontend;
  std::vector<std::unique_ptr<ScriptedDecodable>> decodables;
};

// A linear best path of (input label, output label, am cost, lm cost,
// frame) arcs.
struct PathArc {
  int ilabel, olabel;
  float am, lm;
  int frame;
};
OnlineClgDecoder::BestPath Path(const std::vector<PathArc>& arcs) {
  OnlineClgDecoder::BestPath path;
  path.SetStart(path.AddState());
  for (const PathArc& a : arcs) {
    const int next = path.AddState();
    path.AddArc(next - 1, fst::StatsArc(a.ilabel, a.olabel,
                                        fst::StatsWeight(a.am, a.lm, a.frame),
                                        next));
  }
  path.SetFinal(path.NumStates() - 1, fst::StatsWeight::One());
  return path;
}

TEST(OnlineClgDecoderTest, StatusesInTheirPrecedence) {
  typedef std::vector<std::pair<int32_t, int32_t>> Answers;
  const int32_t kEnd = DecoderInterface::kInputEnded;
  const int32_t kStop = DecoderInterface::kEndpoint;
  const int32_t kGo = DecoderInterface::kContinue;
  const int32_t kPause = DecoderInterface::kShortPause;
  // The fake endpointer sees endpointer frame 2 * (input frame); the input
  // frame asked is the last decoded one.
  const struct {
    const char* name;
    int rows, interval, endpoint_from, pause_from;
    Answers want;
  } cases[] = {
      {"last frame", 8, 3, 99, 99, {{kGo, 3}, {kGo, 6}, {kEnd, 8}}},
      // The frame right after the decoded ones is asked: the input ends
      // when that frame is the last one.
      {"frame after the decoded ones is the last", 7, 3, 99, 99,
       {{kGo, 3}, {kEnd, 6}}},
      {"short pause", 8, 3, 99, 4, {{kPause, 3}, {kPause, 6}, {kEnd, 8}}},
      {"endpoint before pause", 9, 2, 6, 2, {{kPause, 2}, {kStop, 4}}},
      {"last frame before endpoint", 5, 4, 0, 0, {{kEnd, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({"a"});
    rig.opts.clg_silence_detection_interval = c.interval;
    auto decoder = rig.Make(
        std::vector<int>(c.rows, 1),
        Endpointer(c.endpoint_from, c.pause_from));
    Answers answers;
    for (int call = 0; call < 10; ++call) {
      const int32_t status = decoder->Decode();
      answers.emplace_back(status, decoder->NumFramesDecoded());
      if (answers.back().first == kEnd || answers.back().first == kStop) break;
    }
    EXPECT_EQ(answers, c.want);
  }
}

TEST(OnlineClgDecoderTest, FrontendWithoutEndpointerEndsWithTheInput) {
  Rig rig({"a"});
  rig.opts.clg_silence_detection_interval = 2;
  auto decoder = rig.Make({1, 1, 1, 1, 1}, nullptr);
  EXPECT_EQ(decoder->endpointer(), nullptr);
  decoder->SetDynamicSilenceThreshold(10);
  decoder->SetContinuousDecoding();
  decoder->ResetEndpointStatus();
  EXPECT_EQ(decoder->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
  EXPECT_EQ(decoder->GetBestHypothesis(), "a a a a");
}

TEST(OnlineClgDecoderTest, EndpointerIsAskedAtTheLastDecodedInputFrame) {
  Rig rig({"a"});
  rig.opts.clg_silence_detection_interval = 2;
  auto fake = Endpointer(99, 99);
  rig.frontend = std::make_unique<RecognizerFrontend>(rig.frontend_config,
                                                      rig.vad);
  rig.frontend->endpointer_ = fake;
  // Three input frames per decoder frame: decoder frames 2 and 4 end at
  // input frames 5 and 11, which the fake maps to 10 and 22.
  TestDecoder decoder(rig.resource, rig.words, rig.opts, *rig.frontend,
                      rig.Decodable({1, 1, 1, 1, 1, 1, 1}, 3), nullptr,
                      nullptr, nullptr);
  decoder.Decode();
  decoder.Decode();
  EXPECT_EQ(fake->asked, (std::vector<int>{10, 22}));
}

TEST(OnlineClgDecoderTest, HypothesisOnlyForContinueAndPauseOutsideKeywords) {
  const struct {
    int endpoint_from, pause_from, rows;
    int32_t status;
    int hypotheses;
  } cases[] = {
      {99, 99, 9, DecoderInterface::kContinue, 1},
      {99, 0, 9, DecoderInterface::kShortPause, 1},
      {0, 0, 9, DecoderInterface::kEndpoint, 0},
      {99, 99, 3, DecoderInterface::kInputEnded, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Rig rig({"a"});
    rig.opts.clg_silence_detection_interval = 3;
    auto decoder = rig.Make(
        std::vector<int>(c.rows, 1),
        Endpointer(c.endpoint_from, c.pause_from));
    const int dumped = CountDumpedArcs([&] {
      EXPECT_EQ(decoder->Decode(), c.status);
    });
    EXPECT_EQ(decoder->hypothesis_calls, c.hypotheses);
    // A hypothesis computed means a path dumped at verbosity 2.
    EXPECT_EQ(dumped > 0, c.hypotheses > 0);
  }
}

TEST(OnlineClgDecoderTest, HotwordStateFollowsTheMarks) {
  // Word 1 is the mark; "<hotword><hotword>" puts the closing mark at
  // byte 9.
  const std::vector<std::string> words = {"<hotword>", "abcde", "abcdef",
                                          "<hotword><hotword>", "x"};
  const struct {
    const char* name;
    std::vector<int> units;
    int32_t state, final_mode;
  } cases[] = {
      {"mark alone", {1}, 2, 3},
      {"closing mark at 10, 16 bytes from it to the end", {1, 1, 3}, 3, 1},
      {"closing mark at 10, 15 bytes to the end", {1, 1, 2}, 2, 3},
      {"closing mark at byte 9", {4, 3, 3}, 2, 3},
      {"text not opening with the mark", {5, 1, 1, 3}, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(words);
    rig.resource.has_hotword_ = true;
    rig.opts.clg_silence_detection_interval = static_cast<int>(c.units.size());
    std::vector<int> units = c.units;
    units.insert(units.end(), {kSilence, kSilence});
    auto decoder = rig.Make(units);
    EXPECT_EQ(decoder->search()->final_mode_, 3);
    ASSERT_EQ(decoder->Decode(), DecoderInterface::kContinue);
    EXPECT_EQ(decoder->hotword_state(), c.state)
        << decoder->GetBestHypothesis();
    EXPECT_EQ(decoder->search()->final_mode_, c.final_mode);
  }
}

TEST(OnlineClgDecoderTest, HotwordStateMovesAcrossStepsAndResets) {
  Rig rig({"<hotword>", "abcdef"});
  rig.resource.has_hotword_ = true;
  rig.opts.clg_silence_detection_interval = 1;
  auto decoder = rig.Make({1, 1, 2, kSilence, kSilence});
  std::vector<int32_t> states;
  for (int i = 0; i < 3; ++i) {
    decoder->Decode();
    states.push_back(decoder->hotword_state());
  }
  EXPECT_EQ(states, (std::vector<int32_t>{2, 2, 3}));
  decoder->Reset(*rig.frontend, nullptr, new std::vector<uint16_t>,
                 rig.Decodable({1, kSilence, kSilence}), nullptr, false, true,
                 0);
  EXPECT_EQ(decoder->hotword_state(), 1);
  EXPECT_EQ(decoder->search()->final_mode_, 3);
}

TEST(OnlineClgDecoderTest, WithoutHotwordGraphFinalStatesDecide) {
  Rig rig({"a"});
  auto decoder = rig.Make({1, 1});
  EXPECT_EQ(decoder->search()->final_mode_, 1);
}

TEST(OnlineClgDecoderTest, BestHypothesisIsComputedOncePerFrameCount) {
  Rig rig({"a", "b"});
  rig.opts.clg_silence_detection_interval = 2;
  auto decoder = rig.Make({1, 2, 1, kSilence, kSilence, kSilence});
  // Frames decoded behind the decoder's back: the first read searches, the
  // second returns the kept text.
  decoder->search()->AdvanceDecoding(2);
  std::string first, second;
  EXPECT_EQ(CountDumpedArcs([&] { first = decoder->GetBestHypothesis(); }), 2);
  EXPECT_EQ(CountDumpedArcs([&] { second = decoder->GetBestHypothesis(); }),
            0);
  EXPECT_EQ(first, "a b");
  EXPECT_EQ(second, "a b");
  // Decode computes the path of its frame count: reads after it are free.
  EXPECT_GT(CountDumpedArcs([&] { decoder->Decode(); }), 0);
  EXPECT_EQ(CountDumpedArcs([&] { first = decoder->GetBestHypothesis(); }), 0);
  EXPECT_EQ(first, "a b a");
  EXPECT_EQ(decoder->GetCurrentBestPhoneSequence(), "");
}

TEST(OnlineClgDecoderTest, NoBestPathKeepsTheTextAndRecordsTheFrameCount) {
  // Word 2 leads into a state that is not final; with a narrow beam the
  // final state's tokens are pruned and no best path exists.
  Rig rig({"a", "trap"}, 2);
  rig.opts.cbeam = 5.0f;
  rig.opts.clg_silence_detection_interval = 2;
  auto decoder = rig.Make({1, 1, 2, 2, 2, 2});
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(decoder->GetBestHypothesis(), "a a");
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(decoder->NumFramesDecoded(), 4);
  EXPECT_EQ(decoder->GetBestHypothesis(), "a a");
  fst::VectorFst<fst::StatsArc> path;
  EXPECT_FALSE(decoder->search()->GetBestPath(&path, false));
  // The frame count was recorded: once a path exists, it is read only at
  // the next frame count.
  decoder->search()->final_mode_ = 3;
  EXPECT_EQ(decoder->GetBestHypothesis(), "a a");
  decoder->search()->AdvanceDecoding(1);
  EXPECT_EQ(decoder->GetBestHypothesis(), "a a trap trap trap");
}

TEST(OnlineClgDecoderTest, WordSequenceOfABestPath) {
  Rig rig({"A", "B", "fooDDDD1", "DDDD", "barDDDD", "Q"});
  std::unordered_map<uint16_t, std::string> prons = {
      {1, "P1"}, {2, "P2"}, {6, ""}};
  rig.opts.word_prons = &prons;
  auto decoder = rig.Make({1, 1});
  const struct {
    const char* name;
    std::vector<int> words;
    std::string text, phones;
  } cases[] = {
      {"context marks", {1, 65535, 2, 65534}, "A  <context>B  </context>",
       "P1,P2"},
      {"variant suffix removed", {3, 1}, "foo A", "P1"},
      {"DDDD alone and without a last byte", {4, 5}, "DDDD barDDDD", ""},
      {"word without or with empty pronunciation", {6, 1, 6}, "Q A Q", "P1"},
      {"no words", {0, 0}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PathArc> arcs;
    for (int w : c.words) arcs.push_back({2, w, 0.5f, 0.25f, 1});
    std::string phones;
    EXPECT_EQ(decoder->GetWordSequence(Path(arcs), &phones), c.text);
    EXPECT_EQ(phones, c.phones);
    EXPECT_EQ(decoder->GetWordSequence(Path(arcs), nullptr), c.text);
  }
  EXPECT_EQ(decoder->GetWordSequence(OnlineClgDecoder::BestPath(), nullptr),
            "");
}

TEST(OnlineClgDecoderTest, MissingWordSymbolIsWrittenAndWarnedOnce) {
  Rig rig({"A"});
  auto decoder = rig.Make({1, 1});
  testing::internal::CaptureStderr();
  const std::string text = decoder->GetWordSequence(
      Path({{2, 1, 0, 0, 0}, {2, 77, 0, 0, 1}, {2, 1, 0, 0, 2}}), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "A MISSING_WORD_SYM A");
  EXPECT_EQ(CountOccurrences(log, "Missing word sym : 77"), 1) << log;
}

TEST(OnlineClgDecoderTest, WordSequenceOfALatticePath) {
  Rig rig({"A", "B", "fooDDDD2"});
  std::unordered_map<uint16_t, std::string> prons = {{1, "P1"}, {3, "P3"}};
  rig.opts.word_prons = &prons;
  auto decoder = rig.Make({1, 1});
  kaldi::Lattice path;
  path.SetStart(path.AddState());
  const int words[] = {1, 0, 3, 65535, 2};
  for (int w : words) {
    const int next = path.AddState();
    path.AddArc(next - 1, kaldi::LatticeArc(5, w,
                                            fst::LatticeWeightTpl<float>(1, 2),
                                            next));
  }
  path.SetFinal(path.NumStates() - 1, fst::LatticeWeightTpl<float>(0.5f, 0));
  fst::LatticeWeightTpl<float> weight;
  std::string phones;
  testing::internal::CaptureStderr();
  const std::string text = decoder->GetWordSequence(path, &weight, &phones);
  const std::string log = testing::internal::GetCapturedStderr();
  // The mark is written, then looked up as a word (no symbol: empty).
  EXPECT_EQ(text, "A foo <context>  B");
  EXPECT_EQ(phones, "P1,P3");
  EXPECT_EQ(weight, fst::LatticeWeightTpl<float>(5.5f, 10.0f));
  EXPECT_EQ(log.find("Missing word sym"), std::string::npos);
}

TEST(OnlineClgDecoderTest, RemoveMultipronSuffix) {
  Rig rig({"A"});
  auto decoder = rig.Make({1, 1});
  const std::pair<std::string, std::string> cases[] = {
      {"fooDDDD1", "foo"}, {"DDDD", "DDDD"}, {"fooDDDD", "fooDDDD"},
      {"DDDD1", ""},       {"", ""},         {"fooDDD1", "fooDDD1"},
  };
  for (const auto& c : cases) {
    std::string word = c.first;
    decoder->RemoveMultipronSuffix(&word);
    EXPECT_EQ(word, c.second) << c.first;
  }
}

TEST(OnlineClgDecoderTest, TrailingSilenceAndSpeechStart) {
  Rig rig({"a"});
  rig.opts.clg_silence_detection_interval = 3;
  auto decoder = rig.Make({kSilence, 1, 1, kSilence, kSilence, kSilence,
                           kSilence, kSilence});
  decoder->Decode();
  // The path ends in speech.
  EXPECT_EQ(decoder->TrailingSilenceLength(), 0);
  EXPECT_EQ(decoder->SpeechStartFrame(), 1);
  decoder->Decode();
  // Last speech arc at frame 2; six frames decoded.
  EXPECT_EQ(decoder->TrailingSilenceLength(), 6 - 2);
  EXPECT_EQ(decoder->SpeechStartFrame(), 1);
  decoder->ForceToGraphStart();
  EXPECT_EQ(decoder->SpeechStartFrame(), 0);
  EXPECT_EQ(decoder->TrailingSilenceLength(), 0);
}

// Silence is every arc type of the silence phone, whatever their numbers
// (a compiler with phone context makes one silence HMM per context): here
// HMMs 3 and 4 are the silence phone's and HMM 1 spells a word. Type 0,
// epsilon HMMs and labels beyond the model carry no speech.
TEST(OnlineClgDecoderTest, SilenceIsEveryArcTypeOfTheSilencePhone) {
  Rig rig({"a", "b", "c"});
  rig.UseSilenceOfTwoTypes(1);
  rig.opts.clg_silence_detection_interval = 3;
  // Unit u scores HMM u + 1: 0 is "a", 2 and 3 are the two silence types.
  auto decoder = rig.Make({2, 0, 0, 3, 2, 3, 2, 3});
  const struct {
    int ilabel;
    bool speech;
  } arcs[] = {{0, false}, {1, true},  {2, true},  {3, false},
              {4, false}, {5, false}, {6, false}};
  for (const auto& a : arcs) {
    EXPECT_EQ(decoder->CarriesSpeech(fst::StatsArc(
                  a.ilabel, 0, fst::StatsWeight(0.0f, 0.0f, 0), 0)),
              a.speech)
        << a.ilabel;
  }
  decoder->Decode();
  EXPECT_EQ(decoder->TrailingSilenceLength(), 0);
  EXPECT_EQ(decoder->SpeechStartFrame(), 1);
  decoder->Decode();
  // Last speech arc at frame 2; six frames decoded, the last three of both
  // silence types.
  EXPECT_EQ(decoder->TrailingSilenceLength(), 6 - 2);
  EXPECT_EQ(decoder->SpeechStartFrame(), 1);
  // A silence arc of type 3 before the span starts the count afresh.
  const OnlineClgDecoder::BestPath after_pause =
      Path({{1, 0, 1, 0, 0}, {3, 0, 2, 0, 1}, {1, 0, 4, 0, 2},
            {1, 0, 8, 0, 3}});
  EXPECT_EQ(decoder->GetWeightFromFrame(after_pause, 3, 3), 4 + 8);
}

TEST(OnlineClgDecoderTest, EmptyPathTrailingSilenceCountsFromTheRestart) {
  // A graph without arcs: frames are counted, but no path ever forms.
  Rig rig({"a"});
  auto empty = std::make_shared<fst::StdVectorFst>();
  empty->SetStart(empty->AddState());
  empty->SetFinal(0, 0.0f);
  rig.resource.graph_ = empty;
  rig.opts.clg_silence_detection_interval = 3;
  auto decoder = rig.Make(std::vector<int>(12, 1));
  decoder->Decode();
  EXPECT_EQ(decoder->TrailingSilenceLength(), 3);
  EXPECT_EQ(decoder->SpeechStartFrame(), 0);
  EXPECT_EQ(decoder->GetBestHypothesis(), "");
  decoder->ForceToGraphStart();
  decoder->Decode();
  decoder->Decode();
  EXPECT_EQ(decoder->NumFramesDecoded(), 9);
  EXPECT_EQ(decoder->TrailingSilenceLength(), 9 - 3);
}

TEST(OnlineClgDecoderTest, ResetKeepsNbestUnlessPositive) {
  Rig rig({"a"});
  rig.opts.cnbest = 4;
  auto decoder = rig.Make({1, 1});
  EXPECT_EQ(decoder->nbest(), 4);
  const struct {
    int32_t given, want;
  } steps[] = {{0, 4}, {-2, 4}, {3, 3}, {0, 3}};
  for (const auto& s : steps) {
    decoder->Reset(*rig.frontend, nullptr, new std::vector<uint16_t>,
                   rig.Decodable({1, 1}), nullptr, false, true, s.given);
    EXPECT_EQ(decoder->nbest(), s.want) << s.given;
  }
}

TEST(OnlineClgDecoderTest, ResetStartsANewUtterance) {
  Rig rig({"a", "b"});
  rig.opts.clg_silence_detection_interval = 2;
  auto decoder = rig.Make({1, 1, kSilence, kSilence});
  decoder->Decode();
  ASSERT_EQ(decoder->GetBestHypothesis(), "a a");
  decoder->SetDynamicBeam(3.0f);
  decoder->Reset(*rig.frontend, nullptr, new std::vector<uint16_t>,
                 rig.Decodable({2, kSilence, kSilence}), nullptr, false, true,
                 0);
  EXPECT_EQ(decoder->NumFramesDecoded(), 0);
  EXPECT_EQ(decoder->GetBestHypothesis(), "");
  EXPECT_EQ(decoder->search()->beam_, rig.opts.cbeam);
  decoder->Decode();
  EXPECT_EQ(decoder->GetBestHypothesis(), "b");
}

TEST(OnlineClgDecoderTest, EndpointersByVadType) {
  Rig rig({"a"});
  auto fake = Endpointer(99, 99);
  auto decoder = rig.Make({1, 1}, fake);
  EXPECT_EQ(decoder->endpointer(), fake.get());
  const std::pair<VadType, std::string> cases[] = {
      {kDecoderBasedVad, "KaldiEndpointer"},
      {kCombineDNNAndDecoderBasedVad, "CombinedEndpointer"},
  };
  for (const auto& c : cases) {
    decoder->SetupEndpointer(c.first, *rig.frontend, 0.01f);
    EXPECT_EQ(decoder->endpointer()->GetClassName(), c.second);
  }
  // The combined endpointer asks the frontend's own for endpoints.
  rig.frontend->endpointer_ = Endpointer(0, 99);
  decoder->SetupEndpointer(kCombineDNNAndDecoderBasedVad, *rig.frontend,
                           0.01f);
  EXPECT_TRUE(decoder->endpointer()->EndpointDetected(0));
}

TEST(OnlineClgDecoderTest, SegmenterConfigsThenSilenceSwitch) {
  Rig rig({"a"});
  SegmenterConfig custom;
  custom.end_silence_threshold = 77;
  const int long_silence = rig.vad.long_silence_segmenter_config
                               .end_silence_threshold;
  const struct {
    bool custom, segmenter_switch, silence_detection;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, true, {}},
      {true, false, true, {"segmenter:77"}},
      {true, true, false,
       {"segmenter:77", "segmenter:" + std::to_string(long_silence),
        "disable"}},
      {false, false, false, {"disable"}},
  };
  for (const auto& c : cases) {
    rig.opts.segmenter_switch = c.segmenter_switch;
    rig.opts.silence_detection = c.silence_detection;
    auto fake = Endpointer(99, 99);
    auto decoder = rig.Make({1, 1}, fake, c.custom ? &custom : nullptr);
    EXPECT_EQ(fake->calls, c.want);
    // Reset applies its own arguments.
    fake->calls.clear();
    decoder->Reset(*rig.frontend, nullptr, new std::vector<uint16_t>,
                   rig.Decodable({1, 1}), c.custom ? &custom : nullptr,
                   c.segmenter_switch, c.silence_detection, 0);
    EXPECT_EQ(fake->calls, c.want);
  }
}

TEST(OnlineClgDecoderTest, ForwardingOperations) {
  Rig rig({"a"});
  auto fake = Endpointer(99, 99);
  auto decoder = rig.Make({1, 1, 1, 1}, fake);
  decoder->SetDynamicSilenceThreshold(40);
  decoder->SetContinuousDecoding();
  decoder->ResetEndpointStatus();
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{"threshold:40", "continuous", "reset"}));
  decoder->SetDynamicBeam(6.5f);
  EXPECT_EQ(decoder->search()->beam_, 6.5f);
  rig.opts.clg_silence_detection_interval = 2;
  decoder->Decode();
  EXPECT_EQ(decoder->NumFramesDecodedFromForceStart(), 2);
  decoder->ForceToGraphStart();
  EXPECT_EQ(decoder->NumFramesDecoded(), 2);
  EXPECT_EQ(decoder->NumFramesDecodedFromForceStart(), 0);
  EXPECT_EQ(decoder->FinalRelativeCost(), decoder->search()->FinalRelativeCost());
  fst::VectorFst<CompactLatticeArc> lattice;
  lattice.AddState();
  decoder->GetPhoneLevelLattice(&lattice);
  EXPECT_EQ(lattice.NumStates(), 1);
  std::string text = "a b";
  decoder->FilterFalseTrigging(&text);
  EXPECT_EQ(text, "a b");
}

TEST(OnlineClgDecoderTest, GraphSharedOrCopiedByGraphKind) {
  for (int mode : {1, 2}) {
    Rig rig({"a"});
    rig.resource.graph_mode_ = mode;
    auto decoder = rig.Make({1, 1});
    EXPECT_EQ(decoder->search()->fst_.get() == rig.resource.graph_.get(),
              mode == 1);
    EXPECT_EQ(fst::CountStates(*decoder->search()->fst_), 2);
  }
}

TEST(OnlineClgDecoderTest, RescoringReadsTheRescoredPath) {
  // The acoustics favour "a b b"; the language model makes "b" so costly
  // that the rescored path keeps silence instead. A repeated "a" costs more
  // than silence, which the acoustics score alike (both unfavoured).
  for (bool rescoring : {false, true}) {
    Rig rig({"a", "b"});
    rig.resource.rescorer_ = std::make_unique<lattice_test::WordCostRescorer>(
        std::map<int32_t, float>{{1, 5.0f}, {2, 100.0f}});
    rig.opts.use_rescoring = rescoring;
    rig.opts.clg_silence_detection_interval = 3;
    auto decoder = rig.Make({1, 2, 2, kSilence, kSilence});
    decoder->Decode();
    EXPECT_EQ(decoder->GetBestHypothesis(), rescoring ? "a" : "a b b");
  }
}

// Keyword spotting: each case decodes step by step and lists, per step,
// the status, the partial text and (when given) the frames since the last
// restart.
TEST(OnlineClgDecoderTest, KeywordSpottingSteps) {
  const std::string kHelloMe = "\xe4\xbd\xa0\xe5\xa5\xbd\xe6\x88\x91";
  const std::vector<std::string> kGreetingWords = {"n", "i3", "h", "a3", "Wo"};
  const std::map<std::string, std::string> kGreeting = {
      {"n i3 h a3 Wo", kHelloMe}};
  const std::map<std::string, std::string> kAb = {{"a b", "AB"}};
  const int kNever = 1 << 30;
  const int32_t kEnd = DecoderInterface::kInputEnded;
  const int32_t kStop = DecoderInterface::kEndpoint;
  const int32_t kGo = DecoderInterface::kContinue;
  const int32_t kPause = DecoderInterface::kShortPause;
  typedef std::vector<std::unordered_map<std::string, float>> Tables;
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, std::string> keywords;
    Tables tables;
    std::vector<int> units;
    int interval, endpoint_from, pause_from;
    std::vector<int32_t> statuses;
    std::vector<std::string> partials;
    std::vector<int32_t> since_restart;
  } cases[] = {
      // Repeats 0, 1, 2, 3 > 2: restart; after it "x" again counts 1, 2,
      // 3: a second restart three steps later.
      {"restart after repeated unmatched hypotheses", {"x"}, {{"y", "Y"}},
       {}, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 1, kNever, kNever,
       {kGo, kGo, kGo, kGo, kGo, kGo, kGo, kGo},
       {"", "", "", "", "", "", "", ""},
       {1, 2, 3, 0, 1, 2, 0, 1}},
      {"greeting key held back while speech goes on", kGreetingWords,
       kGreeting, {}, {1, 2, 3, 4, 5, 0, 0, 0, 0}, 5, kNever, kNever,
       {kGo, kEnd}, {"", kHelloMe}, {}},
      {"greeting key at a short pause", kGreetingWords, kGreeting, {},
       {1, 2, 3, 4, 5, 0, 0, 0, 0}, 5, kNever, 0, {kPause}, {kHelloMe}, {}},
      {"greeting key at an endpoint", kGreetingWords, kGreeting, {},
       {1, 2, 3, 4, 5, 0, 0, 0, 0}, 5, 0, kNever, {kStop}, {kHelloMe}, {}},
      {"greeting key at the end of the input", kGreetingWords, kGreeting, {},
       {1, 2, 3, 4, 5, 0}, 5, kNever, kNever, {kEnd}, {kHelloMe}, {}},
      {"second match quiet, third reported", {"a", "b"}, kAb, {},
       {1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 2, kNever, kNever,
       {kGo, kGo, kGo, kGo}, {"AB", "", "AB", "AB"}, {}},
      {"second match reported at a pause", {"a", "b"}, kAb, {},
       {1, 2, 0, 0, 0, 0, 0, 0}, 2, kNever, 0, {kPause, kPause, kPause},
       {"AB", "AB", "AB"}, {}},
      // The word "a b" spells the key but no run of words matches it.
      {"keyword not located in the path", {"a b"}, kAb, {},
       {1, 0, 0, 0, 0}, 1, kNever, kNever, {kGo, kGo, kGo},
       {"", "", ""}, {}},
      {"duration outside the keyword's bounds", {"a", "b"}, kAb,
       {{}, {{"AB", 100.0f}}}, {1, 2, 0, 0, 0, 0, 0}, 2, kNever, kNever,
       {kGo, kGo}, {"", ""}, {}},
      {"ratio below the keyword's threshold", {"a", "b"}, kAb,
       {{{"AB", 2.0f}}}, {1, 2, 0, 0, 0, 0, 0}, 2, kNever, kNever, {kGo},
       {""}, {}},
      {"score above the keyword's threshold", {"a", "b"}, kAb,
       {{}, {}, {{"AB", 0.5f}}}, {1, 2, 0, 0, 0, 0, 0}, 2, kNever, kNever,
       {kGo}, {""}, {}},
      {"thresholds that pass", {"a", "b"}, kAb,
       {{{"AB", 0.9f}}, {{"AB", 5.0f}}, {{"AB", 100.0f}}},
       {1, 2, 0, 0, 0, 0, 0}, 2, kNever, kNever, {kGo}, {"AB"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.words);
    rig.favoured = -1.0f;
    rig.opts.keywords_mode = true;
    rig.opts.keyword_map = c.keywords;
    rig.opts.per_keyword_tables = c.tables;
    rig.opts.live_decoding_interval = 2;
    rig.opts.clg_silence_detection_interval = c.interval;
    auto decoder = rig.Make(
        c.units,
        Endpointer(c.endpoint_from, c.pause_from));
    std::vector<int32_t> statuses, since_restart;
    std::vector<std::string> partials;
    for (size_t step = 0; step < c.statuses.size(); ++step) {
      statuses.push_back(decoder->Decode());
      partials.push_back(decoder->GetBestHypothesis());
      since_restart.push_back(decoder->NumFramesDecodedFromForceStart());
    }
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(partials, c.partials);
    if (!c.since_restart.empty()) {
      EXPECT_EQ(since_restart, c.since_restart);
    }
  }
}

// The keyword's words end where the acoustic best path leaves the last of
// them for silence or another word; while the path ends in it, nothing.
// (Each unit of the test graph is a word of one frame.)
TEST(OnlineClgDecoderTest, KeywordEndFrameOnceThePathHasGoneOn) {
  const struct {
    const char* name;
    std::vector<int> units;
    int frames;  // decoded
    int32_t want;
    std::string keyword;
    const char* key = "a b";
  } cases[] = {
      {"silence after the key", {1, 2, 0, 0, 0, 0}, 4, 2, "AB"},
      {"another word right after the key", {1, 2, 3, 3, 0, 0}, 4, 2, "AB"},
      {"the key's word again right after it", {1, 2, 2, 0, 0, 0}, 3, 2, "AB"},
      {"the path ends in the key", {1, 2, 0, 0, 0, 0}, 2, 0, ""},
      // "a a b": the match of the key starts again at the second "a" (a
      // pause before it keeps the speech of the first out of the keyword's
      // weight).
      {"the key's first word before it", {1, 0, 1, 2, 0, 0, 0}, 6, 4, "AB"},
      // "a a a b" for the key "a a b": the match falls back to the key's
      // start that the words still end with, "a a", not to nothing.
      {"the key's start again inside it", {1, 0, 1, 1, 2, 0, 0, 0}, 7, 5,
       "AB", "a a b"},
      // "a a b a a a" for the key "a a a" (a word held over two frames is
      // one word: pauses part the a's): the "b" breaks the match of "a a"
      // down to nothing, in two steps; the key ends with the sixth word.
      {"a break that falls back twice", {1, 0, 1, 2, 1, 0, 1, 0, 1, 0, 0, 0},
       10, 9, "AB", "a a a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({"a", "b", "c"});
    rig.favoured = -1.0f;
    rig.opts.keywords_mode = true;
    rig.opts.keyword_map = {{c.key, "AB"}};
    rig.opts.clg_silence_detection_interval = c.frames;
    auto decoder = rig.Make(c.units);
    decoder->Decode();
    ASSERT_EQ(decoder->GetBestHypothesis(), "AB");
    std::string keyword;
    EXPECT_EQ(decoder->KeywordEndFrame(&keyword), c.want);
    EXPECT_EQ(keyword, c.keyword);
  }
}

TEST(OnlineClgDecoderTest, KeywordNotLocatedIsFilteredWithDurationZero) {
  Rig rig({"a b"});
  rig.favoured = -1.0f;
  rig.opts.keywords_mode = true;
  rig.opts.keyword_map = {{"a b", "AB"}};
  rig.opts.clg_silence_detection_interval = 1;
  auto decoder = rig.Make({1, 0, 0});
  const int verbosity = FLAGS_v;
  FLAGS_v = 2;
  testing::internal::CaptureStderr();
  decoder->Decode();
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = verbosity;
  EXPECT_EQ(CountOccurrences(log, "Something is wrong in GetAlignedWeight: a b !"),
            1) << log;
  EXPECT_EQ(CountOccurrences(log, "Filtered:\tAB\tduration:\t0"), 1) << log;
}

TEST(OnlineClgDecoderTest, KeywordCountersPersistAcrossReset) {
  Rig rig({"a", "b"});
  rig.favoured = -1.0f;
  rig.opts.keywords_mode = true;
  rig.opts.keyword_map = {{"a b", "AB"}};
  rig.opts.clg_silence_detection_interval = 2;
  auto decoder = rig.Make({1, 2, 0, 0, 0});
  decoder->Decode();
  ASSERT_EQ(decoder->GetBestHypothesis(), "AB");
  decoder->Reset(*rig.frontend, nullptr, new std::vector<uint16_t>,
                 rig.Decodable({1, 2, 0, 0, 0}), nullptr, false, true, 0);
  // Still the second consecutive match.
  decoder->Decode();
  EXPECT_EQ(decoder->GetBestHypothesis(), "");
  decoder->Decode();
  EXPECT_EQ(decoder->GetBestHypothesis(), "AB");
}

TEST(OnlineClgDecoderTest, GreetingKeywordsWidenTheBeamOnce) {
  const std::string kHelloA = "\xe4\xbd\xa0\xe5\xa5\xbd" "A";
  const std::string kHelloB = "\xe4\xbd\xa0\xe5\xa5\xbd" "B";
  const struct {
    const char* name;
    bool keywords_mode;
    std::map<std::string, std::string> keywords;
    std::string wake_phrase;
    float beam;
  } cases[] = {
      {"several greetings", true, {{"k1", kHelloA}, {"k2", kHelloB}}, "",
       11.0f},
      {"only the wake phrase", true, {{"k1", kHelloA}}, kHelloA, 10.0f},
      {"wake phrase and another greeting", true,
       {{"k1", kHelloA}, {"k2", kHelloB}}, kHelloB, 11.0f},
      {"no greeting", true, {{"k1", "A\xe4\xbd\xa0\xe5\xa5\xbd"}}, "", 10.0f},
      {"keyword mode off", false, {{"k1", kHelloA}}, "", 10.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({"a"});
    rig.opts.cbeam = 10.0f;
    rig.opts.keywords_mode = c.keywords_mode;
    rig.opts.keyword_map = c.keywords;
    auto decoder = rig.Make({1, 1});
    decoder->set_wake_phrase(c.wake_phrase);
    decoder->Reset(*rig.frontend, nullptr, new std::vector<uint16_t>,
                   rig.Decodable({1, 1}), nullptr, false, true, 0);
    EXPECT_EQ(decoder->search()->beam_, c.beam);
    // Every utterance starts again from "cbeam".
    decoder->Reset(*rig.frontend, nullptr, new std::vector<uint16_t>,
                   rig.Decodable({1, 1}), nullptr, false, true, 0);
    EXPECT_EQ(decoder->search()->beam_, c.beam);
  }
}

TEST(OnlineClgDecoderTest, AlignedWeightOfAKey) {
  Rig rig({"x", "y", "z"});
  auto decoder = rig.Make({1, 1});
  const int kGap = OnlineClgDecoder::kNoFrame;
  const struct {
    const char* name;
    std::vector<PathArc> arcs;
    std::string key;
    std::tuple<int32_t, int32_t, float> want;
  } cases[] = {
      // Span from the gap at state 2 to the gap at state 5; both bounding
      // gaps are wordless and not counted.
      {"between two gaps",
       {{0, 0, 1, 0, kGap}, {2, 0, 2, 0, 0}, {0, 0, 4, 0, kGap},
        {3, 1, 8, 0, 1}, {3, 2, 16, 0, 2}, {0, 0, 32, 0, kGap},
        {2, 0, 64, 0, 3}},
       "x y", std::make_tuple(2, 1, 24.0f)},
      {"gap inside the span and a worded gap at its start",
       {{2, 0, 1, 0, 0}, {0, 3, 2, 0, kGap}, {3, 1, 4, 0, 1},
        {0, 0, 8, 0, kGap}, {3, 2, 16, 0, 2}},
       "x y", std::make_tuple(2, 1, 30.0f)},
      // No gap: the span opens at the first word and runs to the end.
      {"restart of the match after a wrong word",
       {{3, 1, 1, 0, 0}, {3, 3, 2, 0, 1}, {3, 1, 4, 0, 2},
        {3, 2, 8, 0, 3}, {2, 0, 16, 0, 4}},
       "x y", std::make_tuple(4, 2, 28.0f)},
      // An arc without a frame leaves the first frame to the next arc.
      {"arcs without a frame", {{3, 1, 1, 0, -1}, {3, 2, 2, 0, 5}}, "x y",
       std::make_tuple(5, 5, 3.0f)},
      {"single-unit key", {{2, 0, 1, 0, 0}, {3, 3, 2, 0, 1}}, "z",
       std::make_tuple(1, 1, 2.0f)},
      // Keys whose start comes back inside them: the match that a word
      // breaks goes on from the key's start that the words still end with.
      {"key \"x x y\" in x x x y",
       {{3, 1, 1, 0, 0}, {3, 1, 2, 0, 1}, {3, 1, 4, 0, 2}, {3, 2, 8, 0, 3}},
       "x x y", std::make_tuple(3, 1, 14.0f)},
      {"key \"x y x z\" in x y x y x z",
       {{3, 1, 1, 0, 0}, {3, 2, 2, 0, 1}, {3, 1, 4, 0, 2}, {3, 2, 8, 0, 3},
        {3, 1, 16, 0, 4}, {3, 3, 32, 0, 5}},
       "x y x z", std::make_tuple(5, 2, 60.0f)},
      // Labels on silence (HMM 1) name the speech after them: the key's
      // first from its first speech arc, its last through the speech after
      // it; the silence inside the key is its own, that around it is not.
      {"labels on the silence before each word",
       {{2, 3, 1, 0, 0}, {1, 1, 2, 0, 1}, {1, 0, 4, 0, 2}, {3, 0, 8, 0, 3},
        {1, 2, 16, 0, 4}, {2, 0, 32, 0, 5}, {1, 0, 64, 0, 6}},
       "x y", std::make_tuple(5, 3, 56.0f)},
      {"label on the silence at the end of the path: no span yet",
       {{2, 0, 1, 0, 0}, {1, 0, 2, 0, 1}, {1, 1, 4, 0, 2}}, "x",
       std::make_tuple(-1, -1, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoder->GetAlignedWeight(Path(c.arcs), c.key), c.want);
  }
}

TEST(OnlineClgDecoderTest, AlignedWeightOfAMissingKeyWarnsOnce) {
  Rig rig({"x", "y"});
  auto decoder = rig.Make({1, 1});
  const struct {
    const char* name;
    OnlineClgDecoder::BestPath path;
    std::string key;
  } cases[] = {
      {"key not on the path", Path({{2, 1, 1, 0, 0}, {2, 1, 1, 0, 1}}), "x y"},
      {"key cut by the end", Path({{2, 2, 1, 0, 0}, {2, 1, 1, 0, 1}}), "x y"},
      {"empty path", OnlineClgDecoder::BestPath(), "x"},
      {"empty key", Path({{2, 1, 1, 0, 0}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const auto result = decoder->GetAlignedWeight(c.path, c.key);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, std::make_tuple(-1, -1, 0.0f));
    EXPECT_EQ(CountOccurrences(log, "Something is wrong in GetAlignedWeight: " +
                                        c.key + " !"),
              1)
        << log;
  }
}

// Where a key's first occurrence ends (and begins), on paths of one word
// per frame: after a word that breaks a partial match the match falls back
// through the key's starts that the words still end with, as many steps as
// it takes, down to nothing where none is left.
TEST(OnlineClgDecoderTest, KeyFoundWhereItsWordsFirstStandInOrder) {
  Rig rig({"a", "b", "c"});
  auto decoder = rig.Make({1, 1});
  const std::map<std::string, int> kLabels = {{"a", 1}, {"b", 2}, {"c", 3}};
  const struct {
    const char* key;
    const char* words;
    int32_t first, last;  // frames of the key's words; -1: not there
  } cases[] = {
      {"b", "a a b", 2, 2},
      {"a a", "a a a", 0, 1},
      {"a b c", "a b a b c", 2, 4},
      {"a a b", "a a a b", 1, 3},
      // "c" breaks "a a" down to nothing: "a b" after it is not the key.
      {"a a b", "a a c a b", -1, -1},
      {"a a b", "a a c a a b", 3, 5},
      {"a a a", "a a b a a a", 3, 5},
      {"a b a b c", "a b a b a b c", 2, 6},
      {"a b a a b", "a b a b a a b", 2, 6},
      // The key's own starts: "a a a b" falls back to "a a" within it.
      {"a a a b b", "a a a b a a b b", -1, -1},
      {"a a a b b", "a a a a b b", 1, 5},
      {"c", "a a b", -1, -1},
      {"a b", "b a", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("key \"") + c.key + "\" in " + c.words);
    // Word t on frame t, each followed by a gap (an arc without a frame),
    // which bounds the span.
    std::istringstream words(c.words);
    std::vector<PathArc> arcs;
    for (std::string word; words >> word;) {
      arcs.push_back({2, kLabels.at(word), 1.0f, 0.0f,
                      static_cast<int>(arcs.size() / 2)});
      arcs.push_back({0, 0, 0.0f, 0.0f, OnlineClgDecoder::kNoFrame});
    }
    testing::internal::CaptureStderr();
    const auto span = decoder->GetAlignedWeight(Path(arcs), c.key);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::get<0>(span), c.last);
    EXPECT_EQ(std::get<1>(span), c.first);
    const bool found = c.last != -1;
    // Each word's arc costs 1, each gap 0: the weight counts the words.
    EXPECT_EQ(std::get<2>(span), found ? c.last - c.first + 1 : 0.0f);
    EXPECT_EQ(CountOccurrences(log, "Something is wrong in GetAlignedWeight"),
              found ? 0 : 1)
        << log;
  }
}

TEST(OnlineClgDecoderTest, WeightFromFrame) {
  Rig rig({"x"});
  auto decoder = rig.Make({1, 1});
  const OnlineClgDecoder::BestPath path =
      Path({{2, 0, 1, 0, 0}, {0, 0, 2, 0, OnlineClgDecoder::kNoFrame},
            {2, 0, 4, 0, 1}, {2, 0, 8, 0, 2}, {2, 0, 16, 0, 3},
            {2, 0, 32, 0, 4}});
  const struct {
    int32_t start, end;
    float want;
  } cases[] = {
      {2, 3, 4 + 8 + 16},        // from the no-input arc's successor
      {0, 0, 1},                 // the span first: nothing before it
      {10, 12, 4 + 8 + 16 + 32},  // no arc in the span: to the path's end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder->GetWeightFromFrame(path, c.start, c.end), c.want)
        << c.start << ".." << c.end;
  }
  EXPECT_EQ(decoder->GetWeightFromFrame(OnlineClgDecoder::BestPath(), 0, 5),
            0.0f);
  // Silence (arc type 1) before the span starts the count afresh, as a
  // no-input arc does: a keyword after a pause is not charged its pause.
  const OnlineClgDecoder::BestPath after_pause =
      Path({{2, 0, 1, 0, 0}, {1, 0, 2, 0, 1}, {2, 0, 4, 0, 2},
            {2, 0, 8, 0, 3}});
  EXPECT_EQ(decoder->GetWeightFromFrame(after_pause, 3, 3), 4 + 8);
}

// The keyword check weighs the key's span on the rescored path against
// the same frames of the acoustic path. Between pauses of silence HMMs 3
// and 4 (none of them arc type 1), the rescored span is the key's frames
// and costs what the acoustic path's frames cost: the pauses are in
// neither.
TEST(OnlineClgDecoderTest, KeywordSpanAfterAPauseOfAnySilenceTypeIsTheKeysOwn) {
  Rig rig({"a", "b", "c"});
  rig.UseSilenceOfTwoTypes(2);
  rig.resource.rescorer_ = std::make_unique<lattice_test::WordCostRescorer>(
      std::map<int32_t, float>{});
  rig.opts.use_rescoring = true;
  rig.favoured = -1.0f;
  rig.opts.clg_silence_detection_interval = 9;
  // Unit u scores HMM u + 1: four frames of both silence types, "b" (HMM 2)
  // in frames 4 and 5, silence again.
  auto decoder = rig.Make({2, 3, 2, 3, 1, 1, 2, 3, 2});
  decoder->Decode();
  OnlineClgDecoder::BestPath rescored, acoustic;
  decoder->search()->final_mode_ = 3;
  ASSERT_TRUE(decoder->search()->GetBestRescoringPath(&rescored));
  ASSERT_TRUE(decoder->search()->GetBestPath(&acoustic, true));
  const auto [end, start, with_context] =
      decoder->GetAlignedWeight(rescored, "b");
  EXPECT_EQ(start, 4);
  EXPECT_EQ(end, 5);
  EXPECT_EQ(with_context, 2 * 1.0f);
  EXPECT_EQ(decoder->GetWeightFromFrame(acoustic, start, end), with_context);
}

// A graph whose word label comes on the silence before the word, as
// context composition puts it after a pause: silence HMMs 3 and 4 loop at
// the start state, the word "b" is entered on silence HMM 4, more silence
// (HMM 3) may follow before its speech (HMM 2, twice). The keyword's span
// and its end are those of its speech, on the search's own path and on the
// rescoring lattice's, and so is the word's time on the rescored path.
TEST(OnlineClgDecoderTest, WordLabelOnTheSilenceBeforeTheWord) {
  for (const bool rescoring : {false, true}) {
    SCOPED_TRACE(rescoring ? "rescored path" : "search path");
    Rig rig({"a", "b", "c"});
    rig.UseSilenceOfTwoTypes(2);
    auto graph = std::make_shared<fst::StdVectorFst>();
    graph->SetStart(graph->AddState());
    graph->AddState();
    graph->AddState();
    graph->SetFinal(0, 0.0f);
    graph->AddArc(0, fst::StdArc(3, 0, 0.0f, 0));
    graph->AddArc(0, fst::StdArc(4, 0, 0.0f, 0));
    graph->AddArc(0, fst::StdArc(4, 2, 0.0f, 1));
    graph->AddArc(1, fst::StdArc(3, 0, 0.0f, 1));
    graph->AddArc(1, fst::StdArc(2, 0, 0.0f, 2));
    graph->AddArc(2, fst::StdArc(2, 0, 0.0f, 0));
    rig.resource.graph_ = graph;
    rig.resource.rescorer_ = std::make_unique<lattice_test::WordCostRescorer>(
        std::map<int32_t, float>{});
    rig.opts.use_rescoring = rescoring;
    rig.opts.keywords_mode = true;
    rig.opts.keyword_map = {{"b", "B"}};
    rig.favoured = -1.0f;
    rig.opts.clg_silence_detection_interval = 10;
    // Unit u scores HMM u + 1: silence of both types, the label's HMM 4 in
    // frame 3, HMM 3 in frame 4, "b" in frames 5 and 6, silence again.
    auto decoder = rig.Make({2, 3, 2, 3, 2, 1, 1, 2, 3, 2});
    decoder->Decode();
    EXPECT_EQ(decoder->GetBestHypothesis(), "B");
    std::string keyword;
    EXPECT_EQ(decoder->KeywordEndFrame(&keyword), 7);
    EXPECT_EQ(keyword, "B");
    OnlineClgDecoder::BestPath kept, acoustic;
    decoder->search()->final_mode_ = 3;
    ASSERT_TRUE(rescoring ? decoder->search()->GetBestRescoringPath(&kept)
                          : decoder->search()->GetBestPath(&kept, false));
    ASSERT_TRUE(decoder->search()->GetBestPath(&acoustic, true));
    const auto [end, start, with_context] =
        decoder->GetAlignedWeight(kept, "b");
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 6);
    EXPECT_EQ(with_context, 2 * 1.0f);
    EXPECT_EQ(decoder->GetWeightFromFrame(acoustic, start, end), with_context);
    if (rescoring) {
      // (Word times on the search's own path run over its silence arcs.)
      std::vector<Alignment> words;
      decoder->GetTimestampForWords(kept, &words);
      ASSERT_EQ(words.size(), 1u);
      EXPECT_EQ(words[0].word, "b");
      EXPECT_EQ(words[0].start_frame, 5);
      EXPECT_EQ(words[0].duration, 1);
    }
  }
}

// Two pronounced words between silences: x ("p q") at frames 1 and 2, y
// ("r s t") at frames 3 to 5, silence (HMM 1) at frames 0 and 6, one arc per
// frame. Each placement puts the words' labels on the arcs of other frames,
// as the compiler does by context width and lexicon: the words' speech is
// the same wherever they sit.
struct LabelPlacement {
  const char* name;
  int x_label, y_label;  // the frames whose arcs carry the labels
};
const LabelPlacement kLabelPlacements[] = {
    {"on each word's first phone", 1, 3},
    // Right context: after a pause on the silence, inside a phrase on the
    // last phone of the word before.
    {"one phone before each word", 0, 2},
    {"the next word's on the last phone of the word before", 1, 2},
    // The lexicon names a word where its phones part from another word's.
    {"on a later phone of each word", 2, 4},
    {"after each word", 3, 6},
};
// The HMM of each frame: 1 silence, 2 and 3 speech.
const int kPlacementHmms[] = {1, 2, 3, 2, 3, 2, 1};
constexpr int kPlacementFrames = 7;
// x's label carries LM cost 0.5, y's 0.25; the arc of frame t costs 2^t.
const std::unordered_map<uint16_t, std::string> kPlacedProns = {
    {1, "p q"}, {2, "r  s t"}};

// The best path of the placement, cut after `frames` frames, as the search
// writes it or as the rescoring lattice does (words as input labels, no
// frame on the arcs without speech); with `epsilon`, a graph epsilon (no
// HMM, no cost, no frame of its own) after the last frame.
OnlineClgDecoder::BestPath PlacedPath(const LabelPlacement& placement,
                                      bool rescored,
                                      int frames = kPlacementFrames,
                                      bool epsilon = false) {
  std::vector<PathArc> arcs;
  for (int t = 0; t < frames; ++t) {
    const int word =
        t == placement.x_label ? 1 : t == placement.y_label ? 2 : 0;
    const bool speech = kPlacementHmms[t] != 1;
    arcs.push_back({rescored ? word : kPlacementHmms[t], word,
                    static_cast<float>(1 << t),
                    word == 1 ? 0.5f : word == 2 ? 0.25f : 0.0f,
                    rescored && !speech ? OnlineClgDecoder::kNoFrame : t});
  }
  if (epsilon) {
    arcs.push_back(
        {0, 0, 0.0f, 0.0f, rescored ? OnlineClgDecoder::kNoFrame : frames - 1});
  }
  return Path(arcs);
}

// With the words' pronunciations a key's frames are its words' phones (its
// cost runs from the silence before it) and a word's time is its phones'
// (a word right after another opens at that one's end), wherever the labels
// sit, on both kinds of path; while the path holds only part of a word,
// what it holds.
TEST(OnlineClgDecoderTest, PronunciationsBoundWordsWhereverTheirLabelsSit) {
  Rig rig({"x", "y", "z"});
  rig.opts.word_prons = &kPlacedProns;
  struct Time {
    std::string word;
    int32_t start, duration;
    float am, lm;
  };
  const struct {
    const char* key;
    std::tuple<int32_t, int32_t, float> span;
  } keys[] = {{"x", std::make_tuple(2, 1, 2.0f + 4)},
              // The cost runs from the silence before (as the acoustic
              // path's that it is weighed against does).
              {"y", std::make_tuple(5, 3, 2.0f + 4 + 8 + 16 + 32)},
              {"x y", std::make_tuple(5, 1, 2.0f + 4 + 8 + 16 + 32)}};
  const std::vector<Time> times = {{"x", 1, 1, 2 + 4, 0.5f},
                                   {"y", 2, 3, 8 + 16 + 32, 0.25f}};
  // The search's own path holds the placement's frames: the rescored path,
  // which has no frame on its silence, reads where the pause before x ends
  // from it. (Unit u scores HMM u + 1.)
  auto decoder = rig.Make({0, 1, 2, 1, 2, 1, 0});
  decoder->Decode();
  for (const bool rescored : {false, true}) {
    rig.opts.use_rescoring = rescored;
    for (const LabelPlacement& placement : kLabelPlacements) {
      SCOPED_TRACE(std::string(placement.name) +
                   (rescored ? ", rescored path" : ", search path"));
      const OnlineClgDecoder::BestPath path = PlacedPath(placement, rescored);
      for (const auto& k : keys) {
        EXPECT_EQ(decoder->GetAlignedWeight(path, k.key), k.span) << k.key;
      }
      std::vector<Alignment> words;
      decoder->GetTimestampForWords(path, &words);
      ASSERT_EQ(words.size(), times.size());
      for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(words[i].word, times[i].word);
        EXPECT_EQ(words[i].start_frame, times[i].start) << times[i].word;
        EXPECT_EQ(words[i].duration, times[i].duration) << times[i].word;
        EXPECT_EQ(words[i].am_weight, times[i].am) << times[i].word;
        EXPECT_EQ(words[i].lm_weight, times[i].lm) << times[i].word;
        EXPECT_EQ(words[i].pron, kPlacedProns.at(i + 1)) << times[i].word;
      }
    }
    // The path ends inside y: its span and time so far. It ends before any
    // of y's speech, its label on x's last phone: no span (quietly) and no
    // time for y yet.
    SCOPED_TRACE(rescored ? "rescored path, cut" : "search path, cut");
    std::vector<Alignment> words;
    decoder->GetTimestampForWords(PlacedPath(kLabelPlacements[0], rescored, 5),
                                  &words);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].start_frame, 2);
    EXPECT_EQ(words[1].duration, 2);
    EXPECT_EQ(decoder->GetAlignedWeight(
                  PlacedPath(kLabelPlacements[0], rescored, 5), "y"),
              std::make_tuple(4, 3, 2.0f + 4 + 8 + 16));
    testing::internal::CaptureStderr();
    EXPECT_EQ(decoder->GetAlignedWeight(
                  PlacedPath(kLabelPlacements[1], rescored, 3), "y"),
              std::make_tuple(-1, -1, 0.0f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    decoder->GetTimestampForWords(PlacedPath(kLabelPlacements[1], rescored, 3),
                                  &words);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word, "x");
  }
}

// A table that fits the words of a path is never reported, wherever the
// labels sit and wherever the path is cut (inside a word, before a word's
// label, before its speech), also where a graph epsilon follows the cut.
TEST(OnlineClgDecoderTest, PronunciationsThatFitAreNeverReported) {
  Rig rig({"x", "y", "z"});
  rig.opts.word_prons = &kPlacedProns;
  auto decoder = rig.Make({0, 1, 2, 1, 2, 1, 0});
  decoder->Decode();
  testing::internal::CaptureStderr();
  for (const bool rescored : {false, true}) {
    rig.opts.use_rescoring = rescored;
    for (const LabelPlacement& placement : kLabelPlacements) {
      for (int frames = 1; frames <= kPlacementFrames; ++frames) {
        for (const bool epsilon : {false, true}) {
          std::vector<Alignment> words;
          decoder->GetTimestampForWords(
              PlacedPath(placement, rescored, frames, epsilon), &words);
        }
      }
    }
  }
  EXPECT_EQ(CountOccurrences(testing::internal::GetCapturedStderr(),
                             "does not fit"),
            0);
}

// Tables whose phones the placements' path does not hold (x's speech is two
// phones, y's three): the words' times are then those the labels give, and
// each decoder warns once, naming the table's file.
TEST(OnlineClgDecoderTest, PronunciationsThatDoNotFitFallBackToTheLabels) {
  const std::unordered_map<uint16_t, std::string> tables[] = {
      {{1, "p"}, {2, "r"}},            // one phone a word
      {{1, "p"}, {2, "r s t"}},        // x short: speech left before a pause
      {{1, "p q r"}, {2, "r s t"}},    // x long: y cut short before a pause
      {{1, "p q r s"}, {2, "r s t"}},  // y's label before its phones
      {{1, "p q"}, {2, "r s"}},        // y short: speech left
      {{1, "p q"}, {2, "r s t u"}},    // y long
  };
  // Paths that still end in speech, where only the labels show the misfit.
  const struct {
    std::unordered_map<uint16_t, std::string> table;
    size_t placement;
    int frames;
  } cut[] = {
      // y's label past the phone after the one counted out for y.
      {{{1, "p"}, {2, "r"}}, 3, 5},
      // x lacks phones, and y's label comes after the path's speech.
      {{{1, "p q r s t u"}, {2, "r s t"}}, 4, kPlacementFrames},
  };
  struct Case {
    const std::unordered_map<uint16_t, std::string>* table;
    const LabelPlacement* placement;
    int frames;
  };
  std::vector<Case> cases;
  for (const auto& table : tables) {
    for (const LabelPlacement& placement : kLabelPlacements) {
      cases.push_back({&table, &placement, kPlacementFrames});
    }
  }
  for (const auto& c : cut) {
    cases.push_back({&c.table, &kLabelPlacements[c.placement], c.frames});
  }
  Rig rig({"x", "y", "z"});
  rig.opts.word_prons_path = "/models/phones.txt";
  auto decoder = rig.Make({0, 1, 2, 1, 2, 1, 0});
  decoder->Decode();
  auto second = rig.Make({0, 1, 2, 1, 2, 1, 0});
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    const auto& table = *c.table;
    for (const bool rescored : {false, true}) {
      rig.opts.use_rescoring = rescored;
      {
        SCOPED_TRACE(std::string(c.placement->name) + ", x \"" +
                     table.at(1) + "\", y \"" + table.at(2) + "\", " +
                     std::to_string(c.frames) + " frames" +
                     (rescored ? ", rescored path" : ", search path"));
        const OnlineClgDecoder::BestPath path =
            PlacedPath(*c.placement, rescored, c.frames);
        std::vector<Alignment> labelled, words;
        rig.opts.word_prons = nullptr;
        decoder->GetTimestampForWords(path, &labelled);
        rig.opts.word_prons = &table;
        decoder->GetTimestampForWords(path, &words);
        ASSERT_EQ(words.size(), labelled.size());
        for (size_t i = 0; i < words.size(); ++i) {
          EXPECT_EQ(words[i].word, labelled[i].word);
          EXPECT_EQ(words[i].start_frame, labelled[i].start_frame);
          EXPECT_EQ(words[i].duration, labelled[i].duration);
        }
      }
    }
  }
  rig.opts.use_rescoring = false;
  std::vector<Alignment> words;
  second->GetTimestampForWords(PlacedPath(kLabelPlacements[0], false), &words);
  second->GetTimestampForWords(PlacedPath(kLabelPlacements[1], false), &words);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOccurrences(log, "does not fit"), 2) << log;
  EXPECT_EQ(CountOccurrences(log, "\"/models/phones.txt\" does not fit"), 2)
      << log;
}

// The keyword's end on the search's path, on graphs that put the labels of
// x and y as each placement says: with the words' pronunciations the key
// ends at its last phone once the path has gone on (x at frame 2, y at
// frame 5), with and without rescoring, also where the next word's label
// comes before the key has ended or after the next word has begun.
TEST(OnlineClgDecoderTest, PronouncedKeywordEndsAtItsLastPhone) {
  const struct {
    const char* key;
    int frames;  // decoded
    int32_t want;
  } keys[] = {{"x", 9, 3}, {"y", 9, 6}, {"y", 6, 0}};
  for (const bool rescoring : {false, true}) {
    for (const LabelPlacement& placement : kLabelPlacements) {
      for (const auto& k : keys) {
        SCOPED_TRACE(std::string(placement.name) + ", key " + k.key + ", " +
                     std::to_string(k.frames) + " frames" +
                     (rescoring ? ", rescored" : ""));
        // The one label of the key's word that a cut path does not hold yet.
        if (k.frames <= (k.key[0] == 'x' ? placement.x_label
                                         : placement.y_label)) {
          continue;
        }
        Rig rig({"x", "y"});
        rig.opts.word_prons = &kPlacedProns;
        // Silence loops at state 0; the frames' arcs lead from it back to it.
        auto graph = std::make_shared<fst::StdVectorFst>();
        graph->SetStart(graph->AddState());
        graph->SetFinal(0, 0.0f);
        graph->AddArc(0, fst::StdArc(1, 0, 0.0f, 0));
        for (int t = 0; t < kPlacementFrames; ++t) {
          const int word =
              t == placement.x_label ? 1 : t == placement.y_label ? 2 : 0;
          // Every state final: a path cut inside the words has a best state.
          const int to = t + 1 == kPlacementFrames ? 0 : graph->AddState();
          graph->SetFinal(to, 0.0f);
          graph->AddArc(t, fst::StdArc(kPlacementHmms[t], word, 0.0f, to));
        }
        rig.resource.graph_ = graph;
        rig.resource.rescorer_ =
            std::make_unique<lattice_test::WordCostRescorer>(
                std::map<int32_t, float>{});
        rig.opts.use_rescoring = rescoring;
        rig.opts.keywords_mode = true;
        rig.opts.keyword_map = {{k.key, "K"}};
        rig.opts.keyword_diff_threshold = 0.0f;
        rig.favoured = -1.0f;
        rig.opts.clg_silence_detection_interval = k.frames;
        // Unit u scores HMM u + 1.
        auto decoder = rig.Make({0, 1, 2, 1, 2, 1, 0, 0, 0});
        decoder->Decode();
        ASSERT_EQ(decoder->GetBestHypothesis(), "K");
        std::string keyword;
        EXPECT_EQ(decoder->KeywordEndFrame(&keyword), k.want);
        EXPECT_EQ(keyword, k.want > 0 ? "K" : "");
      }
    }
  }
}

// An HMM model of `num_emitting` one-state HMMs with a self-loop, as a
// compiled model's phones are: label h (1 .. num_emitting) scores decodable
// index h over both arcs, and lasts as many frames as the scores favour it.
// HMM 1 is the silence phone's.
std::unique_ptr<dcd::HMMTransitionModel> LoopHmmModel(int num_emitting) {
  std::vector<fst::StdVectorFst*> fsts;
  auto* epsilon = new fst::StdVectorFst;
  epsilon->AddState();
  epsilon->AddState();
  epsilon->SetStart(0);
  epsilon->SetFinal(1, 0.0f);
  epsilon->AddArc(0, fst::StdArc(0, 0, 0.0f, 1));
  fsts.push_back(epsilon);
  for (int h = 1; h <= num_emitting; ++h) {
    auto* f = new fst::StdVectorFst;
    f->AddState();
    f->AddState();
    f->SetStart(0);
    f->SetFinal(1, 0.0f);
    f->AddArc(0, fst::StdArc(h, h, 0.0f, 1));
    f->AddArc(0, fst::StdArc(h, h, 0.0f, 0));
    fsts.push_back(f);
  }
  auto* silence = new fst::StdVectorFst;
  silence->AddState();
  silence->AddArc(0, fst::StdArc(0, 1, 0.0f, silence->AddState()));
  fsts.push_back(silence);
  return std::unique_ptr<dcd::HMMTransitionModel>(
      dcd::HMMTransitionModel::FromFsts(fsts));
}

// Word times of pronounced words whose phones last several frames (HMMs 2
// and 3 speech, 1 silence; x "p q" is HMMs 2 3, y "r s t" HMMs 2 3 2, three
// frames a phone), decoded over a graph that loops on silence at its start
// and then holds the phones of one utterance in a row, the words' labels
// placed as the compiler places them. A word after a pause, or at the
// path's start, starts at the frame after the pause's last arc (the path's
// first frame), not at the end of its first phone; a word right after
// another where that one ends; on the search's own path and on the rescored
// one alike, also after the search was forced back to the graph's start, as
// continuous decoding does after each segment. The speech of a path that
// opens with a pause starts where the pause ends, too.
TEST(OnlineClgDecoderTest, PronouncedWordsStartWhereThePauseBeforeThemEnds) {
  // One arc of the utterance's graph: its HMM, its frames, and whether it
  // carries x's or y's label in each placement (by index into kPlacements).
  struct Phone {
    int hmm, frames;
    int word[3];
  };
  const char* kPlacements[] = {"on each word's first phone",
                               "on the arc before each word",
                               "on a later phone of each word"};
  const struct {
    const char* name;
    int restart_after;  // frames of silence decoded before a restart
    std::vector<Phone> phones;
    int x_start, x_end, y_start, y_end;
  } audios[] = {
      {"after pauses",
       0,
       {{1, 4, {0, 1, 0}},
        {2, 3, {1, 0, 0}},
        {3, 3, {0, 0, 1}},
        {1, 4, {0, 2, 0}},
        {2, 3, {2, 0, 0}},
        {3, 3, {0, 0, 2}},
        {2, 3, {0, 0, 0}},
        {1, 3, {0, 0, 0}}},
       4, 9, 14, 22},
      {"from the path's start, one word after the other",
       0,
       {{2, 3, {1, 1, 0}},
        {3, 3, {0, 2, 1}},
        {2, 3, {2, 0, 0}},
        {3, 3, {0, 0, 2}},
        {2, 3, {0, 0, 0}},
        {1, 3, {0, 0, 0}}},
       0, 5, 5, 14},
      {"from the path's start after a restart", 5,
       {{2, 3, {1, 1, 0}},
        {3, 3, {0, 0, 1}},
        {1, 2, {0, 2, 0}},
        {2, 3, {2, 0, 0}},
        {3, 3, {0, 0, 2}},
        {2, 3, {0, 0, 0}},
        {1, 3, {0, 0, 0}}},
       5, 10, 13, 21},
  };
  for (const auto& audio : audios) {
    for (size_t placement = 0; placement < 3; ++placement) {
      for (const bool rescoring : {false, true}) {
        SCOPED_TRACE(std::string(audio.name) + ", labels " +
                     kPlacements[placement] +
                     (rescoring ? ", rescored" : ", search path"));
        Rig rig({"x", "y"});
        rig.opts.word_prons = &kPlacedProns;
        rig.resource.hmm_model_ = LoopHmmModel(3);
        auto graph = std::make_shared<fst::StdVectorFst>();
        graph->SetStart(graph->AddState());
        graph->AddArc(0, fst::StdArc(1, 0, 0.0f, 0));
        std::vector<int> units(static_cast<size_t>(audio.restart_after), 1);
        for (const Phone& phone : audio.phones) {
          const int from = graph->NumStates() - 1;
          graph->AddArc(from, fst::StdArc(phone.hmm, phone.word[placement],
                                          0.0f, graph->AddState()));
          units.insert(units.end(), static_cast<size_t>(phone.frames),
                       phone.hmm);
        }
        graph->SetFinal(graph->NumStates() - 1, 0.0f);
        rig.resource.graph_ = graph;
        rig.resource.rescorer_ =
            std::make_unique<lattice_test::WordCostRescorer>(
                std::map<int32_t, float>{});
        rig.opts.use_rescoring = rescoring;
        kaldi::Matrix<float> scores(static_cast<int>(units.size()), 4);
        scores.Set(kUnfavoured);
        for (size_t t = 0; t < units.size(); ++t) {
          scores(static_cast<int>(t), units[t]) = -1.0f;
        }
        ScriptedDecodable decodable(scores, 0, 1);
        auto decoder = rig.MakeOver(&decodable);
        if (audio.restart_after > 0) {
          rig.opts.clg_silence_detection_interval = audio.restart_after;
          decoder->Decode();
          decoder->ForceToGraphStart();
        }
        rig.opts.clg_silence_detection_interval = 100;
        decoder->Decode();
        ASSERT_EQ(decoder->GetBestHypothesis(), "x y");
        // Speech after the pause that opens the path starts where x does
        // (continuous decoding's segments begin there).
        if (audio.x_start > audio.restart_after) {
          EXPECT_EQ(decoder->SpeechStartFrame(), audio.x_start);
        }
        std::vector<Alignment> kept, first_pass;
        decoder->GetSecondPassWordAlignment(&kept);
        decoder->GetFirstPassWordAlignment(&first_pass);
        for (const auto* words : {&kept, &first_pass}) {
          SCOPED_TRACE(words == &kept ? "kept path" : "first pass");
          ASSERT_EQ(words->size(), 2u);
          EXPECT_EQ((*words)[0].word, "x");
          EXPECT_EQ((*words)[0].start_frame, audio.x_start);
          EXPECT_EQ((*words)[0].duration, audio.x_end - audio.x_start);
          EXPECT_EQ((*words)[1].word, "y");
          EXPECT_EQ((*words)[1].start_frame, audio.y_start);
          EXPECT_EQ((*words)[1].duration, audio.y_end - audio.y_start);
        }
      }
    }
  }
}

TEST(OnlineClgDecoderTest, CheckDurationFollowsTheKeywordRule) {
  Rig rig({"x"});
  auto decoder = rig.Make({1, 1});
  const std::string kTwoChars = "\xe4\xbd\xa0\xe5\xa5\xbd";
  const std::unordered_map<std::string, float> table = {{"AB", 10.0f},
                                                        {"2", 100.0f}};
  const struct {
    std::string word;
    int32_t duration;
    bool want;
  } cases[] = {
      {"AB", 0, false},     {"AB", 2, true},       {"AB", 5, false},
      {"CD", 99, true},     {kTwoChars, 20, true}, {kTwoChars, 50, false},
      {kTwoChars + "x", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder->CheckDuration(c.word, c.duration, table, 0.2f, 0.4f,
                                     0.2f, 0.45f),
              c.want)
        << c.word << " " << c.duration;
  }
}

// The result of the finished utterance, as a session reads it.
DecoderResult Result(const OnlineClgDecoder& decoder) {
  DecoderResult result;
  Alignment marker;
  marker.word = "untouched";
  result.alignments.push_back(marker);
  result.results.emplace_back("old", "old", "", 0.5,
                              fst::LatticeWeightTpl<float>(1, 1));
  decoder.GetDecoderResult(&result);
  return result;
}

struct Entry {
  std::string text, raw_text, phones;
  double confidence;
};
std::vector<Entry> Entries(const DecoderResult& result) {
  std::vector<Entry> entries;
  for (const RecognizerResult& r : result.results) {
    entries.push_back({r.text, r.raw_text, r.phones, r.confidence});
  }
  return entries;
}
bool operator==(const Entry& a, const Entry& b) {
  return a.text == b.text && a.raw_text == b.raw_text &&
         a.phones == b.phones && a.confidence == b.confidence;
}
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.text << "|" << e.raw_text << "|" << e.phones << "|"
            << e.confidence << "}";
}

// Decodes "a" then "a" or (0.5 worse) "b", then silence, to the end; the
// search beam keeps no other path.
std::unique_ptr<TestDecoder> DecodeTwoPaths(Rig* rig) {
  rig->second_choice = {{1, 2}};
  rig->opts.cbeam = 5.0f;
  rig->opts.clg_silence_detection_interval = 100;
  auto decoder = rig->Make({1, 1, 0, 0});
  while (decoder->Decode() != DecoderInterface::kInputEnded) {
  }
  return decoder;
}

TEST(OnlineClgDecoderTest, ResultEntriesByMode) {
  std::unordered_map<uint16_t, std::string> prons = {{1, "PA"}, {2, "PB"}};
  const struct {
    const char* name;
    bool rescoring, determinize, append;
    int32_t nbest;
    std::vector<Entry> want;
  } cases[] = {
      {"1-best", true, true, false, 1, {{"a a", "a a", "PA,PA", 0.0}}},
      {"1-best, then the lattice's best path with its confidence", true, true,
       true, 1, {{"a a", "a a", "PA,PA", 1.0}, {"a a", "a a", "PA,PA", 0.0}}},
      {"1-best and the lattice's best path, not determinised", true, false,
       true, 1, {{"a a", "a a", "PA,PA", 0.0}, {"a a", "a a", "PA,PA", 0.0}}},
      {"two paths, not determinised", true, false, false, 3,
       {{"a a", "a a", "PA,PA", 0.0}, {"a b", "a b", "PA,PB", 0.0}}},
      {"no lattice without rescoring", false, true, false, 3,
       {{"a a", "a a", "PA,PA", 0.0}}},
      {"no lattice without rescoring, appending", false, false, true, 1,
       {{"a a", "a a", "PA,PA", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({"a", "b"});
    rig.opts.word_prons = &prons;
    rig.resource.rescorer_ = std::make_unique<lattice_test::WordCostRescorer>(
        std::map<int32_t, float>{});
    rig.opts.use_rescoring = c.rescoring;
    rig.opts.determinize_lattice_for_clg = c.determinize;
    rig.opts.append_lattice_nbest = c.append;
    rig.opts.cnbest = c.nbest;
    rig.opts.clattice_beam = 5.0f;
    auto decoder = DecodeTwoPaths(&rig);
    const DecoderResult result = Result(*decoder);
    EXPECT_EQ(Entries(result), c.want);
    EXPECT_EQ(result.symbols.Find(2), "b");
    ASSERT_EQ(result.alignments.size(), 1u);
    EXPECT_EQ(result.alignments[0].word, "untouched");
    // The 1-best entry carries no weight.
    if (c.nbest == 1 || !c.rescoring) {
      EXPECT_EQ(result.results[0].weight,
                fst::LatticeWeightTpl<float>(0.0f, 0.0f));
    }
  }
}

TEST(OnlineClgDecoderTest, LatticePathsCarryTheirWeightsAndConfidences) {
  for (bool determinize : {false, true}) {
    SCOPED_TRACE(determinize);
    Rig rig({"a", "b"});
    rig.resource.rescorer_ = std::make_unique<lattice_test::WordCostRescorer>(
        std::map<int32_t, float>{});
    rig.opts.use_rescoring = true;
    rig.opts.determinize_lattice_for_clg = determinize;
    rig.opts.cnbest = 3;
    rig.opts.clattice_beam = 5.0f;
    auto decoder = DecodeTwoPaths(&rig);
    const DecoderResult result = Result(*decoder);
    ASSERT_EQ(result.results.size(), 2u);
    EXPECT_EQ(result.results[0].text, "a a");
    EXPECT_EQ(result.results[1].text, "a b");
    // Same language-model cost; "b" is 0.5 worse acoustically.
    const fst::LatticeWeightTpl<float>& w0 = result.results[0].weight;
    const fst::LatticeWeightTpl<float>& w1 = result.results[1].weight;
    EXPECT_NEAR(w1.Value1() - w0.Value1(), 0.5f, 1e-5);
    EXPECT_EQ(w1.Value2(), w0.Value2());
    if (!determinize) {
      EXPECT_EQ(result.results[0].confidence, 0.0);
      EXPECT_EQ(result.results[1].confidence, 0.0);
      continue;
    }
    // The confidence FST scores an arc with 0.01 x its cost; the paths
    // share the first word (posterior 1) and differ in the second and in
    // the arc to the final state (each the path's posterior). The mean is
    // taken over all three.
    const double p_aa = 1.0 / (1.0 + std::exp(0.01 * 0.5));
    EXPECT_NEAR(result.results[0].confidence, (1.0 + 2.0 * p_aa) / 3.0, 1e-6);
    EXPECT_NEAR(result.results[1].confidence,
                (1.0 + 2.0 * (1.0 - p_aa)) / 3.0, 1e-6);
  }
}

TEST(OnlineClgDecoderTest, PathWithoutWordsHasConfidenceZero) {
  Rig rig({"a"});
  rig.resource.rescorer_ = std::make_unique<lattice_test::WordCostRescorer>(
      std::map<int32_t, float>{});
  rig.opts.use_rescoring = true;
  rig.opts.cnbest = 2;
  rig.opts.cbeam = 5.0f;
  rig.opts.clg_silence_detection_interval = 100;
  auto decoder = rig.Make({0, 0, 0});
  decoder->Decode();
  const DecoderResult result = Result(*decoder);
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "");
  EXPECT_EQ(result.results[0].confidence, 0.0);
}

TEST(OnlineClgDecoderTest, NbestEqualsTheEnumeratedWordSequences) {
  // Random three-frame graphs: a word-less start arc 0 -> 1 (the rescoring
  // tokens start there), then two words 1 -> {2, 3} -> 4 (only 4 final).
  // Every arc is an HMM of labels 1..3 passed in one frame; graph and
  // acoustic costs are eighths, so sums are exact and ties occur. The
  // rescorer has no score for any word, so a word costs its graph cost and
  // the end of the sentence nothing: a path costs its graph plus acoustic
  // costs.
  std::mt19937 rng(41);
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  auto eighths = [&rng](int n) { return static_cast<float>(rng() % n) / 8.0f; };
  for (int trial = 0; trial < 25; ++trial) {
    struct Row {
      int from, label, word;
      float cost;
      int to;
    };
    std::vector<Row> rows = {{0, 1 + static_cast<int>(rng() % 3), 0, 0.0f, 1}};
    for (int n = 2 + static_cast<int>(rng() % 3); n > 0; --n) {
      rows.push_back({1, 1 + static_cast<int>(rng() % 3),
                      1 + static_cast<int>(rng() % 4), eighths(4),
                      2 + static_cast<int>(rng() % 2)});
    }
    for (int from : {2, 3}) {
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
        rows.push_back({from, 1 + static_cast<int>(rng() % 3),
                        1 + static_cast<int>(rng() % 4), eighths(4), 4});
      }
    }
    kaldi::Matrix<float> scores(3, 7);
    for (int t = 0; t < 3; ++t) {
      for (int c = 1; c < 7; ++c) scores(t, c) = -eighths(8);
    }
    auto acoustic = [&scores](int frame, int label) {
      return -scores(frame, 2 * label - 1);  // the label's first position
    };
    // Enumeration: the best cost of every word sequence.
    std::map<std::string, float> best;
    const float start = acoustic(0, rows[0].label);
    for (const Row& first : rows) {
      if (first.from != 1) continue;
      for (const Row& second : rows) {
        if (second.from != first.to) continue;
        const std::string text =
            names[first.word - 1] + " " + names[second.word - 1];
        const float cost = start + first.cost + acoustic(1, first.label) +
                           second.cost + acoustic(2, second.label);
        if (best.count(text) == 0 || cost < best[text]) best[text] = cost;
      }
    }
    for (int k = 1; k <= 5; ++k) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " k " << k);
      Rig rig(names);
      auto graph = std::make_shared<fst::StdVectorFst>();
      for (int s = 0; s < 5; ++s) graph->AddState();
      graph->SetStart(0);
      graph->SetFinal(4, 0.0f);
      for (const Row& r : rows) {
        graph->AddArc(r.from, fst::StdArc(r.label, r.word, r.cost, r.to));
      }
      rig.resource.graph_ = graph;
      rig.resource.rescorer_ = std::make_unique<lattice_test::WordCostRescorer>(
          std::map<int32_t, float>{{0xfffa, 0.0f}});
      rig.opts.use_rescoring = true;
      rig.opts.determinize_lattice_for_clg = true;
      rig.opts.cnbest = k;
      rig.opts.clattice_beam = 100.0f;
      rig.opts.clg_silence_detection_interval = 100;
      rig.frontend = std::make_unique<RecognizerFrontend>(rig.frontend_config,
                                                          rig.vad);
      rig.frontend->endpointer_ = Endpointer(1 << 30, 1 << 30);
      ScriptedDecodable decodable(scores);
      TestDecoder decoder(rig.resource, rig.words, rig.opts, *rig.frontend,
                          &decodable, nullptr, nullptr, nullptr);
      ASSERT_EQ(decoder.Decode(), DecoderInterface::kInputEnded);
      testing::internal::CaptureStderr();
      const DecoderResult result = Result(decoder);
      testing::internal::GetCapturedStderr();
      test_support::ExpectNbestOfEnumeration(result, best, k);
      // Each entry carries its path's cost; the single best entry none.
      for (size_t i = 0; k > 1 && i < result.results.size(); ++i) {
        const RecognizerResult& r = result.results[i];
        EXPECT_FLOAT_EQ(r.weight.Value1() + r.weight.Value2(), best[r.text])
            << r.text;
      }
    }
  }
}

TEST(OnlineClgDecoderTest, TimeStampModeUsesTheKeptPath) {
  Rig rig({"a", "b"});
  rig.opts.output_time_stamp = 1;
  rig.opts.clg_silence_detection_interval = 3;
  auto decoder = rig.Make({1, 2, 0, 0, 0});
  // Nothing kept yet: the lattice branch (1-best) runs.
  DecoderResult result = Result(*decoder);
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "");
  EXPECT_EQ(result.alignments[0].word, "untouched");
  decoder->Decode();
  result = Result(*decoder);
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "a b");
  EXPECT_EQ(result.results[0].raw_text, "a b");
  ASSERT_EQ(result.alignments.size(), 2u);
  EXPECT_EQ(result.alignments[0].word, "a");
  EXPECT_EQ(result.alignments[1].word, "b");
  EXPECT_EQ(result.alignments[0].peak, -1);
}

// Best paths written by hand: (input label, word, am, lm, frame).
TEST(OnlineClgDecoderTest, TimestampsForWords) {
  Rig rig({"x", "y", "xDDDD2"});
  std::unordered_map<uint16_t, std::string> prons = {{1, "PX"}};
  rig.opts.word_prons = &prons;
  const int kGap = OnlineClgDecoder::kNoFrame;
  struct Want {
    int32_t start, duration;
    std::string word, pron;
    float am, lm;
  };
  const struct {
    const char* name;
    bool rescoring;
    std::vector<PathArc> arcs;
    std::vector<Want> want;
    // Whether the model has the phone table (it holds x only): these rows
    // show the rules of word labels, which a path whose words all have
    // pronunciations does not follow.
    bool table = true;
  } cases[] = {
      {"closed by a no-input arc; marks and frameless arcs skipped", false,
       {{2, 1, 1, 0.5f, 10}, {2, 0, 2, 0, 11}, {2, 0, 4, 0, 14},
        {0, 0, 8, 0.25f, kGap}, {2, 65535, 0, 0, 15}, {2, 2, 16, 1, 15},
        {2, 0, 32, 0, -1}, {2, 0, 64, 0, 17}},
       {{10, 4, "x", "PX", 15, 0.75f}, {15, 2, "y", "", 112, 1}}},
      {"no-input arc with a frame closes without rescoring", false,
       {{2, 1, 1, 0, 10}, {0, 0, 2, 0, 12}, {2, 0, 4, 0, 13}},
       {{10, 0, "x", "", 3, 0}}, false},
      {"only a no-frame arc closes with rescoring", true,
       {{2, 1, 1, 0, 10}, {0, 0, 2, 0, 12}, {2, 0, 4, 0, 13}},
       {{10, 3, "x", "", 7, 0}}, false},
      {"next word starts where the open one ends", false,
       {{2, 1, 1, 0, 10}, {2, 2, 2, 0, 12}, {2, 0, 4, 0, 13}},
       {{10, 0, "x", "PX", 1, 0}, {10, 3, "y", "", 6, 0}}},
      {"variant suffix kept", false, {{2, 3, 1, 0, 4}, {2, 0, 1, 0, 6}},
       {{4, 2, "xDDDD2", "", 2, 0}}},
      // A label on an arc that extends no word comes before the word: the
      // word opens at the next arc that does, with the label's LM cost.
      {"label on a no-input arc", false,
       {{2, 1, 1, 0, 10}, {0, 2, 2, 0.5f, 11}, {0, 0, 4, 0, 11},
        {2, 0, 8, 0, 12}, {2, 0, 16, 0, 14}, {0, 0, 32, 0, 14}},
       {{10, 0, "x", "PX", 1, 0}, {12, 2, "y", "", 56, 0.5f}}},
      {"label on a no-frame arc with rescoring", true,
       {{2, 1, 1, 0, 10}, {2, 0, 2, 0, kGap}, {2, 2, 4, 0.5f, kGap},
        {2, 0, 8, 0, 12}, {2, 0, 16, 0, 14}, {2, 0, 32, 0, kGap}},
       {{10, 0, "x", "PX", 3, 0}, {12, 2, "y", "", 56, 0.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.opts.use_rescoring = false;
    rig.opts.word_prons = c.table ? &prons : nullptr;
    auto decoder = rig.Make({1, 1});
    rig.opts.use_rescoring = c.rescoring;
    std::vector<Alignment> alignments(3);
    decoder->GetTimestampForWords(Path(c.arcs), &alignments);
    ASSERT_EQ(alignments.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(alignments[i].start_frame, c.want[i].start) << i;
      EXPECT_EQ(alignments[i].duration, c.want[i].duration) << i;
      EXPECT_EQ(alignments[i].word, c.want[i].word) << i;
      EXPECT_EQ(alignments[i].pron, c.want[i].pron) << i;
      EXPECT_EQ(alignments[i].am_weight, c.want[i].am) << i;
      EXPECT_EQ(alignments[i].lm_weight, c.want[i].lm) << i;
      EXPECT_EQ(alignments[i].peak, -1) << i;
    }
  }
}

TEST(OnlineClgDecoderTest, TimestampFramesScaleWithSubsampling) {
  Rig rig({"x"});
  rig.frontend = std::make_unique<RecognizerFrontend>(rig.frontend_config,
                                                      rig.vad);
  rig.frontend->endpointer_ = Endpointer(99, 99);
  TestDecoder decoder(rig.resource, rig.words, rig.opts, *rig.frontend,
                      rig.Decodable({1, 1}, 3), nullptr, nullptr, nullptr);
  const OnlineClgDecoder::BestPath path =
      Path({{2, 1, 1, 0, 10}, {2, 0, 1, 0, 14}});
  std::vector<Alignment> alignments;
  decoder.GetTimestampForWords(path, &alignments);
  ASSERT_EQ(alignments.size(), 1u);
  EXPECT_EQ(alignments[0].start_frame, 30);
  EXPECT_EQ(alignments[0].duration, 12);
  Alignment query;
  ASSERT_TRUE(decoder.GetQueryAlignment(path, &query));
  EXPECT_EQ(query.start_frame, 30);
  EXPECT_EQ(query.duration, 12);
}

TEST(OnlineClgDecoderTest, NegativeWordDurationIsReportedAndKept) {
  Rig rig({"x"});
  auto decoder = rig.Make({1, 1});
  std::vector<Alignment> alignments;
  testing::internal::CaptureStderr();
  decoder->GetTimestampForWords(Path({{2, 1, 1, 0, 14}, {2, 0, 1, 0, 10}}),
                                &alignments);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(alignments.size(), 1u);
  EXPECT_EQ(alignments[0].duration, -4);
  EXPECT_EQ(CountOccurrences(
                log, "word:x duration error, start_frame:14, end_frame:10"),
            1)
      << log;
}

TEST(OnlineClgDecoderTest, QueryAlignmentOfAPath) {
  Rig rig({"x"});
  auto decoder = rig.Make({1, 1});
  const int kGap = OnlineClgDecoder::kNoFrame;
  Alignment query;
  query.word = "old";
  ASSERT_TRUE(decoder->GetQueryAlignment(
      Path({{0, 0, 1, 0.5f, kGap}, {2, 1, 2, 0, 10}, {2, 0, 4, 0, -1},
            {2, 0, 8, 0.25f, 14}, {0, 0, 16, 0, kGap}}),
      &query));
  EXPECT_EQ(query.start_frame, 10);
  EXPECT_EQ(query.duration, 4);
  EXPECT_EQ(query.peak, -1);
  EXPECT_EQ(query.word, "");
  EXPECT_EQ(query.am_weight, 31.0f);
  EXPECT_EQ(query.lm_weight, 0.75f);
  // No framed arc: an error, -1 frames and the summed costs.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decoder->GetQueryAlignment(
      Path({{0, 0, 1, 0, kGap}, {0, 0, 2, 0, kGap}}), &query));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOccurrences(log, "query frame info error, start:-1, end:-1"),
            1)
      << log;
  EXPECT_EQ(query.start_frame, -1);
  EXPECT_EQ(query.duration, -1);
  EXPECT_EQ(query.am_weight, 3.0f);
  EXPECT_FALSE(decoder->GetQueryAlignment(Path({}), nullptr));
}

TEST(OnlineClgDecoderTest, FirstAndSecondPassAlignments) {
  Rig rig({"a", "b"});
  rig.opts.clg_silence_detection_interval = 3;
  auto decoder = rig.Make({1, 2, 0, 0, 0});
  // Nothing kept: the second pass leaves the records alone.
  Alignment query;
  query.word = "untouched";
  EXPECT_FALSE(decoder->GetSecondPassQueryAlignment(&query));
  EXPECT_EQ(query.word, "untouched");
  std::vector<Alignment> words(1);
  decoder->GetSecondPassWordAlignment(&words);
  EXPECT_EQ(words.size(), 1u);
  // Nothing decoded: the first pass has an empty path.
  decoder->GetFirstPassWordAlignment(&words);
  EXPECT_TRUE(words.empty());

  decoder->Decode();
  ASSERT_TRUE(decoder->has_kept_path());
  std::vector<Alignment> first, second;
  decoder->GetFirstPassWordAlignment(&first);
  decoder->GetSecondPassWordAlignment(&second);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[1].word, "b");
  EXPECT_EQ(second[1].word, "b");
  Alignment first_query, second_query;
  ASSERT_TRUE(decoder->GetFirstPassQueryAlignment(&first_query));
  ASSERT_TRUE(decoder->GetSecondPassQueryAlignment(&second_query));
  EXPECT_EQ(first_query.start_frame, second_query.start_frame);
  EXPECT_EQ(first_query.duration, second_query.duration);
  EXPECT_EQ(first_query.duration, 2);
}

TEST(OnlineClgDecoderDeathTest, RescoringWithoutRescorerEndsTheProcess) {
  Rig rig({"a"});
  rig.opts.use_rescoring = true;
  EXPECT_DEATH(rig.Make({1, 1}), "'manager.GetRescorer\\(\\)' must not be NULL");
}

TEST(OnlineClgDecoderDeathTest, UnsupportedVadTypeEndsTheProcess) {
  Rig rig({"a"});
  auto decoder = rig.Make({1, 1});
  EXPECT_DEATH(decoder->SetupEndpointer(static_cast<VadType>(3),
                                        *rig.frontend, 0.01f),
               "VAD type 3  is not supported!");
}

}  // namespace
}  // namespace clg_decoder_test
}  // namespace zelvar

/*
 * Runs the session decoder over small hand-built graphs and scripted scores, so that statuses,
 * texts, weights and timings can be worked out by hand. Rig holds the graph, transition model,
 * word table, frontend and options, and its Make builds the frontend first and then a decoder over
 * a decodable, optionally with a fake endpointer placed in the frontend. Options, the VAD type and
 * the silence phones therefore have to be set on the rig before Make. Most tests then call Decode
 * until it answers kInputEnded and read the results. Where no exact value is known beforehand, the
 * expectation comes from enumerating the graph's paths or from a second decoder over the same
 * frames.
 */
#include "engine/online/online-faster-decoder.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/decoder/decoder_graphs_for_test.h"
#include "engine/fstext/fstext-utils.h"
#include "engine/fstext/lattice-utils.h"
#include "engine/frontend/frontend.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/result/nbest_for_test.h"
#include "engine/util/options_recorder_for_test.h"
#include "engine/vad/fake_endpointer_for_test.h"
#include "engine/vad/segmenter.h"

namespace zelvar {
namespace {

// Two recorders see the same options object: one through the session decoder's Register, one
// through the search's own. The first list has to begin with the second, and what remains is
// compared with the table below in order, so moving a registration fails here even when no option
// is lost.
TEST(OnlineFasterDecoderOptsTest, RegistersTheSearchOptionsThenItsOwn) {
  OnlineFasterDecoderOpts opts;
  test_support::OptionsRecorder recorder;
  opts.Register(&recorder);
  // First the lattice search's group, as that group registers itself.
  test_support::OptionsRecorder search;
  // The derived Register hides the base one of the same name, so the cast is needed to reach the
  // search's group alone.
  static_cast<kaldi::LatticeFasterDecoderConfig&>(opts).Register(&search);
  const size_t num_search = search.options().size();
  ASSERT_GT(recorder.options().size(), num_search);
  const std::vector<std::string> names = recorder.Names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + num_search),
            search.Names());

  // In order of registration, which is not the order of the members in the struct. Each row holds
  // the name, the type, the default as text and the member the option must be bound to.
  const test_support::ExpectedOption own[] = {
      {"rt-min", "float", "0.7", &opts.rt_min},
      {"rt-max", "float", "0.75", &opts.rt_max},
      {"update-interval", "int", "3", &opts.update_interval},
      {"beam-update", "float", "0.01", &opts.beam_update},
      {"max-beam-update", "float", "0.05", &opts.max_beam_update},
      {"inter-utt-sil", "int", "50", &opts.inter_utt_sil},
      {"max-utt-length", "int", "1500", &opts.max_utt_length},
      {"silence-detection-interval", "int", "10", &opts.silence_detection_interval},
      {"require-final", "bool", "true", &opts.require_final},
      {"output-partial", "bool", "false", &opts.output_partial},
      {"nbest", "int", "1", &opts.nbest},
      {"output-time-stamp", "bool", "false", &opts.output_time_stamp},
  };
  test_support::ExpectRecorded(
      std::vector<test_support::RecordedOption>(
          recorder.options().begin() + num_search, recorder.options().end()),
      own);
  test_support::ExpectParsingSetsEveryOption<OnlineFasterDecoderOpts>();
}

// Mixes options of the search (beam, max-active) with the session decoder's own in one command
// line, which shows that a single Register call makes both groups parse into one object.
TEST(OnlineFasterDecoderOptsTest, OptionValuesReachTheMembers) {
  OnlineFasterDecoderOpts opts;
  kaldi::ParseOptions po("usage");
  opts.Register(&po);
  const char* argv[] = {"prog", "--beam=11", "--rt-max=0.9",
                        "--silence-detection-interval=7",
                        "--output-time-stamp=true", "--max-active=7000"};
  // The count includes the program name, which the parser skips: one name and five options make 6.
  po.Read(6, argv);
  EXPECT_EQ(opts.beam, 11.0f);
  EXPECT_EQ(opts.rt_max, 0.9f);
  EXPECT_EQ(opts.silence_detection_interval, 7);
  EXPECT_TRUE(opts.output_time_stamp);
  EXPECT_EQ(opts.max_active, 7000);
  // A copy as the lattice-faster search sees it.
  const kaldi::LatticeFasterDecoderConfig& base = opts;
  // Read through a base reference: the derived struct must not declare a second beam that would
  // hide the one the search reads.
  EXPECT_EQ(base.beam, 11.0f);
}


// The session decoder over small graphs. In the committed transition model
// phone 1 has transition ids 1-6, phone 2 ids 7-12 and phone 3 ids 13-14;
// phone 3 serves as silence.
constexpr int kSpeech = 1;
// The first id of phone 3. The rig names phone 3 as its silence phone, so the two have to change
// together.
constexpr int kSilence = 13;
// Number of columns of each score matrix. Ids count from 1 and columns from 0, so the score of id
// 13 sits in column 12.
constexpr int kNumIds = 14;
// The ids must agree with Words() below, as graphs and timing results use the numbers while
// hypotheses use the symbols.
enum Word { kA = 1, kB = 2, kPoi = 3, kC = 4, kD = 5 };

// Reads the model in text mode from the directory in ZELVAR_TESTDATA. Without that variable the
// path is relative, so the result depends on the working directory. Nothing here checks that the
// file opened.
kaldi::TransitionModel TestModel() {
  const char* dir = std::getenv("ZELVAR_TESTDATA");
  std::ifstream in(std::string(dir == nullptr ? "../../testdata" : dir) +
                   "/transition-model.txt");
  kaldi::TransitionModel model;
  model.Read(in, false);
  return model;
}

// The table's own name, "words", is checked too, after GetDecoderResult has handed the table over.
// Ids above 5 have no symbol, which the word sequence test uses with id 99.
fst::SymbolTable Words() {
  fst::SymbolTable words("words");
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("A", kA);
  words.AddSymbol("B", kB);
  words.AddSymbol("POI", kPoi);
  words.AddSymbol("C", kC);
  words.AddSymbol("D", kD);
  return words;
}

// One state looping on speech and silence; final.
fst::StdVectorFst LoopGraph() {
  // With a single final state that reads both labels at no cost, the search cannot run out of arcs
  // and the scores alone choose between speech and silence on each frame.
  fst::StdVectorFst g;
  kaldi::test_support::AddArc(&g, 0, kSpeech, 0, 0.0f, 0);
  kaldi::test_support::AddArc(&g, 0, kSilence, 0, 0.0f, 0);
  g.SetStart(0);
  g.SetFinal(0, 0.0f);
  return g;
}

// A chain of one arc per frame (transition id, word); the last state final.
fst::StdVectorFst ChainGraph(const std::vector<std::pair<int, int>>& frames) {
  // The graph has exactly one path, so the alignment is known whatever the scores are. It also
  // reads no more frames than it has arcs: one frame further and no token survives, which some
  // tests bring about on purpose.
  fst::StdVectorFst g;
  g.AddState();
  g.SetStart(0);
  for (size_t t = 0; t < frames.size(); ++t) {
    kaldi::test_support::AddArc(&g, static_cast<int>(t), frames[t].first,
                                frames[t].second, 0.0f,
                                static_cast<int>(t) + 1);
  }
  g.SetFinal(static_cast<int>(frames.size()), 0.0f);
  return g;
}

// The decoder with its state visible to the tests.
class TestDecoder : public OnlineFasterDecoder {
 public:
  using OnlineFasterDecoder::OnlineFasterDecoder;
  // Borrowed from the decoder, and null when the VAD type got no endpointer.
  EndpointerInterface* endpointer() const { return endpointer_.get(); }
  // Asks the search itself, not options_, because the beam that matters is the one the search uses
  // for the next frames.
  float beam() const { return decoder_->GetOptions().beam; }
  const std::map<int32_t, std::string>& cache() const {
    return hypothesis_cache_;
  }
};

// What one decoder needs: graph, model, words, frontend and decodable.
struct Rig {
  // The graph is taken by value and moved in, so the rig owns it. The decoder needs the graph,
  // model and word table to outlive it, hence a rig has to be declared before the decoders it
  // makes.
  explicit Rig(VadType type, fst::StdVectorFst graph_in = LoopGraph())
      : graph(std::move(graph_in)),
        model(TestModel()),
        words(Words()),
        frontend_config(FbankOptions()) {
    vad.vad_type = type;
    // Set for each VAD type, but it has an effect only where a decoder-based endpointer is built;
    // with kDNNBasedVad no phone counts as silence.
    vad.kaldi_endpointer_config.silence_phones = "3";
  }

  // Static, because the constructor calls it while the rig's members are still being initialised.
  static FrontendOptions FbankOptions() {
    FrontendOptions options;
    options.feature_type = "fbank";
    return options;
  }

  // Builds the frontend (with `endpointer` as its own when given) and the
  // decoder over a decodable of the given scores.
  std::unique_ptr<TestDecoder> Make(
      const kaldi::Matrix<float>& scores,
      std::shared_ptr<EndpointerInterface> endpointer = nullptr,
      int32_t nbest = 1, bool confidence = false, int subsampling = 1,
      SegmenterConfig* custom = nullptr, bool dictation = false,
      bool silence_detection = true) {
    // Subsampling stops here: it is a property of the scripted decodable, so the other overload,
    // which receives a finished decodable, has no such argument.
    return Make(std::make_shared<test_support::ScriptedDecodable>(
                    scores, 1, subsampling),
                endpointer, nbest, confidence, custom, dictation,
                silence_detection);
  }
  std::unique_ptr<TestDecoder> Make(
      std::shared_ptr<kaldi::DecodableInterface> decodable,
      std::shared_ptr<EndpointerInterface> endpointer, int32_t nbest = 1,
      bool confidence = false, SegmenterConfig* custom = nullptr,
      bool dictation = false, bool silence_detection = true) {
    // Must come before the decoder, whose constructor picks its endpointer from the frontend and
    // configures it at once.
    frontend = std::make_unique<RecognizerFrontend>(frontend_config, vad);
    // Replaced only when one is given. With null the frontend keeps what it made for itself, which
    // for kDNNBasedVad is no endpointer at all.
    if (endpointer != nullptr) frontend->endpointer_ = endpointer;
    // The null pointer is the confidence predictor, which the decoder accepts and does not use.
    return std::make_unique<TestDecoder>(
        graph, opts, decodable, model, words, *frontend, nullptr, custom,
        confidence, dictation, silence_detection, nbest);
  }

  fst::StdVectorFst graph;
  kaldi::TransitionModel model;
  fst::SymbolTable words;
  FrontendConfig frontend_config;
  VadConfig vad;
  OnlineFasterDecoderOpts opts;
  std::unique_ptr<RecognizerFrontend> frontend;
};

// Scores of `frames` frames: every transition id at 0, except that the
// listed frames favour silence (others speech) by 1 when given.
kaldi::Matrix<float> Scores(int frames, const std::vector<bool>& silence = {}) {
  // A new matrix is filled with zeros, so frames without a flag score the same for every id.
  kaldi::Matrix<float> m(frames, kNumIds);
  // Stops at the shorter of the two: surplus flags are ignored, as with 12 flags for 4 frames, and
  // frames past the last flag stay at zero.
  for (int t = 0; t < static_cast<int>(silence.size()) && t < frames; ++t) {
    // The label minus one is the column: a silent frame sets column 12, a speech frame column 0.
    m(t, (silence[t] ? kSilence : kSpeech) - 1) = 1.0f;
  }
  return m;
}

// Every Decode answer until the utterance is over, with the frames decoded
// after each.
std::vector<std::pair<int32_t, int32_t>> DecodeAll(OnlineFasterDecoder* d) {
  std::vector<std::pair<int32_t, int32_t>> answers;
  // The bound turns a decoder that does not end into a failed comparison instead of a hanging
  // test.
  for (int call = 0; call < 1000; ++call) {
    const int32_t status = d->Decode();
    answers.emplace_back(status, d->NumFramesDecoded());
    if (status == DecoderInterface::kInputEnded) break;
  }
  return answers;
}

// Several conditions can hold after the same frames, and the table fixes which one is answered. In
// "endpoint before pause" the first call stops at 3 frames, where only the pause holds; the second
// stops at 6, where both hold, and the utterance ends with 3 of the 9 frames unread.
TEST(OnlineFasterDecoderTest, StatusesInTheirPrecedence) {
  typedef std::vector<std::pair<int32_t, int32_t>> Answers;
  const int32_t kEnd = DecoderInterface::kInputEnded;
  const int32_t kGo = DecoderInterface::kContinue;
  const int32_t kPause = DecoderInterface::kShortPause;
  const struct {
    const char* name;
    // The last two are frame counts from which the fake endpointer reports an endpoint or a pause;
    // 99 lies beyond every input here, so it stands for not at all.
    int rows, interval, endpoint_from, pause_from;
    Answers want;
  } cases[] = {
      {"last frame", 5, 2, 99, 99, {{kGo, 2}, {kGo, 4}, {kEnd, 5}}},
      {"last frame before pause", 5, 2, 99, 0,
       {{kPause, 2}, {kPause, 4}, {kEnd, 5}}},
      {"last frame before endpoint", 4, 2, 4, 99, {{kGo, 2}, {kEnd, 4}}},
      {"endpoint before pause", 9, 3, 6, 3, {{kPause, 3}, {kEnd, 6}}},
      {"one frame per call", 3, 1, 99, 2, {{kGo, 1}, {kPause, 2}, {kEnd, 3}}},
      {"interval beyond the input", 3, 10, 99, 99, {{kEnd, 3}}},
      {"interval 0 taken as 1", 2, 0, 99, 99, {{kGo, 1}, {kEnd, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig setup(kDNNBasedVad);
    setup.opts.silence_detection_interval = c.interval;
    auto decoder = setup.Make(
        Scores(c.rows),
        std::make_shared<FakeEndpointer>(c.endpoint_from, c.pause_from));
    EXPECT_EQ(DecodeAll(decoder.get()), c.want);
  }
}

// Reaching the last frame finalises the search, and after that a further call is a caller's error
// that ends the process. The loss of all tokens behaves differently, as the next test shows.
TEST(OnlineFasterDecoderDeathTest, DecodeAfterTheEndChecks) {
  Rig setup(kDNNBasedVad);
  auto decoder = setup.Make(Scores(2), std::make_shared<FakeEndpointer>(99, 99));
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
  EXPECT_DEATH(decoder->Decode(), "Check failed at .*online-faster-decoder");
}

TEST(OnlineFasterDecoderTest, LostTokensEndTheUtteranceWithoutFinalising) {
  // Two frames of graph for five frames of input.
  Rig setup(kDNNBasedVad, ChainGraph({{kSpeech, kA}, {kSpeech, kB}}));
  // The first call reads both arcs of the chain and its token stands in the last state. The second
  // call finds no arc to follow, so the utterance ends although input is left.
  setup.opts.silence_detection_interval = 2;
  auto decoder = setup.Make(Scores(5), std::make_shared<FakeEndpointer>(99, 99));
  testing::internal::CaptureStderr();
  EXPECT_EQ(decoder->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
  // Not finalised: a further call answers again instead of failing.
  EXPECT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);

  // The result is one empty hypothesis: 1.0 without the lattice, 0 with it.
  DecoderResult result;
  // One hypothesis without confidences is answered from the best text and gets confidence 1.0.
  // Three hypotheses go through the lattice, which is empty here, and the single entry then has
  // confidence 0 and a zero weight.
  decoder->GetDecoderResult(&result);
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "");
  EXPECT_EQ(result.results[0].confidence, 1.0);
  auto with_lattice = setup.Make(Scores(5), nullptr, /*nbest=*/3);
  while (with_lattice->Decode() != DecoderInterface::kInputEnded) {
  }
  with_lattice->GetDecoderResult(&result);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "");
  EXPECT_EQ(result.results[0].confidence, 0.0);
  EXPECT_EQ(result.results[0].weight, fst::LatticeWeightTpl<float>(0, 0));
}

// The constructor and Decode have to cope with a null endpointer: only the last frame can then end
// the utterance, here at 3 frames after a call of 2 and a call of 1.
TEST(OnlineFasterDecoderTest, DnnTypeWithoutFrontendEndpointerRunsToTheEnd) {
  Rig setup(kDNNBasedVad);
  setup.opts.silence_detection_interval = 2;
  auto decoder = setup.Make(Scores(3));
  EXPECT_EQ(decoder->endpointer(), nullptr);
  const std::vector<std::pair<int32_t, int32_t>> want = {
      {DecoderInterface::kContinue, 2}, {DecoderInterface::kInputEnded, 3}};
  EXPECT_EQ(DecodeAll(decoder.get()), want);
}

// The decoder made in each line lives until the end of that statement, long enough for the class
// name to be read. The first case compares addresses only, and the local shared pointer keeps the
// fake alive.
TEST(OnlineFasterDecoderTest, EndpointersByVadType) {
  Rig dnn(kDNNBasedVad);
  auto fake = std::make_shared<FakeEndpointer>(99, 99);
  EXPECT_EQ(dnn.Make(Scores(1), fake)->endpointer(), fake.get());
  Rig decoder_based(kDecoderBasedVad);
  EXPECT_EQ(decoder_based.Make(Scores(1))->endpointer()->GetClassName(),
            "KaldiEndpointer");
  Rig combined(kCombineDNNAndDecoderBasedVad);
  EXPECT_EQ(combined.Make(Scores(1), fake)->endpointer()->GetClassName(),
            "CombinedEndpointer");
}

// Both configurations go to the endpointer one after the other, so the order of the recorded
// values matters: with a custom segmenter and dictation it sees 77 first and the dictation
// threshold last. With neither, it receives no segmenter configuration at all.
TEST(OnlineFasterDecoderTest, CustomSegmenterThenDictationThenSilenceSwitch) {
  Rig setup(kDNNBasedVad);
  SegmenterConfig custom;
  custom.end_silence_threshold = 77;
  struct {
    SegmenterConfig* custom;
    bool dictation, silence_detection;
    std::vector<int> end_silence;
  } cases[] = {
      {&custom, true, true, {77, VadConfig::kEndSilenceThreshold}},
      {&custom, false, false, {77}},
      {nullptr, true, true, {VadConfig::kEndSilenceThreshold}},
      {nullptr, false, true, {}},
  };
  for (const auto& c : cases) {
    // A new fake for each case, since it collects its calls and would otherwise carry them into
    // the next one.
    auto fake = std::make_shared<FakeEndpointer>(99, 99);
    // The returned decoder is dropped at once: everything checked below happens in its
    // constructor, and the fake outlives it.
    setup.Make(std::make_shared<test_support::ScriptedDecodable>(Scores(1), 1),
               fake, 1, false, c.custom, c.dictation, c.silence_detection);
    EXPECT_EQ(fake->Values("segmenter"), c.end_silence);
    EXPECT_EQ(fake->Called("disable"), !c.silence_detection);
  }
}

TEST(OnlineFasterDecoderTest, DecoderBasedEndpointerEndsOnTrailingSilence) {
  // 60 frames of speech, then silence; 300 frames in all. With the default
  // rules 0.6 s of trailing silence after more than 0.5 s of speech end it.
  std::vector<bool> silence(300, true);
  // Frames 0 to 59 favour speech and the other 240 favour silence.
  std::fill(silence.begin(), silence.begin() + 60, false);
  Rig setup(kDecoderBasedVad);
  testing::internal::CaptureStderr();
  auto decoder = setup.Make(Scores(300, silence));
  const auto answers = DecodeAll(decoder.get());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(answers.back().first, DecoderInterface::kInputEnded);
  // Ended by the endpoint rules, well before the input's end.
  EXPECT_GE(answers.back().second, 60 + 60);
  // Decode asks the endpointer once per call, every 10 frames by default. 60 frames of speech and
  // 60 of silence give 120 at the earliest, and the upper bound leaves room for one more call.
  EXPECT_LE(answers.back().second, 60 + 70);
}

// The list is parsed while the decoder is being built, so constructing is enough to trigger each
// message. A malformed list such as 1:x is reported twice: first as unreadable, then as leaving no
// silence phones.
TEST(OnlineFasterDecoderDeathTest, SilencePhoneLists) {
  const struct {
    std::string phones;
    std::string death;  // empty: constructs
  } cases[] = {
      {"1:2", ""},
      {"", "Endpointing requires nonempty --endpoint.silence-phones option"},
      {"1:x",
       "Bad --silence-phones option in endpointing config: 1:x.*"
       "Endpointing requires nonempty --endpoint.silence-phones option"},
      {"1:1", "Duplicates in --silence-phones option in endpointing config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phones);
    Rig setup(kDecoderBasedVad);
    setup.vad.kaldi_endpointer_config.silence_phones = c.phones;
    if (c.death.empty()) {
      EXPECT_NE(setup.Make(Scores(1)), nullptr);
    } else {
      // The statement runs in a child process, so the rig of this process is untouched and the
      // loop can go on.
      EXPECT_DEATH(setup.Make(Scores(1)), c.death);
    }
  }
  // This type is refused whatever its other settings are, since the decoder has no endpointer to
  // build for it. The two blanks in the expected message belong to it.
  Rig energy(kEnergyBasedVad);
  EXPECT_DEATH(energy.Make(Scores(1)), "VAD type 3  is not supported!");
}

TEST(OnlineFasterDecoderTest, TrailingSilenceLength) {
  typedef std::vector<std::pair<int, int>> Frames;
  // Short names to keep the table readable.
  const int sil = kSilence, sp = kSpeech;
  const struct {
    const char* name;
    VadType type;
    Frames frames;  // in time order
    int32_t want;
  } cases[] = {
      // Latest first: silence, speech, speech, silence, silence, speech.
      {"speech inside silence", kDecoderBasedVad,
       {{sp, 0}, {sil, 0}, {sil, 0}, {sp, 0}, {sp, 0}, {sil, 0}}, 3},
      {"speech last", kDecoderBasedVad, {{sil, 0}, {sil, 0}, {sp, 0}}, 0},
      {"all silence", kDecoderBasedVad, {{sil, 0}, {sil, 0}}, 2},
      {"two speech frames stop the count", kDecoderBasedVad,
       {{sil, 0}, {sil, 0}, {sp, 0}, {sil, 0}, {sil, 0}}, 2},
      {"no silence phones", kDNNBasedVad, {{sil, 0}, {sil, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig setup(c.type, ChainGraph(c.frames));
    const int n = static_cast<int>(c.frames.size());
    // With the interval equal to the chain's length, one call reads the whole chain.
    setup.opts.silence_detection_interval = n;
    // One more row than the graph has frames: the first call decodes the
    // chain without reaching the last frame, so nothing is finalised.
    testing::internal::CaptureStderr();
    auto decoder = setup.Make(Scores(n + 1));
    EXPECT_EQ(decoder->TrailingSilenceLength(), 0);  // before the first frame
    ASSERT_NE(decoder->Decode(), DecoderInterface::kInputEnded);
    testing::internal::GetCapturedStderr();
    // The chain leaves a single alignment, so the count depends on the labels alone. The last case
    // reads two frames of id 13 and still counts 0, because without a decoder-based endpointer
    // there is no silence-phone set to compare with.
    EXPECT_EQ(decoder->TrailingSilenceLength(), c.want);
  }
}


// Where the hypothesis' first word ends once the path has gone on past it.
// Transition ids 6 and 12 leave the last state of phones 1 and 2; 1, 3 and
// 7 do not.
TEST(OnlineFasterDecoderTest, KeywordEndFrame) {
  typedef std::vector<std::pair<int, int>> Frames;
  // The first case names A on id 6, which leaves its phone, so the word ends on that frame, 3, and
  // is reported because a fourth follows. When A is named on id 1, the word goes on: silence on
  // frame 4 gives 3, and B named on frame 3 gives 2. If no frame settles the end, the answer is 0
  // and the keyword stays empty.
  const struct {
    const char* name;
    Frames frames;  // in time order
    int32_t want;
    std::string keyword;
  } cases[] = {
      {"named where it ends, then silence", {{1, 0}, {3, 0}, {6, kA}, {13, 0}}, 3, " A"},
      {"named where it ends, then another word",
       {{1, 0}, {6, kA}, {7, 0}, {9, 0}}, 2, " A"},
      {"named where it ends, its last frame last", {{1, 0}, {3, 0}, {6, kA}}, 0, ""},
      {"named where it begins, then silence",
       {{1, kA}, {3, 0}, {6, 0}, {13, 0}, {13, 0}}, 3, " A"},
      {"named where it begins, then the next named word",
       {{1, kA}, {6, 0}, {7, kB}, {12, 0}}, 2, " A"},
      {"named where it begins, still spoken", {{1, kA}, {3, 0}, {6, 0}}, 0, ""},
      {"nothing named, silence last", {{1, 0}, {6, 0}, {13, 0}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig setup(kDecoderBasedVad, ChainGraph(c.frames));
    const int n = static_cast<int>(c.frames.size());
    // One call reads the whole chain, and the extra row of scores below keeps that call from
    // reaching the last frame and finalising.
    setup.opts.silence_detection_interval = n;
    testing::internal::CaptureStderr();
    auto decoder = setup.Make(Scores(n + 1));
    ASSERT_NE(decoder->Decode(), DecoderInterface::kInputEnded);
    testing::internal::GetCapturedStderr();
    std::string keyword;
    // The keyword has the form of a hypothesis text, with a blank before the word.
    EXPECT_EQ(decoder->KeywordEndFrame(&keyword), c.want);
    EXPECT_EQ(keyword, c.keyword);
  }
}

// The real-time factor is divided by rt-max to get the ratio: 1.5 / 0.75 = 2, so the beam loses 2
// percent and 10 becomes 9.8. Either way a step is held at 5 percent, so 10 grows to 10.5 at most.
// The outcome is then kept between half the configured beam and the beam itself, here 8 and 16,
// and both rt-min to rt-max ends leave it unchanged.
TEST(OnlineFasterDecoderTest, UpdateBeamFormula) {
  Rig setup(kDNNBasedVad);
  auto decoder = setup.Make(Scores(1));  // configured beam 16
  const struct {
    float beam, rtf, want;
  } cases[] = {
      {10.0f, 1.5f, 9.8f},     // ratio 2: factor 1 - 0.01 * 2
      {16.0f, 1.5f, 15.68f},
      {10.0f, 0.1f, 10.5f},    // ratio 0.1333: bounded by 0.05
      {16.0f, 0.1f, 16.0f},    // never above the configured beam
      {10.0f, 0.0f, 10.5f},    // no measurable time
      {10.0f, 0.72f, 10.0f},   // between rt-min and rt-max
      {10.0f, 0.75f, 10.0f},
      {8.1f, 100.0f, 8.0f},    // 7.695 is below the floor of half the beam
      {8.0f, 1.5f, 8.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(decoder->UpdateBeam(c.beam, c.rtf), c.want)
        << c.beam << " at " << c.rtf;
  }
}

double ThreadCpuMs() {
  timespec ts;
  // Counts only the processor time of the calling thread, so sleeping adds next to nothing. Tests
  // can thus tell waiting from work in the same way as the beam control is expected to.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// A decodable that, on the first score of each frame, waits (sleeps) or
// computes (keeps the processor busy) for a while.
class SlowDecodable : public test_support::ScriptedDecodable {
 public:
  SlowDecodable(const kaldi::Matrix<float>& scores, int subsampling,
                int sleep_ms, int busy_ms)
      : ScriptedDecodable(scores, 1, subsampling),
        sleep_ms_(sleep_ms),
        busy_ms_(busy_ms) {}
  float LogLikelihood(int frame, int index) override {
    // The search asks for many scores on one frame. Only the first request for a newer frame is
    // delayed, so the cost per frame does not depend on how many arcs are active.
    if (frame > last_frame_) {
      last_frame_ = frame;
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
      // The target is in processor time, so a loaded machine lengthens the loop in wall time but
      // not the work that is measured.
      const double until = ThreadCpuMs() + busy_ms_;
      // Volatile, so that the compiler has to carry out the additions.
      volatile double sink = 0;
      while (ThreadCpuMs() < until) sink = sink + 1;
    }
    return ScriptedDecodable::LogLikelihood(frame, index);
  }

 private:
  int sleep_ms_, busy_ms_;
  // Starts below the first frame, so that frame 0 is delayed too.
  int last_frame_ = -1;
};

// Each call reads two frames, 20 ms of audio at 10 ms a frame. Working 30 ms gives a factor of
// about 1.5, above rt-max, and the beam shrinks. Sleeping 24 ms would give 1.2 if it were counted,
// but must not shrink it. With three input frames per decoder frame the same 30 ms cover 60 ms,
// about 0.5.
TEST(OnlineFasterDecoderTest, BeamFollowsDecodingWorkNotWaiting) {
  const struct {
    const char* name;
    int subsampling, sleep_ms, busy_ms;
    bool shrinks;
  } cases[] = {
      {"waiting for audio", 1, 12, 0, false},
      {"slower than real time", 1, 0, 15, true},
      {"each frame covers three", 3, 0, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig setup(kDNNBasedVad);
    setup.opts.silence_detection_interval = 2;
    auto decoder = setup.Make(
        std::make_shared<SlowDecodable>(Scores(7), c.subsampling, c.sleep_ms,
                                        c.busy_ms),
        nullptr);
    float last = setup.opts.beam;
    // Three calls read 6 of the 7 frames, so none of them reaches the end and each answers
    // kContinue.
    for (int call = 0; call < 3; ++call) {
      ASSERT_EQ(decoder->Decode(), DecoderInterface::kContinue);
      if (c.shrinks) {
        // Even the largest step of 5 percent takes 16 only to about 13.7 in three calls, well
        // above the floor of 8, so the beam can go on falling each time.
        EXPECT_LT(decoder->beam(), last) << "call " << call;
      } else {
        // A factor below rt-min asks for a wider beam, but the search starts at the configured
        // one, which is also the upper bound, so the value has to stay exactly the same.
        EXPECT_EQ(decoder->beam(), setup.opts.beam) << "call " << call;
      }
      last = decoder->beam();
    }
  }
}

// Linear lattice of (transition id, word) arcs, each of weight (1, 2).
kaldi::Lattice Path(const std::vector<std::pair<int, int>>& arcs) {
  // Each arc costs (1, 2) and the final weight adds nothing, so a path of n arcs weighs (n, 2n).
  kaldi::Lattice lat;
  lat.AddState();
  lat.SetStart(0);
  for (const auto& [tid, word] : arcs) {
    const int next = lat.AddState();
    lat.AddArc(next - 1, kaldi::LatticeArc(tid, word,
                                           kaldi::LatticeWeight(1, 2), next));
  }
  lat.SetFinal(lat.NumStates() - 1, kaldi::LatticeWeight::One());
  return lat;
}

// Three arcs with words A, none and B give the text " A B" and the weight (3, 6): word 0 adds no
// text, yet its arc counts towards the weight. Id 99 has no symbol and leaves only its blank,
// hence " A " with a trailing one.
TEST(OnlineFasterDecoderTest, WordSequences) {
  Rig setup(kDNNBasedVad, ChainGraph({{kSpeech, 0}}));
  auto decoder = setup.Make(Scores(1));
  fst::LatticeWeightTpl<float> weight;
  testing::internal::CaptureStderr();
  EXPECT_EQ(decoder->GetWordSequence(
                Path({{kSpeech, kA}, {kSpeech, 0}, {0, kB}}), &weight),
            " A B");
  EXPECT_EQ(weight, fst::LatticeWeightTpl<float>(3, 6));
  EXPECT_EQ(decoder->GetWordSequence(Path({}), nullptr), "");
  EXPECT_EQ(decoder->GetWordSequence(Path({{kSpeech, kA}, {kSpeech, 99}}),
                                     nullptr),
            " A ");
  // The weight and the text are logged once the utterance is over.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("word sequence"),
            std::string::npos);
  // The single row of scores makes this call the last one. From here on the same GetWordSequence
  // call also logs, which it must not do for partial texts.
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
  testing::internal::CaptureStderr();
  decoder->GetWordSequence(Path({{kSpeech, kA}}), &weight);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("am weight: 1\tlm weight: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("word sequence :  A"), std::string::npos) << log;
}

// The cache is keyed by the number of decoded frames, so each call of Decode opens a new entry and
// earlier ones stay. A is on the first frame and B on the third: after 2 frames the text is " A",
// after 4 it is " A B".
TEST(OnlineFasterDecoderTest, BestHypothesisIsCachedPerFrameCount) {
  Rig setup(kDNNBasedVad, ChainGraph({{kSpeech, kA}, {kSpeech, 0},
                                      {kSpeech, kB}, {kSpeech, 0}}));
  setup.opts.silence_detection_interval = 2;
  auto decoder = setup.Make(Scores(4));
  EXPECT_EQ(decoder->GetBestHypothesis(), "");
  EXPECT_EQ(decoder->cache(), (std::map<int32_t, std::string>{{0, ""}}));
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(decoder->GetBestHypothesis(), " A");
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
  EXPECT_EQ(decoder->GetBestHypothesis(), " A B");
  const std::map<int32_t, std::string> want = {{0, ""}, {2, " A"}, {4, " A B"}};
  EXPECT_EQ(decoder->cache(), want);

  // With one hypothesis and no confidences the result is the cached text.
  DecoderResult result;
  // An entry left from earlier use, to show that GetDecoderResult replaces the list and does not
  // append to it.
  result.results.emplace_back("old", "", "", 0.5,
                              fst::LatticeWeightTpl<float>(1, 1));
  decoder->GetDecoderResult(&result);
  EXPECT_EQ(result.symbols.Name(), "words");
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, " A B");
  EXPECT_EQ(result.results[0].raw_text, "");
  EXPECT_EQ(result.results[0].confidence, 1.0);
  EXPECT_EQ(result.results[0].weight, fst::LatticeWeightTpl<float>(0, 0));
}

// Two word sequences: A (transition id 1, graph cost 0.25) or B (id 7,
// graph cost 0.5) on frame 0, then two frames of speech.
fst::StdVectorFst TwoWordGraph() {
  // The branches meet again in state 1, so the two paths differ only in frame 0 and end with the
  // same arcs.
  fst::StdVectorFst g;
  kaldi::test_support::AddArc(&g, 0, kSpeech, kA, 0.25f, 1);
  kaldi::test_support::AddArc(&g, 0, 7, kB, 0.5f, 1);
  kaldi::test_support::AddArc(&g, 1, kSpeech, 0, 0.0f, 2);
  kaldi::test_support::AddArc(&g, 2, kSpeech, 0, 0.0f, 3);
  g.SetStart(0);
  g.SetFinal(3, 0.0f);
  return g;
}

kaldi::Matrix<float> TwoWordScores() {
  // Costs are the negated scores. A pays 1 + 0.5 + 0.5 = 2 on top of its graph cost of 0.25, B
  // pays 1.25 + 0.5 + 0.5 = 2.25 on top of 0.5. The totals 2.25 and 2.75 put A first.
  kaldi::Matrix<float> m(3, kNumIds);
  m(0, kSpeech - 1) = -1.0f;
  m(0, 7 - 1) = -1.25f;
  m(1, kSpeech - 1) = -0.5f;
  m(2, kSpeech - 1) = -0.5f;
  return m;
}

std::vector<std::string> Texts(const DecoderResult& result) {
  std::vector<std::string> texts;
  for (const RecognizerResult& r : result.results) texts.push_back(r.text);
  return texts;
}

// Three hypotheses are asked for, but the determinised lattice holds one path per word sequence
// and the graph has only two, so two come back. Their weights keep graph and acoustic cost apart,
// and the confidence is 0 for entries taken from the lattice.
TEST(OnlineFasterDecoderTest, NbestFromTheDeterminisedLattice) {
  Rig setup(kDNNBasedVad, TwoWordGraph());
  setup.opts.silence_detection_interval = 10;
  testing::internal::CaptureStderr();
  auto decoder = setup.Make(TwoWordScores(), nullptr, /*nbest=*/3);
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
  DecoderResult result;
  decoder->GetDecoderResult(&result);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(Texts(result), (std::vector<std::string>{" A", " B"}));
  EXPECT_EQ(result.results[0].weight, fst::LatticeWeightTpl<float>(0.25, 2));
  EXPECT_EQ(result.results[1].weight, fst::LatticeWeightTpl<float>(0.5, 2.25));
  EXPECT_EQ(result.results[0].confidence, 0.0);
  EXPECT_EQ(result.results[1].confidence, 0.0);

  // One hypothesis with confidences on also goes through the lattice.
  auto confident = setup.Make(TwoWordScores(), nullptr, 1, /*confidence=*/true);
  ASSERT_EQ(confident->Decode(), DecoderInterface::kInputEnded);
  testing::internal::CaptureStderr();
  confident->GetDecoderResult(&result);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(Texts(result), std::vector<std::string>{" A"});
  EXPECT_EQ(result.results[0].confidence, 0.0);
  EXPECT_EQ(result.results[0].weight, fst::LatticeWeightTpl<float>(0.25, 2));

  // The phone-level lattice keeps both words.
  kaldi::CompactLattice clat;
  // Ten paths are more than the two expected, so the limit cuts nothing off.
  decoder->GetPhoneLevelLattice(&clat);
  kaldi::Lattice lat;
  fst::ConvertLattice(clat, &lat);
  std::vector<kaldi::Lattice> paths;
  fst::NbestAsFsts(lat, 10, &paths);
  // A set, since neither the order of the paths nor a word sequence that occurs on several of them
  // matters here.
  std::set<std::vector<int32_t>> sequences;
  for (const kaldi::Lattice& path : paths) {
    std::vector<int32_t> words;
    fst::GetLinearSymbolSequence<kaldi::LatticeArc, int32_t>(path, nullptr,
                                                             &words, nullptr);
    sequences.insert(words);
  }
  EXPECT_EQ(sequences, (std::set<std::vector<int32_t>>{{kA}, {kB}}));
}

TEST(OnlineFasterDecoderTest, NbestEqualsTheEnumeratedWordSequences) {
  // Random two-frame graphs: 0 -> {1, 2} -> 3, arcs with words A..D or none
  // and graph costs in eighths (sums exact, every path within the n-best
  // beam of 0.8); the scores are zero, so a path costs its graph cost.
  std::mt19937 rng(31);
  // Indexed by word id, so POI has to keep its place at 3 although no graph here uses it. It is
  // left out of the list below because a place name changes the n-best beam, which would upset the
  // enumeration.
  const char* names[] = {"", "A", "B", "POI", "C", "D"};
  const int words[] = {0, kA, kB, kC, kD};
  for (int trial = 0; trial < 20; ++trial) {
    fst::StdVectorFst g;
    struct Row { int from, word; float cost; int to; };
    std::vector<Row> rows;
    // Two to four arcs leave the start, each with a word, as index 0 is not drawn. The draws stand
    // in a braced list, which is evaluated from left to right, so the fixed seed gives the same
    // graphs on each run.
    for (int n = 2 + rng() % 3; n > 0; --n) {
      rows.push_back({0, words[1 + rng() % 4],
                      static_cast<float>(rng() % 4) / 8.0f,
                      1 + static_cast<int>(rng() % 2)});
    }
    for (int from : {1, 2}) {
      // One to three arcs per middle state, and here index 0, no word, is possible. If no first
      // arc leads to a middle state, its arcs belong to no path and the enumeration passes over
      // them.
      for (int n = 1 + rng() % 3; n > 0; --n) {
        rows.push_back({from, words[rng() % 5],
                        static_cast<float>(rng() % 4) / 8.0f, 3});
      }
    }
    for (const Row& r : rows) {
      kaldi::test_support::AddArc(&g, r.from, kSpeech, r.word, r.cost, r.to);
    }
    g.SetStart(0);
    g.SetFinal(3, 0.0f);
    // Enumeration: the best cost of every word sequence, as its text.
    std::map<std::string, float> best;
    for (const Row& first : rows) {
      if (first.from != 0) continue;
      for (const Row& second : rows) {
        if (second.from != first.to) continue;
        std::string text = std::string(" ") + names[first.word];
        if (second.word != 0) text += std::string(" ") + names[second.word];
        const float cost = first.cost + second.cost;
        // Different arcs can spell the same text, for example by way of state 1 and of state 2.
        // Determinisation keeps the cheapest, so the enumeration does the same.
        if (best.count(text) == 0 || cost < best[text]) best[text] = cost;
      }
    }
    Rig setup(kDNNBasedVad, g);
    setup.opts.silence_detection_interval = 10;
    for (int k = 1; k <= 5; ++k) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " k " << k);
      testing::internal::CaptureStderr();
      // Confidences are on so that k = 1 also takes the lattice route; the cached text would come
      // with a zero weight and fail the cost check below.
      auto decoder = setup.Make(Scores(2), nullptr, k, /*confidence=*/true);
      ASSERT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
      DecoderResult result;
      decoder->GetDecoderResult(&result);
      testing::internal::GetCapturedStderr();
      test_support::ExpectNbestOfEnumeration(result, best, k);
      // Each entry at its own best cost, all of it graph cost.
      for (const RecognizerResult& r : result.results) {
        // Exact equality is sound because the costs are multiples of 1/8, which floats add without
        // rounding.
        EXPECT_EQ(r.weight.Value1(), best[r.text]) << r.text;
        EXPECT_EQ(r.weight.Value2(), 0.0f) << r.text;
      }
    }
  }
}

TEST(OnlineFasterDecoderTest, PlaceNameFollowedByAWordWidensTheBeam) {
  // The alternative word D costs 2 more than C: within the wide beam only.
  auto graph = [](bool poi_first) {
    fst::StdVectorFst g;
    // The word choice leaves state 1 or 0 and POI takes the other step, so both variants are
    // chains of three frames with one choice.
    const int branch = poi_first ? 1 : 0;
    const int poi = poi_first ? 0 : 1;
    kaldi::test_support::AddArc(&g, poi, kSpeech, kPoi, 0.0f, poi + 1);
    kaldi::test_support::AddArc(&g, branch, kSpeech, kC, 0.0f, branch + 1);
    kaldi::test_support::AddArc(&g, branch, kSpeech, kD, 2.0f, branch + 1);
    kaldi::test_support::AddArc(&g, 2, kSpeech, 0, 0.0f, 3);
    g.SetStart(0);
    g.SetFinal(3, 0.0f);
    return g;
  };
  const struct {
    bool poi_first;
    std::vector<std::string> texts;
  } cases[] = {
      {true, {" POI C", " POI D"}},
      {false, {" C POI"}},
  };
  for (const auto& c : cases) {
    Rig setup(kDNNBasedVad, graph(c.poi_first));
    testing::internal::CaptureStderr();
    auto decoder = setup.Make(Scores(3), nullptr, /*nbest=*/3);
    ASSERT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
    DecoderResult result;
    decoder->GetDecoderResult(&result);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Texts(result), c.texts);
  }
}

TEST(OnlineFasterDecoderTest, WordTimings) {
  // Silence 0-4, A 5-14, silence 15-18, B 19-24, silence 25-27; each word's
  // label on its first frame.
  std::vector<std::pair<int, int>> frames;
  // Only the first frame of a run carries the word. The five runs add up to 28 frames, the number
  // of score rows used below.
  auto add = [&](int count, int tid, int word) {
    for (int i = 0; i < count; ++i) frames.emplace_back(tid, i == 0 ? word : 0);
  };
  add(5, kSilence, 0);
  add(10, kSpeech, kA);
  add(4, kSilence, 0);
  add(6, kSpeech, kB);
  add(3, kSilence, 0);
  Rig setup(kDecoderBasedVad, ChainGraph(frames));
  setup.opts.silence_detection_interval = 100;
  auto decoder = setup.Make(Scores(28));
  std::vector<int32_t> words, starts, durations;
  // Before the first Decode there is no token to trace back from, so the answer is false.
  EXPECT_FALSE(decoder->GetProximateTimeFrame(&words, &starts, &durations));
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kInputEnded);
  ASSERT_TRUE(decoder->GetProximateTimeFrame(&words, &starts, &durations));
  EXPECT_EQ(words, (std::vector<int32_t>{kA, kB}));
  // Silence before a word belongs to it: A covers frames 0 to 14, B covers 15 to 24. The silence
  // on frames 25 to 27 follows the last word and is counted to neither.
  EXPECT_EQ(starts, (std::vector<int32_t>{0, 15}));
  EXPECT_EQ(durations, (std::vector<int32_t>{15, 10}));

  // Made longer than the result on purpose, so the size check shows that old records are dropped.
  std::vector<Alignment> alignments(3);
  // Times are multiplied by the scale of 3 and then moved by the offset of 0: B starts at 15 * 3 =
  // 45 and lasts 10 * 3 = 30.
  decoder->GetTimeStamp(words, starts, durations, &alignments, 0, 3);
  ASSERT_EQ(alignments.size(), 2u);
  const struct {
    int start, duration;
    const char* word;
  } want[] = {{0, 45, "A"}, {45, 30, "B"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(alignments[i].start_frame, want[i].start);
    EXPECT_EQ(alignments[i].duration, want[i].duration);
    EXPECT_EQ(alignments[i].peak, -1);
    EXPECT_EQ(alignments[i].word, want[i].word);
    EXPECT_EQ(alignments[i].pron, "");
    EXPECT_EQ(alignments[i].am_weight, 0.0f);
    EXPECT_EQ(alignments[i].lm_weight, 0.0f);
  }
  decoder->GetTimeStamp(words, starts, durations, &alignments, 7, 1);
  // Offset 7, scale 1: 7 + 15 = 22.
  EXPECT_EQ(alignments[1].start_frame, 22);

  // With no silence phones words run from one label to the next.
  Rig dnn(kDNNBasedVad, ChainGraph(frames));
  dnn.opts.silence_detection_interval = 100;
  auto plain = dnn.Make(Scores(28));
  ASSERT_EQ(plain->Decode(), DecoderInterface::kInputEnded);
  ASSERT_TRUE(plain->GetProximateTimeFrame(&words, &starts, &durations));
  // The starts are now the frames that carry the labels, and A lasts until B's label: 19 - 5 = 14.
  EXPECT_EQ(starts, (std::vector<int32_t>{5, 19}));
  EXPECT_EQ(durations, (std::vector<int32_t>{14, 8}));
}

TEST(OnlineFasterDecoderTest, TimeStampInputErrors) {
  Rig setup(kDNNBasedVad);
  auto decoder = setup.Make(Scores(1));
  std::vector<Alignment> alignments(2);
  testing::internal::CaptureStderr();
  // Two words, one start and two durations: the mismatch is reported, and only the first record,
  // for which all three exist, is written.
  decoder->GetTimeStamp({kA, kB}, {0}, {3, 4}, &alignments, 0, 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Alignment expects times, lengths, and words in same size"),
            std::string::npos);
  ASSERT_EQ(alignments.size(), 1u);  // the common length
  EXPECT_EQ(alignments[0].word, "A");
  EXPECT_EQ(alignments[0].duration, 3);
  testing::internal::CaptureStderr();
  // Empty input is reported as well, and the record from the call above must be gone afterwards.
  decoder->GetTimeStamp({}, {}, {}, &alignments, 0, 1);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Alignment expect non empty words"), std::string::npos);
  EXPECT_TRUE(alignments.empty());
}

// The call may only warn: decoding state stays as it was, which the unchanged frame count stands
// for.
TEST(OnlineFasterDecoderTest, DynamicSilenceThresholdIsNotProvided) {
  Rig setup(kDNNBasedVad);
  setup.opts.silence_detection_interval = 2;
  auto decoder = setup.Make(Scores(3));
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kContinue);
  testing::internal::CaptureStderr();
  decoder->SetDynamicSilenceThreshold(5);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Not implemented!"), std::string::npos) << log;
  EXPECT_EQ(decoder->NumFramesDecoded(), 2);
}

// Start 0 only begins word A; after A the search may stay in B's states.
// A search that was not really restarted keeps the words and states of the
// frames before the restart.
fst::StdVectorFst ABGraph() {
  fst::StdVectorFst g;
  // No arc leads back to state 0, so a token can stand there only at the beginning or after a
  // restart, and the next word is then bound to be A.
  kaldi::test_support::AddArc(&g, 0, kSpeech, kA, 0.0f, 1);
  kaldi::test_support::AddArc(&g, 1, kSpeech, 0, 0.5f, 1);
  kaldi::test_support::AddArc(&g, 1, 7, kB, 0.25f, 2);
  kaldi::test_support::AddArc(&g, 2, 7, 0, 0.5f, 2);
  kaldi::test_support::AddArc(&g, 2, kSilence, 0, 0.0f, 3);
  kaldi::test_support::AddArc(&g, 3, kSilence, 0, 0.5f, 3);
  kaldi::test_support::AddArc(&g, 3, kSpeech, kA, 0.0f, 1);
  g.SetStart(0);
  g.SetFinal(2, 0.0f);
  g.SetFinal(3, 0.0f);
  return g;
}

// Scores drawn from a fixed seed for the three transition ids of ABGraph.
kaldi::Matrix<float> RandomScores(int frames) {
  // The generator is created anew on each call, so the same scores come out within a run. The
  // distribution may yield other values with another standard library, which does no harm, as the
  // scores are only used to compare two searches.
  std::mt19937 draw(207);
  std::uniform_real_distribution<float> score(-3.0f, 0.0f);
  kaldi::Matrix<float> m(frames, kNumIds);
  for (int t = 0; t < frames; ++t) {
    // The other columns stay at zero; no arc of the graph reads them.
    for (int id : {kSpeech, 7, kSilence}) m(t, id - 1) = score(draw);
  }
  return m;
}

// The decoder's best path, its words and its n-best entries.
struct Outcome {
  kaldi::Lattice best_path;
  std::vector<int32_t> words, starts, durations;
  std::vector<std::string> texts;
  std::vector<fst::LatticeWeightTpl<float>> weights;
};

class PathDecoder : public TestDecoder {
 public:
  using TestDecoder::TestDecoder;
  Outcome Take() const {
    Outcome out;
    // Final costs are included, as the utterance must be over when this is called. EXPECT is used
    // because ASSERT needs a function that returns nothing.
    EXPECT_TRUE(decoder_->GetBestPath(&out.best_path, true));
    EXPECT_TRUE(GetProximateTimeFrame(&out.words, &out.starts, &out.durations));
    DecoderResult result;
    GetDecoderResult(&result);
    for (const RecognizerResult& r : result.results) {
      out.texts.push_back(r.text);
      out.weights.push_back(r.weight);
    }
    return out;
  }
};

// Decodes up to the restart, restarts, and then has to match a second decoder that has only ever
// seen the remaining frames. Anything kept from before the restart, such as tokens, words or
// costs, would show up as a difference in path, weights or texts.
TEST(OnlineFasterDecoderTest, RestartedSearchEqualsAFreshOneOverTheRestOfTheFrames) {
  constexpr int kFrames = 16;
  for (const int restart_at : {4, 6, 9}) {
    SCOPED_TRACE(restart_at);
    Rig setup(kDecoderBasedVad, ABGraph());
    // An unchanging beam: both searches prune alike.
    setup.opts.rt_min = 0.0f;
    // A factor is neither below 0 nor above this bound, so the beam is never adjusted. Otherwise
    // it would follow the measured time, and the two searches could prune differently.
    setup.opts.rt_max = 1e30f;
    // The first call stops exactly at the restart. From there on both decoders also stop after the
    // same number of frames, for example after 4, 8 and 12 of the last 12 frames.
    setup.opts.silence_detection_interval = restart_at;
    const kaldi::Matrix<float> all = RandomScores(kFrames);
    setup.frontend =
        std::make_unique<RecognizerFrontend>(setup.frontend_config, setup.vad);
    testing::internal::CaptureStderr();
    // Built directly, since Make returns a TestDecoder. Silence detection is off so that no
    // endpoint ends either search early, and three hypotheses make the results come from the
    // lattice.
    PathDecoder restarted(setup.graph, setup.opts,
                          std::make_shared<test_support::ScriptedDecodable>(all, 1),
                          setup.model, setup.words, *setup.frontend, nullptr,
                          nullptr, false, false, false, 3);
    ASSERT_EQ(restarted.Decode(), DecoderInterface::kContinue);
    // This also puts a text into the cache under the current frame count. The restart leaves that
    // count as it is, so the empty text expected below fails if the old entry is still served.
    const std::string before = restarted.GetBestHypothesis();
    ASSERT_FALSE(before.empty());
    restarted.ForceToGraphStart();
    EXPECT_EQ(restarted.GetBestHypothesis(), "");
    EXPECT_EQ(restarted.NumFramesDecoded(), restart_at);
    EXPECT_EQ(restarted.NumFramesDecodedFromForceStart(), 0);
    while (restarted.Decode() != DecoderInterface::kInputEnded) {
    }
    EXPECT_EQ(restarted.NumFramesDecoded(), kFrames);
    EXPECT_EQ(restarted.NumFramesDecodedFromForceStart(), kFrames - restart_at);

    // A copy of the rows from the restart on, with all columns: 12, 10 or 7 rows for the three
    // restart points.
    const kaldi::Matrix<float> rest(
        kaldi::SubMatrix<float>(all, restart_at, kFrames - restart_at, 0,
                                kNumIds));
    PathDecoder fresh(setup.graph, setup.opts,
                      std::make_shared<test_support::ScriptedDecodable>(rest, 1),
                      setup.model, setup.words, *setup.frontend, nullptr,
                      nullptr, false, false, false, 3);
    while (fresh.Decode() != DecoderInterface::kInputEnded) {
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(restarted.GetBestHypothesis(), fresh.GetBestHypothesis());
    const Outcome got = restarted.Take();
    const Outcome want = fresh.Take();
    EXPECT_TRUE(fst::Equal(got.best_path, want.best_path));
    EXPECT_EQ(got.texts, want.texts);
    EXPECT_EQ(got.weights, want.weights);
    EXPECT_EQ(got.words, want.words);
    // Word times go on counting from the utterance start.
    std::vector<int32_t> shifted = want.starts;
    for (int32_t& start : shifted) start += restart_at;
    EXPECT_EQ(got.starts, shifted);
    EXPECT_EQ(got.durations, want.durations);
    // The start state reads only speech, so the fresh decoder answers 1 and never 0. That matters
    // because 0 means no speech yet and would not be shifted by the restart.
    EXPECT_EQ(restarted.SpeechStartFrame(),
              fresh.SpeechStartFrame() + restart_at);
  }
}

// The answer counts frames up to and including the first speech frame: index 3 gives 4, seen once
// the second call has read 4 frames. After the restart at 6, frames 6 and 7 are silent and the
// answer is 0 again. Index 9 then gives 10, still counted from the start of the utterance.
TEST(OnlineFasterDecoderTest, SpeechStartFrameSinceTheLastRestart) {
  // Silence on frames 0-2 and 6-8, speech on 3-5 and 9-11.
  const std::vector<bool> silence = {true, true, true, false, false, false,
                                     true, true, true, false, false, false};
  Rig setup(kDecoderBasedVad);
  setup.opts.silence_detection_interval = 2;
  testing::internal::CaptureStderr();
  // Silence detection is off, so the decoder-based endpointer supplies the silence phones but does
  // not end the utterance.
  auto decoder = setup.Make(Scores(12, silence), nullptr, 1, false, 1, nullptr,
                            false, /*silence_detection=*/false);
  const int32_t want_after[] = {0, 4, 4, 0, 10, 10};
  for (int call = 0; call < 6; ++call) {
    SCOPED_TRACE(call);
    decoder->Decode();
    EXPECT_EQ(decoder->SpeechStartFrame(), want_after[call]);
    // After the third call (frame 6, silence follows) the search restarts.
    if (call == 2) {
      decoder->ForceToGraphStart();
      // Speech found before the restart must be forgotten at once, not only with the next Decode.
      EXPECT_EQ(decoder->SpeechStartFrame(), 0);
    }
  }
  // Without silence phones every frame is speech: the first one counts.
  Rig dnn(kDNNBasedVad);
  dnn.opts.silence_detection_interval = 2;
  // Uses the first four flags only. The first frame favours silence and is still taken as speech,
  // so two frames give 1.
  auto plain = dnn.Make(Scores(4, silence));
  EXPECT_EQ(plain->SpeechStartFrame(), 0);
  plain->Decode();
  EXPECT_EQ(plain->SpeechStartFrame(), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Not implemented!"), std::string::npos) << log;
}

// The fake reports its endpoint from 4 frames on. The first call stops at 2, the second at 4 and
// answers kEndpoint, which must leave the search open so that the segment's results can be read
// and decoding can go on.
TEST(OnlineFasterDecoderTest, ContinuousEndpointEndsTheSegmentOnly) {
  Rig setup(kDNNBasedVad);
  setup.opts.silence_detection_interval = 2;
  auto endpointer = std::make_shared<FakeEndpointer>(4, FakeEndpointer::kNever);
  auto decoder = setup.Make(Scores(10), endpointer);
  decoder->SetContinuousDecoding();
  EXPECT_EQ(endpointer->calls, std::vector<std::string>{"continuous"});
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kContinue);
  ASSERT_EQ(decoder->Decode(), DecoderInterface::kEndpoint);
  // Not finalised: the segment's text is there and decoding goes on.
  EXPECT_EQ(decoder->NumFramesDecoded(), 4);
  decoder->ResetEndpointStatus();
  // Resetting the endpointer and restarting the search are separate steps for the caller: the
  // recorded calls show one reset, from the line above, and none from the restart.
  decoder->ForceToGraphStart();
  EXPECT_EQ(endpointer->calls,
            (std::vector<std::string>{"continuous", "reset"}));
  // The fake keeps reporting its endpoint; the input's end still comes
  // first at the last frame.
  std::vector<int32_t> answers;
  for (int call = 0; call < 10; ++call) {
    answers.push_back(decoder->Decode());
    // Leaves before the restart: once the input has ended there is nothing to go on with. The
    // calls stop at 6, 8 and 10 frames, and at 10 the end of the input outranks the endpoint that
    // is still reported.
    if (answers.back() == DecoderInterface::kInputEnded) break;
    decoder->ForceToGraphStart();
  }
  const int32_t kEnd = DecoderInterface::kInputEnded;
  const int32_t kSegment = DecoderInterface::kEndpoint;
  EXPECT_EQ(answers, (std::vector<int32_t>{kSegment, kSegment, kEnd}));
  EXPECT_EQ(decoder->NumFramesDecoded(), 10);

  // Outside continuous decoding the same endpoint ends the utterance.
  auto normal = setup.Make(Scores(10), std::make_shared<FakeEndpointer>(
                                           4, FakeEndpointer::kNever));
  EXPECT_EQ(DecodeAll(normal.get()),
            (std::vector<std::pair<int32_t, int32_t>>{{DecoderInterface::kContinue, 2},
                                                      {kEnd, 4}}));
}

}  // namespace
}  // namespace zelvar

// The grammar compiler's static CLG road end to end, on a demo model whose
// silence is a three-state HMM with self-loops (each listed before its
// exit): the tone words compiled as a keyword list once as an HCLG graph
// and once as a static CLG graph with its HMM arc-type file, each decoded
// by a session over an utterance of one word made from the model's tones.
// Then the silence of a static CLG compiled with phone context over a model
// whose silence phone is not 1: where utterances and segments end, and where
// keywords are reported.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/file/file.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/graph_helpers.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/grammar_util.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_grammar_for_test.h"
#include "testdata/demo/demo_keywords_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"

namespace zelvar {
namespace demo {
namespace {

constexpr int32_t kSilenceStates = 3;

struct CompiledGraph {
  std::string graph;
  std::string arc_types;  // empty for an HCLG graph
  std::string words;
  std::string acoustic;  // the model compiled over, when kept
  std::string phones;    // the words' phone-sequence table, when written
};

// The tone words compiled from `type` resources over the variant model.
CompiledGraph Compile(OfflineModelType type, const std::string& model,
                      const std::string& name) {
  DemoCompilerFiles files = WriteDemoCompilerFiles(name, type, "TONES");
  files.compiler.set_transition_model(model);
  CompiledGraph out;
  const std::string base = ::testing::TempDir() + "/" + name;
  if (type == kStaticClgMultiKeyword) {
    out.arc_types = base + "arctypes.bin";
    files.resources.set_arcs(out.arc_types);
  }
  GrammarCompilerImpl compiler(files.compiler);
  const CompilerResourceManager resources(files.resources);
  std::vector<std::string> words;
  for (const Word& word : Words()) words.push_back(word.name);
  fst::StdVectorFst graph;
  fst::SymbolTable table;
  EXPECT_TRUE(compiler.Compile({{"TONES", words}}, resources, &graph, &table));
  out.graph = base + "graph.fst";
  out.words = base + "words.txt";
  EXPECT_TRUE(WriteFst<fst::StdArc>(graph, out.graph));
  EXPECT_TRUE(table.WriteText(out.words));
  return out;
}

// A bigram rescoring model (ARPA text) in which every word is alike, as
// first word, as last word and anywhere: the demo's own model favours the
// words that start its sample sentences, which would outweigh the
// acoustics of a one-word utterance.
std::string WriteEvenRescorerModel() {
  const std::string path = ::testing::TempDir() + "/static-clg-even.arpa";
  std::ofstream os(path);
  os << "\\data\\\nngram 1=" << Words().size() + 2
     << "\nngram 2=" << 2 * Words().size() << "\n\n\\1-grams:\n"
     << "-99\t<s>\t-0.3\n-1.0\t</s>\t0\n";
  for (const Word& word : Words()) os << "-0.8\t" << word.name << "\t-0.3\n";
  os << "\n\\2-grams:\n";
  for (const Word& word : Words()) {
    os << "-0.5\t<s> " << word.name << "\n-0.4\t" << word.name << " </s>\n";
  }
  os << "\n\\end\\\n";
  EXPECT_TRUE(os.good());
  return path;
}

// The parameters of a model of the demo's parameters (`proto`) over the
// variant acoustic model and a compiled graph; the rescorer's models are
// replaced by `rescorer_model` when it is given.
MorwickParams ModelParams(const std::string& proto, const std::string& acoustic,
                          const CompiledGraph& compiled,
                          const std::vector<std::string>& extra = {},
                          const std::string& rescorer_model = "") {
  MorwickParams params = DemoParams(proto, extra);
  params.set_acoustic_model(acoustic);
  params.set_word_symbol_table(compiled.words);
  params.set_binary_symbol_table(false);
  GraphResourceConfig* graph = params.mutable_graph_resource_config();
  graph->set_graph(compiled.graph);
  if (!compiled.arc_types.empty()) {
    graph->set_transition_model(compiled.arc_types);
  }
  if (!rescorer_model.empty()) {
    for (KenLMConfig& lm :
         *graph->mutable_lm_rescorer_config()->mutable_kenlm_config()) {
      lm.set_model_path(rescorer_model);
    }
  }
  return params;
}

// The model of those parameters.
std::unique_ptr<Morwick> LoadModel(const std::string& proto,
                                   const std::string& acoustic,
                                   const CompiledGraph& compiled,
                                   const std::vector<std::string>& extra = {},
                                   const std::string& rescorer_model = "") {
  return std::make_unique<Morwick>(
      ModelParams(proto, acoustic, compiled, extra, rescorer_model));
}

std::string Decode(const Morwick& model, const kaldi::Vector<float>& audio) {
  Vantrel* session = model.createRecognizer();
  session->DisableSilenceDetection();
  session->StartDecoding();
  session->ReceiveFrames(audio);
  const std::string text = session->FinishDecoding();
  model.deleteRecognizer(session);
  return text;
}

TEST(DemoStaticClgTest, StaticClgDecodesTheWordsOfTheHclg) {
  const std::string acoustic = ::testing::TempDir() + "/static-clg-acoustic.mdl";
  WriteDemoAcousticModel(acoustic, kSilenceStates);
  const CompiledGraph hclg = Compile(kMultiKeyword, acoustic, "static-hclg-");
  const CompiledGraph clg =
      Compile(kStaticClgMultiKeyword, acoustic, "static-clg-");
  const std::unique_ptr<Morwick> hclg_model =
      LoadModel("morwick.ascii_proto", acoustic, hclg);
  // The CLG's words read from the search's own best path, and from the
  // rescoring lattice.
  const std::unique_ptr<Morwick> clg_search =
      LoadModel("morwick_clg.ascii_proto", acoustic, clg,
                {"--use-rescoring=false"});
  const std::unique_ptr<Morwick> clg_rescored =
      LoadModel("morwick_clg.ascii_proto", acoustic, clg,
                {"--use-rescoring=true"}, WriteEvenRescorerModel());
  const std::vector<double> freqs = ToneFrequencies(DemoDir() + "/options.conf");
  for (const Word& word : Words()) {
    SCOPED_TRACE(word.name);
    const kaldi::Vector<float> audio = RenderUtterance(
        PlanUtterance({word.name}, {0.4, 0.4}, kSampleFrequency), freqs);
    const std::string expected = Decode(*hclg_model, audio);
    EXPECT_EQ(expected, word.name);
    EXPECT_EQ(Decode(*clg_search, audio), expected);
    EXPECT_EQ(Decode(*clg_rescored, audio), expected);
  }
}

// ---- Silence spread over many arc types. ----

// The tone words as a loop (any sequence of them, optional silence after
// each) compiled by the grammar compiler's lexicon and static CLG stages
// with phone context (at context width 2, left context only, the compiler
// makes a silence HMM for every phone that can come before silence,
// numbered as it meets them; at width 3, one phone on either side, a word's
// label comes on the arc before its first phone: the silence before it
// after a pause, the last phone of the word before it inside a phrase),
// over a model whose silence phone is numbered after the tones, not 1. The
// decoder must find the silence of every one of those arc types from the
// arc-type file.
constexpr int32_t kSilenceAfterTones = kFirstTonePhone + 5;  // five tones

const CompiledGraph& SilenceAfterTonesGraph(int32_t context_width = 2) {
  // Compiled once per width for the whole program; the map owns the graphs
  // (references into a map stay valid as it grows).
  static std::map<int32_t, CompiledGraph> graphs;
  const auto found = graphs.find(context_width);
  if (found != graphs.end()) return found->second;
  CompiledGraph& out = graphs[context_width];
  const std::string name =
      "silence-after-tones-" + std::to_string(context_width) + "-";
  const std::string base = ::testing::TempDir() + "/" + name;
  out.acoustic = base + "acoustic.mdl";
  WriteDemoAcousticModel(out.acoustic, 1, kSilenceAfterTones);
  DemoCompilerFiles files =
      WriteDemoCompilerFiles(name, kStaticClgMultiKeyword, "TONES",
                             {kSilenceAfterTones, context_width});
  files.compiler.set_transition_model(out.acoustic);
  GrammarCompilerImpl compiler(files.compiler);
  fst::SymbolTable words("silence-after-tones-words");
  words.AddSymbol("<eps>", 0);
  words.AddSymbol(GrammarCompilerImpl::kSilWord);
  fst::StdVectorFst grammar;
  grammar.SetStart(grammar.AddState());
  grammar.SetFinal(0, 0.0f);
  // The phone-sequence table of the words: id, a tab, the phones.
  std::string phones;
  for (const Word& word : Words()) {
    const int64_t id = words.AddSymbol(word.name);
    grammar.AddArc(0, fst::StdArc(id, id, 0.0f, 0));
    phones += std::to_string(id) + "\t" + DemoPronunciation(word) + "\n";
  }
  out.phones = base + "phones.txt";
  EXPECT_TRUE(File::WriteStringToFile(phones, out.phones, false));
  LexiconMap lexicon;
  compiler.InitKeywordsLexicon(words, kStaticClgMultiKeyword, &lexicon);
  fst::StdVectorFst lexicon_graph;
  const int n = compiler.BuildLexicon(lexicon, words, &lexicon_graph);
  fst::StdVectorFst lg;
  GrammarUtil::TableCompose(lexicon_graph, grammar, &lg);
  GrammarUtil::DeterminizeStarInLog(&lg);
  fst::MinimizeEncoded(&lg);
  fst::ArcSort(&lg, fst::ILabelCompare<fst::StdArc>());
  out.arc_types = base + "arctypes.bin";
  fst::StdVectorFst clg;
  EXPECT_TRUE(compiler.ComposeStaticCLG(&lg, n, &clg, out.arc_types));
  out.graph = base + "graph.fst";
  out.words = base + "words.txt";
  EXPECT_TRUE(WriteFst<fst::StdArc>(clg, out.graph));
  EXPECT_TRUE(words.WriteText(out.words));
  return out;
}

// The parameters of the model over that graph, the search's own best path
// read unless `extra` says otherwise (its option lines come last), with the
// rescorer's models replaced by `rescorer_model` when it is given and, with
// `phone_table`, the words' phone-sequence table.
MorwickParams SilenceAfterTonesParams(
    const std::vector<std::string>& extra = {},
    const std::string& rescorer_model = "", int32_t context_width = 2,
    bool phone_table = false) {
  const CompiledGraph& compiled = SilenceAfterTonesGraph(context_width);
  const std::string silence = std::to_string(kSilenceAfterTones);
  std::vector<std::string> options = {"--use-rescoring=false",
                                      "--silence-phone-str=" + silence};
  options.insert(options.end(), extra.begin(), extra.end());
  MorwickParams params = ModelParams("morwick_clg.ascii_proto",
                                     compiled.acoustic, compiled, options,
                                     rescorer_model);
  if (phone_table) params.set_phone_sequence_table(compiled.phones);
  return params;
}

// The model of those parameters.
std::unique_ptr<Morwick> LoadSilenceAfterTonesModel(
    const std::vector<std::string>& extra = {},
    const std::string& rescorer_model = "") {
  return std::make_unique<Morwick>(
      SilenceAfterTonesParams(extra, rescorer_model));
}

// Keeps the text of every segment that continuous decoding reports (the
// partial events that carry a segment end).
class SegmentRecorder : public RecognizerEventInterface {
 public:
  void OnSilenceDetected(const Json::Value&) override {}
  void OnShortPauseDetected(const Json::Value&) override {}
  void OnPartialResult(const Json::Value& partial) override {
    if (partial["end"].asInt() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    segments_.push_back(partial["partial"].asString());
    words_.push_back(partial["words"]);
  }
  std::vector<std::string> segments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_;
  }
  // Each segment's "words".
  std::vector<Json::Value> words() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> segments_;
  std::vector<Json::Value> words_;
};

TEST(DemoStaticClgSilenceTest, CompiledSilenceSpansManyArcTypesNoneOfThemOne) {
  const CompiledGraph& compiled = SilenceAfterTonesGraph();
  std::unique_ptr<dcd::HMMTransitionModel> hmms(
      dcd::HMMTransitionModel::ReadFsts(compiled.arc_types, 1.0f));
  ASSERT_NE(hmms, nullptr);
  const std::vector<bool> speech = hmms->SpeechLabels();
  std::vector<int32_t> silence;
  for (size_t label = 0; label < speech.size(); ++label) {
    if (!speech[label] && !hmms->IsNonEmitting(static_cast<int>(label))) {
      silence.push_back(static_cast<int32_t>(label));
    }
  }
  // One silence HMM per phone before it: at least the five tones.
  EXPECT_GE(silence.size(), 5u);
  EXPECT_TRUE(speech.size() > 1 && speech[1]);
}

// Silence detection with the model's endpoint rules (0.6 to 1.0 s of
// trailing silence) ends the utterance at a pause of 0.9 s and not at those
// of a quarter second; the pause is shorter than the 1.2 s after which the
// session's own rule (an unchanged text) would end it without the decoder.
TEST(DemoStaticClgSilenceTest, SilenceDetectionEndsTheUtteranceAtTheLongPause) {
  const std::unique_ptr<Morwick> model = LoadSilenceAfterTonesModel();
  const Utterance plan =
      PlanUtterance({"bravo", "kilo", "echo", "alpha", "delta"},
                    {0.3, 0.25, 0.25, 0.25, 0.9, 0.3}, kSampleFrequency);
  const kaldi::Vector<float> audio =
      RenderUtterance(plan, ToneFrequencies(DemoDir() + "/options.conf"));
  Vantrel* session = model->createRecognizer();
  session->StartDecoding();
  session->ReceiveFrames(audio);
  const DecoderResult result = session->FinishDecodingAndGetResult();
  model->deleteRecognizer(session);
  ASSERT_FALSE(result.results.empty());
  EXPECT_EQ(result.results[0].text, "bravo kilo echo alpha");
}

// Three utterances 1.2 s apart, with pauses of 0.1 s inside them: one
// segment per utterance, with the host's thresholds and without any (the
// model's own then decide).
TEST(DemoStaticClgSilenceTest, ContinuousDecodingGivesOneSegmentPerUtterance) {
  const std::unique_ptr<Morwick> model = LoadSilenceAfterTonesModel();
  const std::vector<std::string> words = {"alpha", "delta", "echo", "oscar",
                                          "delta", "alpha", "echo"};
  const kaldi::Vector<float> audio = RenderUtterance(
      PlanUtterance(words, {0.3, 0.1, 0.1, 1.2, 0.1, 1.2, 0.1, 0.5},
                    kSampleFrequency),
      ToneFrequencies(DemoDir() + "/options.conf"));
  for (const bool host_thresholds : {true, false}) {
    SCOPED_TRACE(host_thresholds ? "host thresholds" : "model thresholds");
    Vantrel* session = model->createRecognizer();
    SegmentRecorder recorder;
    session->SetRecognizerEventHandler(&recorder);
    session->EnableContinuousDecoding();
    if (host_thresholds) session->InitVadThresholds(0, 0, 100, 20);
    session->StartDecoding();
    session->ReceiveFrames(audio);
    session->FinishDecodingAndGetResult();
    model->deleteRecognizer(session);
    EXPECT_EQ(recorder.segments(),
              (std::vector<std::string>{"alpha delta echo", "oscar delta",
                                        "alpha echo"}));
  }
}

// In continuous decoding with word times and the phone-sequence table, at
// width 2 and 3, on the search's own path and on the rescored one, each
// segment's words start where the audio's do, within a few frames: the first
// word of a segment, and a word after a short pause inside one, where the
// pause before it ends.
TEST(DemoStaticClgSilenceTest, ContinuousDecodingWordsStartWhereTheirSpeechDoes) {
  const std::vector<std::string> words = {"alpha", "delta", "echo", "oscar",
                                          "delta", "alpha", "echo"};
  const Utterance plan = PlanUtterance(
      words, {0.3, 0.1, 0.1, 1.2, 0.1, 1.2, 0.1, 0.5}, kSampleFrequency);
  const std::vector<std::pair<int, int>> spoken = WordFrames(words, plan);
  const kaldi::Vector<float> audio =
      RenderUtterance(plan, ToneFrequencies(DemoDir() + "/options.conf"));
  for (const int32_t width : {2, 3}) {
    for (const bool rescoring : {false, true}) {
      SCOPED_TRACE(std::string("context width ") + std::to_string(width) +
                   (rescoring ? ", rescored path" : ", search path"));
      const Morwick model(SilenceAfterTonesParams(
          {rescoring ? "--use-rescoring=true" : "--use-rescoring=false",
           "--output-time-stamp=1"},
          rescoring ? WriteEvenRescorerModel() : "", width, true));
      Vantrel* session = model.createRecognizer();
      SegmentRecorder recorder;
      session->SetRecognizerEventHandler(&recorder);
      session->EnableContinuousDecoding();
      session->StartDecoding();
      session->ReceiveFrames(audio);
      session->FinishDecodingAndGetResult();
      model.deleteRecognizer(session);
      EXPECT_EQ(recorder.segments(),
                (std::vector<std::string>{"alpha delta echo", "oscar delta",
                                          "alpha echo"}));
      const std::vector<Json::Value> segment_words = recorder.words();
      size_t i = 0;
      for (const Json::Value& segment : segment_words) {
        for (const Json::Value& word : segment) {
          ASSERT_LT(i, words.size());
          SCOPED_TRACE(word.toStyledString());
          EXPECT_EQ(word["w"].asString(), words[i]);
          constexpr int kFewFramesMs = 30;
          EXPECT_NEAR(word["st"].asInt(), 10 * spoken[i].first, kFewFramesMs);
          ++i;
        }
      }
      EXPECT_EQ(i, words.size());
    }
  }
}

// The rescored best path's words with their times, read with
// "--output-time-stamp" from one utterance of `audio`.
DecoderResult DecodeWithTimes(const Morwick& model,
                              const kaldi::Vector<float>& audio) {
  Vantrel* session = model.createRecognizer();
  session->DisableSilenceDetection();
  session->StartDecoding();
  session->ReceiveFrames(audio);
  DecoderResult result = session->FinishDecodingAndGetResult();
  model.deleteRecognizer(session);
  return result;
}

// Word times on that model. Without the phone-sequence table, at width 2
// and between pauses, the rescored path's word times are those of the
// demo's own CLG model, whose silence is arc type 1 and whose labels come on
// each word's first phone, within a few frames: the pauses before and after
// a word are not the word's (silence arcs consume no frame of a word,
// whatever their arc types). With the table, at width 2 and 3 (where each
// label comes on the arc before its word), on the search's own path and on
// the rescored one, each word runs over the frames its tones sound in the
// audio, within a few frames: a word after a pause, or at the start of the
// audio, starts where the pause ends, not where its first phone does, and a
// word inside a phrase (where at width 2 the labels of delta and echo come
// on their second phone) where the word before it ends.
TEST(DemoStaticClgSilenceTest, WordTimesLeaveThePausesOut) {
  const Morwick type_one(
      DemoParams("morwick_clg.ascii_proto", {"--output-time-stamp=1"}));
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::vector<double> gaps;
    bool labels_suffice;  // without the phone table
  } audios[] = {
      {"between pauses", {"bravo", "kilo", "echo"}, {0.5, 0.4, 0.4, 0.5}, true},
      {"one phrase", {"bravo", "kilo", "delta", "echo"},
       {0.5, 0.0, 0.0, 0.0, 0.5}, false},
      {"from the first frame", {"bravo", "kilo", "delta"}, {0.0, 0.3, 0.0, 0.5},
       false},
  };
  const std::vector<double> freqs = ToneFrequencies(DemoDir() + "/options.conf");
  const struct {
    int32_t width;
    bool table;
    bool rescoring;
  } models[] = {{2, false, true}, {2, true, false}, {2, true, true},
                {3, true, false}, {3, true, true}};
  for (const auto& m : models) {
    const Morwick model(SilenceAfterTonesParams(
        {m.rescoring ? "--use-rescoring=true" : "--use-rescoring=false",
         "--output-time-stamp=1"},
        m.rescoring ? WriteEvenRescorerModel() : "", m.width, m.table));
    for (const auto& audio : audios) {
      if (!m.table && !audio.labels_suffice) continue;
      SCOPED_TRACE(std::string("context width ") + std::to_string(m.width) +
                   (m.table ? ", phone table, " : ", labels only, ") +
                   (m.rescoring ? "rescored path, " : "search path, ") +
                   audio.name);
      const Utterance plan =
          PlanUtterance(audio.words, audio.gaps, kSampleFrequency);
      const std::vector<std::pair<int, int>> spoken =
          WordFrames(audio.words, plan);
      const kaldi::Vector<float> samples = RenderUtterance(plan, freqs);
      const DecoderResult result = DecodeWithTimes(model, samples);
      const DecoderResult reference = DecodeWithTimes(type_one, samples);
      ASSERT_FALSE(result.results.empty());
      EXPECT_EQ(result.results[0].raw_text, JoinedWords(audio.words));
      ASSERT_EQ(result.alignments.size(), audio.words.size());
      ASSERT_EQ(reference.alignments.size(), audio.words.size());
      constexpr int32_t kFewFrames = 3;
      for (size_t i = 0; i < audio.words.size(); ++i) {
        const Alignment& a = result.alignments[i];
        const Alignment& r = reference.alignments[i];
        SCOPED_TRACE(a.word + " " + std::to_string(a.start_frame) + "+" +
                     std::to_string(a.duration) + ", type 1: " +
                     std::to_string(r.start_frame) + "+" +
                     std::to_string(r.duration) + ", spoken: " +
                     std::to_string(spoken[i].first) + " to " +
                     std::to_string(spoken[i].second));
        EXPECT_EQ(a.word, audio.words[i]);
        if (m.table) {
          // A word inside a phrase opens at the last frame of the word
          // before it; its last phone's arc holds its own last frame.
          const bool after_pause =
              i == 0 || spoken[i].first > spoken[i - 1].second;
          EXPECT_NEAR(a.start_frame, spoken[i].first - (after_pause ? 0 : 1),
                      kFewFrames);
          EXPECT_NEAR(a.start_frame + a.duration, spoken[i].second - 1,
                      kFewFrames);
        } else {
          EXPECT_EQ(r.word, audio.words[i]);
          EXPECT_NEAR(a.start_frame, r.start_frame, kFewFrames);
          EXPECT_NEAR(a.duration, r.duration, kFewFrames);
        }
      }
    }
  }
}

// Phone-sequence tables that do not fit that model's graphs: one phone a
// word (each word's first tone) and five (its tones, then its first tone
// again as often as it takes). Each session warns once, naming the table,
// and its word times are those the labels give, as on the model without a
// table, utterance after utterance, on the search's own path and on the
// rescored one.
TEST(DemoStaticClgSilenceTest, TableThatDoesNotFitIsReportedOnceAndLeftAside) {
  // The graphs of both widths number the words alike.
  std::unique_ptr<fst::SymbolTable> ids(
      fst::SymbolTable::ReadText(SilenceAfterTonesGraph(2).words));
  ASSERT_NE(ids, nullptr);
  std::string one_phone, five_phones;
  for (const Word& word : Words()) {
    const std::string id = std::to_string(ids->Find(word.name));
    std::vector<int32_t> tones = word.tones;
    while (tones.size() < 5) tones.push_back(word.tones[0]);
    one_phone += id + "\t" + DemoPronunciation({word.name, {word.tones[0]}}) +
                 "\n";
    five_phones +=
        id + "\t" +
        DemoPronunciation({word.name, {tones.begin(), tones.begin() + 5}}) +
        "\n";
  }
  const std::vector<double> freqs = ToneFrequencies(DemoDir() + "/options.conf");
  const std::vector<std::string> words = {"bravo", "kilo", "echo"};
  const kaldi::Vector<float> samples = RenderUtterance(
      PlanUtterance(words, {0.5, 0.4, 0.0, 0.5}, kSampleFrequency), freqs);
  const struct {
    const char* name;
    const std::string& text;
  } tables[] = {{"one-phone", one_phone}, {"five-phones", five_phones}};
  for (const auto& table : tables) {
    const std::string path =
        ::testing::TempDir() + "/unfit-" + table.name + ".txt";
    ASSERT_TRUE(File::WriteStringToFile(table.text, path, false));
    for (const int32_t width : {2, 3}) {
      for (const bool rescoring : {false, true}) {
        SCOPED_TRACE(std::string(table.name) + " table, context width " +
                     std::to_string(width) +
                     (rescoring ? ", rescored path" : ", search path"));
        const std::vector<std::string> options = {
            rescoring ? "--use-rescoring=true" : "--use-rescoring=false",
            "--output-time-stamp=1"};
        const std::string rescorer = rescoring ? WriteEvenRescorerModel() : "";
        const Morwick labels(
            SilenceAfterTonesParams(options, rescorer, width, false));
        MorwickParams params =
            SilenceAfterTonesParams(options, rescorer, width, false);
        params.set_phone_sequence_table(path);
        const Morwick unfit(params);
        const DecoderResult reference = DecodeWithTimes(labels, samples);
        ASSERT_EQ(reference.alignments.size(), words.size());
        testing::internal::CaptureStderr();
        Vantrel* session = unfit.createRecognizer();
        session->DisableSilenceDetection();
        std::vector<DecoderResult> results;
        for (int utterance = 0; utterance < 2; ++utterance) {
          if (utterance == 0) {
            session->StartDecoding();
          } else {
            session->Reset();
          }
          session->ReceiveFrames(samples);
          results.push_back(session->FinishDecodingAndGetResult());
        }
        unfit.deleteRecognizer(session);
        const std::string log = testing::internal::GetCapturedStderr();
        size_t warnings = 0;
        for (size_t p = log.find("does not fit"); p != std::string::npos;
             p = log.find("does not fit", p + 1)) {
          ++warnings;
        }
        EXPECT_EQ(warnings, 1u) << log;
        EXPECT_NE(log.find("\"" + path + "\" does not fit"), std::string::npos)
            << log;
        for (const DecoderResult& result : results) {
          ASSERT_FALSE(result.results.empty());
          EXPECT_EQ(result.results[0].raw_text, JoinedWords(words));
          ASSERT_EQ(result.alignments.size(), words.size());
          for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(result.alignments[i].word, words[i]);
            EXPECT_EQ(result.alignments[i].start_frame,
                      reference.alignments[i].start_frame)
                << words[i];
            EXPECT_EQ(result.alignments[i].duration,
                      reference.alignments[i].duration)
                << words[i];
          }
        }
      }
    }
  }
}

// Keyword mode on that model, compiled with context width 2 and 3, its
// keyword checked on the search's own best path and on the rescoring
// lattice's. Each spoken "kilo" is reported once, as soon as its word has
// ended on the best path (whether silence or another word follows it,
// whichever arc types its silence has, wherever the compiler put its word
// label), with and without the keyword's context ids, and nothing else is.
// With the words' phone-sequence table the words' speech is read from their
// pronunciations: every audio at both widths. Without it the labels alone
// place the words, which holds where the compiler puts a word's label on
// its first phone or on the silence before it: at width 2 for words whose
// first phone no other word starts with, at width 3 for a keyword after a
// pause (at width 3 the next word's label comes on the keyword's last phone,
// at width 2 delta's and echo's labels on their second phone).
TEST(DemoStaticClgSilenceTest, KeywordsAreReportedEachAtTheirEnd) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::vector<double> gaps;
    std::vector<int32_t> label_widths;  // where the labels alone suffice
  } audios[] = {
      // Twice in a row inside a phrase, then after a pause followed at once
      // by other words, then alone after a pause.
      {"phrases",
       {"bravo", "kilo", "kilo", "bravo", "kilo", "bravo", "alpha", "kilo"},
       {0.3, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.8, 0.5},
       {2}},
      {"opening a phrase after a long pause",
       {"alpha", "kilo", "bravo", "delta"},
       {0.3, 0.8, 0.0, 0.0, 0.5},
       {2, 3}},
      {"after a short pause", {"delta", "kilo", "bravo"}, {0.3, 0.15, 0.0, 0.5},
       {2, 3}},
      {"between pauses", {"echo", "kilo", "alpha"}, {0.3, 0.6, 0.6, 0.5},
       {2, 3}},
      {"inside a phrase", {"oscar", "kilo", "bravo"}, {0.4, 0.0, 0.0, 0.5},
       {2}},
      // Delta and echo share their first phone. (Alpha and oscar do too,
      // but they start with the phone that ends "kilo": the two would sound
      // as one tone.)
      {"followed at once by words that share their first phone",
       {"bravo", "kilo", "delta", "kilo", "echo"},
       {0.3, 0.0, 0.0, 0.0, 0.0, 0.5},
       {}},
  };
  const std::vector<double> freqs = ToneFrequencies(DemoDir() + "/options.conf");
  for (const int32_t width : {2, 3}) {
    for (const bool table : {false, true}) {
      KeywordModel search(SilenceAfterTonesParams({"--keywords-mode=true"}, "",
                                                  width, table));
      KeywordModel rescored(SilenceAfterTonesParams(
          {"--keywords-mode=true", "--use-rescoring=true"},
          WriteEvenRescorerModel(), width, table));
      for (const auto& audio : audios) {
        if (!table && std::count(audio.label_widths.begin(),
                                 audio.label_widths.end(), width) == 0) {
          continue;
        }
        const Utterance plan =
            PlanUtterance(audio.words, audio.gaps, kSampleFrequency);
        const std::vector<std::pair<int, int>> spans =
            KiloFrames(audio.words, plan);
        ASSERT_EQ(spans.size(), static_cast<size_t>(std::count(
                                    audio.words.begin(), audio.words.end(),
                                    std::string("kilo"))));
        const kaldi::Vector<float> samples = RenderUtterance(plan, freqs);
        for (KeywordModel* model : {&search, &rescored}) {
          for (Start start :
               {Start::kStartDecoding, Start::kReset, Start::kResetWithIds}) {
            SCOPED_TRACE(std::string("context width ") +
                         std::to_string(width) +
                         (table ? ", phone table, " : ", labels only, ") +
                         audio.name +
                         (model == &search ? ", search path, "
                                           : ", rescored path, ") +
                         StartName(start));
            testing::internal::CaptureStderr();
            const KeywordOutcome outcome =
                SpotKeywords(model, start, /*real_time=*/false, samples);
            // The table fits every path, also those cut inside a word.
            EXPECT_EQ(testing::internal::GetCapturedStderr().find(
                          "does not fit"),
                      std::string::npos);
            EXPECT_TRUE(outcome.end_of_utterance);
            EXPECT_EQ(ReportsPerSpokenKilo(outcome, spans),
                      std::vector<int>(spans.size(), 1))
                << Describe(outcome);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace demo
}  // namespace zelvar

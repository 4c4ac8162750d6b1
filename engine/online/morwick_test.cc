#include "engine/online/morwick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <marisa.h>

#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/online/dunmere.h"
#include "engine/online/graph_manager/graph_resource_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "engine/online/vantrel_test_peer_for_test.h"
#include "matrix/matrix-test-util.h"
#include "engine/util/engine_util.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"
#include "util/encode/scrambler.h"
#include "util/encode/zlib_util.h"

namespace zelvar {

// A graph resource that records its reloads.
class ReloadRecordingResource : public GraphResourceManager {
 public:
  void Load(const GraphResourceConfig&) override {}
  void ReloadGraph(const std::string& paths) override {
    Reloads().push_back(paths);
  }
  static std::vector<std::string>& Reloads() {
    static std::vector<std::string> reloads;
    return reloads;
  }
};

ZUDU_REGISTER_CLASS(graph_manager_registry, GraphResourceManager,
                    ReloadRecordingResource);

namespace {

using zelvar::demo::DemoDir;

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return path;
}

class MorwickTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                    "$model_path", DemoDir(), &params_));
  }
  MorwickParams params_;
};

TEST_F(MorwickTest, WhatTheModelSupports) {
  for (const bool hotword : {false, true}) {
    SCOPED_TRACE(hotword);
    if (hotword) params_.mutable_graph_resource_config()->set_hotword("h.fst");
    const Morwick model(params_);
    EXPECT_EQ(model.IsOneshotEnabled(), hotword);
    EXPECT_EQ(model.GetModelSampFreq(), 16000);
    EXPECT_EQ(model.GetRescorerPrototype(), nullptr);
    model.deleteRecognizer(nullptr);
  }
  // The serialized form loads the same model.
  Morwick model(params_.SerializeAsString());
  EXPECT_EQ(model.GetModelSampFreq(), 16000);
  testing::internal::CaptureStderr();
  model.ReloadPoiModel("/nonexistent/poi");
  const std::string log = testing::internal::GetCapturedStderr();
  // The model's worker threads may log their start-up lines meanwhile, so
  // the line is looked for, not taken to be the first.
  const size_t at = log.find("Reload poi failed, no poi corrector found.");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t line_start = log.rfind('\n', at);
  EXPECT_EQ(log[line_start == std::string::npos ? 0 : line_start + 1], 'E')
      << log;
}

TEST_F(MorwickTest, LoadFailureLeavesTheConstructor) {
  params_.set_acoustic_model(DemoDir() + "/missing.mdl");
  EXPECT_THROW(Morwick model(params_), std::runtime_error);
}

// The text of the toolkit error that loading a model with `params` raises;
// empty when the model loads.
std::string LoadError(const MorwickParams& params) {
  return kaldi::matrix_test::ErrorOf([&] { Morwick model(params); });
}

// A copy of the demo file `name` cut to its first `keep` bytes.
std::string CutDemoFile(const std::string& name, size_t keep) {
  std::ifstream in(DemoDir() + "/" + name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  EXPECT_LT(keep, bytes.size()) << name;
  return WriteFile(std::to_string(keep) + "-" + name, bytes.substr(0, keep));
}

// A copy of the demo file `name`, written as `out`, whose first `from` is
// replaced by `to`.
std::string ReplacedInDemoFile(const std::string& name, const std::string& out,
                               const std::string& from, const std::string& to) {
  std::ifstream in(DemoDir() + "/" + name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << name;
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return WriteFile(out, bytes);
}

size_t DemoFileSize(const std::string& name) {
  std::ifstream in(DemoDir() + "/" + name, std::ios::binary | std::ios::ate);
  return static_cast<size_t>(in.tellg());
}

// The demo sample through one session of `model`, silence detection off.
std::string DecodeSample(const Morwick& model) {
  std::unique_ptr<Vantrel> session(model.createRecognizer());
  session->DisableSilenceDetection();
  session->StartDecoding();
  session->ReceiveFrames(demo::SampleChannel0());
  const DecoderResult result = session->FinishDecodingAndGetResult();
  model.deleteRecognizer(session.release());
  return result.results.empty() ? "" : result.results[0].text;
}

// The demo's CLG lexicon with the input label of the last arc of its start
// state replaced by the number of HMMs of the demo's arc-type file: the
// first label without an HMM.
std::string LexiconWithALabelPastTheHmms() {
  std::unique_ptr<dcd::HMMTransitionModel> hmm(
      dcd::HMMTransitionModel::ReadFsts(DemoDir() + "/clg_arctypes.bin", 1.0f));
  EXPECT_NE(hmm, nullptr);
  std::unique_ptr<fst::StdFst> read =
      ReadFst<fst::StdArc>(DemoDir() + "/clg_lexicon.fst");
  EXPECT_NE(read, nullptr);
  fst::StdVectorFst lexicon(*read);
  const int start = lexicon.Start();
  fst::MutableArcIterator<fst::StdVectorFst> arcs(&lexicon, start);
  arcs.Seek(lexicon.NumArcs(start) - 1);
  fst::StdArc arc = arcs.Value();
  arc.ilabel = hmm->NumLabels();
  arcs.SetValue(arc);
  const std::string path = testing::TempDir() + "/lexicon-past-the-hmms.fst";
  EXPECT_TRUE(WriteFst<fst::StdArc>(lexicon, path));
  return path;
}

// A copy of the demo FST `name` changed by `change`, written as `out`.
std::string ChangedDemoFst(const std::string& name, const std::string& out,
                           const std::function<void(fst::StdVectorFst*)>& change) {
  std::unique_ptr<fst::StdFst> read = ReadFst<fst::StdArc>(DemoDir() + "/" + name);
  EXPECT_NE(read, nullptr) << name;
  fst::StdVectorFst copy(*read);
  change(&copy);
  const std::string path = testing::TempDir() + "/" + out;
  EXPECT_TRUE(WriteFst<fst::StdArc>(copy, path));
  return path;
}

// Reverses the order of the arcs of every state of `f`.
void ReverseArcs(fst::StdVectorFst* f) {
  for (fst::StdArc::StateId s = 0; s < f->NumStates(); ++s) {
    std::vector<fst::StdArc> arcs;
    for (fst::ArcIterator<fst::StdVectorFst> it(*f, s); !it.Done(); it.Next()) {
      arcs.push_back(it.Value());
    }
    f->DeleteArcs(s);
    for (size_t i = arcs.size(); i-- > 0;) f->AddArc(s, arcs[i]);
  }
}

// What a host meets when a model's files are broken: each broken part in
// turn fails the model's construction with the toolkit error naming the
// part and the file, for the HCLG and the CLG form alike; the process goes
// on, and sound models load and decode the sample afterwards.
TEST(MorwickLoadFailureTest, BrokenPartsFailTheLoadAndSoundModelsLoadAfter) {
  const std::string hclg = "morwick.ascii_proto";
  const std::string clg = "morwick_clg.ascii_proto";
  const std::string missing = testing::TempDir() + "/no-such-file";
  const std::string grammar = DemoDir() + "/clg_grammar.fst";
  const std::string arc_types = DemoDir() + "/clg_arctypes.bin";
  const std::string cut_graph =
      CutDemoFile("graph.fst", DemoFileSize("graph.fst") / 2);
  const std::string cut_arc_types =
      CutDemoFile("clg_arctypes.bin", DemoFileSize("clg_arctypes.bin") / 2);
  const std::string past_the_hmms = LexiconWithALabelPastTheHmms();
  const std::string unsorted_lexicon =
      ChangedDemoFst("clg_lexicon.fst", "unsorted-lexicon.fst", ReverseArcs);
  const std::string unsorted_grammar =
      ChangedDemoFst("clg_grammar.fst", "unsorted-grammar.fst", ReverseArcs);
  const std::string wide_words =
      ReplacedInDemoFile("words.txt", "wide-words.txt", "echo\t4", "echo\t65536");
  struct Case {
    std::string name;
    std::string proto;
    std::function<void(MorwickParams*)> damage;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases = {
      {"missing graph", hclg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_graph(missing);
       },
       {"Fst::Read: Can't open file: " + missing,
        "(graph of the graph resource HclgDecoderResource " + missing + ")"}},
      {"truncated graph", hclg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_graph(cut_graph);
       },
       {"Failed to read fst from : " + cut_graph,
        "(graph of the graph resource HclgDecoderResource"}},
      {"missing arc-type file", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_transition_model(missing);
       },
       {"Failed to read transition model " + missing,
        "(graph of the graph resource ClgDecoderResource"}},
      {"truncated arc-type file", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_transition_model(
             cut_arc_types);
       },
       {"Failed to read transition model " + cut_arc_types}},
      {"missing lexicon", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_graph(missing + "," +
                                                       grammar);
       },
       {"Fst::Read: Can't open file: " + missing}},
      {"lexicon label past the HMMs", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_graph(past_the_hmms + "," +
                                                       grammar);
       },
       {"The CLG graph " + past_the_hmms +
            " does not fit the HMM arc-type file " + arc_types,
        "of state 0 (input label "}},
      {"lexicon and grammar sorted on no side", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_graph(unsorted_lexicon + "," +
                                                       unsorted_grammar);
       },
       {"The graph FSTs " + unsorted_lexicon + " and " + unsorted_grammar +
        " cannot be composed: neither is the first sorted on output labels "
        "nor the second on input labels"}},
      {"word id past the rescorer's 16 bits", clg,
       [&](MorwickParams* p) { p->set_word_symbol_table(wide_words); },
       {"word symbol table key 65536 (echo) is outside the 16-bit word ids "
        "of the rescorer (word symbol table " + wide_words + ")"}},
      {"rescorer the program does not have", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()
             ->mutable_lm_rescorer_config()
             ->set_model_type("NoSuchRescorer");
       },
       {"No rescorer is registered under the name \"NoSuchRescorer\" (the "
        "rescorer of the graph " + DemoDir() + "/clg_lexicon.fst,"}},
  };
  // The acoustic model cut at its start, inside its transition model, at
  // every sixteenth of its length (inside its network) and one byte short.
  const size_t model_size = DemoFileSize("acoustic.mdl");
  std::vector<size_t> cuts = {1, 370, 750, model_size - 1};
  for (size_t k = 1; k < 16; ++k) cuts.push_back(model_size * k / 16);
  // A complete acoustic model of a feature type the model cannot compute.
  const std::string other_type = ReplacedInDemoFile(
      "acoustic.mdl", "other-feature-type.mdl", "<FeatureType> kFbank ",
      "<FeatureType> kMfccX ");
  for (const std::string& proto : {hclg, clg}) {
    cases.push_back(
        {"acoustic model of an unsupported feature type, " + proto, proto,
         [other_type](MorwickParams* p) { p->set_acoustic_model(other_type); },
         {"Feature type kMfccX is not supported in AmNnetSimple. (acoustic "
          "model " + other_type + ")"}});
  }
  for (const size_t keep : cuts) {
    const std::string cut = CutDemoFile("acoustic.mdl", keep);
    for (const std::string& proto : {hclg, clg}) {
      cases.push_back({"acoustic model of " + std::to_string(keep) +
                           " bytes, " + proto,
                       proto,
                       [cut](MorwickParams* p) { p->set_acoustic_model(cut); },
                       {"(acoustic model " + cut + ")"}});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MorwickParams params = demo::DemoParams(c.proto);
    c.damage(&params);
    const std::string error = LoadError(params);
    ASSERT_NE(error, "") << "loaded";
    for (const std::string& message : c.messages) {
      EXPECT_NE(error.find(message), std::string::npos) << error;
    }
  }
  const std::string sentence = demo::JoinedWords(demo::SampleSentence());
  for (const std::string& proto : {hclg, clg}) {
    SCOPED_TRACE(proto);
    const Morwick model(demo::DemoParams(proto));
    EXPECT_EQ(DecodeSample(model), sentence);
  }
  // A reload with a lexicon of another build is refused the same way, and
  // the model goes on decoding with the graph it had.
  MorwickParams params = demo::DemoParams(clg);
  Morwick model(params);
  const std::string error = kaldi::matrix_test::ErrorOf(
      [&] { model.ReloadGraph(past_the_hmms + "," + grammar, ""); });
  EXPECT_NE(error.find("The CLG graph " + past_the_hmms +
                       " does not fit the HMM arc-type file " + arc_types),
            std::string::npos)
      << error;
  EXPECT_EQ(DecodeSample(model), sentence);
}

// The CLG model's HMMs are scored as transition ids of its acoustic model:
// an arc-type file labelled with pdfs, or written for another transition
// model (a three-state silence shifts every later id), loads as a file but
// is refused with the model, naming it.
TEST(MorwickLoadFailureTest, ClgArcTypesOfAnotherLabelDomainAreRefused) {
  const struct {
    const char* name;
    int32_t silence_states;
    bool transition_ids;
  } cases[] = {
      {"pdf-labels.arcs", 1, false},
      {"other-model.arcs", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testing::TempDir() + "/" + c.name;
    demo::WriteDemoClgArcTypes(path, c.silence_states, c.transition_ids);
    MorwickParams params = demo::DemoParams("morwick_clg.ascii_proto");
    params.mutable_graph_resource_config()->set_transition_model(path);
    const std::string error = LoadError(params);
    EXPECT_NE(error.find("The HMM arc-type file " + path +
                         " cannot be scored with the acoustic model " +
                         params.acoustic_model()),
              std::string::npos)
        << error;
  }
  // The demo's own file written the same way loads.
  const std::string own = testing::TempDir() + "/own.arcs";
  demo::WriteDemoClgArcTypes(own, 1, true);
  MorwickParams params = demo::DemoParams("morwick_clg.ascii_proto");
  params.mutable_graph_resource_config()->set_transition_model(own);
  EXPECT_EQ(LoadError(params), "");
}

TEST_F(MorwickTest, QueryWhiteListIsReplaced) {
  Morwick model(params_);
  Vantrel* session = model.createRecognizer();
  const MorwickConfig* config =
      VantrelTestPeer::engine(session)->model_config();
  struct Case {
    std::vector<std::string> queries;
    std::string line;
  } cases[] = {{{"cancel", "stop"}, "Add query white list : cancel, stop, \n"},
               {{}, "Add query white list : \n"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    model.SetQueryWhiteList(c.queries);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(*config->query_white_list,
              std::set<std::string>(c.queries.begin(), c.queries.end()));
  }
  model.deleteRecognizer(session);
}

// An encoded table of `words` after "<eps>".
std::string EncodedTable(const std::vector<std::string>& words) {
  fst::SymbolTable table("words");
  table.AddSymbol("<eps>", 0);
  for (const std::string& word : words) table.AddSymbol(word);
  std::ostringstream binary;
  EXPECT_TRUE(table.Write(binary));
  std::string packed;
  EXPECT_TRUE(ZlibStringCompress(binary.str(), &packed, -1));
  return WriteFile("reload_words.bin", packed);
}

TEST_F(MorwickTest, GraphReloadWithAndWithoutSymbols) {
  params_.mutable_graph_resource_config()->set_model_type(
      "ReloadRecordingResource");
  std::vector<std::string>& reloads = ReloadRecordingResource::Reloads();
  reloads.clear();
  Morwick model(params_);
  Vantrel* before = model.createRecognizer();
  const MorwickConfig* config = VantrelTestPeer::engine(before)->model_config();
  const fst::SymbolTable* text_table = config->word_symbols;
  model.deleteRecognizer(before);

  model.ReloadGraph("g1.fst", "");
  EXPECT_EQ(reloads, std::vector<std::string>{"g1.fst"});
  EXPECT_EQ(config->word_symbols, text_table);

  // The model was loaded with a text table; the new one is read encoded.
  model.ReloadGraph("g2.fst", EncodedTable({"alpha", "beta"}));
  EXPECT_EQ(reloads, (std::vector<std::string>{"g1.fst", "g2.fst"}));
  const fst::SymbolTable* table = config->word_symbols;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->NumSymbols(), 3u);
  EXPECT_EQ(table->Find("beta"), 2);
  EXPECT_EQ(config->search_opts->word_symbols, table);
  Vantrel* after = model.createRecognizer();
  EXPECT_EQ(VantrelTestPeer::engine(after)->word_symbols(), table);
  model.deleteRecognizer(after);

  // A table that does not parse changes nothing.
  const std::string garbled = WriteFile("garbled.bin", "not a table");
  try {
    model.ReloadGraph("g3.fst", garbled);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(garbled), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(reloads.size(), 2u);
  EXPECT_EQ(config->word_symbols, table);
}

// ---------------------------------------------------------------------------
// The demo model with a keyword dictionary and a segmenter trie of single
// characters; `options` follow the demo's option file.
MorwickParams KeywordModel(MorwickParams params, const std::string& options) {
  params.set_keyword_dict(WriteFile(
      "keywords.dict",
      Encrypt("你\tn i3\n好\th ao3\n小\tx iao3\n瓦\tw a3\n阿\ta1 W\n")));
  marisa::Keyset keys;
  for (const char* key : {"你", "好", "小", "瓦", "阿"}) keys.push_back(key);
  marisa::Trie trie;
  trie.build(keys);
  const std::string trie_path = testing::TempDir() + "/keywords.trie";
  trie.save(trie_path.c_str());
  params.set_word_segmenter_file(trie_path);
  std::ifstream in(DemoDir() + "/options.conf");
  const std::string demo_options((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  params.set_nnet_config_file(
      WriteFile("keyword_options.conf", demo_options + "\n" + options));
  return params;
}

TEST_F(MorwickTest, KeywordsAndKeywordContextsReachTheModelsTables) {
  testing::internal::CaptureStderr();
  Morwick model(KeywordModel(params_, "--keywords-mode=true"));
  Vantrel* session = model.createRecognizer();
  const MorwickConfig* config =
      VantrelTestPeer::engine(session)->model_config();
  model.SetKeywords({"你好小瓦"});
  const bool refused = !model.CheckKeyword("你好阿阿");  // ends "a1 W a1 W"
  const bool accepted = model.CheckKeyword("小瓦");
  std::vector<uint16_t> labels;
  model.SegmentContext({"你好小瓦", "小瓦"}, &labels);
  testing::internal::GetCapturedStderr();

  EXPECT_TRUE(refused);
  EXPECT_TRUE(accepted);
  const auto found = config->word_homophones->find("你好小瓦");
  ASSERT_NE(found, config->word_homophones->end());
  EXPECT_EQ(found->second, "n i3 h ao3 x iao3 w a3");
  EXPECT_EQ(config->search_opts->keyword_edit_distances.at("你好小瓦"), 1);
  EXPECT_EQ(config->search_opts->keyword_edit_distances.count("小瓦"), 0u);
  // Phones are not words of the demo's table: 65535 each.
  const uint16_t S = EngineUtil::kContextSeparator;
  const uint16_t U = EngineUtil::kUnknownContextLabel;
  EXPECT_EQ(labels, (std::vector<uint16_t>{S, U, U, U, U, U, U, U, U, S, U,
                                           U, U, U, S}));
  EXPECT_EQ(config->search_opts->keyword_exact_tails,
            (std::vector<int32_t>{2, 0}));
  const auto hit = EngineUtil::MatchKeyword(
      config->search_opts->keyword_map, "sil h ao3 x iao3 w a3 sil",
      config->search_opts->keyword_edit_distances);
  EXPECT_EQ(hit, std::make_pair(std::string("x iao3 w a3"),
                                std::string("小瓦")));
  model.deleteRecognizer(session);
}

TEST_F(MorwickTest, DictationContextsLeaveTheKeywordTables) {
  testing::internal::CaptureStderr();
  Morwick model(KeywordModel(params_, ""));
  Vantrel* session = model.createRecognizer();
  testing::internal::GetCapturedStderr();
  dcd::SearchOptions* opts =
      VantrelTestPeer::engine(session)->model_config()->search_opts;
  opts->keyword_map = {{"p", "k"}};
  opts->keyword_exact_tails = {7};
  std::vector<uint16_t> labels;
  model.SegmentContext({"alpha Kilo"}, &labels);
  EXPECT_EQ(labels, (std::vector<uint16_t>{EngineUtil::kContextSeparator, 5,
                                           1, EngineUtil::kContextSeparator}));
  EXPECT_EQ(opts->keyword_map,
            (std::map<std::string, std::string>{{"p", "k"}}));
  EXPECT_EQ(opts->keyword_exact_tails, std::vector<int32_t>{7});
  model.deleteRecognizer(session);
}

// The whole road through the public classes.

class RoadHandler : public RecognizerEventInterface {
 public:
  void OnSilenceDetected(const Json::Value& v) override { Add(&silences, v); }
  void OnShortPauseDetected(const Json::Value& v) override {
    Add(&pauses, v);
  }
  void OnPartialResult(const Json::Value& v) override { Add(&partials, v); }
  std::vector<Json::Value> silences, pauses, partials;

 private:
  void Add(std::vector<Json::Value>* to, const Json::Value& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    to->push_back(v);
  }
  std::mutex mutex_;
};

// The demo sample as 16-bit little-endian PCM.
std::string SamplePcm() {
  const kaldi::Vector<float> wave = demo::RenderUtterance(
      demo::SamplePlan(16000.0f),
      demo::ToneFrequencies(DemoDir() + "/options.conf"));
  std::string pcm;
  pcm.reserve(2 * wave.Dim());
  for (int i = 0; i < wave.Dim(); ++i) {
    const float clamped = std::min(32767.0f, std::max(-32768.0f, wave(i)));
    const auto sample = static_cast<int16_t>(clamped);
    pcm.push_back(static_cast<char>(sample & 0xff));
    pcm.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  return pcm;
}

std::string SampleText() {
  std::string text;
  for (const std::string& word : demo::SampleSentence()) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// One utterance pushed by the host in chunks of `chunk` bytes (0: all at
// once); the best text.
std::string Recognise(Vantrel* session, const std::string& pcm, size_t chunk) {
  session->Reset();
  if (chunk == 0) chunk = pcm.size();
  for (size_t at = 0; at < pcm.size(); at += chunk) {
    const size_t n = std::min(chunk, pcm.size() - at);
    session->ReceiveFrames(pcm.data() + at, static_cast<int>(n));
  }
  const DecoderResult result = session->FinishDecodingAndGetResult();
  EXPECT_GE(result.results.size(), 1u);
  return result.results.empty() ? "" : result.results[0].text;
}

TEST_F(MorwickTest, HostRecognisesTheSampleThroughThePublicClasses) {
  const std::string pcm = SamplePcm();
  const std::string expected = SampleText();
  auto model = std::make_unique<Morwick>(params_);
  RoadHandler handler;
  Vantrel* session = model->createRecognizer();
  session->SetRecognizerEventHandler(&handler);
  std::string text;
  std::thread host([&] { text = Recognise(session, pcm, 3200); });
  host.join();
  EXPECT_EQ(text, expected);
  EXPECT_FALSE(handler.partials.empty());
  ASSERT_EQ(handler.silences.size(), 1u);
  EXPECT_EQ(handler.silences[0]["partial"].asString(), expected);
  // One push of the whole sample gives the same text.
  EXPECT_EQ(Recognise(session, pcm, 0), expected);

  // Two sessions decoding at once get what one gets alone.
  Vantrel* other = model->createRecognizer();
  std::string first, second;
  std::thread a([&] { first = Recognise(session, pcm, 3200); });
  std::thread b([&] { second = Recognise(other, pcm, 3200); });
  a.join();
  b.join();
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  model->deleteRecognizer(session);
  model->deleteRecognizer(other);
  model.reset();
}

}  // namespace
}  // namespace zelvar

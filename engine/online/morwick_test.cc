#include "engine/online/morwick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>
#include <marisa.h>

#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/fst_io.h"
#include "engine/frontend/dnn_vad_stream.h"
#include "engine/frontend/vad_model_for_test.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_model_for_test.h"
#include "engine/online/dunmere.h"
#include "engine/online/graph_manager/graph_resource_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "engine/online/vantrel_test_peer_for_test.h"
#include "engine/rnnt/rnnt_networks_for_test.h"
#include "engine/vad/kaldi_endpointer.h"
#include "matrix/matrix-test-util.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/types.h"
#include "engine/util/engine_util.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"
#include "util/encode/scrambler.h"
#include "util/encode/zlib_util.h"
#include "util/kaldi-io.h"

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

// Changes the first arc of `f` (in state and arc order) for which `pick`
// holds.
void ChangeFirstArc(fst::StdVectorFst* f,
                    const std::function<bool(int, const fst::StdArc&)>& pick,
                    const std::function<void(fst::StdArc*)>& change) {
  for (fst::StdArc::StateId s = 0; s < f->NumStates(); ++s) {
    for (fst::MutableArcIterator<fst::StdVectorFst> it(f, s); !it.Done();
         it.Next()) {
      if (!pick(s, it.Value())) continue;
      fst::StdArc arc = it.Value();
      change(&arc);
      it.SetValue(arc);
      return;
    }
  }
  ADD_FAILURE() << "no arc to change";
}

// The demo graph with the first arc whose input label is 1 given input
// label `label`.
std::string DemoGraphWithInputLabel(int label) {
  return ChangedDemoFst(
      "graph.fst", "graph-ilabel-" + std::to_string(label) + ".fst",
      [label](fst::StdVectorFst* f) {
        ChangeFirstArc(
            f, [](int, const fst::StdArc& a) { return a.ilabel == 1; },
            [label](fst::StdArc* a) { a->ilabel = label; });
      });
}

// The demo graph with the first self-loop of transition id 11 weighing
// `weight`.
std::string DemoGraphWithSelfLoopWeight(const std::string& out, float weight) {
  return ChangedDemoFst("graph.fst", out, [weight](fst::StdVectorFst* f) {
    ChangeFirstArc(
        f,
        [](int s, const fst::StdArc& a) {
          return a.nextstate == s && a.ilabel == 11;
        },
        [weight](fst::StdArc* a) { a->weight = weight; });
  });
}

// The demo graph with the final weight of state 2 set to `weight`.
std::string DemoGraphWithFinalWeight(const std::string& out, float weight) {
  return ChangedDemoFst("graph.fst", out, [weight](fst::StdVectorFst* f) {
    f->SetFinal(2, weight);
  });
}

// A copy of the demo acoustic model, written as `out`, whose 4-byte number
// `skip` bytes after the start of `token` is `value`.
template <typename T>
std::string DemoModelWithNumberAt(const std::string& out,
                                  const std::string& token, size_t skip,
                                  T value) {
  static_assert(sizeof(T) == 4, "a 4-byte number");
  std::ifstream in(DemoDir() + "/acoustic.mdl", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  const size_t at = bytes.find(token);
  EXPECT_NE(at, std::string::npos) << token;
  if (at != std::string::npos) {
    bytes.replace(at + skip, 4, reinterpret_cast<const char*>(&value), 4);
  }
  return WriteFile(out, bytes);
}

// The demo acoustic model with the pdf of its first triple set to `pdf`:
// after "<Triples> " the count, the phone and the HMM state, each a size
// byte and 4 bytes, and the pdf's size byte.
std::string DemoModelWithFirstPdf(int32_t pdf) {
  return DemoModelWithNumberAt("pdf-" + std::to_string(pdf) + ".mdl",
                               "<Triples> ", 26, pdf);
}

// The demo acoustic model with the log probability of transition id 1 set
// to `value`: after "<LogProbs> " the vector's "FV ", its size byte and
// dimension, and the unused entry 0.
std::string DemoModelWithLogProbOfId1(float value) {
  return DemoModelWithNumberAt("logprob-1.mdl", "<LogProbs> ", 23, value);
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
  const std::string rescorer_model = DemoDir() + "/clg_rescorer.arpa";
  const std::string broken_arpa = ReplacedInDemoFile(
      "clg_rescorer.arpa", "broken-rescorer.arpa", "\\data\\", "\\dada\\");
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
      // A broken n-gram file is named with the part it belongs to.
      {"rescorer model that is no ARPA file", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()
             ->mutable_lm_rescorer_config()
             ->mutable_kenlm_config(0)
             ->set_model_path(broken_arpa);
       },
       {broken_arpa + " line 1: expected \\data\\ (rescorer model "
                      "KenLMRescorer " + broken_arpa + ")"}},
      // The rescorer scores with its main model plus the weighted others.
      {"rescorer main model of infinite weight", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()
             ->mutable_lm_rescorer_config()
             ->mutable_kenlm_config(0)
             ->set_weight(std::numeric_limits<float>::infinity());
       },
       {"The rescorer's main model \"secondpass\" has the group "
        "\"secondpass\" and the weight inf; it must have the group "
        "\"secondpass\" and the weight 1 (rescorer KenLMRescorer of the "
        "models " + rescorer_model + ")"}},
      {"rescorer main model of weight 0.5", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()
             ->mutable_lm_rescorer_config()
             ->mutable_kenlm_config(0)
             ->set_weight(0.5f);
       },
       {"The rescorer's main model \"secondpass\" has the weight 0.5; it "
        "must have the weight 1 (rescorer KenLMRescorer of the models " +
        rescorer_model + ")"}},
      {"rescorer without a main model", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()
             ->mutable_lm_rescorer_config()
             ->mutable_kenlm_config(0)
             ->set_name("main");
       },
       {"The rescorer has no model named \"secondpass\""}},
      // The demo's CLG option file sets "use-rescoring".
      {"CLG rescoring without a rescorer", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()
             ->mutable_lm_rescorer_config()
             ->set_model_type("");
       },
       {"\"use-rescoring\" is set (option file " + DemoDir() +
        "/options_clg.conf), but the CLG graph resource has no rescorer: "
        "graph_resource_config.lm_rescorer_config.model_type is \"\""}},
      {"rescorer the program does not have", clg,
       [&](MorwickParams* p) {
         p->mutable_graph_resource_config()
             ->mutable_lm_rescorer_config()
             ->set_model_type("NoSuchRescorer");
       },
       {"No rescorer is registered under the name \"NoSuchRescorer\" (the "
        "rescorer of the graph " + DemoDir() + "/clg_lexicon.fst,"}},
  };
  // An HCLG graph that reads but does not fit the acoustic model (input
  // labels are its transition ids, 1 to 12) or the word table, or holds a
  // weight that is no cost.
  const std::string demo_model = DemoDir() + "/acoustic.mdl";
  const auto with_graph = [](const std::string& graph) {
    return [graph](MorwickParams* p) {
      p->mutable_graph_resource_config()->set_graph(graph);
    };
  };
  for (const int label : {13, 65535}) {
    const std::string graph = DemoGraphWithInputLabel(label);
    cases.push_back(
        {"graph input label " + std::to_string(label), hclg,
         with_graph(graph),
         {"The HCLG graph " + graph + " does not fit the acoustic model " +
              demo_model + ": its arc ",
          "(input label " + std::to_string(label) + ", ",
          "has an input label that is not one of the model's 12 transition "
          "ids"}});
  }
  {
    std::ifstream in(DemoDir() + "/words.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    lines.pop_back();
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const std::string words = WriteFile("short-words.txt", text);
    const int64_t last = static_cast<int64_t>(lines.size()) - 1;
    cases.push_back(
        {"word table shorter than the graph", hclg,
         [words](MorwickParams* p) { p->set_word_symbol_table(words); },
         {"The HCLG graph " + DemoDir() + "/graph.fst" +
              " does not fit the word table " + words + ": its arc ",
          "(input label ", "output label " + std::to_string(last + 1) + ", ",
          "has an output label beyond the table, whose last id is " +
              std::to_string(last)}});
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const float weight : {nan, -inf}) {
    const std::string name = weight < 0 ? "minus-inf" : "nan";
    const std::string graph =
        DemoGraphWithSelfLoopWeight("self-loop-" + name + ".fst", weight);
    cases.push_back({"graph arc weight " + name, hclg, with_graph(graph),
                     {"The graph file " + graph +
                          " has a weight that is not a cost: its arc ",
                      " weighs " + std::string(weight < 0 ? "-inf" : "nan") +
                          "; arc weights are finite or +infinity",
                      "(graph of the graph resource HclgDecoderResource " +
                          graph + ")"}});
    const std::string final_graph =
        DemoGraphWithFinalWeight("final-" + name + ".fst", weight);
    cases.push_back({"graph final weight " + name, hclg,
                     with_graph(final_graph),
                     {"The graph file " + final_graph + " has final weight " +
                      std::string(weight < 0 ? "-inf" : "nan") +
                      " at state 2; final weights are finite, or +infinity "
                      "where a state is not final"}});
  }
  // An acoustic model whose transition model holds a pdf id out of range,
  // one beyond the network's outputs, or a positive log probability.
  const std::string pdf_6 = DemoModelWithFirstPdf(6);
  const std::string positive = DemoModelWithLogProbOfId1(0.5f);
  std::vector<std::pair<std::string, std::vector<std::string>>> models = {
      {pdf_6,
       {"The transition model of " + pdf_6 +
        " has 7 pdfs but its network's output \"output\" has dimension 6"}},
      {positive,
       {"TransitionModel::Read, transition id 1 has log probability 0.5; "
        "log probabilities are finite and at most 0 (acoustic model " +
        positive + ")"}},
  };
  for (const int32_t pdf : {-1, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()}) {
    const std::string model = DemoModelWithFirstPdf(pdf);
    models.push_back({model,
                      {"TransitionModel::Read, tuple 0 has pdf " +
                       std::to_string(pdf) +
                       "; pdf ids lie in 0 to 2147483646 (acoustic model " +
                       model + ")"}});
  }
  for (const auto& model : models) {
    for (const std::string& proto : {hclg, clg}) {
      cases.push_back({"acoustic model " + model.first + ", " + proto, proto,
                       [model](MorwickParams* p) {
                         p->set_acoustic_model(model.first);
                       },
                       model.second});
    }
  }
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
  // The option file and the VAD configuration with one value changed: out
  // of range, not a number, not fitting the network, an unknown type.
  const std::string acoustic = DemoDir() + "/acoustic.mdl";
  const struct {
    const char* file;
    const char* from;
    const char* to;
    std::vector<std::string> messages;  // "FILE": the changed file
  } changes[] = {
      {"options.conf", "--frame-length=25", "--frame-length=0",
       {"\"frame-length\" 0 ms is not a length above 0 and at most 1000 ms "
        "(option file FILE)"}},
      {"options.conf", "--frame-shift=10", "--frame-shift=nan",
       {"\"frame-shift\" nan ms is not a shift above 0 and at most the frame "
        "length of 25 ms (option file FILE)"}},
      {"options.conf", "--frame-shift=10", "--frame-shift=30",
       {"\"frame-shift\" 30 ms is not a shift above 0"}},
      {"options.conf", "--sample-frequency=16000",
       "--sample-frequency=2147483648",
       {"\"sample-frequency\" 2.14748e+09 Hz is outside the frontend's 1000 "
        "to 192000 Hz (option file FILE)"}},
      {"options.conf", "--sample-frequency=16000", "--sample-frequency=10",
       {"\"sample-frequency\" 10 Hz is outside"}},
      {"options.conf", "--high-freq=8000", "--high-freq=nan",
       {"Bad values in options: low-freq 20 and high-freq nan",
        "(option file FILE)"}},
      {"options.conf", "--num-mel-bins=23", "--num-mel-bins=20",
       {"The option file FILE gives features of 20 values per frame, but the "
        "network of the acoustic model " + acoustic + " takes 23"}},
      {"options.conf", "--num-mel-bins=23", "--num-mel-bins=2147483647",
       {"\"num-mel-bins\" 2147483647 is above 4096 (option file FILE)"}},
      {"options.conf", "--beam=", "--beam=x",
       {"Invalid floating-point option \"x", "(config file FILE, line "}},
      {"vad.conf", "kDecoderBasedVad", "kDecoderBasedVaX",
       {"VAD type kDecoderBasedVaX is not supported! (VAD configuration "
        "FILE)"}},
      {"vad.conf", "</VadType>", "</VadTypX>",
       {"Expected token \"</VadType>\", got instead \"</VadTypX>\".",
        "(VAD configuration FILE)"}},
  };
  for (const auto& change : changes) {
    const std::string changed = ReplacedInDemoFile(
        change.file, "changed-" + std::to_string(&change - changes) + "-" +
                         change.file,
        change.from, change.to);
    std::vector<std::string> messages;
    for (std::string message : change.messages) {
      const size_t at = message.find("FILE");
      if (at != std::string::npos) message.replace(at, 4, changed);
      messages.push_back(message);
    }
    const bool options = std::string(change.file) == "options.conf";
    cases.push_back({std::string(change.file) + " with " + change.to, hclg,
                     [changed, options](MorwickParams* p) {
                       if (options) {
                         p->set_nnet_config_file(changed);
                       } else {
                         p->set_silence_detection_config_file(changed);
                       }
                     },
                     messages});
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
  {
    // +infinity is a weight of no path: an arc of it loads and is never
    // taken.
    const std::string graph = ChangedDemoFst(
        "graph.fst", "inf-arc.fst", [inf](fst::StdVectorFst* f) {
          f->AddArc(f->Start(), fst::StdArc(1, 1, inf, f->Start()));
        });
    MorwickParams params = demo::DemoParams(hclg);
    with_graph(graph)(&params);
    const Morwick model(params);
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

// A "kNimra" model on the demo's transition model and an engine network of
// the demo's feature dimension whose weight of feature `feature` in output
// `output` is NaN. The network maps feature n mod D to output n
// (NimraTestNet): its weights are found in the file by that pattern. The
// NaN's four bytes (0x7fffffff) are written one byte into the weight, as a
// corrupted file holds them: the weight reads as NaN (0xffffff00), the next
// one as a denormal.
std::string DemoNimraModelWithNaNWeight(int output, int feature) {
  nimra_test::NimraTestNet net;
  net.dim = 23;
  net.outputs = demo::NumPdfs();
  std::string bytes = nimra_test::NimraModelOnTransitionModelOf(
      DemoDir() + "/acoustic.mdl", net);
  std::vector<float> weights(static_cast<size_t>(net.outputs) * net.dim, 0.0f);
  for (int n = 0; n < net.outputs; ++n) weights[n * net.dim + n % net.dim] = 1;
  const size_t at = bytes.find(std::string(
      reinterpret_cast<const char*>(weights.data()), weights.size() * 4));
  EXPECT_NE(at, std::string::npos) << "no weights of the pattern";
  if (at != std::string::npos) {
    bytes.replace(at + 4 * (output * net.dim + feature) + 1, 4,
                  "\xff\xff\xff\x7f");
  }
  return WriteFile("nan-weight.acoustic_nimra.mdl", bytes);
}

// Only decoding shows a network that scores NaN (one weight NaN makes one
// output NaN on every frame): the model loads, and the utterance ends, with
// no text and a warning; the demo model then loads and decodes the sample.
TEST(MorwickLoadFailureTest, NetworkScoringNaNEndsTheUtteranceWithoutText) {
  MorwickParams params = demo::DemoParams("morwick.ascii_proto");
  params.set_acoustic_model_type("kNimra");
  params.set_acoustic_model(DemoNimraModelWithNaNWeight(5, 9));
  {
    const Morwick model(params);
    testing::internal::CaptureStderr();
    const std::string text = DecodeSample(model);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "");
    EXPECT_NE(log.find("is not a number: the utterance ends without a result"),
              std::string::npos)
        << log;
  }
  const Morwick model(demo::DemoParams("morwick.ascii_proto"));
  EXPECT_EQ(DecodeSample(model), demo::JoinedWords(demo::SampleSentence()));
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

// A word map for a two-file HCLG cascade behind the demo graph: one final
// state with a loop w:w+shift for every word w of the demo's table, sorted
// on input labels so that the graph composes with it.
std::string DemoWordMap(const std::string& out, int shift) {
  std::unique_ptr<fst::SymbolTable> words(fst::SymbolTable::ReadText(
      DemoDir() + "/words.txt", fst::SymbolTableTextOptions(false)));
  EXPECT_NE(words, nullptr);
  fst::StdVectorFst map;
  map.SetStart(map.AddState());
  map.SetFinal(0, fst::TropicalWeight::One());
  for (int64_t w = 1; words != nullptr && w < words->AvailableKey(); ++w) {
    map.AddArc(0, fst::StdArc(w, w + shift, 0.0f, 0));
  }
  const std::string path = testing::TempDir() + "/" + out;
  EXPECT_TRUE(WriteFst<fst::StdArc>(map, path));
  return path;
}

// Graphs that load as files but whose search would never end or would
// lose every word: input-epsilon arcs that form a cycle (of positive or
// negative cost, in the HCLG graph, the CLG lexicon or the CLG grammar), a
// cascade whose replacement enters the root grammar again, and a cascade
// whose last FST puts out ids beyond the word table. Each is refused at
// load naming the file; a cascade that fits decodes, and the demo models
// load and decode the sample afterwards.
TEST(MorwickLoadFailureTest, GraphsWhoseSearchWouldNotEndAreRefused) {
  const std::string hclg = "morwick.ascii_proto";
  const std::string clg = "morwick_clg.ascii_proto";
  const std::string demo = DemoDir() + "/";
  // The arc of state 1 back to state 0, made an input epsilon of `weight`.
  const auto epsilon_back_to_0 = [](float weight) {
    return [weight](fst::StdVectorFst* f) {
      ChangeFirstArc(
          f, [](int s, const fst::StdArc& a) { return s == 1 && a.nextstate == 0; },
          [weight](fst::StdArc* a) {
            a->ilabel = 0;
            a->weight = weight;
          });
    };
  };
  // State 0's first arc made an input-epsilon self-loop of cost -0.5.
  const auto epsilon_self_loop = [](fst::StdVectorFst* f) {
    ChangeFirstArc(
        f, [](int s, const fst::StdArc&) { return s == 0; },
        [](fst::StdArc* a) {
          a->ilabel = 0;
          a->weight = -0.5f;
          a->nextstate = 0;
        });
  };
  const std::string positive_cycle =
      ChangedDemoFst("graph.fst", "eps-cycle.fst", epsilon_back_to_0(1.0f));
  const std::string negative_cycle =
      ChangedDemoFst("graph.fst", "eps-cycle-neg.fst", epsilon_back_to_0(-5.0f));
  const std::string graph_loop =
      ChangedDemoFst("graph.fst", "eps-loop.fst", epsilon_self_loop);
  const std::string lexicon_loop =
      ChangedDemoFst("clg_lexicon.fst", "eps-loop-lexicon.fst", epsilon_self_loop);
  const std::string grammar_loop =
      ChangedDemoFst("clg_grammar.fst", "eps-loop-grammar.fst", epsilon_self_loop);
  const std::string grammar = demo + "clg_grammar.fst";
  const std::string lexicon = demo + "clg_lexicon.fst";
  const std::string words_beyond = DemoWordMap("words-beyond.fst", 1000);
  const int64_t last_word = [] {
    std::unique_ptr<fst::SymbolTable> words(fst::SymbolTable::ReadText(
        DemoDir() + "/words.txt", fst::SymbolTableTextOptions(false)));
    return words->AvailableKey() - 1;
  }();
  const struct {
    const char* name;
    std::string proto;
    std::string graph;
    std::vector<std::string> messages;
  } cases[] = {
      {"epsilon cycle of positive cost", hclg, positive_cycle,
       {"The graph file " + positive_cycle +
            " has a cycle of input-epsilon arcs through states 0, 1, 0;",
        "(graph of the graph resource HclgDecoderResource " + positive_cycle +
            ")"}},
      {"epsilon cycle of negative cost", hclg, negative_cycle,
       {"The graph file " + negative_cycle +
        " has a cycle of input-epsilon arcs through states 0, 1, 0;"}},
      {"epsilon self-loop in the graph", hclg, graph_loop,
       {"The graph file " + graph_loop +
        " has a cycle of input-epsilon arcs through state 0 to itself;"}},
      {"epsilon self-loop in the lexicon", clg, lexicon_loop + "," + grammar,
       {"The graph file " + lexicon_loop +
        " has a cycle of input-epsilon arcs through state 0 to itself;"}},
      {"epsilon self-loop in the grammar", clg, lexicon + "," + grammar_loop,
       {"The graph file " + grammar_loop +
        " has a cycle of input-epsilon arcs through state 0 to itself;"}},
      {"HCLG cascade entering its root again", hclg,
       demo + "graph.fst," + grammar + "," + grammar,
       {"The graph FSTs " + demo + "graph.fst," + grammar + "," + grammar +
            " cannot be expanded: their replacement labels form a cycle "
            "through " + grammar + " (label 1)",
        "(graph of the graph resource HclgDecoderResource"}},
      {"CLG cascade entering its root again", clg,
       lexicon + "," + grammar + "," + grammar,
       {"The graph FSTs " + lexicon + "," + grammar + "," + grammar +
        " cannot be expanded: their replacement labels form a cycle through " +
        grammar + " (label 1)"}},
      {"HCLG cascade putting out words beyond the table", hclg,
       demo + "graph.fst," + words_beyond,
       {"The HCLG graph " + words_beyond + " does not fit the word table " +
            demo + "words.txt: its arc ",
        "has an output label beyond the table, whose last id is " +
            std::to_string(last_word)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MorwickParams params = demo::DemoParams(c.proto);
    params.mutable_graph_resource_config()->set_graph(c.graph);
    const std::string error = LoadError(params);
    ASSERT_NE(error, "") << "loaded";
    for (const std::string& message : c.messages) {
      EXPECT_NE(error.find(message), std::string::npos) << error;
    }
  }
  const std::string sentence = demo::JoinedWords(demo::SampleSentence());
  {
    SCOPED_TRACE("HCLG cascade with the words as they are");
    MorwickParams params = demo::DemoParams(hclg);
    params.mutable_graph_resource_config()->set_graph(
        demo + "graph.fst," + DemoWordMap("words-same.fst", 0));
    const Morwick model(params);
    EXPECT_EQ(DecodeSample(model), sentence);
  }
  for (const std::string& proto : {hclg, clg}) {
    SCOPED_TRACE(proto);
    const Morwick model(demo::DemoParams(proto));
    EXPECT_EQ(DecodeSample(model), sentence);
  }
}

// The demo's transition model, which the engine-network acoustic models
// below carry in front of their networks.
kaldi::TransitionModel DemoTransitionModel() {
  bool binary = false;
  kaldi::Input input(DemoDir() + "/acoustic.mdl", &binary);
  kaldi::TransitionModel trans;
  trans.Read(input.Stream(), binary);
  return trans;
}

// The decoders', endpointers' and decodables' options are refused at load
// where the code is not defined for them, naming the option, its value and
// the option file; the values at each bound load. Each case adds lines to
// the demo's option file (later lines win).
TEST(MorwickLoadFailureTest, DecoderOptionsOutOfRangeAreRefusedNamingTheFile) {
  const std::string hclg = "morwick.ascii_proto";
  const std::string clg = "morwick_clg.ascii_proto";
  const struct {
    std::string proto;
    std::vector<std::string> lines;
    std::string message;  // empty: loads
  } cases[] = {
      {hclg, {"--hash-ratio=-1"},
       "\"hash-ratio\" -1 is outside 0 to 100 hash buckets per token"},
      {hclg, {"--hash-ratio=nan"}, "\"hash-ratio\" nan is outside"},
      {hclg, {"--hash-ratio=inf"}, "\"hash-ratio\" inf is outside"},
      {hclg, {"--hash-ratio=1e30"}, "\"hash-ratio\" 1e+30 is outside"},
      {hclg, {"--hash-ratio=2147483648"}, "\"hash-ratio\" 2.14748e+09 is"},
      {hclg, {"--hash-ratio=100.5"}, "\"hash-ratio\" 100.5 is outside"},
      {hclg, {"--hash-ratio=0"}, ""},
      {hclg, {"--hash-ratio=100"}, ""},
      {hclg, {"--beam=-1"}, "\"beam\" -1 is not a finite value of 0 or more"},
      {hclg, {"--beam=inf"}, "\"beam\" inf is not a finite value"},
      {hclg, {"--beam=nan"}, "\"beam\" nan is not a finite value"},
      {hclg, {"--beam=0"}, ""},
      {hclg, {"--lattice-beam=-0.5"}, "\"lattice-beam\" -0.5 is not a finite"},
      {hclg, {"--lattice-beam=0"}, ""},
      {hclg, {"--beam-delta=nan"}, "\"beam-delta\" nan is not finite"},
      {hclg, {"--beam-delta=-1"}, ""},
      {hclg, {"--word_penalty=-inf"}, "\"word_penalty\" -inf is not finite"},
      {hclg, {"--max-active=0", "--min-active=-1", "--prune-interval=0"}, ""},
      {hclg, {"--nnet3-batch-size=0"},
       "\"nnet3-batch-size\" 0 is outside 1 to 65536 frames (a batch's "
       "feature rows are allocated at once)"},
      {hclg, {"--nnet3-batch-size=-1"}, "\"nnet3-batch-size\" -1 is outside"},
      {hclg, {"--nnet3-batch-size=1"}, ""},
      {hclg, {"--nnet3-batch-size=65536"}, ""},
      {hclg, {"--nnet3-batch-size=65537"}, "\"nnet3-batch-size\" 65537 is"},
      {hclg, {"--nnet3-batch-size=2147483647"},
       "\"nnet3-batch-size\" 2147483647 is outside 1 to 65536"},
      // The batch passes; the demo network's context is then too short for
      // the factor.
      {hclg, {"--frame-subsampling-factor=3", "--nnet3-batch-size=65536"},
       "\"frame-subsampling-factor\" 3 (option file"},
      {hclg, {"--frame-subsampling-factor=2"},
       "frames of the context of the network of the acoustic model " +
           DemoDir() + "/acoustic.mdl"},
      {hclg, {"--frame-subsampling-factor=1"}, ""},
      {hclg, {"--frame-subsampling-factor=0"},
       "\"frame-subsampling-factor\" 0 is below 1"},
      {hclg, {"--nnet3-acoustic-scale=nan"},
       "\"nnet3-acoustic-scale\" nan is not finite"},
      {hclg, {"--start-silence-bias=inf"},
       "\"start-silence-bias\" inf is not finite"},
      {hclg, {"--acoustic-scale=nan"}, "\"acoustic-scale\" nan is not finite"},
      {hclg, {"--frame-step=0"}, "\"frame-step\" 0 is below 1"},
      {hclg, {"--batch-size=0"}, "\"batch-size\" 0 is outside 1 to 65536"},
      {hclg, {"--batch-size=65537"}, "\"batch-size\" 65537 is outside"},
      {hclg, {"--batch-size=65536"}, ""},
      {hclg, {"--nimra-acoustic-scale=-inf"},
       "\"nimra-acoustic-scale\" -inf is not finite"},
      {hclg, {"--temperature-scale=0"},
       "\"temperature-scale\" 0 is not a finite value above 0 with a finite "
       "inverse"},
      {hclg, {"--temperature-scale=1e-39"}, "\"temperature-scale\" 1e-39 is"},
      {hclg, {"--temperature-scale=1e-30"}, ""},
      {hclg, {"--dither=1e30"},
       "\"dither\" 1e+30 is outside 0 to 32768 (the full scale of 16-bit "
       "samples)"},
      {hclg, {"--dither=32768"}, ""},
      {clg, {"--cbeam=-1"}, "\"cbeam\" -1 is not a finite value of 0 or more"},
      {clg, {"--cbeam=0"}, ""},
      {clg, {"--clattice-beam=nan"}, "\"clattice-beam\" nan is not a finite"},
      {clg, {"--insertion-penalty=inf"},
       "\"insertion-penalty\" inf is not finite"},
      {clg, {"--clg-silence-detection-interval=0"},
       "\"clg-silence-detection-interval\" 0 is below "
       "\"frame-subsampling-factor\" 1: a decoding step would advance no "
       "output frame"},
      {clg, {"--clg-silence-detection-interval=-1"},
       "\"clg-silence-detection-interval\" -1 is below"},
      // Only the CLG session decoder steps by it.
      {hclg, {"--clg-silence-detection-interval=0"}, ""},
      {clg, {"--clg-silence-detection-interval=1"}, ""},
      {clg,
       {"--frame-subsampling-factor=3", "--clg-silence-detection-interval=2"},
       "\"clg-silence-detection-interval\" 2 is below "
       "\"frame-subsampling-factor\" 3: a decoding step would advance no "
       "output frame"},
      {clg,
       {"--frame-subsampling-factor=3", "--clg-silence-detection-interval=3"},
       "\"frame-subsampling-factor\" 3 (option file"},
      {clg, {"--use-lattice-pool=true", "--max-lattice-states-cache=-1"},
       "\"max-lattice-states-cache\" -1 is below 0 (with "
       "\"use-lattice-pool\")"},
      {clg,
       {"--use-lattice-pool=true", "--max-rescoring-lattice-states-cache=-1"},
       "\"max-rescoring-lattice-states-cache\" -1 is below 0"},
      {clg, {"--max-lattice-states-cache=-1"}, ""},
      {clg, {"--gc-period=0", "--max-token-per-state=-1", "--cnbest=0"}, ""},
  };
  for (const auto& c : cases) {
    std::string name = c.proto;
    for (const std::string& line : c.lines) name += " " + line;
    SCOPED_TRACE(name);
    const MorwickParams params = demo::DemoParams(c.proto, c.lines);
    const std::string error = LoadError(params);
    if (c.message.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find("(option file " + params.nnet_config_file() + ")"),
              std::string::npos)
        << error;
  }
  const std::string sentence = demo::JoinedWords(demo::SampleSentence());
  for (const std::string& proto : {hclg, clg}) {
    SCOPED_TRACE(proto);
    const Morwick model(demo::DemoParams(proto));
    EXPECT_EQ(DecodeSample(model), sentence);
  }
}

// A path the parameters name that is a directory is refused naming the
// field and the path, whatever the field's reader would make of it (end the
// process, or read no options or no words); a missing optional file is
// still skipped.
TEST(MorwickLoadFailureTest, ParameterPathsNamingADirectoryAreRefused) {
  const std::string dir = testing::TempDir() + "/a-directory";
  std::filesystem::create_directories(dir);
  using Set = std::function<void(MorwickParams*, const std::string&)>;
  const struct {
    std::string field;
    Set set;
  } fields[] = {
      {"acoustic_model",
       [](MorwickParams* p, const std::string& v) { p->set_acoustic_model(v); }},
      {"graph_resource_config.graph",
       [](MorwickParams* p, const std::string& v) {
         p->mutable_graph_resource_config()->set_graph(v);
       }},
      {"graph_resource_config.transition_model",
       [](MorwickParams* p, const std::string& v) {
         p->mutable_graph_resource_config()->set_transition_model(v);
       }},
      {"word_symbol_table",
       [](MorwickParams* p, const std::string& v) {
         p->set_word_symbol_table(v);
       }},
      {"word_symbol_table",
       [](MorwickParams* p, const std::string& v) {
         p->set_binary_symbol_table(true);
         p->set_word_symbol_table(v);
       }},
      {"nnet_config_file",
       [](MorwickParams* p, const std::string& v) {
         p->set_nnet_config_file(v);
       }},
      {"silence_detection_config_file",
       [](MorwickParams* p, const std::string& v) {
         p->set_silence_detection_config_file(v);
       }},
      {"phone_sequence_table",
       [](MorwickParams* p, const std::string& v) {
         p->set_phone_sequence_table(v);
       }},
      {"phone_sequence_table",
       [](MorwickParams* p, const std::string& v) {
         p->set_binary_symbol_table(true);
         p->set_phone_sequence_table(v);
       }},
      {"cmvn_train",
       [](MorwickParams* p, const std::string& v) { p->set_cmvn_train(v); }},
      {"word_segmenter_file",
       [](MorwickParams* p, const std::string& v) {
         p->set_word_segmenter_file(v);
       }},
      {"word_homophone_file",
       [](MorwickParams* p, const std::string& v) {
         p->set_word_homophone_file(v);
       }},
      {"keyword_dict",
       [](MorwickParams* p, const std::string& v) { p->set_keyword_dict(v); }},
      {"query_white_list",
       [](MorwickParams* p, const std::string& v) {
         p->set_query_white_list(v);
       }},
      {"traditional_config",
       [](MorwickParams* p, const std::string& v) {
         p->set_traditional_config(v);
       }},
      {"pinyin_list",
       [](MorwickParams* p, const std::string& v) { p->set_pinyin_list(v); }},
      {"tn_rule_fst",
       [](MorwickParams* p, const std::string& v) { p->set_tn_rule_fst(v); }},
  };
  for (const auto& f : fields) {
    for (const std::string& proto :
         {std::string("morwick.ascii_proto"),
          std::string("morwick_clg.ascii_proto")}) {
      SCOPED_TRACE(f.field + ", " + proto);
      MorwickParams params = demo::DemoParams(proto);
      f.set(&params, dir);
      const std::string error = LoadError(params);
      EXPECT_NE(error.find("The parameter " + f.field + " names " + dir +
                           ", which is a directory, not a file"),
                std::string::npos)
          << error;
    }
  }
  {
    // The second file of a CLG cascade.
    MorwickParams params = demo::DemoParams("morwick_clg.ascii_proto");
    params.mutable_graph_resource_config()->set_graph(
        DemoDir() + "/clg_lexicon.fst," + dir);
    const std::string error = LoadError(params);
    EXPECT_NE(error.find("The parameter graph_resource_config.graph names " +
                         dir + ", which is a directory"),
              std::string::npos)
        << error;
  }
  // Missing optional files are skipped: the model loads and decodes.
  MorwickParams params = demo::DemoParams("morwick.ascii_proto");
  const std::string missing = testing::TempDir() + "/no-such-file";
  params.set_phone_sequence_table(missing);
  params.set_word_homophone_file(missing);
  params.set_keyword_dict(missing);
  params.set_query_white_list(missing);
  params.set_pinyin_list(missing);
  params.set_word_segmenter_file(missing);
  const Morwick model(params);
  EXPECT_EQ(DecodeSample(model), demo::JoinedWords(demo::SampleSentence()));
}

// `bytes` with its first "<SoftmaxComponent>" token cut to one character,
// as in an nnet1 network (a VAD file's voice-activity network, an nnet1
// acoustic model) whose component type token is damaged.
std::string WithOneCharacterComponentToken(std::string bytes) {
  const std::string token = "<SoftmaxComponent>";
  const size_t at = bytes.find(token);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes.replace(at, token.size(), "S");
  return bytes;
}

// The reader refuses such a token with the toolkit error, which the load
// raises naming the file.
TEST(MorwickLoadFailureTest, OneCharacterComponentTokenIsRefusedNamingTheFile) {
  kaldi::Matrix<float> affine(2, demo::kNumMelBins + 1);
  for (int c = 0; c < demo::kNumMelBins; ++c) {
    affine(1, c) = 1.0f / demo::kNumMelBins;
  }
  std::ostringstream vad;
  kaldi::WriteToken(vad, false, "<VadType>");
  kaldi::WriteToken(vad, false, "kCombineDNNAndDecoderBasedVad");
  kaldi::WriteToken(vad, false, "</VadType>");
  vad << "\n";
  DNNVoiceDetectorConfig block;
  block.acoustic_model = test_support::AffineVadModel(affine, true);
  block.Write(vad, false);
  vad << "\n";
  KaldiEndpointerConfig().Write(vad, false);
  vad << "\n";
  {
    // The sound file loads: only the token makes the difference.
    const std::string sound_vad = WriteFile("sound.vad.conf", vad.str());
    MorwickParams params = demo::DemoParams("morwick.ascii_proto",
                                            {"--enable-segmenter=true"});
    params.set_silence_detection_config_file(sound_vad);
    EXPECT_EQ(LoadError(params), "");
  }
  const std::string vad_path = WriteFile(
      "one-char-token.vad.conf", WithOneCharacterComponentToken(vad.str()));
  MorwickParams params = demo::DemoParams("morwick.ascii_proto",
                                          {"--enable-segmenter=true"});
  params.set_silence_detection_config_file(vad_path);
  std::string error = LoadError(params);
  EXPECT_NE(error.find("Expected a component type token such as "
                       "<AffineComponent>, got \"S\""),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("(VAD configuration " + vad_path + ")"),
            std::string::npos)
      << error;

  // An nnet1 acoustic model: the demo's transition model, then the network.
  std::ostringstream model;
  model.write("\0B", 2);
  DemoTransitionModel().Write(model, true);
  kaldi::Matrix<float> am_affine(demo::NumPdfs(), demo::kNumMelBins + 1);
  test_support::AffineVadModel(am_affine, true)->Write(model, true);
  const std::string am_path = WriteFile(
      "one-char-token.acoustic_nnet1.mdl",
      WithOneCharacterComponentToken(model.str()));
  params = demo::DemoParams("morwick.ascii_proto");
  params.set_acoustic_model_type("kNnet");
  params.set_acoustic_model(am_path);
  error = LoadError(params);
  EXPECT_NE(error.find("Expected a component type token such as "
                       "<AffineComponent>, got \"S\""),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("(acoustic model " + am_path + ")"), std::string::npos)
      << error;

  const Morwick sound(demo::DemoParams("morwick.ascii_proto"));
  EXPECT_EQ(DecodeSample(sound), demo::JoinedWords(demo::SampleSentence()));
}


// Parameters of the demo model with the RNN-T networks `paths` decoded by
// "RnntDecoderResource" over a lexicon that spells labels 1 to 4 as the
// words 1 to 4, 12 feature rows (two encoder frames) a chunk.
MorwickParams DemoRnntParams(const std::string& paths) {
  fst::StdVectorFst lexicon;
  lexicon.AddState();
  lexicon.SetStart(0);
  lexicon.SetFinal(0, fst::TropicalWeight::One());
  for (int label = 1; label <= 4; ++label) {
    lexicon.AddArc(0, fst::StdArc(label, label, 0.0f, 0));
  }
  const std::string lexicon_path = testing::TempDir() + "/rnnt-lexicon.fst";
  EXPECT_TRUE(WriteFst<fst::StdArc>(lexicon, lexicon_path));
  MorwickParams params = demo::DemoParams(
      "morwick.ascii_proto", {"--rnnt-batch-size=12", "--rnnt-beam=4"});
  params.set_acoustic_model_type("kRnnt");
  params.set_acoustic_model(paths);
  auto* graph = params.mutable_graph_resource_config();
  graph->set_model_type("RnntDecoderResource");
  graph->set_graph(lexicon_path);
  graph->mutable_lm_rescorer_config()->set_model_type("DummyLMRescorer");
  return params;
}

// RNN-T networks for the demo's features and DemoRnntParams.
rnnt_test::RnntNetSizes DemoRnntSizes() {
  rnnt_test::RnntNetSizes sizes;
  sizes.chunk = 12;
  sizes.subsampling = 6;
  sizes.feat_dim = demo::kNumMelBins;
  return sizes;
}

// Engine networks written by the project's writers with one change each (a
// name, an input, an operator id, a constant, a data type or a size that
// does not fit): the load fails with the toolkit error naming the file and
// what does not fit, the process goes on, and sound engine-network, RNN-T
// and demo models load and decode the sample afterwards.
TEST(MorwickLoadFailureTest, EngineNetworksThatDoNotFitAreRefused) {
  const kaldi::TransitionModel trans = DemoTransitionModel();
  nimra_test::NimraTestNet sound;
  sound.dim = demo::kNumMelBins;
  sound.outputs = trans.NumPdfs();
  // The file of a "kNimra" model whose network is `net` changed by `change`.
  const auto nimra_model =
      [&](const std::string& name, const nimra_test::NimraTestNet& net,
          const std::function<std::string(const std::string&)>& change) {
        return WriteFile(name + ".nimra.mdl",
                         nimra_test::NimraModelFile(
                             trans, change(nimra_test::WriteNimraNetwork(net))));
      };
  const auto renamed = [](const std::string& from, const std::string& to) {
    return [from, to](const std::string& bytes) {
      return nimra::ReplaceRecordString(bytes, from, to);
    };
  };
  const auto same = [](const std::string& bytes) { return bytes; };
  nimra_test::NimraTestNet subsampling_257 = sound;
  subsampling_257.subsampling_values = {257};
  nimra_test::NimraTestNet int8_input = sound;
  int8_input.input_dtype = nimra::DataType::kInt8;
  nimra_test::NimraTestNet unknown_input_type = sound;
  unknown_input_type.input_dtype = 9;
  struct Case {
    std::string name;
    nimra_test::NimraTestNet net;
    std::function<std::string(const std::string&)> change;
    std::string message;
  };
  const Case nimra_cases[] = {
      {"input naming a node read later", sound, renamed("input:0", "w:0"),
       "Node frames reads \"w:0\", which names no node read before it."},
      {"input naming no node", sound, renamed("input:0", "nowhere:0"),
       "Node frames reads \"nowhere:0\", which names no node read before "
       "it."},
      {"input index not a number", sound, renamed("input:0", "input:x"),
       "Node frames reads \"input:x\": the output index \"x\" is not a "
       "number from 0 to 2147483647."},
      {"input index beyond int", sound,
       renamed("input:0", "input:99999999999"),
       "the output index \"99999999999\" is not a number from 0 to "
       "2147483647."},
      {"input index beyond the outputs", sound, renamed("input:0", "input:1"),
       "Node frames reads \"input:1\", but node input has 1 outputs."},
      {"operator id beyond the last", sound,
       [](const std::string& bytes) {
         return nimra::ReplaceOpId(bytes, "subsampling", 73);
       },
       "Node subsampling has operator id 73; the ids run from 0 to 72."},
      {"output renamed", sound, renamed("output.affine", "output.affinf"),
       "Can not find output.affine node in Graph."},
      {"constant renamed", sound, renamed("feature_type", "feature_typf"),
       "Can not find feature_type node in Graph."},
      {"subsampling beyond the input", subsampling_257, same,
       "holds " + std::to_string(6 * demo::kNumMelBins) +
           " floats (dims [6,1," + std::to_string(demo::kNumMelBins) +
           "]), no whole number of frames for 6 rows of \"subsampling\" 257 "
           "frames"},
      {"int8 input into float weights", int8_input, same,
       "Dense output.affine multiplies kInt8 by kFloat32."},
      {"input of no element type", unknown_input_type, same,
       "Placeholder input has data type 9, which names no element type."},
  };
  for (const Case& c : nimra_cases) {
    SCOPED_TRACE(c.name);
    const std::string path = nimra_model(c.name, c.net, c.change);
    MorwickParams params = demo::DemoParams("morwick.ascii_proto");
    params.set_acoustic_model_type("kNimra");
    params.set_acoustic_model(path);
    const std::string error = LoadError(params);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find("(acoustic model " + path + ")"), std::string::npos)
        << error;
  }

  // RNN-T networks that do not fit the decoder or each other; the error
  // names the network file.
  rnnt_test::RnntNetSizes no_width = DemoRnntSizes();
  no_width.encoder_dim = 0;
  rnnt_test::RnntNetSizes wider = DemoRnntSizes();
  wider.encoder_dim += 1;
  rnnt_test::RnntNetSizes many_labels = DemoRnntSizes();
  many_labels.labels = 257;
  rnnt_test::RnntNetSizes few_units = DemoRnntSizes();
  few_units.att_outputs = few_units.labels - 1;
  rnnt_test::RnntNetSizes one_row = DemoRnntSizes();
  one_row.subsampling = 12;
  const rnnt_test::RnntModelFiles files(DemoRnntSizes()), no_width_files(no_width),
      wider_files(wider), many_labels_files(many_labels),
      few_units_files(few_units), one_row_files(one_row);
  // An attention decoder whose memory input has another name: it reads,
  // and only running it shows that a feed is missing.
  const nimra::TempModelFile no_memory(nimra::ReplaceRecordString(
      nimra::ReplaceRecordString(rnnt_test::RnntAttentionModel(DemoRnntSizes()),
                                 "memory", "memorz"),
      "memory:0", "memorz:0"));
  const struct {
    std::string name;
    std::string paths;
    std::string message;
    std::string file;
  } rnnt_cases[] = {
      {"encoder output of width 0", no_width_files.Paths(false),
       "The encoder's \"lstm-3/lstm/proj/dense\" has dims [2,1,0]; the RNN-T "
       "decoder needs [rows, 1, width], both positive",
       "(RNN-T network file " + no_width_files.encoder.path() + ")"},
      {"decoder for a wider encoder",
       files.encoder.path() + "," + wider_files.decoder.path(),
       "The decoder's \"from_encoder\" holds " +
           std::to_string(wider.encoder_dim) +
           " values of type kFloat32; the RNN-T decoder uses it as " +
           std::to_string(wider.encoder_dim - 1) + " values of type kFloat32",
       "(RNN-T network file " + wider_files.decoder.path() + ")"},
      {"labels beyond a byte", many_labels_files.Paths(false),
       "The decoder's \"output\" has dims [1,257]; the RNN-T decoder needs "
       "[1, V] with 1 to 256 labels V",
       "(RNN-T network file " + many_labels_files.decoder.path() + ")"},
      {"attention decoder without every label", few_units_files.Paths(true),
       "The attention decoder scores " + std::to_string(few_units.labels - 1) +
           " units and takes memory rows of 200 floats; the RNN-T decoder "
           "gives it labels below " + std::to_string(few_units.labels),
       "(RNN-T network file " + few_units_files.attention.path() + ")"},
      {"attention decoder without a memory input",
       files.Paths(false) + "," + no_memory.path(),
       "Can not find memory node in Graph.",
       "(RNN-T network file " + no_memory.path() + ")"},
      {"encoder giving fewer rows than a chunk reads", one_row_files.Paths(false),
       "\"rnnt-batch-size\" 12 with \"rnnt-lstm-encoder\" false reads 2 "
       "encoder output rows; the model's encoder gives 1",
       "(option file "},
  };
  for (const auto& c : rnnt_cases) {
    SCOPED_TRACE(c.name);
    const std::string error = LoadError(DemoRnntParams(c.paths));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
  }

  {
    MorwickParams params = demo::DemoParams("morwick.ascii_proto");
    params.set_acoustic_model_type("kNimra");
    params.set_acoustic_model(nimra_model("sound", sound, same));
    const Morwick model(params);
    DecodeSample(model);
  }
  {
    const Morwick model(DemoRnntParams(files.Paths(true)));
    DecodeSample(model);
  }
  const Morwick model(demo::DemoParams("morwick.ascii_proto"));
  EXPECT_EQ(DecodeSample(model), demo::JoinedWords(demo::SampleSentence()));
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

// The grammar compiler's static CLG road end to end, on a demo model whose
// silence is a three-state HMM with self-loops (each listed before its
// exit): the tone words compiled as a keyword list once as an HCLG graph
// and once as a static CLG graph with its HMM arc-type file, each decoded
// by a session over an utterance of one word made from the model's tones.
// The CLG search runs without rescoring: its words then come from the
// search itself.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file/proto_util.h"
#include "engine/fstext/fst_io.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_grammar_for_test.h"
#include "testdata/demo/demo_model.h"

namespace zelvar {
namespace demo {
namespace {

constexpr int32_t kSilenceStates = 3;

struct CompiledGraph {
  std::string graph;
  std::string arc_types;  // empty for an HCLG graph
  std::string words;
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

// A model of the demo's parameters (`proto`) over the variant acoustic
// model and a compiled graph.
std::unique_ptr<Morwick> LoadModel(const std::string& proto,
                                   const std::string& acoustic,
                                   const CompiledGraph& compiled,
                                   const std::vector<std::string>& extra = {}) {
  MorwickParams params;
  EXPECT_TRUE(ReadAndReplaceProto(DemoDir() + "/" + proto, "$model_path",
                                  DemoDir(), &params));
  params.set_acoustic_model(acoustic);
  params.set_word_symbol_table(compiled.words);
  params.set_binary_symbol_table(false);
  GraphResourceConfig* graph = params.mutable_graph_resource_config();
  graph->set_graph(compiled.graph);
  if (!compiled.arc_types.empty()) {
    graph->set_transition_model(compiled.arc_types);
  }
  if (!extra.empty()) {
    std::ifstream in(params.nnet_config_file());
    std::ostringstream text;
    text << in.rdbuf();
    for (const std::string& line : extra) text << line << "\n";
    const std::string path = ::testing::TempDir() + "/static-clg-options.conf";
    std::ofstream(path) << text.str();
    params.set_nnet_config_file(path);
  }
  return std::make_unique<Morwick>(params);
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
  const std::unique_ptr<Morwick> clg_model =
      LoadModel("morwick_clg.ascii_proto", acoustic, clg,
                {"--use-rescoring=false"});
  const std::vector<double> freqs = ToneFrequencies(DemoDir() + "/options.conf");
  for (const Word& word : Words()) {
    SCOPED_TRACE(word.name);
    const kaldi::Vector<float> audio = RenderUtterance(
        PlanUtterance({word.name}, {0.4, 0.4}, kSampleFrequency), freqs);
    const std::string expected = Decode(*hclg_model, audio);
    EXPECT_EQ(expected, word.name);
    EXPECT_EQ(Decode(*clg_model, audio), expected);
  }
}

}  // namespace
}  // namespace demo
}  // namespace zelvar

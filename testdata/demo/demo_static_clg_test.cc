// The grammar compiler's static CLG road end to end, on a demo model whose
// silence is a three-state HMM with self-loops (each listed before its
// exit): the tone words compiled as a keyword list once as an HCLG graph
// and once as a static CLG graph with its HMM arc-type file, each decoded
// by a session over an utterance of one word made from the model's tones.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/fstext/fst_io.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_grammar_for_test.h"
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

// A model of the demo's parameters (`proto`) over the variant acoustic
// model and a compiled graph; the rescorer's models are replaced by
// `rescorer_model` when it is given.
std::unique_ptr<Morwick> LoadModel(const std::string& proto,
                                   const std::string& acoustic,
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

}  // namespace
}  // namespace demo
}  // namespace zelvar

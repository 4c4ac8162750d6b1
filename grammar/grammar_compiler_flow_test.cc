// The in-memory compile flow down to HCLG and static CLG graphs: the
// grammar of each model type, the garbage loops and frames, the resources
// each path needs, and what is logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/hmm_transition_model.h"
#include "grammar/grammar_util.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "grammar/grammar_compiler_for_test.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/hclg_models_for_test.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "pron/pron_cache.h"

namespace zelvar {
namespace {

using g2p_test::Logged;
using grammar_test::CountOf;
using grammar_test::TempPath;
using grammar_test::TransitionIds;
using grammar_test::WordsFor;

typedef fst::StdVectorFst Graph;

// Words in the phones A and B, keyed in upper case as the cache looks
// letter words up; digits as four-phone codes (A = 0, B = 1 of their
// binary form), so that digit strings split one way only.
PronunciationDict FlowDict() {
  // Words and digits share the two phones, so one phone string can spell several entries: "A B A"
  // is "ABA" but also starts with "AB". The expected word sets in the tests depend on exactly
  // which of these entries a slot list brings in.
  PronunciationDict dict = {{"AB", {"A B"}},
                            {"BA", {"B A"}},
                            {"ABA", {"A B A"}},
                            {"BAB", {"B A B"}}};
  // Bits are taken from the highest to the lowest, with a space before every phone but the first.
  // For d = 3 the bits are 0011, giving "A A B B"; for d = 9 they are 1001, giving "B A A B".
  for (int d = 0; d <= 9; ++d) {
    std::string code;
    for (int bit = 3; bit >= 0; --bit) {
      code += std::string(code.empty() ? "" : " ") + ((d >> bit) & 1 ? "B" : "A");
    }
    dict[std::to_string(d)] = {code};
  }
  return dict;
}

// Spells a digit string as the flat phone list that the dictionary gives it. "307" becomes A A B
// B, A A A A, A B B B, twelve phones in a row with no mark between the digits.
std::vector<std::string> DigitPhones(const std::string& digits) {
  std::vector<std::string> phones;
  for (const char c : digits) {
    // The pronunciation has to be copied: FlowDict() returns a temporary dictionary that is
    // destroyed at the end of this statement, so a reference into it would dangle in the loop
    // below.
    const std::string code = *FlowDict()[std::string(1, c)].begin();
    // Walking character by character works because each phone name is a single letter; a longer
    // name would be cut into pieces here.
    for (const char p : code) {
      if (p != ' ') phones.emplace_back(1, p);
    }
  }
  return phones;
}

// The manager is built on the first call and then shared by the tests, so they all use the same
// model, tree and dictionary. A test that needs other phones or a missing file composes its own
// manager and passes it to RunFlow.
std::shared_ptr<GrammarCompilerManager> FlowManager() {
  static const auto manager = grammar_test::ComposeManager(
      "flow3-", grammar_test::CentralPhoneTree(3),
      grammar_test::TransitionModelPath(), 3, FlowDict());
  return manager;
}

// The position in this list is the word number, and the root grammar relies on it: "$contact" is
// 3, "$app" is 4 and "$phone_num" is 5. Inserting or reordering symbols means changing the labels
// in WriteRootGrammar and the precompiled graph that writes label 4.
const std::vector<std::string> kFlowSymbols = {
    "<eps>", "!SIL", "$root", "$contact", "$app", "$phone_num"};

// The root grammar: one of the slots "$contact", "$app" or "$phone_num".
std::string WriteRootGrammar() {
  // The static initialiser writes the file once per process, and later calls only return its path.
  // The check is an EXPECT, since a gtest ASSERT returns without a value and cannot be used in a
  // lambda that returns a string.
  static const std::string path = [] {
    // A row is source state, input label, output label, weight, target state. The three arcs run
    // side by side from state 0 to the final state 1, so a path takes exactly one slot.
    Graph root = fst_test::Make(2, {{0, 3, 3, 0.0f, 1}, {0, 4, 4, 0.0f, 1},
                                    {0, 5, 5, 0.0f, 1}},
                                {{1, 0.0f}});
    const std::string p = TempPath("flow-root.fst");
    EXPECT_TRUE(WriteFst<fst::StdArc>(root, p));
    return p;
  }();
  return path;
}

// A garbage graph reading label 20 (no transition id of the model, so that
// no keyword path reads it) and writing nothing.
std::string WriteGarbage() {
  static const std::string path = [] {
    const std::string p = TempPath("flow-garbage.fst");
    EXPECT_TRUE(WriteFst<fst::StdArc>(
        fst_test::Make(2, {{0, 20, 0, 0.0f, 1}}, {{1, 0.0f}}), p));
    return p;
  }();
  return path;
}

// What a test varies in its resources. The defaults give the root grammar and the common word
// table, with no garbage graph, no precompiled graphs and no arc type file.
struct ResourceOptions {
  bool grammar = true;
  bool garbage = false;
  std::string precompiled_dir;
  std::string arcs;
  // The input word table (kFlowSymbols when empty).
  std::vector<std::string> symbols;
};

CompilerResourceParams FlowParams(OfflineModelType type,
                                  const ResourceOptions& options = {}) {
  CompilerResourceParams params;
  params.set_model_type(type);
  params.set_grammar_fst(options.grammar ? WriteRootGrammar() : "");
  // A table of the test's own goes to a different file name, so that it does not overwrite
  // "flow.words", which the other tests load with the numbering of kFlowSymbols.
  params.set_word_symboltable_input(
      options.symbols.empty()
          ? grammar_test::WriteEncodedTable(kFlowSymbols, "flow.words")
          : grammar_test::WriteEncodedTable(options.symbols,
                                            "flow-own-symbols.words"));
  params.set_relabel_ipairs(TempPath("flow-no-relabel"));
  if (options.garbage) params.set_garbage_hclg(WriteGarbage());
  if (!options.precompiled_dir.empty()) {
    params.set_pre_compiled_model_dir(options.precompiled_dir);
  }
  if (!options.arcs.empty()) params.set_arcs(options.arcs);
  return params;
}

// Builds the resources as a separate step before any compile and drops what is logged meanwhile,
// so that the log in a FlowResult holds only the lines of the compile itself. The caller owns the
// result and must keep it alive during RunFlow.
std::unique_ptr<CompilerResourceManager> FlowResources(
    OfflineModelType type, const ResourceOptions& options = {}) {
  const CompilerResourceParams params = FlowParams(type, options);
  std::unique_ptr<CompilerResourceManager> resources;
  Logged([&] { resources = std::make_unique<CompilerResourceManager>(params); });
  return resources;
}

// Everything one compile yields. The graph starts with no states, which lets the failure tests see
// from NumStates() == 0 that the compiler left it alone.
struct FlowResult {
  bool ok = false;
  Graph graph;
  fst::SymbolTable words{"none"};
  std::string log;
};

// Runs one compile with a new GrammarCompilerImpl, so that runs share nothing but the manager. It
// does not check the outcome: the caller has to look at ok before it trusts the graph or the
// words.
FlowResult RunFlow(const SlotWordLists& slots,
                   const CompilerResourceManager& resources,
                   std::shared_ptr<GrammarCompilerManager> manager = FlowManager()) {
  FlowResult result;
  GrammarCompilerImpl compiler(manager);
  result.log = Logged([&] {
    result.ok = compiler.Compile(slots, resources, &result.graph, &result.words);
  });
  return result;
}

// The reference stays valid after the call because the static pointer in FlowManager() keeps the
// manager, and with it the model, alive.
const kaldi::TransitionModel& FlowModel() {
  return *FlowManager()->transition_model();
}

TEST(CompileFlowTest, ContactsOnlyFillsTheFirstSlotAndThePhoneNumbers) {
  const auto resources = FlowResources(kContactsOnly);
  // "CONTACT" sorts before "ZZZ", which is left out.
  const FlowResult r =
      RunFlow({{"CONTACT", {"ab", "bab"}}, {"ZZZ", {"ba"}}}, *resources);
  ASSERT_TRUE(r.ok) << r.log;
  struct Case {
    std::vector<std::string> phones;
    std::set<std::string> words;
  };
  // Each case feeds the transition ids of a phone string and lists all word strings the graph may
  // write for it. An empty set means that the graph does not accept the input at all. The digits
  // come out as separate words, "3 0 7", through the "$phone_num" slot, though no list supplies
  // them.
  const Case cases[] = {
      {{"A", "B"}, {"ab"}},
      {{"B", "A", "B"}, {"bab"}},
      {{"B", "A"}, {}},  // only in the slot left out
      {DigitPhones("307"), {"3 0 7"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WordsFor(r.graph, TransitionIds(FlowModel(), c.phones, 1), r.words),
              c.words);
  }
  // The word of the slot left out must not reach the word table either, not only be absent from
  // the graph.
  EXPECT_EQ(r.words.Find("ba"), fst::kNoSymbol);
  EXPECT_EQ(CountOf(r.log, "compile hclg used time: "), 1) << r.log;
}

TEST(CompileFlowTest, GeneralFillsEverySlotAndUnitesPrecompiledAndGarbage) {
  const std::string dir = TempPath("flow-precompiled");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  // A precompiled graph reading label 21 and writing "$app".
  ASSERT_TRUE(WriteFst<fst::StdArc>(
      fst_test::Make(2, {{0, 21, 4, 0.0f, 1}}, {{1, 0.0f}}),
      dir + "/precompiled.fst"));
  // Garbage and precompiled graphs are both switched on, each with an input label of its own (20
  // and 21), so that the checks below can tell which alternative accepted an input.
  ResourceOptions options;
  options.garbage = true;
  options.precompiled_dir = dir;
  const auto resources = FlowResources(kGeneral, options);
  const FlowResult r =
      RunFlow({{"APP", {"ba"}}, {"CONTACT", {"ab"}}}, *resources);
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(WordsFor(r.graph, TransitionIds(FlowModel(), {"A", "B"}, 0), r.words),
            std::set<std::string>{"ab"});
  EXPECT_EQ(WordsFor(r.graph, TransitionIds(FlowModel(), {"B", "A"}, 0), r.words),
            std::set<std::string>{"ba"});
  // The other graphs are plain alternatives: one pass each, no loop.
  EXPECT_EQ(WordsFor(r.graph, {21}, r.words), std::set<std::string>{"$app"});
  // A set holding the empty string means accepted without output, while an empty set means
  // rejected. One garbage label gives the first; two in a row give the second, because the union
  // has no way back to its start.
  EXPECT_EQ(WordsFor(r.graph, {20}, r.words), std::set<std::string>{""});
  EXPECT_TRUE(WordsFor(r.graph, {20, 20}, r.words).empty());
}

// Both types are run without a root grammar: the compiler makes the loop itself from the keyword
// list and the garbage graph. The same inputs go to both, and only the word written for a keyword
// differs.
TEST(CompileFlowTest, KeywordTypesLoopOverKeywordOrGarbageWithSilence) {
  ResourceOptions options;
  options.garbage = true;
  options.grammar = false;
  for (const OfflineModelType type : {kMultiKeyword, kGarbage}) {
    SCOPED_TRACE(type);
    const auto resources = FlowResources(type, options);
    const FlowResult r = RunFlow({{"KEYWORD", {"ab"}}}, *resources);
    ASSERT_TRUE(r.ok) << r.log;
    // In these inputs silence is given by the word number of "!SIL", alongside transition ids for
    // the keyword and label 20 for garbage. The number is looked up in the table the compile
    // returned.
    const int sil = static_cast<int>(r.words.Find("!SIL"));
    const std::vector<int> ab = TransitionIds(FlowModel(), {"A", "B"}, 0);
    // This input is keyword, garbage, silence, keyword. It goes round the loop three times and
    // must write the word twice, since garbage and silence write nothing.
    std::vector<int> twice = ab;
    twice.push_back(20);
    twice.push_back(sil);
    twice.insert(twice.end(), ab.begin(), ab.end());
    std::vector<int> framed = {sil, sil};
    framed.insert(framed.end(), ab.begin(), ab.end());
    framed.push_back(sil);
    // kGarbage outputs its tag, not the entry word.
    const std::string word = type == kGarbage ? "GARBAGE" : "ab";
    // Silence may be repeated before and after the keyword, but it is not enough alone: {sil} and
    // the empty input are rejected, so a path needs at least one keyword or garbage pass. {20, 20,
    // sil} is accepted and writes nothing.
    const struct {
      std::vector<int> input;
      std::set<std::string> outputs;
    } cases[] = {
        {ab, {word}},
        {framed, {word}},
        {twice, {word + " " + word}},
        {{20, 20, sil}, {""}},
        {{}, {}},
        {{sil}, {}},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(WordsFor(r.graph, c.input, r.words), c.outputs)
          << testing::PrintToString(c.input);
    }
    // "$garbage" and "$keyword" are not in the input table, so finding them shows that the compile
    // added them to the table it hands back; "$root" was there from the start.
    for (const char* symbol : {"$garbage", "$keyword", "$root"}) {
      EXPECT_NE(r.words.Find(symbol), fst::kNoSymbol) << symbol;
    }
  }
}

TEST(CompileFlowTest, EnglishFillsTheGrammarWithWordPositionPhones) {
  // Phones 2 and 3 of the model spelt as a word's first and last phone.
  const auto manager = grammar_test::ComposeManager(
      "flow-english-", grammar_test::CentralPhoneTree(3),
      grammar_test::TransitionModelPath(), 3, FlowDict(),
      {"<eps>", "SIL", "A_B", "B_E"});
  ResourceOptions options;
  options.garbage = true;
  const auto resources = FlowResources(kEnglish, options);
  const FlowResult r = RunFlow({{"CONTACT", {"ab", "ba"}}}, *resources, manager);
  ASSERT_TRUE(r.ok) << r.log;
  // The ids are taken from FlowModel() although the compile uses another manager. This holds
  // because both managers read the same transition model file and use the same tree; only the
  // names of phones 2 and 3 differ.
  const std::vector<int> ab = TransitionIds(FlowModel(), {"A", "B"}, 0);
  std::vector<int> twice = ab;
  twice.push_back(20);
  twice.insert(twice.end(), ab.begin(), ab.end());
  EXPECT_EQ(WordsFor(r.graph, ab, r.words), std::set<std::string>{"ab"});
  // "ba" would need B_B and A_E, which the phone table lacks.
  EXPECT_TRUE(WordsFor(r.graph, TransitionIds(FlowModel(), {"B", "A"}, 0), r.words)
                  .empty());
  // The garbage graph is joined by the keyword loop, not by union.
  EXPECT_EQ(WordsFor(r.graph, twice, r.words), std::set<std::string>{"ab ab"});
}

// Unlike the other graphs, this one reads word numbers on its input side, so the test feeds the
// numbers of "ab" and "ba" directly and needs no transition ids.
TEST(CompileFlowTest, PsmFramesOptionsAndKeywordsWithGarbage) {
  ResourceOptions options;
  options.garbage = true;
  options.grammar = false;
  const auto resources = FlowResources(kPsm, options);
  const FlowResult r =
      RunFlow({{"OPTION", {"ab"}}, {"KEYWORD", {"ba"}}}, *resources);
  ASSERT_TRUE(r.ok) << r.log;
  const Graph& g = r.graph;
  // Word-level: the option's word or the keyword, framed by garbage
  // (label 20).
  const int ab = static_cast<int>(r.words.Find("ab"));
  const int ba = static_cast<int>(r.words.Find("ba"));
  // A missing word would be numbered -1 and epsilon is 0; either would make the path checks below
  // meaningless, so the test stops here.
  ASSERT_GT(ab, 0);
  ASSERT_GT(ba, 0);
  EXPECT_FALSE(WordsFor(g, {20, ab, 20}, r.words).empty());
  EXPECT_FALSE(WordsFor(g, {ba, 20}, r.words).empty());
  // Garbage alone is a valid path, with neither option nor keyword. The next two checks show that
  // option and keyword exclude each other: once "ab" is read, "ba" cannot follow, with or without
  // garbage between them.
  EXPECT_FALSE(WordsFor(g, {20, 20}, r.words).empty());
  EXPECT_TRUE(WordsFor(g, {ab, 20, ba}, r.words).empty());
  EXPECT_TRUE(WordsFor(g, {ab, ba}, r.words).empty());
  EXPECT_TRUE(fst::Verify(g));
  // Passing true makes OpenFst work the property out from the arcs if it is not yet known, so the
  // test does not depend on a flag having been set.
  EXPECT_TRUE(g.Properties(fst::kILabelSorted, true) & fst::kILabelSorted);
}

TEST(CompileFlowTest, MissingListsOrResourcesGiveFalseAndLeaveTheOutputs) {
  ResourceOptions no_garbage;
  no_garbage.grammar = false;
  ResourceOptions no_grammar;
  no_grammar.grammar = false;
  const auto psm = FlowResources(kPsm, no_garbage);
  const auto keyword = FlowResources(kMultiKeyword, no_grammar);
  const auto general = FlowResources(kGeneral, no_grammar);
  const auto no_tree = grammar_test::ComposeManager(
      "flow-no-tree-", grammar_test::CentralPhoneTree(3),
      grammar_test::TransitionModelPath(), 3, FlowDict());
  struct Case {
    const char* what;
    SlotWordLists slots;
    const CompilerResourceManager* resources;
    std::string message;
  };
  // The two psm cases give the same message, since a missing list and a missing garbage graph are
  // reported alike. For keywords, a slot with an empty list and a map with no slot at all are also
  // treated alike.
  const Case cases[] = {
      {"psm without keyword", {{"OPTION", {"ab"}}}, psm.get(),
       "Can not find option | keyword | garbage."},
      {"psm without garbage", {{"OPTION", {"ab"}}, {"KEYWORD", {"ba"}}},
       psm.get(), "Can not find option | keyword | garbage."},
      {"empty first list", {{"KEYWORD", {}}}, keyword.get(),
       "No keyword is found!"},
      {"empty map", {}, keyword.get(), "No keyword is found!"},
      {"general without grammar graph", {{"CONTACT", {"ab"}}}, general.get(),
       "has no grammar graph"},
  };
  for (const Case& c : cases) {
    GrammarCompilerImpl compiler(FlowManager());
    // The outputs start with recognisable contents: a graph of one final state with weight 0.5,
    // and a table named "before". A failed compile must leave both as they were, which would not
    // show with empty outputs.
    Graph graph = fst_test::Make(1, {}, {{0, 0.5f}});
    const Graph before = graph;
    fst::SymbolTable words("before");
    // It starts as true so that the false checked below can only come from Compile.
    bool ok = true;
    const std::string log =
        Logged([&] { ok = compiler.Compile(c.slots, *c.resources, &graph, &words); });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << log;
    EXPECT_TRUE(fst::Equal(graph, before)) << c.what;
    EXPECT_EQ(words.Name(), "before") << c.what;
    EXPECT_EQ(words.NumSymbols(), 0u) << c.what;
  }
}

// A manager whose parameters leave out one of the model files.
std::shared_ptr<GrammarCompilerManager> ManagerWithout(const std::string& field) {
  // The field name is part of the file prefix, so that the managers made for different fields do
  // not share files.
  std::string text = grammar_test::ModelParamsText(
      "flow-without-" + field + "-", FlowDict(), grammar_test::ComposePhones());
  // Takes out the whole line of the field, newline included, so the parameter is unset rather than
  // empty. The pattern is not tied to the start of a line: the name given must not be the tail of
  // another field's name.
  text = std::regex_replace(text, std::regex(field + ": [^\n]*\n"), "");
  std::shared_ptr<GrammarCompilerManager> manager;
  Logged([&] {
    manager = std::make_shared<GrammarCompilerManager>(
        grammar_test::ParamsFromTextFile<GrammarCompilerParams>(
            text, "flow-without-" + field + ".params"));
  });
  return manager;
}

TEST(CompileFlowTest, LexiconPathsNeedThePhoneTableModelAndTree) {
  ResourceOptions no_grammar;
  no_grammar.grammar = false;
  const auto resources = FlowResources(kMultiKeyword, no_grammar);
  const struct {
    const char* field;
    const char* message;
  } cases[] = {{"phone_symbol_table", "has no phone table"},
               {"transition_model", "has no transition model"},
               {"tree", "has no tree"}};
  // One run per removed file, with the same keyword and resources, so the message in the log can
  // be traced to that file alone. The result's graph must still have no states.
  for (const auto& c : cases) {
    const FlowResult r =
        RunFlow({{"KEYWORD", {"ab"}}}, *resources, ManagerWithout(c.field));
    EXPECT_FALSE(r.ok) << c.field;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << c.field << r.log;
    EXPECT_EQ(r.graph.NumStates(), 0) << c.field;
  }
}

TEST(CompileFlowTest, ToolkitErrorOfTheModelIsCaughtAndReported) {
  // The phone table knows "C" (phone 4); the topology and tree do not.
  std::vector<std::string> phones = grammar_test::ComposePhones();
  // The list holds "<eps>", "SIL", "A" and "B", so "C" gets number 4, the phone named in the
  // expected message. Only the phone table and the dictionary learn of it.
  phones.push_back("C");
  PronunciationDict dict = FlowDict();
  dict["CA"] = {"C A"};
  std::string text = grammar_test::ModelParamsText("flow-uncovered-", dict, phones);
  const std::string tree = TempPath("flow-uncovered-tree.txt");
  ASSERT_TRUE(File::WriteStringToFile(grammar_test::CentralPhoneTree(3), tree, false));
  // The pattern stops before the newline, so the tree line is replaced in place and the parameters
  // after it stay on lines of their own.
  text = std::regex_replace(text, std::regex("tree: [^\n]*"), "tree: \"" + tree + "\"");
  const auto manager = std::make_shared<GrammarCompilerManager>(
      grammar_test::ParamsFromTextFile<GrammarCompilerParams>(
          text, "flow-uncovered.params"));
  ResourceOptions no_grammar;
  no_grammar.grammar = false;
  const auto resources = FlowResources(kMultiKeyword, no_grammar);
  const FlowResult r = RunFlow({{"KEYWORD", {"ca"}}}, *resources, manager);
  EXPECT_FALSE(r.ok);
  // The toolkit's error must end in a logged message and a false result, with the process still
  // running and the graph still empty.
  EXPECT_NE(r.log.find("The compilation failed: ERROR"), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("phone 4 not covered"), std::string::npos) << r.log;
  EXPECT_EQ(r.graph.NumStates(), 0);
}

TEST(CompileFlowTest, StaticClgWritesTheArcTypesOfItsInputLabels) {
  ResourceOptions options;
  options.grammar = false;
  options.arcs = TempPath("flow-static.arcs");
  const auto resources = FlowResources(kStaticClgMultiKeyword, options);
  const FlowResult r = RunFlow({{"KEYWORD", {"ab", "ba"}}}, *resources);
  ASSERT_TRUE(r.ok) << r.log;
  ASSERT_GT(r.graph.NumStates(), 0);
  std::vector<Graph*> hmms;
  ASSERT_TRUE(fst::ReadFstArcTypes(options.arcs, &hmms, 1.0f, false));
  // The bound is one less than the number of graphs read, so the check below also demands that no
  // arc uses the last of them. With five graphs, for example, labels 0 to 3 would be allowed.
  const int num_types = static_cast<int>(hmms.size()) - 1;
  // ReadFstArcTypes hands out raw pointers that the caller has to delete; only the count is needed
  // here, so they go at once.
  for (Graph* g : hmms) delete g;
  for (const fst_test::ArcRow& arc : fst_test::ArcsOf(r.graph)) {
    EXPECT_LT(arc.ilabel, num_types);
  }
  EXPECT_NE(r.words.Find("ab"), fst::kNoSymbol);
}

// The keyword loop of a static CLG with a garbage graph lets silence come
// before and after the keywords: it reads the silence phone. The word table
// gives "!SIL" the number of phone A, so a loop that took the word's
// number for a phone would loop on A.
TEST(CompileFlowTest, StaticClgKeywordLoopRepeatsOnlySilence) {
  ResourceOptions options;
  options.grammar = false;
  options.garbage = true;
  options.arcs = TempPath("flow-static-loop.arcs");
  // "!SIL" comes third and so gets number 2, which is also the number of phone A. With
  // kFlowSymbols it would be 1, and a mix-up of word and phone numbers would not show up as a loop
  // on A.
  options.symbols = {"<eps>", "$root", "!SIL", "$contact", "$app",
                     "$phone_num"};
  const auto resources = FlowResources(kStaticClgMultiKeyword, options);
  const FlowResult r = RunFlow({{"KEYWORD", {"ab", "ba"}}}, *resources);
  ASSERT_TRUE(r.ok) << r.log;
  const kaldi::TransitionModel& model = FlowModel();
  const std::vector<std::string>& phones = grammar_test::ComposePhones();
  const int sil_phone = static_cast<int>(
      std::find(phones.begin(), phones.end(), "SIL") - phones.begin());
  // Checks the premise of the test: if the two numbers stopped being equal, the final check could
  // pass without proving anything.
  ASSERT_EQ(r.words.Find("!SIL"),
            std::find(phones.begin(), phones.end(), "A") - phones.begin());
  std::vector<Graph*> hmms;
  ASSERT_TRUE(fst::ReadFstArcTypes(options.arcs, &hmms, 1.0f, false));
  // The phones whose HMMs the graph's self-loops repeat.
  std::set<int> looped;
  for (const fst_test::ArcRow& arc : fst_test::ArcsOf(r.graph)) {
    // Only arcs that return to their own state and read a real label count. Label 0 is epsilon and
    // stands for no HMM.
    if (arc.from != arc.to || arc.ilabel == 0) continue;
    ASSERT_LT(arc.ilabel, static_cast<int>(hmms.size()));
    for (const fst_test::ArcRow& hmm_arc : fst_test::ArcsOf(*hmms[arc.ilabel])) {
      // Epsilon arcs inside the HMM are skipped, because 0 is not a transition id and the model
      // has no phone for it.
      if (hmm_arc.ilabel != 0) {
        looped.insert(model.TransitionIdToPhone(hmm_arc.ilabel));
      }
    }
  }
  for (Graph* g : hmms) delete g;
  // The set must equal silence exactly, so the test fails for a loop on another phone and also
  // when no loop is found at all.
  EXPECT_EQ(looped, std::set<int>{sil_phone});
}

TEST(CompileFlowTest, WithoutSymbolTableTheGraphIsStillMade) {
  ResourceOptions options;
  options.grammar = false;
  const auto resources = FlowResources(kMultiKeyword, options);
  GrammarCompilerImpl compiler(FlowManager());
  Graph graph;
  bool ok = false;
  // The word table is an optional output: with a null pointer the compile still succeeds and fills
  // the graph.
  Logged([&] { ok = compiler.Compile({{"KEYWORD", {"ab"}}}, *resources, &graph, nullptr); });
  EXPECT_TRUE(ok);
  EXPECT_GT(graph.NumStates(), 0);
}

TEST(CompileFlowTest, StepTimesFromVerboseLevelOneTotalAlways) {
  ResourceOptions options;
  options.grammar = false;
  const auto resources = FlowResources(kMultiKeyword, options);
  // The verbosity flag is global to the process, so it is saved here and put back at the end. The
  // loop uses EXPECT and not ASSERT, so that a failed count still reaches the line that restores
  // it.
  const int saved = FLAGS_v;
  for (int level : {0, 1}) {
    FLAGS_v = level;
    const FlowResult r = RunFlow({{"KEYWORD", {"ab"}}}, *resources);
    // The level doubles as the expected count: no step line at level 0, one at level 1. The total
    // time is expected once at both levels.
    EXPECT_EQ(CountOf(r.log, "make grammar take: "), level) << r.log;
    EXPECT_EQ(CountOf(r.log, "make lexicon take: "), level) << r.log;
    EXPECT_EQ(CountOf(r.log, "compile hclg used time: "), 1) << r.log;
  }
  FLAGS_v = saved;
}

// Output paths of the file-writing flows, under a fresh prefix.
CompilerResourceParams FileParams(const std::string& prefix,
                                  OfflineModelType type = kMultiKeyword) {
  ResourceOptions options;
  options.grammar = false;
  CompilerResourceParams params = FlowParams(type, options);
  params.set_hclg(TempPath(prefix + ".hclg"));
  params.set_short_hclg(TempPath(prefix + ".short"));
  params.set_word_symboltable_output(TempPath(prefix + ".words"));
  params.set_pron_cache(TempPath(prefix + ".cache"));
  // Files left by an earlier run are removed, because tests take the existence of a file as proof
  // that this compile wrote it. Where there is no file, remove simply fails and the result is
  // ignored.
  for (const std::string& path :
       {params.hclg(), params.short_hclg(), params.word_symboltable_output(),
        params.pron_cache()}) {
    std::remove(path.c_str());
  }
  return params;
}

TEST(CompileToFilesTest, WritesTheGraphItsShortCopyTheTableAndTheCache) {
  const CompilerResourceParams params = FileParams("files");
  const SlotWordLists slots = {{"KEYWORD", {"ab", "ba"}}};
  GrammarCompilerImpl compiler(FlowManager());
  bool ok = false;
  const std::string log = Logged([&] { ok = compiler.Compile(slots, params); });
  ASSERT_TRUE(ok) << log;
  ResourceOptions in_memory;
  in_memory.grammar = false;
  // The same lists are compiled in memory as the reference for the file. The temporary resources
  // live until the end of this statement, which covers the whole run.
  const FlowResult expected = RunFlow(slots, *FlowResources(kMultiKeyword, in_memory));
  std::unique_ptr<fst::StdFst> graph = ReadFst<fst::StdArc>(params.hclg());
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->Type(), "const");
  EXPECT_TRUE(fst::Equal(*graph, expected.graph));
  const std::string short_bytes = fst_test::ReadFileBytes(params.short_hclg());
  // OpenFst puts the arc type's name in the file header, so finding "short_ios" in the raw bytes
  // shows which arcs the copy was written with.
  EXPECT_NE(short_bytes.find("short_ios"), std::string::npos);
  std::unique_ptr<fst::SymbolTable> words;
  Logged([&] { words = GrammarUtil::LoadEncodedSymbolTable(params.word_symboltable_output()); });
  ASSERT_NE(words, nullptr);
  EXPECT_NE(words->Find("ab"), fst::kNoSymbol);
  // The table is one zlib stream at level 0 (stored): the symbol names
  // stand in it as they are.
  EXPECT_EQ(fst_test::RunPython(
                "import sys, zlib\n"
                "data = zlib.decompress(open(sys.argv[1], 'rb').read())\n"
                "print(b'ab' in data, b'$root' in data)\n",
                params.word_symboltable_output()),
            "True True\n");
  EXPECT_NE(fst_test::ReadFileBytes(params.word_symboltable_output()).find("$root"),
            std::string::npos);
  // The cache is made with null arguments because it only reads the file back. Its keys are the
  // words as given in the list, in lower case, and not the upper case keys of the dictionary.
  PronCache cache(nullptr, nullptr);
  Logged([&] { cache.Read(params.pron_cache()); });
  EXPECT_TRUE(cache.HasPronCache("ab"));
  EXPECT_TRUE(cache.HasPronCache("ba"));
  for (const char* line : {"Begin to write file : ", "Write file done : ",
                           "Begin to write symbol table : ",
                           "Begin to write pron cache : "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

TEST(CompileToFilesTest, FailedGraphWriteStopsBeforeTheOtherFiles) {
  CompilerResourceParams params = FileParams("full");
  // On Linux this device can be opened, but every write to it fails for lack of space. The failure
  // therefore comes while writing and is reported as false, unlike a file that cannot be opened,
  // which ends the process.
  params.set_hclg("/dev/full");
  GrammarCompilerImpl compiler(FlowManager());
  bool ok = true;
  const std::string log = Logged(
      [&] { ok = compiler.Compile(SlotWordLists{{"KEYWORD", {"ab"}}}, params); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Write file error : /dev/full"), std::string::npos) << log;
  // The graph is written first, so a failure there must leave neither the short copy nor the word
  // table behind.
  EXPECT_FALSE(File::Exists(params.short_hclg()));
  EXPECT_FALSE(File::Exists(params.word_symboltable_output()));
}

TEST(CompileToFilesDeathTest, UnopenableGraphFileEndsTheProcess) {
  CompilerResourceParams params = FileParams("unopenable");
  // The directory is not created, so the open itself fails. The death test runs the compile in a
  // child process, and the message is matched against what that child writes to stderr.
  params.set_hclg(TempPath("no-such-dir/graph.fst"));
  GrammarCompilerImpl compiler(FlowManager());
  EXPECT_DEATH(compiler.Compile(SlotWordLists{{"KEYWORD", {"ab"}}}, params),
               "Fst::Write: Can't open file: .*no-such-dir/graph.fst, ");
}

TEST(CompileToFilesTest, StatesBeyondTheConstRecordGiveACompactConstFile) {
  // A precompiled graph whose start has 256 output-epsilon arcs.
  const std::string dir = TempPath("flow-wide-precompiled");
  std::filesystem::create_directories(dir);
  std::vector<fst_test::ArcRow> arcs;
  // Labels 30 to 285 are all different and stay clear of garbage label 20 and the precompiled
  // label 21. Output 0 on each arc is what makes them output-epsilon arcs.
  for (int i = 0; i < 256; ++i) arcs.push_back({0, 30 + i, 0, 0.0f, 1});
  ASSERT_TRUE(WriteFst<fst::StdArc>(fst_test::Make(2, arcs, {{1, 0.0f}}),
                                    dir + "/precompiled.fst"));
  CompilerResourceParams params = FileParams("wide", kGeneral);
  // FileParams leaves the root grammar out, but the general type fails without one, so it is set
  // here. The general type is used because it unites the precompiled graphs with the grammar.
  params.set_grammar_fst(WriteRootGrammar());
  params.set_pre_compiled_model_dir(dir);
  params.clear_short_hclg();
  GrammarCompilerImpl compiler(FlowManager());
  bool ok = false;
  const std::string log = Logged(
      [&] { ok = compiler.Compile(SlotWordLists{{"CONTACT", {"ab"}}}, params); });
  ASSERT_TRUE(ok) << log;
  std::unique_ptr<fst::StdFst> graph = ReadFst<fst::StdArc>(params.hclg());
  ASSERT_NE(graph, nullptr);
  // The file type is chosen by the graph's contents: the small graph of the first file test is
  // written as "const", and this wide one as "compact-const".
  EXPECT_EQ(graph->Type(), "compact-const");
}

TEST(CompileToFilesTest, CodesCompileAsTheirSlotNames) {
  CompilerResourceParams by_code = FileParams("by-code", kContactsOnly);
  by_code.set_grammar_fst(WriteRootGrammar());
  CompilerResourceParams by_name = FileParams("by-name", kContactsOnly);
  by_name.set_grammar_fst(WriteRootGrammar());
  GrammarCompilerImpl compiler(FlowManager());
  Logged([&] {
    EXPECT_TRUE(compiler.Compile(CodeWordLists{{NonTerminalCode::CONTACT, {"ab"}}},
                                 by_code));
    EXPECT_TRUE(compiler.Compile(SlotWordLists{{"CONTACT", {"ab"}}}, by_name));
  });
  // Compares whole files, so states, arcs, labels and header must all agree whichever way the slot
  // is named. The check for emptiness is needed because two empty results would also be equal.
  EXPECT_EQ(fst_test::ReadFileBytes(by_code.hclg()),
            fst_test::ReadFileBytes(by_name.hclg()));
  EXPECT_FALSE(fst_test::ReadFileBytes(by_code.hclg()).empty());
}

TEST(CompileToFilesTest, SeveralGraphsShareOneWordTable) {
  CompilerResourceParams params = FileParams("several");
  const std::string first = TempPath("several-first.fst");
  const std::string second = TempPath("several-second.fst");
  GrammarCompilerImpl compiler(FlowManager());
  bool ok = false;
  const std::string log = Logged([&] {
    // Each entry gives a graph its own output path and word list, and the entries share one word
    // table. The second list has "ba" before "ab" on purpose: had "B" been compiled first, "ba"
    // would have got the lower number.
    ok = compiler.Compile(GraphWordLists{{"A", {first, {"ab"}}},
                                         {"B", {second, {"ba", "ab"}}}},
                          params);
  });
  ASSERT_TRUE(ok) << log;
  std::unique_ptr<fst::SymbolTable> words;
  Logged([&] { words = GrammarUtil::LoadEncodedSymbolTable(params.word_symboltable_output()); });
  ASSERT_NE(words, nullptr);
  // "ab" was added once, by the first graph, and the second reused it.
  const int64_t ab = words->Find("ab");
  ASSERT_NE(ab, fst::kNoSymbol);
  EXPECT_NE(words->Find("ba"), fst::kNoSymbol);
  EXPECT_LT(ab, words->Find("ba"));
  for (const std::string& path : {first, second}) {
    std::unique_ptr<fst::StdFst> graph = ReadFst<fst::StdArc>(path);
    ASSERT_NE(graph, nullptr) << path;
    // Both graphs must write the number that the shared table gives "ab"; a graph compiled against
    // a table of its own could carry a different one.
    std::set<int> outputs;
    for (const fst_test::ArcRow& arc : fst_test::ArcsOf(*graph)) outputs.insert(arc.olabel);
    EXPECT_TRUE(outputs.count(static_cast<int>(ab))) << path;
  }
  EXPECT_EQ(CountOf(log, "Begin to write symbol table : "), 1);

  // With no graphs to make, the compile succeeds but writes no word table.
  CompilerResourceParams empty = FileParams("several-empty");
  EXPECT_TRUE(compiler.Compile(GraphWordLists{}, empty));
  EXPECT_FALSE(File::Exists(empty.word_symboltable_output()));
}

TEST(CompileToFilesTest, SingleListConstructions) {
  GrammarCompilerImpl compiler(FlowManager());
  fst::SymbolTable words("words");
  // AddSymbol numbers from 0 in order of insertion, so "<eps>" gets 0, as OpenFst requires of
  // epsilon, and the rest get the same numbers as in the table files.
  for (const std::string& symbol : kFlowSymbols) words.AddSymbol(symbol);
  const std::string grammar_path = TempPath("single-grammar.fst");
  // Removes an old file first, so that reading the grammar back proves that this call wrote it.
  std::remove(grammar_path.c_str());
  Graph hclg;
  bool ok = false;
  Logged([&] {
    ok = compiler.ConstructHCLGFst({"ab"}, static_cast<ModelType>(kMultiKeyword),
                                   0.0f, &words, &hclg, grammar_path);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(WordsFor(hclg, TransitionIds(FlowModel(), {"A", "B"}, 0), words),
            std::set<std::string>{"ab"});
  std::unique_ptr<fst::StdFst> grammar = ReadFst<fst::StdArc>(grammar_path);
  ASSERT_NE(grammar, nullptr);
  EXPECT_EQ(grammar->Type(), "vector");

  // Whatever type is given, the garbage component graph with its tag.
  Graph garbage;
  Graph expected;
  // Each of the two constructions adds words to its table. Starting from equal copies, they hand
  // out the same numbers, which the exact comparison of the graphs needs.
  fst::SymbolTable garbage_words = words;
  fst::SymbolTable expected_words = words;
  Logged([&] {
    EXPECT_TRUE(compiler.ConstructGrammarFst(
        {"ba"}, static_cast<ModelType>(kContactsOnly), 0.5f, &garbage_words,
        &garbage));
    compiler.MakeComponentFst({"ba"}, kGarbage, 0.5f, &expected_words, nullptr,
                              &expected);
  });
  EXPECT_TRUE(fst::Equal(garbage, expected));
  EXPECT_NE(garbage_words.Find("GARBAGE"), fst::kNoSymbol);
}

}  // namespace
}  // namespace zelvar

/*
 * Writes small graphs, symbol tables, relabel files and a context tree into the test's temporary
 * directory, names them in parameter messages, builds the two managers from those messages and
 * checks what the accessors return. Loading happens in the constructors, so a test must have its
 * files written and closed before it constructs a manager. Failing input is checked in two ways:
 * through the captured log where construction goes on without the resource, and through death
 * tests where the process ends. Graphs are told apart by their number of states.
 */
#include "grammar/compiler_resource_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/transition-model.h"
#include "engine/online/graph_manager/relabel_file.h"
#include "engine/tree/context-dep.h"
#include "grammar/compiler_resources_for_test.h"
#include "pron/pron_cache.h"
#include "util/kaldi-io.h"

namespace zelvar {
namespace {

using grammar_test::ModelParamsText;
using grammar_test::ParamsFromTextFile;
using grammar_test::TempPath;
using grammar_test::WriteEncodedTable;
using grammar_test::WriteRelabel;

typedef CompilerResourceManager::Graph Graph;

using g2p_test::Logged;

bool Contains(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// A chain graph of `states` states (the count tells graphs apart).
std::string WriteChain(int states, const std::string& path) {
  Graph graph;
  for (int s = 0; s < states; ++s) graph.AddState();
  graph.SetStart(0);
  // Labels start at 1 because 0 is epsilon: three states give arcs 0 to 1 with label 1 and 1 to 2
  // with label 2. `states` must be at least 1, since state 0 becomes the start and state `states -
  // 1` the final one.
  for (int s = 0; s + 1 < states; ++s) graph.AddArc(s, fst::StdArc(s + 1, s + 1, 0, s + 1));
  graph.SetFinal(states - 1, 0);
  EXPECT_TRUE(WriteFst<fst::StdArc>(graph, path));
  return path;
}

// `name` passes through TempPath, so "precompiled/x" lands inside the directory that
// FreshDir("precompiled") made; that directory has to exist first. Returning the path lets a call
// stand directly in a parameter or a case table.
std::string WriteText(const std::string& text, const std::string& name) {
  const std::string path = TempPath(name);
  EXPECT_TRUE(File::WriteStringToFile(text, path, false));
  return path;
}

// An empty directory of the test's own, whatever an earlier run left.
std::string FreshDir(const std::string& name) {
  const std::string dir = TempPath(name);
  // The removal has to come first: create_directory returns false for a directory that already
  // exists, and leftover graphs would change the counts. remove_all accepts a missing path.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(std::filesystem::create_directory(dir)) << dir;
  return dir;
}

std::string WordTable() {
  // The static local writes the file once per process, and later calls just return its path. Keys
  // follow the list order from 0, so "hello" is 2 and "world" is 3.
  static const std::string path =
      WriteEncodedTable({"<eps>", "!SIL", "hello", "world"}, "words.bin");
  return path;
}

// Only the word table: everything else is left out.
CompilerResourceParams MinimalResourceParams() {
  CompilerResourceParams params;
  // An empty name makes Init skip the grammar graph; a non-empty one that does not read would end
  // the process.
  params.set_grammar_fst("");
  params.set_word_symboltable_input(WordTable());
  return params;
}

TEST(GrammarCompilerManagerTest, LoadsWhatTheParameterFileNames) {
  const auto params =
      ParamsFromTextFile<GrammarCompilerParams>(ModelParamsText(), "model.params");
  const GrammarCompilerManager manager(params);
  // Width 3 and position 1 here come from the header of the tree file, "ContextDependency 3 1".
  // The manager's own context_width and central_position, checked further down, are copied from
  // the parameters instead.
  ASSERT_NE(manager.context_dependency(), nullptr);
  EXPECT_EQ(manager.context_dependency()->ContextWidth(), 3);
  EXPECT_EQ(manager.context_dependency()->CentralPosition(), 1);
  ASSERT_NE(manager.transition_model(), nullptr);
  EXPECT_EQ(manager.transition_model()->NumTransitionIds(), 14);
  ASSERT_NE(manager.phone_symbols(), nullptr);
  EXPECT_EQ(manager.phone_symbols()->NumSymbols(), 5u);
  EXPECT_EQ(manager.phone_symbols()->Find("a_B"), 2);
  ASSERT_NE(manager.pron_cache(), nullptr);
  std::vector<std::vector<std::string>> prons;
  // The dictionary entry is "HELLO" with the single string "HH AH L OW"; the lower-case query
  // finds it and gets it back split into four phones.
  manager.pron_cache()->GetPron("hello", &prons);
  EXPECT_EQ(prons, (std::vector<std::vector<std::string>>{{"HH", "AH", "L", "OW"}}));
  EXPECT_FLOAT_EQ(manager.self_loop_scale(), 0.1f);
  EXPECT_EQ(manager.context_width(), 3);
  EXPECT_EQ(manager.central_position(), 1);
  // Follows from "a_B", key 2 of the default phone table.
  EXPECT_TRUE(manager.position_dependent_phones());
}

TEST(GrammarCompilerManagerTest, ReadsABinaryTree) {
  kaldi::ContextDependency tree;
  {
    // The inner scopes close each stream before the next step. That matters most for the output,
    // which must be complete on disk before the manager opens the same path.
    kaldi::Input input(grammar_test::WriteTree("text_tree.txt"));
    tree.Read(input.Stream(), false);
  }
  const std::string path = TempPath("binary_tree.bin");
  {
    // Opening with binary set to true writes the toolkit's binary header, from which ReadObject
    // learns the form; the same loader therefore takes text and binary trees.
    kaldi::Output output(path, true);
    tree.Write(output.Stream(), true);
  }
  GrammarCompilerParams params;
  // The mutable accessor marks the submessage as present even though none of its fields is set.
  params.mutable_pron_cache_params();
  params.set_tree(path);
  const GrammarCompilerManager manager(params);
  ASSERT_NE(manager.context_dependency(), nullptr);
  EXPECT_EQ(manager.context_dependency()->ContextWidth(), 3);
  // The pdf count is the highest leaf plus one, not the number of leaves: the tree has leaves 0 to
  // 4 and 41, which gives 42.
  EXPECT_EQ(manager.context_dependency()->NumPdfs(), 42);
}

TEST(GrammarCompilerManagerTest, PositionDependenceComesFromAWordBeginPhone) {
  struct Case {
    std::vector<std::string> phones;
    bool dependent;
  };
  // The match is on the exact last two characters. "a_BB" ends with "BB", "a_b" differs in case,
  // and the other position suffixes do not count. In the second case the match is the last symbol,
  // so the scan has to go on past "a_E" and "b_I".
  const Case cases[] = {
      {{"<eps>", "SIL", "a_B"}, true},
      {{"<eps>", "a_E", "b_I", "c_B"}, true},
      {{"<eps>", "a_BB", "bBB"}, false},
      {{"<eps>", "a_b"}, false},
      {{"<eps>", "a_I", "a_E", "a_S"}, false},
  };
  for (const Case& c : cases) {
    GrammarCompilerParams params;
    params.mutable_pron_cache_params();
    // Every case overwrites the same file, which works because the previous manager read its table
    // during construction.
    params.set_phone_symbol_table(WriteEncodedTable(c.phones, "phone_set.bin"));
    const GrammarCompilerManager manager(params);
    EXPECT_EQ(manager.position_dependent_phones(), c.dependent) << c.phones.back();
  }
}

TEST(GrammarCompilerManagerTest, ParametersLeftOutGiveNothing) {
  GrammarCompilerParams params;
  // A dictionary without a grapheme-to-phoneme model is not enough: Init wants both names
  // non-empty before it constructs a PronCache, so this path is not opened here.
  params.mutable_pron_cache_params()->set_dict_file(TempPath("dict.txt"));
  params.mutable_pron_cache_params()->set_g2p_fst("");
  const GrammarCompilerManager manager(params);
  EXPECT_EQ(manager.pron_cache(), nullptr);
  EXPECT_EQ(manager.phone_symbols(), nullptr);
  EXPECT_EQ(manager.context_dependency(), nullptr);
  EXPECT_EQ(manager.transition_model(), nullptr);
  EXPECT_FALSE(manager.position_dependent_phones());
  // The 2 and 1 are defaults of the parameter message; Init copies them over the zeros the class's
  // fields start with.
  EXPECT_EQ(manager.context_width(), 2);
  EXPECT_EQ(manager.central_position(), 1);
  EXPECT_EQ(manager.self_loop_scale(), 0.0f);
}

TEST(CompilerResourceManagerTest, LoadsWhatTheParameterFileNames) {
  const std::string dir = FreshDir("precompiled_all");
  WriteChain(4, dir + "/a.precompiled.fst");
  const std::string text =
      "model_type: kContactsOnly\n"
      "grammar_fst: \"" + WriteChain(3, TempPath("grammar.fst")) + "\"\n"
      "garbage_hclg: \"" + WriteChain(2, TempPath("garbage.fst")) + "\"\n"
      "word_symboltable_input: \"" + WordTable() + "\"\n"
      "hclg: \"out/hclg.fst\"\n"
      "word_symboltable_output: \"out/words.bin\"\n"
      "pron_cache: \"out/pron.cache\"\n"
      "pre_compiled_model_dir: \"" + dir + "\"\n"
      "relabel_ipairs: \"" + WriteRelabel("1\t5\n2\t3\n", "g.irelabel") + "\"\n"
      "short_hclg: \"out/short.fst\"\n"
      "garbage_words: \"" + WriteRelabel("1\t7\n2\t9\n3\t4\n", "garbage.words") + "\"\n"
      "arcs: \"out/arcs.fst\"\n";
  const auto params = ParamsFromTextFile<CompilerResourceParams>(text, "res.params");
  const CompilerResourceManager resources(params);
  ASSERT_NE(resources.grammar_fst(), nullptr);
  EXPECT_EQ(resources.grammar_fst()->NumStates(), 3);
  ASSERT_NE(resources.garbage_hclg(), nullptr);
  EXPECT_EQ(resources.garbage_hclg()->NumStates(), 2);
  ASSERT_NE(resources.word_symbols(), nullptr);
  EXPECT_EQ(resources.word_symbols()->Find("world"), 3);
  const std::unordered_map<uint16_t, uint16_t> relabel = {{1, 5}, {2, 3}};
  EXPECT_EQ(resources.relabel_ipairs(), relabel);
  // The ids come out in the iteration order of an unordered map, so they are sorted before
  // comparing: targets 7, 9 and 4 become 4, 7, 9.
  std::vector<uint16_t> garbage = resources.garbage_word_ids();
  std::sort(garbage.begin(), garbage.end());
  EXPECT_EQ(garbage, (std::vector<uint16_t>{4, 7, 9}));
  ASSERT_EQ(resources.precompiled_fsts().size(), 1u);
  EXPECT_EQ(resources.precompiled_fsts()[0]->NumStates(), 4);
  EXPECT_EQ(resources.model_type(), kContactsOnly);
  // Init stores the output paths as plain strings and opens none of them, so no "out" directory is
  // needed.
  EXPECT_EQ(resources.hclg_output(), "out/hclg.fst");
  EXPECT_EQ(resources.word_symbols_output(), "out/words.bin");
  EXPECT_EQ(resources.pron_cache_output(), "out/pron.cache");
  EXPECT_EQ(resources.short_hclg_output(), "out/short.fst");
  EXPECT_EQ(resources.arcs_output(), "out/arcs.fst");
}

TEST(CompilerResourceManagerTest, GarbageWordsAreTheSecondLabelsInMapOrder) {
  const std::string path = WriteRelabel("1\t7\n2\t9\n3\t4\n4\t9\n", "garbage2.words");
  // The standard fixes no iteration order for an unordered map, so the expected order is taken
  // from a second map of the same type filled by the same reader from the same file.
  std::unordered_map<uint16_t, uint16_t> pairs;
  ASSERT_TRUE(ReLabelFile::ReadBinaryFile(path, &pairs));
  std::vector<uint16_t> expected;
  for (const auto& pair : pairs) expected.push_back(pair.second);
  CompilerResourceParams params = MinimalResourceParams();
  params.set_garbage_words(path);
  const CompilerResourceManager resources(params);
  EXPECT_EQ(resources.garbage_word_ids(), expected);
  // Sources 2 and 4 both map to 9, and both entries are kept: the id list is not made unique.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 9), 2);
}

TEST(CompilerResourceManagerTest, MissingOrCorruptRelabelFileLeavesTheMapEmpty) {
  struct Case {
    std::string path;
    const char* error;
  };
  // The first two paths fail Init's existence check and get its own message. The third file
  // exists, so the error comes from the reader and is recognised by the file name in it. Its last
  // byte, 0x83, has the continuation bit set with no byte after it.
  const Case cases[] = {
      {TempPath("no_such.irelabel"), "Please provide a valid path for g.irelabel"},
      {"", "Please provide a valid path for g.irelabel"},
      // A varint cut short.
      {WriteText(std::string("\x05\x83", 2), "corrupt.irelabel"), "corrupt.irelabel"},
  };
  for (const Case& c : cases) {
    CompilerResourceParams params = MinimalResourceParams();
    params.set_relabel_ipairs(c.path);
    std::unique_ptr<CompilerResourceManager> resources;
    const std::string log = Logged(
        [&] { resources = std::make_unique<CompilerResourceManager>(params); });
    EXPECT_TRUE(resources->relabel_ipairs().empty()) << c.path;
    EXPECT_TRUE(Contains(log, c.error)) << log;
    // The log begins with the severity letter, so this also shows that nothing was logged before
    // the error. On an empty log, index 0 yields the terminating null character and the check
    // simply fails.
    EXPECT_EQ(log[0], 'E') << log;
  }
}

TEST(CompilerResourceManagerTest, OptionalResourcesThatDoNotReadStayEmpty) {
  CompilerResourceParams params = MinimalResourceParams();
  params.set_garbage_hclg(TempPath("no_garbage.fst"));
  params.set_garbage_words(TempPath("no_garbage.words"));
  params.set_pre_compiled_model_dir(TempPath("no_precompiled_dir"));
  const CompilerResourceManager resources(params);
  EXPECT_EQ(resources.grammar_fst(), nullptr);
  EXPECT_EQ(resources.garbage_hclg(), nullptr);
  EXPECT_TRUE(resources.garbage_word_ids().empty());
  EXPECT_TRUE(resources.precompiled_fsts().empty());
  // No model type was set, so this is the parameter message's default passed through the cast in
  // model_type().
  EXPECT_EQ(resources.model_type(), kGeneral);
  EXPECT_EQ(resources.hclg_output(), "");
}

TEST(CompilerResourceManagerTest, PrecompiledGraphsInListingOrder) {
  const std::string dir = FreshDir("precompiled");
  WriteChain(2, dir + "/x.precompiled.fst");
  WriteChain(3, dir + "/precompiled.fst");
  WriteChain(4, dir + "/precompiled.fst.bak");
  WriteText("not a graph", "precompiled/bad.precompiled.fst");
  // A dangling link has a matching name but cannot be opened, which produces the "Can't open file"
  // line checked below. The garbled file, by contrast, opens and then fails while being read.
  ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/gone.precompiled.fst").c_str()), 0);
  ASSERT_TRUE(File::RecursivelyCreateDir(dir + "/sub.precompiled.fst", 0755));
  std::vector<std::string> listed;
  ASSERT_TRUE(File::GetFilesInDir(dir, &listed));
  std::vector<int> expected;
  // Directory order is up to the file system, so the expected state counts follow an actual
  // listing. The leading slash in the patterns keeps "/precompiled.fst" from also matching
  // "x.precompiled.fst".
  for (const std::string& path : listed) {
    if (EndWith(path, "/x.precompiled.fst")) expected.push_back(2);
    if (EndWith(path, "/precompiled.fst")) expected.push_back(3);
  }
  // Without this, a listing that missed a graph would shorten both vectors alike and the
  // comparison would still pass.
  ASSERT_EQ(expected.size(), 2u);
  CompilerResourceParams params = MinimalResourceParams();
  params.set_pre_compiled_model_dir(dir);
  std::unique_ptr<CompilerResourceManager> resources;
  const std::string log =
      Logged([&] { resources = std::make_unique<CompilerResourceManager>(params); });
  std::vector<int> states;
  for (const auto& graph : resources->precompiled_fsts()) {
    ASSERT_NE(graph, nullptr);
    states.push_back(graph->NumStates());
  }
  EXPECT_EQ(states, expected);
  EXPECT_TRUE(Contains(log, "ExpandedFst::Read: Can't open file: " + dir +
                                "/gone.precompiled.fst"))
      << log;
  EXPECT_TRUE(Contains(log, "bad.precompiled.fst")) << log;
}

TEST(CompilerResourceManagerTest, TextWordTable) {
  CompilerResourceParams params = MinimalResourceParams();
  // With the flag's default the encoded WordTable is read; false sends the path to the graph
  // library's text reader instead.
  params.set_binary_symbol_table(false);
  params.set_word_symboltable_input(WriteText("<eps>\t0\nhello\t4\nworld\t9\n", "words.txt"));
  const CompilerResourceManager resources(params);
  EXPECT_EQ(resources.word_symbols()->Find("world"), 9);
  // Keys are taken from the file and may have gaps: the highest is 9, yet there are three symbols.
  EXPECT_EQ(resources.word_symbols()->NumSymbols(), 3u);
}

TEST(CompilerResourceManagerDeathTest, MissingRequiredResourcesEndTheProcess) {
  struct Case {
    const char* name;
    std::string grammar;
    std::string words;
    bool encoded;
    std::string message;
  };
  const std::string missing_words = TempPath("no_words.bin");
  // Init reads the grammar graph before the word table, so the first case stops there despite its
  // good table. The others leave the graph name empty to reach the word table. The negative key is
  // refused by the text reader's options, which turns the whole table into null.
  const Case cases[] = {
      {"grammar", TempPath("no_grammar.fst"), WordTable(), true,
       "Please provide a valid path for grammar fst!"},
      {"missing encoded", "", missing_words, true, "Could not read: " + missing_words},
      {"garbled encoded", "", WriteText("garbled", "garbled_words.bin"), true,
       "Please provide a valid path for word symbols!"},
      {"missing text", "", TempPath("no_words.txt"), false,
       "Please provide a valid path for word symbols!"},
      {"negative key", "", WriteText("<eps>\t0\nbad\t-3\n", "negative.txt"), false,
       "Please provide a valid path for word symbols!"},
  };
  for (const Case& c : cases) {
    CompilerResourceParams params;
    params.set_grammar_fst(c.grammar);
    params.set_word_symboltable_input(c.words);
    params.set_binary_symbol_table(c.encoded);
    // The constructor runs in a child process, so the loop continues after each death. The message
    // is a regular expression searched for within the child's stderr, so other log lines around it
    // do no harm.
    EXPECT_DEATH(CompilerResourceManager resources(params), c.message) << c.name;
  }
}

}  // namespace
}  // namespace zelvar

// Test helper: the files the grammar compiler's managers load, written into
// the test program's temporary directory, and the text-format parameter
// files that name them. Test programs only.
#ifndef GRAMMAR_COMPILER_RESOURCES_FOR_TEST_H_
#define GRAMMAR_COMPILER_RESOURCES_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "engine/online/graph_manager/relabel_file.h"
#include "grammar/grammar_util.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/proto/grammar_compiler_params.pb.h"
#include "pron/g2p_model_for_test.h"

namespace zelvar {
namespace grammar_test {

inline std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/grammar-" + name;
}

// The committed test transition model: 14 transition ids (phones 1 and 2
// with three emitting states of two transitions, phone 3 with one).
inline std::string TransitionModelPath() {
  const char* dir = std::getenv("ZELVAR_TESTDATA");
  return std::string(dir == nullptr ? "testdata" : dir) + "/transition-model.txt";
}

// A triphone tree (N = 3, P = 1) in text form.
inline std::string WriteTree(const std::string& name) {
  const std::string path = TempPath(name);
  EXPECT_TRUE(File::WriteStringToFile(
      "ContextDependency 3 1 ToPdf TE -1 2 ( TE 1 3 ( NULL SE 0 [ 0 2 ]\n"
      "{ CE 0 CE 1 } \nCE 2 ) \nTE 1 3 ( NULL CE 3 SE 2 [ 1 ]\n"
      "{ CE 4 CE 41 } \n) \n) \nEndContextDependency ",
      path, false));
  return path;
}

// An encoded symbol table of `symbols`, keys 0, 1, ... in order.
inline std::string WriteEncodedTable(const std::vector<std::string>& symbols,
                                     const std::string& name) {
  fst::SymbolTable table("test");
  for (const std::string& symbol : symbols) table.AddSymbol(symbol);
  const std::string path = TempPath(name);
  GrammarUtil::SaveEncodedSymbolTable(table, path, -1);
  return path;
}

// The dictionary and phone table of ModelParamsText's default model.
inline PronunciationDict DefaultTestDict() {
  return {{"HELLO", {"HH AH L OW"}},
          {"CAT", {"K AE T"}},
          {"'S", {"S", "Z"}},
          {"1", {"y i1"}}};
}
inline std::vector<std::string> DefaultTestPhones() {
  return {"<eps>", "SIL", "a_B", "a_E", "b_I"};
}

// The model-side files: a scrambled dictionary (by default DefaultTestDict),
// the tiny grapheme-to-phoneme model, a possessive file and a cache file
// (the cache file holds the word "zelvar", the possessive file gives "IH Z"
// after a final T, and "'S" has two readings), a phone table (by default
// the position-dependent DefaultTestPhones), the tree and the transition
// model. File names begin with `prefix`, so that test programs running at
// the same time keep their files apart. Returns the parameters' text form.
inline std::string ModelParamsText(
    const std::string& prefix = "",
    const PronunciationDict& dictionary = DefaultTestDict(),
    const std::vector<std::string>& phone_symbols = DefaultTestPhones()) {
  const std::string dict = TempPath(prefix + "dict.txt");
  GrammarUtil::SaveDict(dict, dictionary, true);
  const std::string g2p = TempPath(prefix + "g2p.fst");
  EXPECT_TRUE(g2p_test::WriteG2pModel(g2p_test::MakeG2pModel(g2p_test::TinyRules()), g2p));
  const std::string possessive = TempPath(prefix + "possessive.txt");
  EXPECT_TRUE(File::WriteStringToFile("T\tIH,Z\n", possessive, false));
  const std::string cache = TempPath(prefix + "model.cache");
  GrammarUtil::SaveDict(cache, {{"zelvar", {"Z EH L"}}}, true);
  const std::string phones = WriteEncodedTable(phone_symbols, prefix + "phones.bin");
  return "pron_cache_params {\n"
         "  dict_file: \"" + dict + "\"\n"
         "  g2p_fst: \"" + g2p + "\"\n"
         "  possessive_type_file: \"" + possessive + "\"\n"
         "  pronunciation_rpath: \"" + cache + "\"\n"
         "}\n"
         "phone_symbol_table: \"" + phones + "\"\n"
         "tree: \"" + WriteTree(prefix + "tree.txt") + "\"\n"
         "transition_model: \"" + TransitionModelPath() + "\"\n"
         "self_loop_scale: 0.1\n"
         "context_width: 3\n"
         "center_position: 1\n";
}

// A binary relabel-pair file from its text form ("source TAB target"
// lines).
inline std::string WriteRelabel(const std::string& text, const std::string& name) {
  const std::string text_path = TempPath(name + ".txt");
  EXPECT_TRUE(File::WriteStringToFile(text, text_path, false));
  const std::string path = TempPath(name);
  EXPECT_TRUE(ReLabelFile::TextToBin(text_path, path));
  return path;
}

// Parses parameters written to a text file, as their users read them.
template <typename Params>
Params ParamsFromTextFile(const std::string& text, const std::string& name) {
  const std::string path = TempPath(name);
  EXPECT_TRUE(File::WriteStringToFile(text, path, false));
  Params params;
  EXPECT_TRUE(ReadProtoFromTextFile(path, &params)) << text;
  return params;
}

}  // namespace grammar_test
}  // namespace zelvar

#endif  // GRAMMAR_COMPILER_RESOURCES_FOR_TEST_H_

// Test support for grammar compilation over the demo model: the files the
// compiler needs that the demo does not ship (a word table with the
// grammar's symbols and one "<phone>_PHONE" word per phone, a root grammar that loops over one slot, a dictionary
// of the tone words, an encoded phone table, a tree and a
// grapheme-to-phoneme model), written into the test's temporary directory,
// and the parameters that name them. Test programs only.
//
//   const DemoCompilerFiles files = WriteDemoCompilerFiles("x-", kGeneral, "TONES");
//   GrammarCompiler compiler(std::make_shared<GrammarCompilerManager>(files.compiler));
#ifndef TESTDATA_DEMO_DEMO_GRAMMAR_FOR_TEST_H_
#define TESTDATA_DEMO_DEMO_GRAMMAR_FOR_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "grammar/grammar_util.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/proto/grammar_compiler_params.pb.h"
#include "pron/g2p_model_for_test.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"

namespace zelvar {
namespace demo {

struct DemoCompilerFiles {
  GrammarCompilerParams compiler;
  CompilerResourceParams resources;
};

// The phones of a compiled demo graph: the number of the silence phone
// (that of the model's transition model) and the tree's context width. Its
// central position is the compiler's default, 1, where the width allows:
// left context only at width 2, one phone on either side at width 3.
struct DemoPhones {
  int32_t silence_phone = kSilencePhone;
  int32_t context_width = 1;
  int32_t central_position() const { return std::min(context_width - 1, 1); }
};

// The phone symbols of the demo: "<eps>", "SIL" at the silence phone, "T0",
// "T1", ... at TonePhone(t), fillers ("UNUSED<n>") for the unused numbers
// below the highest.
inline std::vector<std::string> DemoPhoneSymbols(
    const DemoPhones& layout = {}) {
  const int32_t last =
      std::max(TonePhone(NumTones() - 1), layout.silence_phone);
  std::vector<std::string> phones = {"<eps>"};
  for (int32_t phone = 1; phone <= last; ++phone) {
    const int32_t tone = phone - kFirstTonePhone;
    phones.push_back(phone == layout.silence_phone ? "SIL"
                     : tone >= 0 && tone < NumTones()
                         ? "T" + std::to_string(tone)
                         : "UNUSED" + std::to_string(phone));
  }
  return phones;
}

// The tree of the demo's transition model: the context width and central
// position of `layout`, each phone's one pdf class mapped to that phone's
// pdf whatever its context.
inline std::string DemoTreeText(const DemoPhones& layout = {}) {
  const std::vector<std::string> phones = DemoPhoneSymbols(layout);
  const int32_t centre = layout.central_position();
  const int32_t size = static_cast<int32_t>(phones.size());
  std::string text = "ContextDependency " +
                     std::to_string(layout.context_width) + " " +
                     std::to_string(centre) + " ToPdf TE " +
                     std::to_string(centre) + " " + std::to_string(size) +
                     " ( NULL";
  for (int32_t phone = 1; phone < size; ++phone) {
    const int32_t tone = phone - kFirstTonePhone;
    if (phone == layout.silence_phone) {
      text += " CE " + std::to_string(kSilencePdf);
    } else if (tone >= 0 && tone < NumTones()) {
      text += " CE " + std::to_string(TonePdf(tone));
    } else {
      text += " NULL";
    }
  }
  return text + " ) EndContextDependency ";
}

// `text` with every byte passed through `convert` (::toupper, ::tolower).
inline std::string DemoAsciiCase(std::string text, int (*convert)(int)) {
  for (char& c : text) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
  return text;
}

// A demo word's tone phones, separated by spaces ("T1 T3 T0").
inline std::string DemoPronunciation(const Word& word) {
  std::string phones;
  for (int32_t tone : word.tones) {
    phones += (phones.empty() ? "T" : " T") + std::to_string(tone);
  }
  return phones;
}

// The demo's words keyed in upper case (the cache looks words of letters up
// so), each read as its tone phones.
inline PronunciationDict DemoDictionary() {
  PronunciationDict dict;
  for (const Word& word : Words()) {
    dict[DemoAsciiCase(word.name, ::toupper)].insert(DemoPronunciation(word));
  }
  return dict;
}

// Writes the files, named "<temp dir>/<prefix>...", and returns the
// compiler's parameters (the demo's transition model, the phones and
// context of `layout`) and resources of `type` whose grammar graph is a root
// that loops over the non-terminal of `slot` ("$" + the slot in lower case).
inline DemoCompilerFiles WriteDemoCompilerFiles(const std::string& prefix,
                                                OfflineModelType type,
                                                const std::string& slot,
                                                const DemoPhones& layout = {}) {
  const std::string base = ::testing::TempDir() + "/" + prefix;
  fst::SymbolTable words("demo-grammar-words");
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("!SIL");
  const int64_t root = words.AddSymbol("$root");
  const int64_t slot_label = words.AddSymbol("$" + DemoAsciiCase(slot, ::tolower));
  // Replace graphs (kPoi) spell a name the table lacks by these words.
  for (const std::string& phone : DemoPhoneSymbols(layout)) {
    if (phone != "<eps>") words.AddSymbol(phone + "_PHONE");
  }
  EXPECT_GT(root, 0);
  DemoCompilerFiles files;
  const std::string word_path = base + "words.bin";
  GrammarUtil::SaveEncodedSymbolTable(words, word_path, -1);

  fst::StdVectorFst grammar;
  const int loop = grammar.AddState();
  grammar.SetStart(loop);
  grammar.SetFinal(loop, 0.0f);
  grammar.AddArc(loop, fst::StdArc(slot_label, slot_label, 0.0f, loop));
  const std::string grammar_path = base + "grammar.fst";
  EXPECT_TRUE(WriteFst<fst::StdArc>(grammar, grammar_path));

  fst::SymbolTable phones("demo-grammar-phones");
  for (const std::string& phone : DemoPhoneSymbols(layout)) {
    phones.AddSymbol(phone);
  }
  const std::string phone_path = base + "phones.bin";
  GrammarUtil::SaveEncodedSymbolTable(phones, phone_path, -1);

  const std::string dict_path = base + "dict.txt";
  GrammarUtil::SaveDict(dict_path, DemoDictionary(), true);
  const std::string g2p_path = base + "g2p.fst";
  EXPECT_TRUE(g2p_test::WriteG2pModel(
      g2p_test::MakeG2pModel(g2p_test::TinyRules()), g2p_path));
  const std::string tree_path = base + "tree.txt";
  EXPECT_TRUE(File::WriteStringToFile(DemoTreeText(layout), tree_path, false));

  PronCacheParams* cache = files.compiler.mutable_pron_cache_params();
  cache->set_dict_file(dict_path);
  cache->set_g2p_fst(g2p_path);
  files.compiler.set_phone_symbol_table(phone_path);
  files.compiler.set_transition_model(DemoDir() + "/acoustic.mdl");
  files.compiler.set_tree(tree_path);
  files.compiler.set_self_loop_scale(1.0f);
  files.compiler.set_context_width(layout.context_width);
  files.compiler.set_center_position(layout.central_position());

  files.resources.set_model_type(type);
  files.resources.set_grammar_fst(grammar_path);
  files.resources.set_word_symboltable_input(word_path);
  return files;
}

}  // namespace demo
}  // namespace zelvar

#endif  // TESTDATA_DEMO_DEMO_GRAMMAR_FOR_TEST_H_

/*
 * Tests what a grammar compiler shares with the manager it is built on, and how its symbol-table
 * helpers answer. A compiler made from parameters uses its manager's pronunciation cache, while
 * one made on an existing manager gets its own cache, seeded from the manager's, and its own phone
 * table. The lookup tests run on an empty manager, since a word table is all those calls need. The
 * last test joins these rules: two threads work over the same managers, which must come out
 * unchanged.
 */
#include "grammar/grammar_compiler_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_lite.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "pron/pron_cache.h"

namespace zelvar {
namespace {

using grammar_test::ModelParamsText;
using grammar_test::ParamsFromTextFile;

typedef std::vector<std::vector<std::string>> Prons;

// The parameters are made on the first call; the static then serves later calls, and returning by
// value gives each caller a copy it may change.
GrammarCompilerParams ModelParams() {
  static const GrammarCompilerParams params =
      ParamsFromTextFile<GrammarCompilerParams>(ModelParamsText(), "model.params");
  return params;
}

// A manager without any resource.
std::shared_ptr<GrammarCompilerManager> EmptyManager() {
  GrammarCompilerParams params;
  params.mutable_pron_cache_params();
  return std::make_shared<GrammarCompilerManager>(params);
}

TEST(GrammarCompilerImplTest, CompilerFromParametersSharesItsManagersCache) {
  const GrammarCompilerImpl first(ModelParams());
  ASSERT_NE(first.pron_cache(), nullptr);
  EXPECT_EQ(first.pron_cache(), first.manager()->pron_cache());
  Prons prons;
  first.pron_cache()->GetPron("cat", &prons);
  EXPECT_TRUE(first.manager()->pron_cache()->HasPronCache("cat"));

  // A compiler on the same manager fills a cache of its own.
  const GrammarCompilerImpl second(first.manager());
  ASSERT_NE(second.pron_cache(), nullptr);
  EXPECT_NE(second.pron_cache(), first.pron_cache());
  second.pron_cache()->GetPron("hello", &prons);
  // prons still holds what the earlier call left in it, so this also requires GetPron to replace
  // the content and not append to it.
  EXPECT_EQ(prons, (Prons{{"HH", "AH", "L", "OW"}}));
  EXPECT_FALSE(first.pron_cache()->HasPronCache("hello"));
  // It starts with what the first cache held.
  EXPECT_TRUE(second.pron_cache()->HasPronCache("cat"));
}

TEST(GrammarCompilerImplTest, CompilerOnASharedManagerKeepsConfiguredPronunciations) {
  const auto manager = std::make_shared<GrammarCompilerManager>(ModelParams());
  const GrammarCompilerImpl compiler(manager);
  struct Case {
    const char* word;
    Prons prons;
  };
  const Case cases[] = {
      {"zelvar", {{"Z", "EH", "L"}}},             // only in the cache file
      {"cat's", {{"K", "AE", "T", "IH", "Z"}}},  // the possessive file's ending
      {"ab", {{"AE"}}},                          // the shared G2P model
  };
  for (const Case& c : cases) {
    Prons prons;
    compiler.pron_cache()->GetPron(c.word, &prons);
    EXPECT_EQ(prons, c.prons) << c.word;
    // The manager's cache may know only the word that came from the cache file; the other two are
    // worked out in the compiler's copy. The conversion to std::string compares the text, where ==
    // on two char pointers would compare addresses.
    EXPECT_EQ(manager->pron_cache()->HasPronCache(c.word),
              std::string(c.word) == "zelvar")
        << c.word;
  }
}

TEST(GrammarCompilerImplTest, ManagerWithoutCacheOrPhonesGivesNone) {
  // Both accessors give null here, so a caller must check them before use.
  const GrammarCompilerImpl compiler(EmptyManager());
  EXPECT_EQ(compiler.pron_cache(), nullptr);
  EXPECT_EQ(compiler.phone_table(), nullptr);
}

TEST(GrammarCompilerImplTest, PhoneTableIsAPrivateCopy) {
  const auto manager = std::make_shared<GrammarCompilerManager>(ModelParams());
  const GrammarCompilerImpl compiler(manager);
  ASSERT_NE(compiler.phone_table(), nullptr);
  EXPECT_EQ(compiler.phone_table()->Find("a_B"), 2);
  // The compiler is const, yet its table can be changed through the returned pointer, so constness
  // does not protect it.
  compiler.phone_table()->AddSymbol("#1");
  EXPECT_NE(compiler.phone_table()->Find("#1"), fst::kNoSymbol);
  EXPECT_EQ(manager->phone_symbols()->Find("#1"), fst::kNoSymbol);
  EXPECT_EQ(manager->phone_symbols()->NumSymbols(), 5u);
}

TEST(GrammarCompilerImplTest, FindOrInsertWordIdAddsAtTheNextFreeKey) {
  const GrammarCompilerImpl compiler(EmptyManager());
  fst::SymbolTable table("words");
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("a", 1);
  table.AddSymbol("b", 5);
  EXPECT_EQ(compiler.FindOrInsertWordId("b", &table), 5);
  // The next key is one past the highest, not the first gap: with keys 0, 1 and 5 taken, c gets 6
  // and 2 stays unused.
  EXPECT_EQ(compiler.FindOrInsertWordId("c", &table), 6);
  EXPECT_EQ(table.NumSymbols(), 4u);
  EXPECT_EQ(compiler.FindOrInsertWordId("c", &table), 6);
  EXPECT_EQ(table.NumSymbols(), 4u);
  EXPECT_EQ(table.Find(6), "c");
}

TEST(GrammarCompilerImplTest, SetVlogLevelSetsTheSharedVerboseLevel) {
  // The verbose level is global to the process, so it is put back at the end; the EXPECT checks do
  // not return early and let that line run.
  const int32_t saved = FLAGS_v;
  GrammarCompiler compiler(EmptyManager());
  compiler.SetVlogLevel(2);
  EXPECT_EQ(FLAGS_v, 2);
  testing::internal::CaptureStderr();
  VLOG(2) << "shown at level two";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("shown at level two"),
            std::string::npos);
  FLAGS_v = saved;
}

// One table of symbol entries per case, keys in order from 1.
fst::SymbolTable Table(const std::vector<std::string>& symbols) {
  fst::SymbolTable table("words");
  table.AddSymbol("<eps>", 0);
  for (const std::string& symbol : symbols) table.AddSymbol(symbol);
  return table;
}

TEST(GrammarCompilerImplTest, WordTableLookups) {
  enum Lookup { kPolyphone, kEnglish, kAnyCase };
  struct Case {
    Lookup lookup;
    std::vector<std::string> table;
    std::string word;
    bool found;
    std::vector<int> ids;
  };
  // Keys count from 1 in each row. The polyphone lookup collects the variants alone and stops at
  // the first missing number, so wDDDD2 without wDDDD1 is not found. The English lookup needs the
  // plain word and puts it first, then the variants by number: w is 2, its variants 1 and 3. The
  // any-case lookup prefers upper case, then lower case, then a capital first letter: with iphone
  // 1, IPHONE 2, IPHONEDDDD1 3 and Iphone 4 it gives 2 and 3.
  const Case cases[] = {
      {kPolyphone, {"w", "wDDDD1", "wDDDD2"}, "w", true, {2, 3}},
      {kPolyphone, {"w", "wDDDD2"}, "w", true, {}},
      {kEnglish, {"wDDDD1", "w", "wDDDD2"}, "w", true, {2, 1, 3}},
      {kEnglish, {"wDDDD1"}, "w", false, {}},
      {kAnyCase, {"Iphone"}, "iPhone", true, {1}},
      {kAnyCase, {"iphone", "IPHONE", "IPHONEDDDD1", "Iphone"}, "iPhone", true, {2, 3}},
      {kAnyCase, {"Iphone", "iphone"}, "iPhone", true, {2}},
      {kAnyCase, {"X"}, "x", true, {1}},
      {kAnyCase, {"", "DDDD1"}, "", false, {}},
      {kAnyCase, {"phone"}, "iPhone", false, {}},
  };
  const GrammarCompilerImpl compiler(EmptyManager());
  for (const Case& c : cases) {
    const fst::SymbolTable table = Table(c.table);
    std::vector<int> ids;
    bool found = false;
    switch (c.lookup) {
      case kPolyphone: found = compiler.FindPolyphoneIds(table, c.word, &ids); break;
      case kEnglish: found = compiler.FindEnglishPronIds(table, c.word, &ids); break;
      case kAnyCase:
        found = compiler.FindCaseInsensitiveSymbolId(table, c.word, &ids);
        break;
    }
    EXPECT_EQ(found, c.found) << c.lookup << " " << c.word;
    EXPECT_EQ(ids, c.ids) << c.lookup << " " << c.word;
  }
}

// A variant name is cut after 255 bytes: the cut name would stand for
// every later variant, so the search ends there.
TEST(GrammarCompilerImplTest, PolyphoneSearchEndsAtACutName) {
  const std::string word(250, 'w');
  std::vector<std::string> symbols;
  // With 250 bytes for the word, 4 for DDDD and 1 for the digit, variants 1 to 9 fill 255 bytes
  // exactly. Variant 10 would need 256 and, once cut, read as variant 1 again.
  for (int i = 1; i <= 9; ++i) symbols.push_back(word + "DDDD" + std::to_string(i));
  const fst::SymbolTable table = Table(symbols);
  const GrammarCompilerImpl compiler(EmptyManager());
  std::vector<int> ids;
  // The plain word is not in this table; its variants are enough for a true result.
  EXPECT_TRUE(compiler.FindPolyphoneIds(table, word, &ids));
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(GrammarCompilerImplTest, ConstantsAndNonTerminalNames) {
  EXPECT_STREQ(GrammarCompilerImpl::kSilWord, "!SIL");
  EXPECT_STREQ(GrammarCompilerImpl::kSilPhone, "SIL");
  EXPECT_STREQ(GrammarCompilerImpl::kEpsWord, "<eps>");
  EXPECT_STREQ(GrammarCompilerImpl::kGarbageWord, "$garbage");
  EXPECT_STREQ(GrammarCompilerImpl::kSeparateStr, "\x0B");
  EXPECT_EQ(GrammarCompilerImpl::kSeparateChar, '\x0B');
  EXPECT_STREQ(GrammarCompilerImpl::kOptionKey, "OPTION");
  EXPECT_STREQ(GrammarCompilerImpl::kKeywordKey, "KEYWORD");
  const char* names[] = {"INVALID_NON_TERMINAL_CODE", "ROOT", "CONTACT",
                         "APP", "VOICE_ACTION", "SYSCMD"};
  for (int code = 0; code < 6; ++code) {
    EXPECT_EQ(NonTerminalName(static_cast<NonTerminalCode>(code)), names[code]);
  }
  // A code just past either end gives an empty name.
  EXPECT_EQ(NonTerminalName(static_cast<NonTerminalCode>(6)), "");
  EXPECT_EQ(NonTerminalName(static_cast<NonTerminalCode>(-1)), "");
}

TEST(GrammarCompilerImplTest, ThreadsShareBothManagersReadOnly) {
  const auto manager = std::make_shared<GrammarCompilerManager>(ModelParams());
  CompilerResourceParams params;
  params.set_grammar_fst("");
  params.set_word_symboltable_input(
      grammar_test::WriteEncodedTable({"<eps>", "!SIL", "hello"}, "shared_words.bin"));
  const CompilerResourceManager resources(params);
  auto work = [&](const std::string& word) {
    for (int round = 0; round < 20; ++round) {
      GrammarCompiler front(manager);
      const GrammarCompilerImpl compiler(manager);
      Prons prons;
      compiler.pron_cache()->GetPron(word, &prons);
      compiler.phone_table()->AddSymbol(word + "_PHONE");
      // Inserts go into this copy, so the shared word table keeps its three symbols. The thread's
      // word is new to the table and hello is already there, which covers both the insert and the
      // find.
      fst::SymbolTable words(*resources.word_symbols());
      compiler.FindOrInsertWordId(word, &words);
      compiler.FindOrInsertWordId("hello", &words);
    }
  };
  std::thread a(work, "cat");
  std::thread b(work, "ab");
  a.join();
  b.join();
  EXPECT_FALSE(manager->pron_cache()->HasPronCache("cat"));
  EXPECT_FALSE(manager->pron_cache()->HasPronCache("ab"));
  EXPECT_EQ(manager->phone_symbols()->NumSymbols(), 5u);
  EXPECT_EQ(resources.word_symbols()->NumSymbols(), 3u);
  EXPECT_EQ(resources.word_symbols()->Find("cat"), fst::kNoSymbol);
}

}  // namespace
}  // namespace zelvar

// The word-level replacement graphs of contact, POI and hotword lists: the
// out-of-vocabulary paths, the graph of one list and the in-memory
// compilation of the POI and wake-up-word resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/openfst.h"
#include "engine/decoder/clg_decoder.h"
#include "engine/decoder/clg_graphs_for_test.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/lattice/lattice_for_test.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "grammar/grammar_compiler_for_test.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "matrix/kaldi-matrix.h"
#include "util/utf8/rune.h"

namespace zelvar {
namespace {

using grammar_test::CountOf;
using grammar_test::InfoValue;
using grammar_test::Outputs;
using grammar_test::Pairs;
using grammar_test::ParamsFromTextFile;
using grammar_test::Paths;
using grammar_test::TempPath;
using g2p_test::Logged;

typedef fst::VectorFst<fst::StdArc> Graph;
typedef std::set<std::string> Strings;

// The phones of the test model; every one has its phone word in the word
// table, except where a case says otherwise.
const std::vector<std::string>& ReplacePhones() {
  static const std::vector<std::string> phones = {
      "d", "ing1", "m", "a3", "b", "ing3", "HH", "AH", "L", "OW",
      "T", "AA", "M", "JH", "IH", "Z", "EH", "D", "K", "S"};
  return phones;
}

// Characters and words of the reference word table, then the phone words.
std::vector<std::string> ReplaceWordSymbols(bool with_phone_words = true) {
  // Keys follow this order from 0, and later tests count on it: 王 is 6 and 五 is 7 as garbage
  // words. With #1 already taken, the first disambiguation symbol that a compilation can add is
  // #2.
  std::vector<std::string> symbols = {
      "<eps>", "!SIL", "张", "三", "李", "四", "王", "五", "乐", "乐DDDD1",
      "乐DDDD2", "hello", "helloDDDD1", "zelvar", "#1"};
  if (with_phone_words) {
    // A test that passes false adds just the phone words it needs, so that the others are unknown.
    for (const std::string& phone : ReplacePhones()) {
      symbols.push_back(phone + "_PHONE");
    }
  }
  return symbols;
}

fst::SymbolTable ReplaceTable(const std::vector<std::string>& symbols) {
  fst::SymbolTable table("words");
  for (const std::string& symbol : symbols) table.AddSymbol(symbol);
  return table;
}

// The dictionary pronounces two characters the table lacks (丁, 马), two
// that sound alike (丙, 饼) and English words.
PronunciationDict ReplaceDict() {
  // The English entries are in upper case while the lists hold jim, Tom and zed, so finding them
  // depends on a lookup that folds case.
  return {{"丁", {"d ing1"}},      {"马", {"m a3"}},     {"丙", {"b ing3"}},
          {"饼", {"b ing3"}},      {"HELLO", {"HH AH L OW"}},
          {"TOM", {"T AA M"}},     {"JIM", {"JH IH M"}}, {"ZED", {"Z EH D"}}};
}

std::shared_ptr<GrammarCompilerManager> ReplaceManager() {
  // Built once and shared by the tests; the phones have no position suffix, so the graphs use
  // plain phone words such as d_PHONE.
  static const auto manager = [] {
    std::vector<std::string> phones = {"<eps>", "SIL"};
    for (const std::string& phone : ReplacePhones()) phones.push_back(phone);
    return std::make_shared<GrammarCompilerManager>(
        ParamsFromTextFile<GrammarCompilerParams>(
            grammar_test::ModelParamsText("replace-", ReplaceDict(), phones),
            "replace-model.params"));
  }();
  return manager;
}

// A resource manager of the given type over an encoded word table.
std::unique_ptr<CompilerResourceManager> ReplaceResources(
    OfflineModelType type, const std::vector<std::string>& symbols,
    const std::string& name, const std::string& relabel = "",
    const std::string& garbage = "") {
  CompilerResourceParams params;
  params.set_grammar_fst("");
  params.set_model_type(type);
  params.set_word_symboltable_input(
      grammar_test::WriteEncodedTable(symbols, name + ".words"));
  params.set_relabel_ipairs(relabel.empty() ? TempPath("no-relabel") : relabel);
  if (!garbage.empty()) params.set_garbage_words(garbage);
  std::unique_ptr<CompilerResourceManager> resources;
  Logged([&] { resources = std::make_unique<CompilerResourceManager>(params); });
  return resources;
}

// One replacement graph of a list, with what it logged.
struct ReplaceResult {
  Graph graph;
  fst::SymbolTable words;
  std::vector<uint16_t> disambig_ids;
  // The number that the next disambiguation symbol tries first. The compiler moves it on, past
  // numbers already in the word table, so one counter can serve a whole list.
  int disambig_count = 1;
  std::string log;
};

ReplaceResult BuildReplace(const GrammarCompilerImpl& compiler,
                           const std::vector<std::string>& list,
                           const fst::SymbolTable& table,
                           const std::vector<uint16_t>& garbage = {}) {
  ReplaceResult result;
  result.log = Logged([&] {
    // The slot name CONTACT gives the lower-case contact tag, which frames each item in the
    // output.
    compiler.MakeReplaceComponentFst("CONTACT", list, garbage, table,
                                     &result.graph, &result.words,
                                     &result.disambig_ids,
                                     &result.disambig_count, 0.0f, 0.75f);
  });
  return result;
}

TEST(ReplaceGraphTest, AddPhoneSuffixMarksWordPositions) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // The first phone decides. A suffix on it, or a number such as 12, leaves the whole list alone;
  // otherwise each phone without a suffix gets the one for its place, so a, b, c become a_B, b_I,
  // c_E, while a ready b_E keeps its own. A first phone of 0 is treated like an ordinary one.
  const Case cases[] = {
      {{"a"}, {"a_S"}},
      {{"a", "b", "c"}, {"a_B", "b_I", "c_E"}},
      {{"a_B", "b"}, {"a_B", "b"}},
      {{"a", "b_E"}, {"a_B", "b_E"}},
      {{"12", "x"}, {"12", "x"}},
      {{"0", "x"}, {"0_B", "x_E"}},
      {{}, {}},
  };
  const GrammarCompilerImpl compiler(ReplaceManager());
  for (const Case& c : cases) {
    std::vector<std::string> phones = c.in;
    compiler.AddPhoneSuffix(&phones);
    EXPECT_EQ(phones, c.out) << testing::PrintToString(c.in);
  }
}

// The list cases of one replacement graph, read as the tag-framed output
// strings it accepts.
TEST(ReplaceGraphTest, ListsBecomeTaggedItemPaths) {
  struct Case {
    const char* what;
    std::vector<std::string> list;
    Strings outputs;
    std::vector<std::string> logged;  // each exactly once
  };
  // Each character has 3 bytes in UTF-8, so 33 of them make 99 bytes and pass; the one added below
  // brings 102 and is over the limit of 100.
  const std::string long_item = [] {
    std::string item;
    for (int i = 0; i < 33; ++i) item += "张";
    return item;
  }();
  const std::string spaced_long = long_item + "三";  // 102 bytes
  // In byte order TOM comes before Tom and Tom before tom, so TOM is kept and two skips are
  // logged. For 张龘三 the unknown character is left out, and one path also ends just before it; when
  // the unknown character comes first, nothing precedes it and that shorter path is missing.
  const Case cases[] = {
      {"case-insensitive duplicates keep the first in byte order",
       {"Tom", "tom", "TOM"},
       {"<contact> TOM <contact>"},
       {"Skip duplicated item: \"Tom\", since case insensitive.",
        "Skip duplicated item: \"tom\", since case insensitive.",
        "slot uniq list count size : 3"}},
      {"an item over 100 bytes is skipped",
       {long_item, spaced_long, "李四"},
       {"<contact> 李 四 <contact>",
        "<contact> " + [&] {
          std::string spelt;
          for (int i = 0; i < 33; ++i) spelt += i == 0 ? "张" : " 张";
          return spelt;
        }() + " <contact>"},
       {"Skip long contact : " + spaced_long}},
      {"an unknown middle character exits early after the first",
       {"张龘三"},
       {"<contact> 张 <contact>", "<contact> 张 三 <contact>"},
       {"Ignore unkown word found during compilation: 龘"}},
      {"an unknown first character gives no early exit",
       {"龘三"},
       {"<contact> 三 <contact>"},
       {"Ignore unkown word found during compilation: 龘"}},
      {"spaces separate words and are trimmed",
       {"  王 五 "},
       {"<contact> 王 五 <contact>"},
       {}},
      {"an out-of-vocabulary character is spelt with phone words",
       {"丁三"},
       {"<contact> 丁 三 <contact>"},
       {}},
  };
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  for (const Case& c : cases) {
    const ReplaceResult r = BuildReplace(compiler, c.list, table);
    EXPECT_EQ(Outputs(r.graph, r.words), c.outputs) << c.what;
    for (const std::string& line : c.logged) {
      EXPECT_EQ(CountOf(r.log, line), 1) << c.what << ": " << line << "\n" << r.log;
    }
  }
}

TEST(ReplaceGraphTest, OutOfVocabularyCharacterPathOutputsItOnItsFirstArc) {
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  const ReplaceResult r = BuildReplace(compiler, {"丁"}, table);
  EXPECT_EQ(Pairs(r.graph, r.words),
            Strings{"d_PHONE ing1_PHONE : <contact> 丁 <contact>"});
  // New words go into the result table alone. The tag takes the first free key of the input table,
  // and 丁 takes the next one.
  EXPECT_EQ(table.Find("丁"), fst::kNoSymbol);
  EXPECT_EQ(r.words.Find("丁"), table.AvailableKey() + 1);  // after the tag
}

TEST(ReplaceGraphTest, KnownCharactersTakeTheirPolyphoneVariants) {
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  const ReplaceResult r = BuildReplace(compiler, {"乐"}, table);
  // Each variant is a path of its own and is also given out under its own name, unlike an English
  // variant, which is given out as the plain word.
  EXPECT_EQ(Pairs(r.graph, r.words),
            (Strings{"乐 : <contact> 乐 <contact>",
                     "乐DDDD1 : <contact> 乐DDDD1 <contact>",
                     "乐DDDD2 : <contact> 乐DDDD2 <contact>"}));
}

TEST(ReplaceGraphTest, TwentyFiveThousandItemsAreVisitedAtMost) {
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  const std::vector<std::string> characters = {"张", "三", "李", "四", "王", "五"};
  std::vector<std::string> list;
  // Six characters, six places: 46,656 items in byte order of the digits.
  for (int n = 0; static_cast<int>(list.size()) < 25001; ++n) {
    std::string item;
    // The digits of n in base 6 pick the characters, the lowest digit last, so every n gives a
    // different item and none is lost as a duplicate: n = 0 is six times 张, and n = 1 ends in 三.
    // At 18 bytes no item is too long.
    for (int k = n, place = 0; place < 6; ++place, k /= 6) {
      item = characters[k % 6] + item;
    }
    list.push_back(item);
  }
  // The compiler visits a list in byte order, which is not the order of the characters array; the
  // sorted set shows which item is the 25,001st and has to be missing.
  const std::set<std::string> sorted(list.begin(), list.end());
  const std::string last = *sorted.rbegin();
  const ReplaceResult r = BuildReplace(compiler, list, table);
  const auto paths = Paths(r.graph, r.words, r.words);
  EXPECT_EQ(paths.size(), 25000u);
  std::set<std::string> spelt;
  for (const auto& path : paths) {
    std::string word;
    // The input side holds the characters with spaces between them and no tags, because the tag
    // arcs read epsilon.
    for (const char c : path.in) {
      if (c != ' ') word += c;
    }
    spelt.insert(word);
  }
  EXPECT_EQ(spelt.count(last), 0u);
  EXPECT_EQ(spelt.count(*sorted.begin()), 1u);
  // The item past the limit is dropped without being named in the log.
  EXPECT_EQ(r.log.find(last), std::string::npos);
}

TEST(ReplaceGraphTest, EmptyListGivesOneExpensiveArc) {
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  const ReplaceResult r = BuildReplace(compiler, {}, table);
  // The slot still gets a valid graph with a final state, but at a cost of 1e9, far above that of
  // ordinary paths. No tag is added to the word table.
  fst_test::ExpectArcs(r.graph, {{0, 0, 0, 1e9f, 1}});
  EXPECT_EQ(r.graph.Start(), 0);
  EXPECT_EQ(r.graph.Final(1), fst::StdArc::Weight::One());
  EXPECT_EQ(r.words.NumSymbols(), table.NumSymbols());
}

TEST(ReplaceGraphTest, GarbageWordsMayPrecedeTheTag) {
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  // Two stages follow each other before the tag, 0 to 3 and 3 to 4. Each is passed by a free
  // epsilon or by one garbage word at 8.0, so none, one or two garbage words may be read. The
  // garbage words are given out as well, ahead of the tag.
  const ReplaceResult r = BuildReplace(compiler, {"张"}, table, {6, 7});
  const int tag = static_cast<int>(r.words.Find("<contact>"));
  const int zhang = static_cast<int>(table.Find("张"));
  // start 0, final 1, items 2, garbage states 3 and 4, item end 5.
  fst_test::ExpectArcs(r.graph, {{0, 0, 0, 0.0f, 3},
                                 {0, 6, 6, 8.0f, 3},
                                 {0, 7, 7, 8.0f, 3},
                                 {2, zhang, zhang, 0.0f, 6},
                                 {3, 0, 0, 0.0f, 4},
                                 {3, 6, 6, 8.0f, 4},
                                 {3, 7, 7, 8.0f, 4},
                                 {4, 0, tag, 0.0f, 2},
                                 {5, 0, tag, 0.0f, 1},
                                 {6, 0, 0, 0.0f, 5}});
}

TEST(ReplaceGraphTest, TagWeightGrowsWithTheListSizeDuplicatesCounted) {
  struct Case {
    std::vector<std::string> list;
    double n;
  };
  // The weight of the opening tag is 0.25 ln n: four items give about 0.347, one item gives 0. The
  // second list gives about 0.275, for n = 3 and not 2, since the repeated 张 counts.
  const Case cases[] = {{{"张", "三", "李", "四"}, 4.0},
                        {{"张", "张", "三"}, 3.0},
                        {{"张"}, 1.0}};
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  for (const Case& c : cases) {
    const ReplaceResult r = BuildReplace(compiler, c.list, table);
    const float expected = static_cast<float>(0.25 * std::log(c.n));
    const int tag = static_cast<int>(r.words.Find("<contact>"));
    int tag_arcs = 0;
    for (const auto& arc : fst_test::ArcsOf(r.graph)) {
      // The closing tag has the same label but leads to the final state 1, so its arc is left out
      // of the check.
      if (arc.olabel == tag && arc.to != 1) {
        EXPECT_EQ(arc.weight, expected) << c.n;
        ++tag_arcs;
      }
    }
    EXPECT_EQ(tag_arcs, 1);
  }
}

TEST(ReplaceGraphTest, EnglishWordsCloseEachPronunciationWithANewSymbol) {
  const GrammarCompilerImpl compiler(ReplaceManager());
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  const ReplaceResult r = BuildReplace(compiler, {"jim zed"}, table);
  // "#1" is in the table: the counter moves on to #2, then #3.
  ASSERT_EQ(r.disambig_ids.size(), 2u);
  EXPECT_EQ(r.words.Find(r.disambig_ids[0]), "#2");
  EXPECT_EQ(r.words.Find(r.disambig_ids[1]), "#3");
  EXPECT_EQ(r.disambig_count, 4);
  // Each word closes with its own symbol, which has no counterpart on the output side.
  EXPECT_EQ(Pairs(r.graph, r.words),
            Strings{"JH_PHONE IH_PHONE M_PHONE #2 Z_PHONE EH_PHONE D_PHONE #3 : "
                    "<contact> jim zed <contact>"});
}

// One out-of-vocabulary fragment added from state 0 of a fresh graph, with
// what it logged.
struct OovFragment {
  // The output table starts as a copy of the input table, as the compiler adds words to one while
  // it looks them up in the other. State 0 is made the start here, because both helpers begin
  // their paths there.
  explicit OovFragment(const fst::SymbolTable& table) : output(table) {
    graph.SetStart(graph.AddState());
  }
  void English(const GrammarCompilerImpl& compiler, const std::string& word,
               const fst::SymbolTable& table) {
    log = Logged([&] {
      compiler.ProcessOOVEnglishWords(word, table, 0, &end, &graph, &output,
                                      &ids, &count);
    });
  }
  bool Chinese(const GrammarCompilerImpl& compiler, const std::string& word,
               const fst::SymbolTable& table) {
    bool added = false;
    log = Logged([&] {
      added = compiler.ProcessOOVChineseChar(word, table, 0, &end, &graph, &output);
    });
    return added;
  }
  // The fragment's paths, its end made final; the start alone (nothing
  // added) is left out.
  Strings Paths() {
    // To be called after English or Chinese, since end begins at -1 and that is no state. When
    // nothing was added end is 0, the start itself, and its empty path prints as the entry erased
    // below.
    graph.SetFinal(end, 0.0f);
    Strings pairs = Pairs(graph, output);
    pairs.erase(" : ");
    return pairs;
  }

  Graph graph;
  fst::SymbolTable output;
  std::vector<uint16_t> ids;
  int count = 1;
  int end = -1;
  std::string log;
};

TEST(ReplaceGraphTest, EnglishWordsByWhatTheTablesKnow) {
  struct Case {
    const char* word;
    Strings pairs;
    size_t disambig;
  };
  // hello and its variant are both given out as hello. In the other rows the path closes with #2,
  // the first free number. Zelvar is entered as a new output word, while its path reads the key of
  // the known zelvar.
  const Case cases[] = {
      // Known, no cached pronunciation: its own and its variants' keys.
      {"hello", {"hello : hello", "helloDDDD1 : hello"}, 0},
      // Known with a cached pronunciation: spelt with phone words.
      {"zelvar", {"Z_PHONE EH_PHONE L_PHONE #2 : zelvar"}, 1},
      // Unknown, but known in another case: the known form's key.
      {"Zelvar", {"zelvar #2 : Zelvar"}, 1},
      // Unknown, pronounced by the dictionary.
      {"Tom", {"T_PHONE AA_PHONE M_PHONE #2 : Tom"}, 1},
  };
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  for (const Case& c : cases) {
    // A fresh compiler for each word gives a fresh pronunciation cache. A pronunciation looked up
    // for one row could otherwise be cached for the next, and whether a known word is cached
    // decides its path.
    const GrammarCompilerImpl compiler(ReplaceManager());
    OovFragment fragment(table);
    fragment.English(compiler, c.word, table);
    ASSERT_GT(fragment.end, 0) << c.word;
    EXPECT_EQ(fragment.Paths(), c.pairs) << c.word;
    EXPECT_EQ(fragment.ids.size(), c.disambig) << c.word;
  }
}

// A pronunciation none of whose phones has a phone word adds nothing: no
// disambiguation symbol and no arc. Unknown phones are skipped with their
// WARNING.
TEST(ReplaceGraphTest, UnknownPhonesAreSkipped) {
  std::vector<std::string> symbols = ReplaceWordSymbols(false);
  for (const char* phone : {"Z", "D", "T"}) symbols.push_back(std::string(phone) + "_PHONE");
  const fst::SymbolTable table = ReplaceTable(symbols);
  const GrammarCompilerImpl compiler(ReplaceManager());
  struct Case {
    const char* word;
    Strings pairs;
    int count;  // the counter afterwards ("#1" is taken)
    std::vector<std::string> warned;
  };
  // zed is read as Z D and takes #2, which leaves the counter at 3. jim has no arc left to close,
  // so no symbol is spent and the counter stays at 1.
  const Case cases[] = {
      {"zed", {"Z_PHONE D_PHONE #2 : zed"}, 3, {"EH_PHONE"}},
      {"jim", {}, 1, {"JH_PHONE", "IH_PHONE", "M_PHONE"}},
  };
  for (const Case& c : cases) {
    OovFragment fragment(table);
    fragment.English(compiler, c.word, table);
    EXPECT_EQ(fragment.Paths(), c.pairs) << c.word;
    EXPECT_EQ(fragment.ids.size(), c.pairs.size()) << c.word;
    EXPECT_EQ(fragment.count, c.count) << c.word;
    for (const std::string& phone : c.warned) {
      EXPECT_EQ(CountOf(fragment.log, "Unknown phoneme found, please check! pron : " + phone), 1)
          << c.word << " " << phone << "\n" << fragment.log;
    }
  }
}

// A table whose next key is above the word-id range takes no new word.
TEST(ReplaceGraphTest, WordsBeyondTheIdRangeAreRemovedAgain) {
  fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  // New words take the key after the highest, so the next one gets 65521. That is the first key
  // refused; the next test shows 65520 being accepted.
  table.AddSymbol("filler", 65520);
  const GrammarCompilerImpl compiler(ReplaceManager());
  struct Case {
    const char* word;
    bool chinese;
    const char* warning;
  };
  const Case cases[] = {
      {"丁", true, "word: 丁| word id: 65521 is larger than uint16 max. Remove the OOV Chinese word."},
      {"jim", false, "word: jim| word id: 65521 is larger than uint16 max. Remove the OOV word."},
  };
  for (const Case& c : cases) {
    OovFragment fragment(table);
    if (c.chinese) {
      EXPECT_FALSE(fragment.Chinese(compiler, c.word, table));
    } else {
      fragment.English(compiler, c.word, table);
    }
    EXPECT_EQ(fragment.end, 0) << c.word;
    EXPECT_EQ(fragment.graph.NumStates(), 1) << c.word;
    // The word is entered before it is refused, so the refusal has to take it out again; the
    // number of symbols must be what it was.
    EXPECT_EQ(fragment.output.Find(c.word), fst::kNoSymbol) << c.word;
    EXPECT_EQ(fragment.output.NumSymbols(), table.NumSymbols()) << c.word;
    EXPECT_EQ(CountOf(fragment.log, c.warning), 1) << fragment.log;
  }
}

TEST(ReplaceGraphTest, DisambiguationSymbolBeyondTheIdRangeIsDropped) {
  fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  table.AddSymbol("filler", 65519);  // the word gets 65520, "#2" 65521
  const GrammarCompilerImpl compiler(ReplaceManager());
  OovFragment fragment(table);
  fragment.English(compiler, "jim", table);
  // The word's key is the last one allowed, so the word stays while its closing symbol is removed;
  // without that symbol no id is recorded and the path does not get to its end.
  EXPECT_EQ(fragment.output.Find("jim"), 65520);
  EXPECT_EQ(fragment.output.Find("#2"), fst::kNoSymbol);
  EXPECT_TRUE(fragment.ids.empty());
  EXPECT_EQ(CountOf(fragment.log, "disambig_str: #2| word id: 65521 is larger than uint16 max."), 1)
      << fragment.log;
  EXPECT_TRUE(fragment.Paths().empty());  // the end is not reached
}

TEST(ReplaceGraphTest, CharacterWithoutDictionaryPronunciationIsRefused) {
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  const GrammarCompilerImpl compiler(ReplaceManager());
  OovFragment fragment(table);
  // A value chosen to show that this refusal leaves end unwritten, in contrast to the refusal over
  // the key range, after which end is 0.
  fragment.end = -7;
  EXPECT_FALSE(fragment.Chinese(compiler, "龘", table));
  EXPECT_EQ(fragment.end, -7);
  EXPECT_EQ(fragment.graph.NumStates(), 1);
  EXPECT_EQ(fragment.output.NumSymbols(), table.NumSymbols());
}

// With a position-dependent phone set the paths use suffixed phone words.
TEST(ReplaceGraphTest, PositionDependentPhonesCarrySuffixes) {
  const auto manager = std::make_shared<GrammarCompilerManager>(
      ParamsFromTextFile<GrammarCompilerParams>(
          grammar_test::ModelParamsText(
              "replace-pd-", ReplaceDict(),
              {"<eps>", "SIL", "d_B", "ing1_E", "JH_B", "IH_I", "M_E"}),
          "replace-pd-model.params"));
  // The suffixed phone list has to switch this on. The check is fatal, since without it the rest
  // would test plain phone words.
  ASSERT_TRUE(manager->position_dependent_phones());
  const GrammarCompilerImpl compiler(manager);
  std::vector<std::string> symbols = ReplaceWordSymbols(false);
  // The table holds just the suffixed phone words, so a plain d_PHONE would be unknown and its
  // phone left out.
  for (const char* word : {"d_B_PHONE", "ing1_E_PHONE", "JH_B_PHONE", "IH_I_PHONE", "M_E_PHONE"}) {
    symbols.push_back(word);
  }
  const fst::SymbolTable table = ReplaceTable(symbols);
  const ReplaceResult r = BuildReplace(compiler, {"丁jim"}, table);
  // Positions are counted for each word by itself: 丁 runs from d_B to ing1_E and jim from JH_B to
  // M_E. Only the English word closes with a symbol.
  EXPECT_EQ(Pairs(r.graph, r.words),
            Strings{"d_B_PHONE ing1_E_PHONE JH_B_PHONE IH_I_PHONE M_E_PHONE #2 : "
                    "<contact> 丁 jim <contact>"});
}

// The in-memory compilation of a POI list.
class ReplaceCompileTest : public testing::Test {
 protected:
  bool Compile(const CompilerResourceManager& resources,
               const SlotWordLists& slots, std::string* log = nullptr) {
    bool ok = false;
    const std::string logged =
        Logged([&] { ok = compiler_.Compile(slots, resources, &graph_, &words_); });
    if (log != nullptr) *log = logged;
    return ok;
  }

  // Writes the graph with the library's 32-bit writer for its tools.
  std::string Write32(const Graph& graph, const std::string& name) {
    const std::string path = TempPath("replace-" + name + ".fst");
    EXPECT_TRUE(graph.Write(path));
    return path;
  }

  GrammarCompiler compiler_{ReplaceManager()};
  Graph graph_;
  fst::SymbolTable words_{"unset"};
};

TEST_F(ReplaceCompileTest, PoiListCompilesToTheUnionOfItsNames) {
  const auto resources =
      ReplaceResources(kPoi, ReplaceWordSymbols(), "replace-poi");
  // 张三 stands twice and also begins 张三李, so the graph has to merge the one and tell the other
  // apart by its last character.
  const std::vector<std::string> names = {"张三", "李四", "王五", "张三", "张三李"};
  std::string log;
  ASSERT_TRUE(Compile(*resources, {{"CONTACT", names}}, &log));
  EXPECT_EQ(CountOf(log, "Determinize: CONTACT FST."), 1) << log;
  EXPECT_EQ(CountOf(log, "Minimize: CONTACT FST."), 1) << log;
  EXPECT_EQ(Outputs(graph_, words_),
            (Strings{"<contact> 张 三 <contact>", "<contact> 李 四 <contact>",
                     "<contact> 王 五 <contact>", "<contact> 张 三 李 <contact>"}));
  EXPECT_TRUE(graph_.Properties(fst::kILabelSorted, true));

  // The input language against the library's own construction of the
  // names' union, both without epsilons and determinised.
  const fst::SymbolTable& table = *resources->word_symbols();
  std::string text;
  int state = 1;
  for (const char* name : {"张三", "李四", "王五", "张三李"}) {
    std::vector<std::string> characters;
    util::SplitUtf8String(name, &characters);
    int from = 0;
    for (size_t i = 0; i < characters.size(); ++i) {
      // Inner states count up from 1 and each last state is 100 higher, which keeps them apart: 张三
      // goes 0, 1, 102 and 李四 goes 0, 2, 103.
      const int to = i + 1 == characters.size() ? state + 100 : state++;
      text += std::to_string(from) + " " + std::to_string(to) + " " +
              std::to_string(table.Find(characters[i])) + "\n";
      from = to;
    }
    text += std::to_string(from) + "\n";
  }
  const std::string reference_text = TempPath("replace-union.txt");
  fst_test::WriteFileBytes(reference_text, text);
  const std::string result = Write32(graph_, "poi");
  const std::string dir = TempPath("replace-");
  // fstequivalent compares deterministic acceptors without epsilons. The result is therefore
  // projected on its input, which turns the tag arcs into plain epsilons, and loses its weights,
  // as the reference has none.
  fst_test::RunCommand(
      "fstcompile --acceptor " + reference_text + " | fstrmepsilon | fstdeterminize > " +
      dir + "ref.fst && fstproject " + result +
      " | fstmap --map_type=rmweight | fstrmepsilon | fstdeterminize > " + dir +
      "got.fst && fstequivalent " + dir + "ref.fst " + dir + "got.fst");
  const std::string info = fst_test::RunCommand("fstinfo " + result);
  EXPECT_EQ(InfoValue(info, "input deterministic"), "y") << info;
  EXPECT_EQ(InfoValue(info, "input label sorted"), "y") << info;
}

TEST_F(ReplaceCompileTest, RelabelMapChangesInputLabelsOnly) {
  const fst::SymbolTable table = ReplaceTable(ReplaceWordSymbols());
  const int zhang = static_cast<int>(table.Find("张"));
  const int san = static_cast<int>(table.Find("三"));
  // A relabel file maps every label from 1 on.
  std::string pairs;
  for (int label = 1; label < table.AvailableKey(); ++label) {
    const int to = label == zhang ? 900 : label == san ? 901 : label;
    pairs += std::to_string(label) + "\t" + std::to_string(to) + "\n";
  }
  const std::string relabel =
      grammar_test::WriteRelabel(pairs, "replace-relabel.bin");
  const auto resources =
      ReplaceResources(kPoi, ReplaceWordSymbols(), "replace-relabel", relabel);
  ASSERT_TRUE(Compile(*resources, {{"CONTACT", {"张三"}}}));
  std::set<std::pair<int, int>> labels;
  for (const auto& arc : fst_test::ArcsOf(graph_)) {
    if (arc.ilabel != 0) labels.insert({arc.ilabel, arc.olabel});
  }
  EXPECT_EQ(labels.count({zhang, zhang}) + labels.count({san, san}), 0u);
  std::set<int> inputs;
  for (const auto& [in, out] : labels) inputs.insert(in);
  EXPECT_EQ(inputs, (std::set<int>{900, 901}));
  EXPECT_EQ(Outputs(graph_, words_), Strings{"<contact> 张 三 <contact>"});
  // New input labels can change the order of the arcs, so the sorting has to hold after the
  // relabelling.
  EXPECT_TRUE(graph_.Properties(fst::kILabelSorted, true));
}

// English words leave no disambiguation symbol behind, in the graph or in
// the table, also when the list cannot be determinised (丙 and 饼 sound
// alike, so two items are spelt the same).
TEST_F(ReplaceCompileTest, DisambiguationSymbolsAreRemoved) {
  struct Case {
    const char* what;
    std::vector<std::string> list;
    bool caught;
  };
  // 丙 and 饼 both read b_PHONE ing3_PHONE and, as Chinese characters, get no closing symbol, so one
  // input has two outputs. The failure is caught and logged once, and Compile still succeeds with
  // a graph that gives out both.
  const Case cases[] = {
      {"functional", {"jim", "zed", "张jim"}, false},
      {"not functional", {"丙", "饼", "jim"}, true},
  };
  const auto resources =
      ReplaceResources(kPoi, ReplaceWordSymbols(), "replace-disambig");
  for (const Case& c : cases) {
    std::string log;
    // Results of the row before are cleared, so they cannot pass for those of this one.
    words_ = fst::SymbolTable("unset");
    graph_ = Graph();
    ASSERT_TRUE(Compile(*resources, {{"CONTACT", c.list}}, &log)) << c.what;
    EXPECT_EQ(CountOf(log, "Caught: "), c.caught ? 1 : 0) << c.what << "\n" << log;
    // #1 belongs to the reference table and stays; the symbols added during compilation go.
    EXPECT_EQ(words_.Find("#1"), resources->word_symbols()->Find("#1"));
    for (const char* symbol : {"#2", "#3", "#4"}) {
      EXPECT_EQ(words_.Find(symbol), fst::kNoSymbol) << c.what << " " << symbol;
    }
    // Every input label is a word or phone word of the reference table.
    for (const auto& arc : fst_test::ArcsOf(graph_)) {
      // Added symbols get keys from the first free one upwards, so a leftover would show as a
      // label at or above it.
      EXPECT_LT(arc.ilabel, resources->word_symbols()->AvailableKey()) << c.what;
    }
    Strings expected;
    for (const std::string& item : c.list) {
      std::vector<std::string> characters;
      util::SplitUtf8String(item, &characters);
      std::string spelt;
      std::string english;
      // Rebuilds the expected words: a character of several bytes is a word by itself, and single
      // bytes are collected into an English word until such a character or the end. 张jim gives 张,
      // then jim.
      for (const std::string& h : characters) {
        if (h.size() == 1) {
          english += h;
          continue;
        }
        if (!english.empty()) spelt += " " + english;
        english.clear();
        spelt += " " + h;
      }
      if (!english.empty()) spelt += " " + english;
      expected.insert("<contact>" + spelt + " <contact>");
    }
    EXPECT_EQ(Outputs(graph_, words_), expected) << c.what;
  }
}

// Each refusal leaves the graph and the table as they were.
TEST_F(ReplaceCompileTest, RefusalsLeaveGraphAndTableUntouched) {
  const auto poi = ReplaceResources(kPoi, ReplaceWordSymbols(), "replace-refuse-poi");
  const auto hotword =
      ReplaceResources(kWakeUpWord, ReplaceWordSymbols(), "replace-refuse-hot");
  // One table has the epsilon word under another name, the other has it at key 1 after the swap
  // with !SIL; both must be refused.
  std::vector<std::string> no_eps = ReplaceWordSymbols();
  no_eps[0] = "<epsilon>";
  const auto without_eps = ReplaceResources(kPoi, no_eps, "replace-refuse-eps");
  std::vector<std::string> eps_moved = ReplaceWordSymbols();
  std::swap(eps_moved[0], eps_moved[1]);
  const auto moved_eps = ReplaceResources(kPoi, eps_moved, "replace-refuse-moved");
  GrammarCompilerParams no_cache;
  no_cache.mutable_pron_cache_params();
  // This manager has pronunciation parameters but no cache, so its compiler has nothing to look
  // words up in.
  GrammarCompiler cacheless(std::make_shared<GrammarCompilerManager>(no_cache));
  struct Case {
    const char* what;
    GrammarCompiler* compiler;
    const CompilerResourceManager* resources;
    SlotWordLists slots;
    const char* warning;
  };
  // The first row gives a wake-up resource a list under CONTACT, although it needs one under
  // HOTWORD.
  const Case cases[] = {
      {"no hotword", &compiler_, hotword.get(), {{"CONTACT", {"张三"}}},
       "Please provide a valid commands with hotword key"},
      {"empty map", &compiler_, poi.get(), {}, "No keyword is found!"},
      {"no cache", &cacheless, poi.get(), {{"CONTACT", {"张三"}}},
       "no pronunciation cache"},
      {"no <eps>", &compiler_, without_eps.get(), {{"CONTACT", {"张三"}}},
       "\"<eps>\" at key 0"},
      {"<eps> not at 0", &compiler_, moved_eps.get(), {{"CONTACT", {"张三"}}},
       "\"<eps>\" at key 0"},
  };
  for (const Case& c : cases) {
    // Recognisable content, a state with a loop of cost 0.5 and a table with one symbol at key 3,
    // shows whether a refusal has cleared or replaced anything.
    Graph graph;
    graph.SetStart(graph.AddState());
    graph.AddArc(0, fst::StdArc(5, 5, 0.5f, 0));
    const Graph before = graph;
    fst::SymbolTable words("mine");
    words.AddSymbol("kept", 3);
    bool ok = true;
    const std::string log =
        Logged([&] { ok = c.compiler->Compile(c.slots, *c.resources, &graph, &words); });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(CountOf(log, c.warning), 1) << c.what << "\n" << log;
    EXPECT_TRUE(fst::Equal(graph, before)) << c.what;
    EXPECT_EQ(words.Name(), "mine") << c.what;
    EXPECT_EQ(words.NumSymbols(), 1u) << c.what;
  }
}

TEST_F(ReplaceCompileTest, HotwordsCompileBehindGarbageWords) {
  const std::string garbage = grammar_test::WriteRelabel("1\t6\n2\t7\n", "replace-garbage.bin");
  const auto resources = ReplaceResources(kWakeUpWord, ReplaceWordSymbols(),
                                          "replace-hot", "", garbage);
  std::vector<uint16_t> garbage_ids = resources->garbage_word_ids();
  std::sort(garbage_ids.begin(), garbage_ids.end());
  ASSERT_EQ(garbage_ids, (std::vector<uint16_t>{6, 7}));
  // The list under OTHER leaves no trace in the expected paths: a wake-up resource compiles the
  // HOTWORD list.
  ASSERT_TRUE(Compile(*resources, {{"HOTWORD", {"张三"}}, {"OTHER", {"李四"}}}));
  // Up to two garbage words (王 6, 五 7) of 8.0 each before the tag; one
  // garbage word has two paths (before or after the first epsilon), which
  // the determinisation in the log semiring adds: 8 - ln 2.
  std::map<std::string, float> costs;
  for (const auto& path : Paths(graph_, words_, words_)) {
    // Each output may appear once, so the two ways to read one garbage word have been merged into
    // a single path.
    EXPECT_EQ(costs.count(path.out), 0u) << path.out;
    costs[path.out] = path.cost;
  }
  const std::string tagged = "<hotword> 张 三 <hotword>";
  // About 7.307: two paths of 8 add up to -ln(2 e^-8). With two garbage words there is one path,
  // at 8 + 8 = 16.
  const float one = static_cast<float>(8.0 - std::log(2.0));
  const std::map<std::string, float> expected = {
      {tagged, 0.0f},
      {"王 " + tagged, one},
      {"五 " + tagged, one},
      {"王 王 " + tagged, 16.0f},
      {"王 五 " + tagged, 16.0f},
      {"五 王 " + tagged, 16.0f},
      {"五 五 " + tagged, 16.0f}};
  ASSERT_EQ(costs.size(), expected.size());
  for (const auto& [out, cost] : expected) {
    ASSERT_EQ(costs.count(out), 1u) << out;
    EXPECT_NEAR(costs[out], cost, 1e-3) << out;
  }
}

// Two compilers on one shared manager and one resource manager, each on
// its own thread, build what each builds alone.
TEST_F(ReplaceCompileTest, CompilersOnSharedManagersWorkInParallel) {
  const auto resources =
      ReplaceResources(kPoi, ReplaceWordSymbols(), "replace-threads");
  const SlotWordLists lists[2] = {{{"CONTACT", {"张三", "丁jim", "Tom马"}}},
                                  {{"CONTACT", {"李四", "zed王", "hello五"}}}};
  Graph alone[2];
  for (int i = 0; i < 2; ++i) {
    GrammarCompiler compiler(ReplaceManager());
    fst::SymbolTable words;
    Logged([&] { ASSERT_TRUE(compiler.Compile(lists[i], *resources, &alone[i], &words)); });
  }
  Graph together[2];
  bool ok[2] = {false, false};
  // gtest allows one stderr capture at a time for the whole process, so it is opened before the
  // threads start and closed after both have joined.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value, since the loop variable moves on while the thread runs. Each thread
    // writes its own elements of together and ok, so they need no lock.
    threads.emplace_back([&, i] {
      GrammarCompiler compiler(ReplaceManager());
      fst::SymbolTable words;
      for (int round = 0; round < 5; ++round) {
        together[i] = Graph();
        ok[i] = compiler.Compile(lists[i], *resources, &together[i], &words);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  testing::internal::GetCapturedStderr();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]);
    // Equal compares state by state and arc by arc, so even the numbering of the states must not
    // depend on the other thread.
    EXPECT_TRUE(fst::Equal(together[i], alone[i])) << i;
  }
}

// A contact list compiled for a POI resource and installed in a CLG
// decoder resource as a session's grammar (Update as "Contact", Refresh):
// the search, fed scores that follow one name's characters, ends with that
// name between its tags.
TEST(ReplaceDecodeTest, CompiledContactsDecodeInAClgCascade) {
  // Word ids 1 and 5 are the root and contact non-terminals of the
  // cascade, so no name word takes them.
  const std::vector<std::string> symbols = {"<eps>", "!SIL", "x2", "x3", "x4",
                                            "$contact", "张", "三", "李", "四",
                                            "王", "五"};
  const auto resources = ReplaceResources(kPoi, symbols, "replace-decode");
  GrammarCompiler compiler(ReplaceManager());
  auto contact = std::make_shared<Graph>();
  fst::SymbolTable words;
  Logged([&] {
    ASSERT_TRUE(compiler.Compile({{"CONTACT", {"张三", "李四", "王五", "张三李"}}},
                                 *resources, contact.get(), &words));
  });
  // The toy CLG reads HMM h as word h; the root grammar
  // is the contact slot alone.
  const int num_words = 11;
  Graph left;
  left.SetStart(left.AddState());
  left.SetFinal(0, 0.0f);
  // One state that passes word w through at no cost, for the name characters 6 to 11; the contact
  // non-terminal 5 has no arc here.
  for (int w = 6; w <= num_words; ++w) left.AddArc(0, fst::StdArc(w, w, 0.0f, 0));
  Graph root;
  root.SetStart(root.AddState());
  root.AddState();
  root.SetFinal(1, 0.0f);
  // The output label 5 stands for the contact slot, where the compiled graph goes in.
  root.AddArc(0, fst::StdArc(0, 5, 0.0f, 1));
  ClgDecoderResource resource;
  resource.hmm_model_ = clg_test::MakeHmmModel(num_words);
  resource.cascade_ = std::make_shared<dcd::Cascade>();
  // left and root live on this test's stack, so the cascade must not delete them.
  resource.cascade_->owns_fsts_ = false;
  resource.cascade_->fsts_ = {&left, &root};
  resource.graph_mode_ = 2;
  // The decoder's graph_ is read only after Update has handed over the contact graph and Refresh
  // has run.
  resource.Update(contact, "Contact");
  resource.Refresh();
  ASSERT_NE(resource.graph_, nullptr);
  // 张三李 begins with another name of the list, so the search has to go past 张三 to the longer one.
  for (const std::string& name : std::vector<std::string>{"李四", "张三李"}) {
    std::vector<std::string> characters;
    util::SplitUtf8String(name, &characters);
    // HMM h scores its first position at index 2h - 1.
    kaldi::Matrix<float> scores(static_cast<int>(characters.size()), 2 * num_words + 1);
    // The right position of each frame scores 0 and the rest -10. 李 has key 8, so its frame has
    // the 0 at index 15.
    scores.Set(-10.0f);
    for (size_t t = 0; t < characters.size(); ++t) {
      scores(static_cast<int>(t), 2 * static_cast<int>(words.Find(characters[t])) - 1) = 0.0f;
    }
    test_support::ScriptedDecodable decodable(scores);
    dcd::SearchOptions opts;
    // So wide a beam that pruning does not decide which name wins.
    opts.cbeam = 1e6f;
    lattice_test::WordCostRescorer rescorer({});
    dcd::ClgDecoder decoder(*resource.hmm_model_, opts, resource.graph_,
                            &rescorer, nullptr);
    decoder.SetDecodable(&decodable);
    ASSERT_TRUE(decoder.BeginDecode());
    decoder.AdvanceDecoding(static_cast<int>(characters.size()) + 1);
    ASSERT_TRUE(decoder.ReachedFinal()) << name;
    fst::VectorFst<fst::StatsArc> best;
    ASSERT_TRUE(decoder.GetBestPath(&best, false)) << name;
    std::string text;
    // The best path is a single chain, so the first arc of each state is followed until a state
    // has none; epsilon outputs add no word.
    for (int s = best.Start(); s != fst::kNoStateId;) {
      fst::ArcIterator<fst::VectorFst<fst::StatsArc>> aiter(best, s);
      if (aiter.Done()) break;
      const int olabel = aiter.Value().olabel;
      if (olabel != 0) text += (text.empty() ? "" : " ") + words.Find(olabel);
      s = aiter.Value().nextstate;
    }
    std::string expected = "<contact>";
    for (const std::string& h : characters) expected += " " + h;
    EXPECT_EQ(text, expected + " <contact>");
  }
}

}  // namespace
}  // namespace zelvar

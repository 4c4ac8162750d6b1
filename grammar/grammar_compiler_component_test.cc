// The component graphs of slot lists, the number readings, the
// phone-number graph and the filling of a prebuilt grammar graph.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_for_test.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "grammar/grammar_compiler_for_test.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/proto/compiler_resource_params.pb.h"

namespace zelvar {
namespace {

using g2p_test::Logged;
using grammar_test::CountOf;
using grammar_test::Pairs;
using grammar_test::ParamsFromTextFile;
using grammar_test::TempPath;

// Builds component, number and filled grammar graphs from tiny inputs and checks them arc by arc
// or as listed "input : output" paths. A single manager with a twelve-word dictionary serves the
// tests. For slot lists, Build runs MakeComponentFst and returns the graph together with the
// symbols, lexicon and log it produced, and WithoutSilence then removes the loops that would make
// the listing endless. The number tests insert readings between two states they add themselves.
// The replacement tests hand over a map of slot graphs, which ReplaceGrammar empties.
typedef fst::VectorFst<fst::StdArc> Graph;
typedef std::set<std::string> Strings;

// Made on first use and shared from then on, so the parameter file is set up once per process. The
// digit 1 has two readings here, and PhoneNumberGraphTest depends on that when it counts lexicon
// entries.
std::shared_ptr<GrammarCompilerManager> ComponentManager() {
  static const auto manager = std::make_shared<GrammarCompilerManager>(
      ParamsFromTextFile<GrammarCompilerParams>(
          grammar_test::ModelParamsText(
              "component-",
              {{"HELLO", {"HH AH L OW"}},
               {"WORLD", {"W ER L D"}},
               {"0", {"l ing2"}},
               {"1", {"y i1", "y ao1"}},
               {"2", {"er4"}},
               {"3", {"s an1"}},
               {"4", {"s i4"}},
               {"5", {"w u3"}},
               {"6", {"l iu4"}},
               {"7", {"q i1"}},
               {"8", {"b a1"}},
               {"9", {"j iu3"}}},
              {"<eps>", "SIL", "HH", "AH", "L", "OW"}),
          "component-model.params"));
  return manager;
}

// Ids follow the order of this list from 0, so 张 is 2, 三 is 3, 李 is 4, 四 is 5, 王 is 6 and 号 is 10.
// The replacement tests write these ids as plain numbers, so new symbols belong at the end.
fst::SymbolTable ComponentWords() {
  fst::SymbolTable words("words");
  for (const char* symbol :
       {"<eps>", "!SIL", "张", "三", "李", "四", "王", "乐", "乐DDDD1", "第", "号",
        "一", "二", "十", "$root", "$contact", "$app"}) {
    words.AddSymbol(symbol);
  }
  return words;
}

// A copy without the silence self-loops, so that its paths can be listed.
Graph WithoutSilence(const Graph& graph, const fst::SymbolTable& words) {
  Graph copy(graph);
  const int sil = static_cast<int>(words.Find("!SIL"));
  for (int s = 0; s < copy.NumStates(); ++s) {
    std::vector<fst::StdArc> kept;
    for (fst::ArcIterator<Graph> aiter(copy, s); !aiter.Done(); aiter.Next()) {
      // A silence arc is dropped only when it returns to its own state; one that leads on to
      // another state is part of a path and stays.
      if (!(aiter.Value().ilabel == sil && aiter.Value().nextstate == s)) {
        kept.push_back(aiter.Value());
      }
    }
    // DeleteArcs clears the whole state, so the arcs to keep are collected first and put back in
    // their old order.
    copy.DeleteArcs(s);
    for (const fst::StdArc& arc : kept) copy.AddArc(s, arc);
  }
  return copy;
}

// The result of one Build. The symbol table starts as ComponentWords and grows during the build,
// so words such as "hello" or "GARBAGE" can be looked up only afterwards.
struct Component {
  Graph graph;
  fst::SymbolTable words = ComponentWords();
  LexiconMap lexicon;
  std::string log;
};

Component Build(const std::vector<std::string>& list, OfflineModelType type,
                float weight = 0.0f) {
  // One compiler serves each call of Build, while symbols, lexicon and graph are new per call, so
  // no test sees words that another one added.
  static const GrammarCompilerImpl* compiler = new GrammarCompilerImpl(ComponentManager());
  Component c;
  c.log = Logged([&] {
    compiler->MakeComponentFst(list, type, weight, &c.words, &c.lexicon, &c.graph);
  });
  return c;
}

// A word the table lacks gives -1, which matches no real label, so a symbol the build failed to
// add shows up as a mismatch in the arcs.
int Id(const Component& c, const std::string& word) {
  return static_cast<int>(c.words.Find(word));
}

// The blanks around the entry must not create words. The first arc outputs the whole entry, joined
// by "#", and the second outputs nothing. Silence loops stand at the start and the end but not at
// the middle state, so no pause is accepted inside the entry.
TEST(ComponentGraphTest, GeneralEntryOfTwoWords) {
  const Component c = Build({" hello world "}, kGeneral);
  const int sil = Id(c, "!SIL");
  // start 0, end 1, middle 2.
  fst_test::ExpectArcs(c.graph, {{0, sil, 0, 0.0f, 0},
                                 {0, Id(c, "hello"), Id(c, "hello#world"), 0.0f, 2},
                                 {1, sil, 0, 0.0f, 1},
                                 {2, Id(c, "world"), 0, 0.0f, 1}});
  EXPECT_EQ(c.graph.Start(), 0);
  EXPECT_EQ(c.graph.Final(1), fst::StdArc::Weight::One());
  // The literals are split after each separator because a hex escape takes in as many hex digits
  // as follow: "\x0BAH" would read the A as part of the escape.
  EXPECT_EQ(c.lexicon, (LexiconMap{{"HH\x0B" "AH\x0B" "L\x0B" "OW", "hello"},
                                   {"W\x0B" "ER\x0B" "L\x0B" "D", "world"}}));
}

TEST(ComponentGraphTest, EmptyListLeavesTheGraph) {
  const Component c = Build({}, kGeneral);
  // Not even a start state is added for an empty list, so callers can recognise the case by the
  // state count.
  EXPECT_EQ(c.graph.NumStates(), 0);
  EXPECT_EQ(CountOf(c.log, "entry is empty , skip it."), 1);
}

// Keywords: a partial keyword may end after the pieces the rule allows;
// only the whole keyword outputs the keyword.
TEST(ComponentGraphTest, KeywordsEndEarlyAfterTheirFirstPieces) {
  struct Case {
    std::vector<std::string> list;
    Strings pairs;  // without the exits back to the start
  };
  // In these cases a keyword of two or three pieces may stop after its first piece, one of four
  // after its first or second, and one of five after any piece. An early stop has nothing after
  // the colon.
  const Case cases[] = {
      {{"张三李"}, {"张 : ", "张 三 李 : 张#三#李"}},
      {{"张三李四"}, {"张 : ", "张 三 : ", "张 三 李 四 : 张#三#李#四"}},
      {{"张三李四王"},
       {"张 : ", "张 三 : ", "张 三 李 : ", "张 三 李 四 : ",
        "张 三 李 四 王 : 张#三#李#四#王"}},
      {{"张三"}, {"张 : ", "张 三 : 张#三"}},
  };
  for (const Case& c : cases) {
    for (OfflineModelType type : {kMultiKeyword, kStaticClgMultiKeyword}) {
      const Component built = Build(c.list, type);
      // The exits back to the start let another keyword follow; drop them
      // to read the paths.
      Graph graph = WithoutSilence(built.graph, built.words);
      // Counting starts at state 1 because only arcs that come back to the start from elsewhere
      // are exits. Left in, they would make the graph cyclic and its paths endless.
      int back = 0;
      for (int s = 1; s < graph.NumStates(); ++s) {
        std::vector<fst::StdArc> kept;
        for (fst::ArcIterator<Graph> aiter(graph, s); !aiter.Done(); aiter.Next()) {
          if (aiter.Value().nextstate == 0) {
            ++back;
          } else {
            kept.push_back(aiter.Value());
          }
        }
        graph.DeleteArcs(s);
        for (const fst::StdArc& arc : kept) graph.AddArc(s, arc);
      }
      EXPECT_EQ(Pairs(graph, built.words), c.pairs) << c.list[0];
      // There is one exit for each early stop. 张三李四 has three pairs, one of them the whole
      // keyword, so two arcs must lead back.
      EXPECT_EQ(back, static_cast<int>(c.pairs.size()) - 1) << c.list[0];
    }
  }
}

// Partial matches: any contiguous run of an entry's pieces, the empty one
// included, output piece by piece and closed by the entry's marker.
TEST(ComponentGraphTest, PartialMatchAcceptsEveryRunOfAnEntry) {
  // The entry under test is second in the list, so its marker is ##2. This shows that the number
  // in the marker follows the position in the list.
  const Component c = Build({"王五", "张三李"}, kPsm);
  const Graph graph = WithoutSilence(c.graph, c.words);
  Strings second;
  for (const std::string& pair : Pairs(graph, c.words)) {
    if (pair.find("##2") != std::string::npos) second.insert(pair);
  }
  // Three pieces give three runs of one, two of two and one of three, which with the empty run
  // makes seven. 张 李 is missing because it skips a piece.
  EXPECT_EQ(second, (Strings{" : ##2", "张 : 张 ##2", "三 : 三 ##2", "李 : 李 ##2",
                             "张 三 : 张 三 ##2", "三 李 : 三 李 ##2",
                             "张 三 李 : 张 三 李 ##2"}));
}

TEST(ComponentGraphTest, GarbageTagIsOutputOnceAndEachEntryPaysTheWeight) {
  const Component c = Build({"张三", "李四"}, kGarbage, 2.5f);
  const int garbage = Id(c, "GARBAGE");
  const Graph graph = WithoutSilence(c.graph, c.words);
  // start 0, end 1, tag state 2, entry start 3.
  std::vector<fst_test::ArcRow> frame;
  for (const auto& arc : fst_test::ArcsOf(graph)) {
    // Only arcs without input are kept, which leaves the frame around the entries: the tag arc,
    // the return from the end and the arc that carries the weight.
    if (arc.ilabel == 0) frame.push_back(arc);
  }
  ASSERT_EQ(frame.size(), 3u);
  EXPECT_EQ(frame[0].from, 0);
  EXPECT_EQ(frame[0].olabel, garbage);
  EXPECT_EQ(frame[0].to, 2);
  // The return goes to state 2, behind the tag arc but before the weight. A further entry
  // therefore pays again without a second tag.
  EXPECT_EQ(frame[1].from, 1);
  EXPECT_EQ(frame[1].to, 2);
  EXPECT_EQ(frame[2].from, 2);
  EXPECT_EQ(frame[2].to, 3);
  EXPECT_EQ(frame[2].weight, 2.5f);
  // Two entries in one utterance: the tag once, the weight twice.
  bool found = false;
  for (const auto& path : grammar_test::Paths(graph, c.words, c.words, 8)) {
    if (path.in == "张三 李四") {
      EXPECT_EQ(path.out, "GARBAGE");
      // Two entries at 2.5 each. Both values are exact in binary floating point, so a plain
      // comparison is enough.
      EXPECT_EQ(path.cost, 5.0f);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(ComponentGraphTest, PolyphoneVariantsShareTheOutput) {
  // The symbol table holds 乐DDDD1 beside 乐. Each gets an input arc of its own, but the output is
  // the plain word, so the variant mark never reaches a result.
  const Component c = Build({"乐"}, kGeneral);
  EXPECT_EQ(Pairs(WithoutSilence(c.graph, c.words), c.words),
            (Strings{"乐 : 乐", "乐DDDD1 : 乐"}));
}

TEST(NumberPathTest, NaiveReadingAcceptsEveryRunOfDigits) {
  const GrammarCompilerImpl compiler(ComponentManager());
  fst::SymbolTable words = ComponentWords();
  Graph graph;
  // The insertion methods link two states that already exist; creating them and setting the start
  // and final states is left to the caller.
  graph.AddState();
  graph.AddState();
  graph.SetStart(0);
  graph.SetFinal(1, 0.0f);
  compiler.InsertNaiveChineseNumber(0, 1, {"一", "二", "三"}, "123", &words, &graph);
  EXPECT_EQ(graph.NumStates(), 4);
  std::set<std::pair<int, int>> epsilons;
  for (const auto& arc : fst_test::ArcsOf(graph)) {
    if (arc.ilabel == 0) epsilons.insert({arc.from, arc.to});
  }
  // Three digits need two inner states, 2 and 3. The start may jump to either or straight to the
  // end, and either may leave early. 二 alone goes 0 to 2 without input, reads 二 to reach 3, then
  // leaves for 1.
  EXPECT_EQ(epsilons, (std::set<std::pair<int, int>>{{0, 2}, {0, 3}, {0, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(Pairs(graph, words),
            (Strings{" : ", "一 : 1", "二 : 2", "三 : 3", "一 二 : 1 2", "二 三 : 2 3",
                     "一 二 三 : 1 2 3"}));
}

// The reading and the digits are matched one to one, so two characters against three digits cannot
// be paired. The refusal comes before anything is added, and the graph keeps its two bare states.
TEST(NumberPathTest, ReadingOfAnotherLengthIsRefused) {
  const GrammarCompilerImpl compiler(ComponentManager());
  fst::SymbolTable words = ComponentWords();
  Graph graph;
  graph.AddState();
  graph.AddState();
  const std::string log = Logged([&] {
    compiler.InsertNaiveChineseNumber(0, 1, {"一", "二"}, "123", &words, &graph);
  });
  EXPECT_EQ(CountOf(log, "The digit reading of number 123 has 2 characters"), 1) << log;
  EXPECT_EQ(graph.NumStates(), 2);
  EXPECT_EQ(fst_test::ArcsOf(graph).size(), 0u);
}

TEST(NumberPathTest, FullReadingOutputsTheNumberOnItsFirstArc) {
  const GrammarCompilerImpl compiler(ComponentManager());
  fst::SymbolTable words = ComponentWords();
  Graph graph;
  graph.AddState();
  graph.AddState();
  compiler.InsertChineseNumber(0, 1, {"乐"}, "42", &words, &graph);
  // "42" is not in the starting table; the insertion adds it, so it is looked up afterwards. A
  // reading of one piece needs no inner state, and both pronunciations of 乐 run side by side from
  // 0 to 1.
  const int number = static_cast<int>(words.Find("42"));
  fst_test::ExpectArcs(graph, {{0, static_cast<int>(words.Find("乐")), number, 0.0f, 1},
                               {0, static_cast<int>(words.Find("乐DDDD1")), number, 0.0f, 1}});
  graph.SetStart(0);
  graph.SetFinal(1, 0.0f);
  compiler.InsertChineseNumber(0, 1, {"十", "二"}, "12", &words, &graph);
  // The arcs for 42 are still in the graph, so this looks for one pair and does not compare the
  // whole set.
  EXPECT_EQ(Pairs(graph, words).count("十 二 : 12"), 1u);
}

// 第12号: the number reads as 一二 (any run of its digits, output as
// digits) and as 十二 (output 12).
TEST(NumberPathTest, PartialMatchEntryReadsItsNumberBothWays) {
  const Component c = Build({"第12号"}, kPsm);
  const Strings pairs = Pairs(WithoutSilence(c.graph, c.words), c.words);
  // 第 二 enters the digit reading at its second digit and stops before 号. 十 二 号 skips 第 but takes
  // the full reading whole, with 12 as a single output word.
  for (const char* expected :
       {"第 一 二 号 : 第 1 2 号 ##1", "第 十 二 号 : 第 12 号 ##1",
        "第 二 : 第 2 ##1", "一 : 1 ##1", "十 二 号 : 12 号 ##1"}) {
    EXPECT_EQ(pairs.count(expected), 1u) << expected;
  }
  EXPECT_EQ(pairs.count("第 十 : 第 ##1"), 0u);  // no run of the full reading
}

TEST(PhoneNumberGraphTest, ReadsOneOrMoreDigits) {
  const GrammarCompilerImpl compiler(ComponentManager());
  fst::SymbolTable words = ComponentWords();
  LexiconMap lexicon;
  Graph graph;
  compiler.MakePhoneNumFst(&words, &lexicon, &graph);
  EXPECT_EQ(graph.NumStates(), 12);
  Strings outputs;
  for (const auto& path : grammar_test::Paths(graph, words, words, 5)) {
    // The silence loops are still in this graph, so paths that use them are filtered out here and
    // checked separately below.
    if (path.in.find("!SIL") == std::string::npos) outputs.insert(path.in + " : " + path.out);
  }
  for (const char* expected : {"0 : 0", "9 : 9", "1 2 : 1 2"}) {
    EXPECT_EQ(outputs.count(expected), 1u) << expected;
  }
  EXPECT_EQ(outputs.count(" : "), 0u);
  bool silence = false;
  for (const auto& path : grammar_test::Paths(graph, words, words, 4)) {
    silence = silence || (path.in == "!SIL 3 !SIL" && path.out == "3");
  }
  EXPECT_TRUE(silence);
  EXPECT_EQ(lexicon.count("y\x0B" "i1"), 1u);
  EXPECT_EQ(lexicon.count("y\x0B" "ao1"), 1u);
  // Ten digits, one of them with two readings, give eleven entries.
  EXPECT_EQ(lexicon.size(), 11u);
  EXPECT_EQ(lexicon.find("s\x0B" "an1")->second, "3");
}

// The filling of a grammar graph against the library's replacement tool.
TEST(ReplaceGrammarTest, FillsNonTerminalsAsTheLibraryDoes) {
  const GrammarCompilerImpl compiler(ComponentManager());
  const fst::SymbolTable words = ComponentWords();
  const int root = static_cast<int>(words.Find("$root"));
  const int contact = static_cast<int>(words.Find("$contact"));
  const int app = static_cast<int>(words.Find("$app"));
  // ROOT: 张 then $contact or $app, then 号.
  const Graph grammar = fst_test::Make(
      4, {{0, 2, 2, 0.5f, 1}, {1, 0, contact, 0.0f, 2}, {1, 0, app, 0.25f, 2},
          {2, 10, 10, 0.0f, 3}},
      {{3, 0.0f}});
  const Graph contacts = fst_test::Make(
      3, {{0, 4, 4, 0.0f, 1}, {1, 5, 5, 0.0f, 2}, {0, 6, 6, 1.0f, 2}}, {{2, 0.0f}});
  const Graph apps = fst_test::Make(2, {{0, 3, 3, 0.0f, 1}}, {{1, 0.5f}});
  SlotGraphs slots;
  // Slots are keyed by upper-case names without the "$", while the arcs carry the lower-case
  // symbols, so CONTACT fills $contact. The map gets copies because the call consumes it and the
  // originals are written out below.
  slots["ROOT"] = std::make_unique<Graph>(grammar);
  slots["CONTACT"] = std::make_unique<Graph>(contacts);
  slots["APP"] = std::make_unique<Graph>(apps);
  Graph filled;
  compiler.ReplaceGrammar(&slots, words, &filled);
  EXPECT_TRUE(slots.empty());
  const std::string dir = TempPath("component-replace-");
  ASSERT_TRUE(grammar.Write(dir + "root.fst"));
  ASSERT_TRUE(contacts.Write(dir + "contact.fst"));
  ASSERT_TRUE(apps.Write(dir + "app.fst"));
  ASSERT_TRUE(filled.Write(dir + "filled.fst"));
  // With both labelings set to "neither", the arcs into and out of a slot carry no label, as in
  // the filled graph. The random equivalence test also compares weights, which Pairs does not
  // show: 张 三 号 costs 0.5 + 0.25 + 0.5 = 1.25.
  fst_test::RunCommand(
      "fstreplace --call_arc_labeling=neither --return_arc_labeling=neither " +
      dir + "root.fst " + std::to_string(root) + " " + dir + "contact.fst " +
      std::to_string(contact) + " " + dir + "app.fst " + std::to_string(app) + " " +
      dir + "expected.fst && fstequivalent --random " + dir + "expected.fst " + dir +
      "filled.fst");
  EXPECT_EQ(Pairs(filled, words), (Strings{"张 李 四 号 : 张 李 四 号", "张 王 号 : 张 王 号",
                                           "张 三 号 : 张 三 号"}));
}

TEST(ReplaceGrammarTest, MissingGraphsAndSymbolsAreLeftOut) {
  const GrammarCompilerImpl compiler(ComponentManager());
  const fst::SymbolTable words = ComponentWords();
  const int contact = static_cast<int>(words.Find("$contact"));
  const Graph grammar = fst_test::Make(
      3, {{0, 2, 2, 0.0f, 1}, {1, 0, contact, 0.0f, 2}}, {{2, 0.0f}});
  SlotGraphs slots;
  slots["ROOT"] = std::make_unique<Graph>(grammar);
  // Two different gaps: CONTACT has a symbol but no graph, and NOWHERE has a graph but no symbol.
  // Each is logged and skipped, and the map still ends up empty.
  slots["CONTACT"] = nullptr;
  slots["NOWHERE"] = std::make_unique<Graph>(grammar);
  Graph filled;
  const std::string log =
      Logged([&] { compiler.ReplaceGrammar(&slots, words, &filled); });
  EXPECT_EQ(CountOf(log, "No CONTACT added to the graph!"), 1) << log;
  EXPECT_EQ(CountOf(log, "Symbol NOWHERE doesn't exist in the symbol table.Please check!"), 1)
      << log;
  EXPECT_TRUE(slots.empty());
  // The contact non-terminal stays unfilled: its arc is kept as it is.
  EXPECT_EQ(Pairs(filled, words), Strings{"张 : 张 $contact"});
}

}  // namespace
}  // namespace zelvar

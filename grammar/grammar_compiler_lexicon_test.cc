// The lexicon of a compilation: entries from the word table and the
// pronunciation cache, disambiguation symbols, and the lexicon graph from
// phones to words with optional silence.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/std_algorithms.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "grammar/grammar_compiler_for_test.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/proto/compiler_resource_params.pb.h"

namespace zelvar {
namespace {

using g2p_test::Logged;
using grammar_test::CountOf;
using grammar_test::ParamsFromTextFile;
using grammar_test::TempPath;

typedef fst::VectorFst<fst::StdArc> Graph;
typedef std::vector<std::string> Lines;

// The same byte as GrammarCompilerImpl::kSeparateStr. It parts the phones of a lexicon key and the
// fields of a lexicon line, so strings built here match the compiler's only while the two agree.
const std::string kSep = "\x0B";

std::string Key(const std::vector<std::string>& phones) {
  std::string key;
  for (const std::string& phone : phones) key += (key.empty() ? "" : kSep) + phone;
  return key;
}

// The test lexicon: cat and kat sound alike, cat's key is a prefix of
// cats', "ah" is one phone, "um" is silence, "bad" has one pronunciation
// with a phone (D) outside the phone table.
PronunciationDict LexiconDict() {
  return {{"HELLO", {"HH AH L OW"}}, {"CAT", {"K AE T"}},  {"KAT", {"K AE T"}},
          {"CATS", {"K AE T S"}},    {"AH", {"AH"}},       {"UM", {"SIL"}},
          {"BAD", {"B AE D", "B AE T"}}};
}

const std::vector<std::string>& LexiconPhones() {
  // SIL has to stay second, since a later test takes it out by its position.
  static const std::vector<std::string> phones = {
      "<eps>", "SIL", "HH", "AH", "L", "OW", "K", "AE", "T", "S", "B"};
  return phones;
}

std::shared_ptr<GrammarCompilerManager> LexiconManager(
    const std::string& prefix, const std::vector<std::string>& phones) {
  return std::make_shared<GrammarCompilerManager>(
      ParamsFromTextFile<GrammarCompilerParams>(
          grammar_test::ModelParamsText(prefix, LexiconDict(), phones),
          prefix + "model.params"));
}

std::shared_ptr<GrammarCompilerManager> LexiconManager() {
  // One manager serves several tests. That works because each compiler adds its #1, #2 and so on
  // to a private copy of the phone table.
  static const auto manager = LexiconManager("lexicon-", LexiconPhones());
  return manager;
}

// A word in backquotes spells out its own phones, here K AE. It must be defined after kSep,
// because these constants are initialised in the order they are written.
const std::string kLiteral = "`K" + kSep + "AE`";

fst::SymbolTable LexiconWords() {
  fst::SymbolTable words("words");
  // The keys follow this order from 0, which gives the epsilon word its label 0. Each element is a
  // std::string because a braced range has to have one type, and kLiteral is a std::string.
  for (const std::string& symbol :
       {std::string("<eps>"), std::string("!SIL"), std::string("$garbage"),
        std::string("#1"), std::string("cat"), std::string("cats"),
        std::string("kat"), std::string("ah"), std::string("um"),
        std::string("hello"), std::string("bad"), kLiteral}) {
    words.AddSymbol(symbol);
  }
  return words;
}

TEST(LexiconTest, DisambiguationSymbolsForHomophonesAndPrefixes) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    Lines lines;
    // The value returned by AddDisambiguousSymbol; the graph later uses the symbol of this number
    // to mark optional silence.
    int n;
  };
  const std::string k = Key({"k", "a"});
  const std::string ab = Key({"a", "b"});
  // Words with the same key are numbered #1, #2 and so on in map order, and a key that begins a
  // longer key gets #1 even with one word. Two homophones make the result 3, one past the last
  // number; a prefix alone leaves it at 1. An entry given twice yields one line and no symbol. The
  // lines come out in key order, so W1 precedes W2 although it was entered second.
  const Case cases[] = {
      {"homophones", {{k, "A"}, {k, "B"}},
       {"A" + kSep + k + kSep + "#1", "B" + kSep + k + kSep + "#2"}, 3},
      {"a prefix", {{ab, "W2"}, {"a", "W1"}},
       {"W1" + kSep + "a" + kSep + "#1", "W2" + kSep + ab}, 1},
      {"a repeated entry", {{k, "A"}, {k, "A"}}, {"A" + kSep + k}, 1},
      {"homophones then a longer key",
       {{"a", "A"}, {"a", "B"}, {ab, "C"}},
       {"A" + kSep + "a" + kSep + "#1", "B" + kSep + "a" + kSep + "#2",
        "C" + kSep + ab},
       3},
      {"unrelated keys", {{"b", "B"}, {"a", "A"}},
       {"A" + kSep + "a", "B" + kSep + "b"}, 1},
      {"empty", {}, {}, 1},
  };
  const GrammarCompilerImpl compiler(LexiconManager());
  for (const Case& c : cases) {
    LexiconMap lexicon;
    for (const auto& [key, word] : c.entries) lexicon.emplace(key, word);
    Lines lines;
    EXPECT_EQ(compiler.AddDisambiguousSymbol(lexicon, &lines), c.n) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST(LexiconTest, WordTableEntersWordsAndLiterals) {
  const GrammarCompilerImpl compiler(LexiconManager());
  const fst::SymbolTable words = LexiconWords();
  struct Case {
    OfflineModelType type;
    LexiconMap expected;
  };
  // kEnglish adds the position in the word to each phone: _S for a single phone, otherwise _B, _I
  // and _E, so cats becomes K_B AE_I T_I S_E. The literal keeps its phones as written under both
  // types. Both pronunciations of bad are entered although D is not in the phone table; such an
  // entry is dropped later, when the graph is built.
  const Case cases[] = {
      {kGeneral,
       {{"AH", "ah"}, {Key({"B", "AE", "D"}), "bad"}, {Key({"B", "AE", "T"}), "bad"},
        {Key({"HH", "AH", "L", "OW"}), "hello"}, {Key({"K", "AE"}), kLiteral},
        {Key({"K", "AE", "T"}), "cat"}, {Key({"K", "AE", "T"}), "kat"},
        {Key({"K", "AE", "T", "S"}), "cats"}, {"SIL", "um"}}},
      {kEnglish,
       {{"AH_S", "ah"}, {Key({"B_B", "AE_I", "D_E"}), "bad"},
        {Key({"B_B", "AE_I", "T_E"}), "bad"},
        {Key({"HH_B", "AH_I", "L_I", "OW_E"}), "hello"}, {Key({"K", "AE"}), kLiteral},
        {Key({"K_B", "AE_I", "T_E"}), "cat"}, {Key({"K_B", "AE_I", "T_E"}), "kat"},
        {Key({"K_B", "AE_I", "T_I", "S_E"}), "cats"}, {"SIL_S", "um"}}},
  };
  for (const Case& c : cases) {
    LexiconMap lexicon;
    Logged([&] { compiler.InitKeywordsLexicon(words, c.type, &lexicon); });
    EXPECT_EQ(lexicon, c.expected) << c.type;
  }
  // The literal is not asked of the cache; the special symbols are not
  // words at all.
  for (const std::string& symbol : {kLiteral, std::string("!SIL"),
                                    std::string("$garbage"), std::string("#1")}) {
    EXPECT_FALSE(compiler.pron_cache()->HasPronCache(symbol)) << symbol;
  }
}

// The Part's fixed frame: start 0, loop 1 (the only final state), silence
// 2, silence disambiguation 3.
TEST(LexiconTest, GraphFrameAndSymbols) {
  const GrammarCompilerImpl compiler(LexiconManager("lexicon-frame-", LexiconPhones()));
  // A reference to the compiler's live table, not a copy, so the symbols that BuildLexicon adds
  // show in the counts below.
  const fst::SymbolTable& phones = *compiler.phone_table();
  const size_t phones_before = phones.NumSymbols();
  LexiconMap lexicon = {{"AH", "ah"}, {"SIL", "um"}};
  fst::SymbolTable words = LexiconWords();
  Graph graph;
  EXPECT_EQ(compiler.BuildLexicon(lexicon, words, &graph), 1);
  const int sil = static_cast<int>(phones.Find("SIL"));
  const int ah = static_cast<int>(phones.Find("AH"));
  const int d1 = static_cast<int>(phones.Find("#1"));
  const int ah_word = static_cast<int>(words.Find("ah"));
  const int um_word = static_cast<int>(words.Find("um"));
  // Each row below is source state, input label, output label, cost and target state. Silence and
  // no silence cost the same, -ln 0.5 or about 0.693. The word ah goes back to the loop or on to
  // state 2 for silence; um is silence itself and so returns at no cost, without optional silence.
  // The silence path reads #1 last, as no word uses a symbol here.
  const float ln2 = static_cast<float>(-std::log(0.5));
  // Each state's arcs in output-label order (stable for equal labels).
  fst_test::ExpectArcs(graph, {{0, 0, 0, ln2, 1},
                               {0, sil, 0, ln2, 3},
                               {1, ah, ah_word, ln2, 1},
                               {1, ah, ah_word, ln2, 2},
                               {1, sil, um_word, 0.0f, 1},
                               {2, sil, 0, 0.0f, 3},
                               {3, d1, 0, 0.0f, 1}},
                       0.0f);
  EXPECT_EQ(graph.Start(), 0);
  for (int s = 0; s < graph.NumStates(); ++s) {
    EXPECT_EQ(graph.Final(s) != fst::StdArc::Weight::Zero(), s == 1) << s;
  }
  EXPECT_EQ(phones.NumSymbols(), phones_before + 1);

  // A larger n adds only the missing symbols.
  const int64_t first = phones.Find("#1");
  // Three words on one phone take #1 to #3, and silence takes #4. As #1 is already in the table,
  // three symbols are new and the total is four above the start.
  lexicon = {{"AH", "ah"}, {"AH", "um"}, {"AH", "cat"}};
  Graph again;
  EXPECT_EQ(compiler.BuildLexicon(lexicon, words, &again), 4);
  EXPECT_EQ(phones.NumSymbols(), phones_before + 4);
  EXPECT_EQ(phones.Find("#1"), first);
  for (const char* symbol : {"#2", "#3", "#4"}) {
    EXPECT_NE(phones.Find(symbol), fst::kNoSymbol) << symbol;
  }
}

// Builds the test lexicon's graph and checks it with the library's tools.
class LexiconGraphTest : public testing::Test {
 protected:
  // The lexicon must be filled before the graph is built, and the graph written before
  // ThroughTools can read it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    words_ = LexiconWords();
    Logged([&] {
      compiler_.InitKeywordsLexicon(words_, kGeneral, &lexicon_);
      n_ = compiler_.BuildLexicon(lexicon_, words_, &graph_);
    });
    graph_path_ = TempPath("lexicon-L.fst");
    ASSERT_TRUE(graph_.Write(graph_path_));
  }

  // The output words and best cost of each phone string through L, as
  // "words|cost in thousandths", or "" when no path accepts it: composed,
  // projected on the output side, without epsilons and measured by the
  // library's algorithms.
  std::vector<std::string> Through(
      const std::vector<std::vector<std::string>>& strings) {
    std::vector<std::string> results;
    for (const std::vector<std::string>& phones : strings) {
      Graph acceptor;
      int state = acceptor.AddState();
      acceptor.SetStart(state);
      for (const std::string& phone : phones) {
        const int label = static_cast<int>(compiler_.phone_table()->Find(phone));
        // The target state does not exist yet; states are numbered in order, so the AddState that
        // follows returns state + 1.
        acceptor.AddArc(state, fst::StdArc(label, label, 0.0f, state + 1));
        state = acceptor.AddState();
      }
      acceptor.SetFinal(state, 0.0f);
      Graph out;
      fst::ComposeStd(acceptor, graph_, &out);
      fst::Project(&out, fst::ProjectType::OUTPUT);
      fst::RmEpsilon(&out);
      // When no path is shared, the composed graph has no start state, which stands for a refused
      // string.
      if (out.Start() == fst::kNoStateId) {
        results.push_back("");
        continue;
      }
      std::string words;
      // Both label sides are words after the projection, hence the same table twice. A second path
      // would add a semicolon and another word, so an ambiguous phone string fails the comparison.
      for (const grammar_test::GraphPath& path : grammar_test::Paths(out, words_, words_)) {
        words += (words.empty() ? "" : ";") + path.out;
      }
      std::vector<fst::TropicalWeight> distance;
      // With true the distances run backwards from the final states, so the entry of the start
      // state is the cost of the best whole path.
      fst::ShortestDistance(out, &distance, true);
      results.push_back(words + "|" +
                        std::to_string(std::lround(distance[out.Start()].Value() * 1000)));
    }
    return results;
  }

  // The same with the library's command-line tools, one run for all
  // strings.
  std::vector<std::string> ThroughTools(const std::vector<std::vector<std::string>>& strings) {
    const std::string dir = TempPath("lexicon-through-");
    // Each string becomes one pipeline, and the marks @case and @cost tell the loop below which
    // tool printed the lines that follow. The pipelines are chained with &&, and the final true
    // closes the last one.
    std::string script;
    for (size_t i = 0; i < strings.size(); ++i) {
      std::string text;
      int state = 0;
      for (const std::string& phone : strings[i]) {
        text += std::to_string(state) + " " + std::to_string(state + 1) + " " +
                std::to_string(compiler_.phone_table()->Find(phone)) + "\n";
        ++state;
      }
      text += std::to_string(state) + "\n";
      const std::string base = dir + std::to_string(i);
      fst_test::WriteFileBytes(base + ".txt", text);
      script += "fstcompile --acceptor " + base + ".txt | fstcompose - " + graph_path_ +
                " | fstproject --project_type=output | fstrmepsilon > " + base +
                ".fst && echo '@case' && fstprint " + base +
                ".fst && echo '@cost' && fstshortestdistance --reverse " + base +
                ".fst && ";
    }
    const std::string out = fst_test::RunCommand(script + "true");
    std::vector<std::string> results;
    std::istringstream lines(out);
    std::string words;
    bool cost_next = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string part; fields >> part;) parts.push_back(part);
      if (line == "@case") {
        words.clear();
        cost_next = false;
      } else if (line == "@cost") {
        cost_next = true;
        results.push_back("");
      } else if (cost_next) {
        // The start state's line comes first; an empty graph prints none.
        if (results.back().empty() && parts.size() == 2) {
          results.back() = words + "|" + std::to_string(std::lround(std::stod(parts[1]) * 1000));
        }
      } else if (parts.size() >= 4) {
        // Arc lines of fstprint have at least four fields: two states and two labels, then a
        // weight if there is one. Lines of final states are shorter and are passed over.
        words += (words.empty() ? "" : " ") + words_.Find(std::stoi(parts[2]));
      }
    }
    return results;
  }

  // gtest makes a new fixture for each test, so the symbols added to this compiler's phone table
  // do not carry over.
  GrammarCompilerImpl compiler_{LexiconManager("lexicon-graph-", LexiconPhones())};
  fst::SymbolTable words_;
  LexiconMap lexicon_;
  Graph graph_;
  int n_ = 0;
  std::string graph_path_;
};

TEST_F(LexiconGraphTest, EveryWordIsReadWithAndWithoutTrailingSilence) {
  EXPECT_EQ(n_, 3);
  const std::string info = fst_test::RunCommand("fstinfo " + graph_path_);
  EXPECT_EQ(grammar_test::InfoValue(info, "output label sorted"), "y") << info;
  // Both ways cost the no-silence cost at the start and either end cost:
  // 2 ln 2 in milli-units.
  const std::string two_ln2 = std::to_string(std::lround(2 * std::log(2.0) * 1000));
  struct Case {
    std::vector<std::string> phones;
    const char* word;
  };
  // cat and kat need their numbers as homophones, which leaves #3 for silence. The literal K AE
  // needs #1 because it begins cat, while the keys of hello, cats, ah and bad are neither shared
  // nor a prefix and end without a symbol.
  const Case cases[] = {
      {{"HH", "AH", "L", "OW"}, "hello"},
      {{"K", "AE", "T", "#1"}, "cat"},
      {{"K", "AE", "T", "#2"}, "kat"},
      {{"K", "AE", "T", "S"}, "cats"},
      {{"K", "AE", "#1"}, kLiteral.c_str()},
      {{"AH"}, "ah"},
      {{"B", "AE", "T"}, "bad"},
  };
  std::vector<std::vector<std::string>> strings;
  for (const Case& c : cases) {
    // Each case is entered twice, plain at an even index and with trailing silence at the next, so
    // cases[i / 2] below finds it again.
    strings.push_back(c.phones);
    strings.push_back(c.phones);
    strings.back().push_back("SIL");
    strings.back().push_back("#3");
  }
  // A word pronounced as silence returns to the loop at no cost.
  strings.push_back({"SIL"});
  const std::vector<std::string> results = Through(strings);
  ASSERT_EQ(results.size(), strings.size());
  // The tools agree on the first word, with and without silence.
  EXPECT_EQ(ThroughTools({strings[0], strings[1]}),
            (std::vector<std::string>{results[0], results[1]}));
  for (size_t i = 0; i + 1 < strings.size(); ++i) {
    EXPECT_EQ(results[i], std::string(cases[i / 2].word) + "|" + two_ln2)
        << testing::PrintToString(strings[i]);
  }
  // Just the no-silence cost of the start is paid: ln 2, or 693. The silence path does not match
  // as well, because it would ask for #3 after SIL.
  EXPECT_EQ(results.back(), "um|" + std::to_string(std::lround(std::log(2.0) * 1000)));
}

TEST_F(LexiconGraphTest, PhoneStringsOfNoWordHaveNoPath) {
  const std::vector<std::vector<std::string>> strings = {
      {"AE", "K"}, {"K", "AE", "T"} /* needs #1 */, {"K", "AE"}, {"B", "AE"}};
  EXPECT_EQ(Through(strings), std::vector<std::string>(strings.size(), ""));
  EXPECT_EQ(ThroughTools({strings[0]}), std::vector<std::string>{""});
}

// A pronunciation with a phone outside the phone table is left out with a
// WARNING; the word's other pronunciation and the other words stay.
TEST(LexiconTest, PronunciationWithAnUnknownPhoneIsLeftOut) {
  const GrammarCompilerImpl compiler(LexiconManager("lexicon-unknown-", LexiconPhones()));
  const fst::SymbolTable words = LexiconWords();
  LexiconMap lexicon;
  Graph graph;
  const std::string log = Logged([&] {
    compiler.InitKeywordsLexicon(words, kGeneral, &lexicon);
    compiler.BuildLexicon(lexicon, words, &graph);
  });
  EXPECT_EQ(CountOf(log, "Phone D of word bad is not in the phone table"), 1) << log;
  int bad_arcs = 0;
  for (const auto& arc : fst_test::ArcsOf(graph)) {
    EXPECT_NE(arc.ilabel, 65535);
    // A word's label sits on the first arc of its pronunciation, so for a word of several phones
    // this counts the pronunciations that were kept.
    if (arc.olabel == words.Find("bad")) ++bad_arcs;
  }
  EXPECT_EQ(bad_arcs, 1);  // the first arc of B AE T
}

TEST(LexiconTest, PhoneTableWithoutSilenceHasNoSilenceArcs) {
  std::vector<std::string> phones = LexiconPhones();
  phones.erase(phones.begin() + 1);  // SIL
  const GrammarCompilerImpl compiler(LexiconManager("lexicon-nosil-", phones));
  const fst::SymbolTable words = LexiconWords();
  Graph graph;
  const std::string log = Logged(
      [&] { compiler.BuildLexicon({{"AH", "ah"}}, words, &graph); });
  EXPECT_EQ(CountOf(log, "has no silence phone SIL"), 1) << log;
  const int ah = static_cast<int>(compiler.phone_table()->Find("AH"));
  const int ah_word = static_cast<int>(words.Find("ah"));
  const float ln2 = static_cast<float>(-std::log(0.5));
  // The two arcs that read SIL and the one that reads the silence symbol are gone; the costs of
  // the others stay the same.
  fst_test::ExpectArcs(graph, {{0, 0, 0, ln2, 1},
                               {1, ah, ah_word, ln2, 1},
                               {1, ah, ah_word, ln2, 2}},
                       0.0f);
}

TEST(LexiconTest, EmptyLexiconBuildsTheFrameOnly) {
  const GrammarCompilerImpl compiler(LexiconManager());
  const fst::SymbolTable words = LexiconWords();
  Graph graph;
  EXPECT_EQ(compiler.BuildLexicon({}, words, &graph), 1);
  EXPECT_EQ(graph.NumStates(), 4);
  EXPECT_EQ(fst_test::ArcsOf(graph).size(), 4u);
}

TEST(LexiconTest, LinesWithoutPhonesOrKnownWordsAreLeftOut) {
  const GrammarCompilerImpl compiler(LexiconManager());
  fst::SymbolTable words = LexiconWords();
  // The word has to be in the table, so that the missing phone is the one reason to leave its
  // lines out.
  words.AddSymbol("`");
  struct Case {
    Lines lines;
    const char* logged;
  };
  // In the second row the # symbol follows an empty phone: it does not count as a phone itself.
  const Case cases[] = {
      {{"`" + kSep}, "The lexicon entry of word ` has no phone"},
      {{"`" + kSep + kSep + "#1"}, "The lexicon entry of word ` has no phone"},
      {{"ghost" + kSep + "AH"}, "cannot find word: ghost in the word symbol table"},
  };
  for (const Case& c : cases) {
    Graph graph;
    const std::string log =
        Logged([&] { compiler.MakeLexiconFst(c.lines, 1, 0.5, words, &graph); });
    EXPECT_EQ(CountOf(log, c.logged), 1) << log;
    // The counts of the bare frame: a line that is left out may not leave a half-built path
    // behind.
    EXPECT_EQ(graph.NumStates(), 4);
    EXPECT_EQ(fst_test::ArcsOf(graph).size(), 4u);
  }
}

}  // namespace
}  // namespace zelvar

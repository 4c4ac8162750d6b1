/*
 * Checks the rewriter on small hand-built graphs, against a greedy reference computed straight
 * from the rules, and against the graph library's command-line tools. A typical test builds a
 * graph in memory, writes it with Save, loads it through the constructor and sends text through
 * Rewrite. Tests of conversions that need no rules load a missing path and get a composer without
 * a graph. The visit cap is a process-wide flag, so a test that changes it has to put the old
 * value back before later tests run.
 */
#include "util/string_composer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/flags_lite.h"
#include "base/openfst.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fst_io.h"
#include "util/string_composer_for_test.h"

// LongestMatch reads this flag at the start of each call, so a new value also applies to a
// composer that is already built.
DECLARE_int32(max_itn_visit);

namespace zelvar {
namespace {

using fst_test::TempPath;
using rules_test::AddRule;

// Going through a file puts the constructor's loading and sorting under test as well. A failed
// write is only recorded, and the path is returned regardless.
std::string Save(const fst::StdFst& graph) {
  const std::string path = TempPath("rules.fst");
  EXPECT_TRUE(WriteFst(graph, path));
  return path;
}

// The three composer calls append to their targets, so each one starts from an empty vector or
// string here.
std::string Rewrite(const StringComposer& composer, const std::string& text) {
  std::vector<uint16_t> in, out;
  composer.String2ByteLabels(text, &in);
  composer.LongestMatch(in, &out);
  std::string result;
  composer.ByteLabels2String(out, &result);
  return result;
}

// For ASCII text only: the bytes are not read as unsigned, so where char is signed 0xe4 would
// become 0xffe4 instead of the 0xe4 that String2ByteLabels gives.
std::vector<uint16_t> Labels(const std::string& text) {
  return std::vector<uint16_t>(text.begin(), text.end());
}

// Sets max_itn_visit for its lifetime.
class VisitCap {
 public:
  // The initialiser saves the old cap before the body overwrites it.
  explicit VisitCap(int32_t cap) : saved_(FLAGS_max_itn_visit) {
    FLAGS_max_itn_visit = cap;
  }
  // Restoring in the destructor also covers a test that returns early from a failed ASSERT. Nested
  // caps unwind in reverse order.
  ~VisitCap() { FLAGS_max_itn_visit = saved_; }
  VisitCap(const VisitCap&) = delete;
  VisitCap& operator=(const VisitCap&) = delete;

 private:
  const int32_t saved_;
};

TEST(StringComposerTest, ByteLabelsAreUnsignedAndAppended) {
  const StringComposer composer(TempPath("missing.fst"));
  std::vector<uint16_t> labels = {7};
  // The explicit length keeps the trailing NUL, which the constructor from a plain C string would
  // drop. The 7 already in the vector must survive.
  composer.String2ByteLabels(std::string("a\xe4\xb8\x80\0", 5), &labels);
  EXPECT_EQ(labels, (std::vector<uint16_t>{7, 'a', 0xe4, 0xb8, 0x80, 0}));
  std::string text = "x";
  // 0x1e4 is wider than a byte and comes back as its low eight bits, 0xe4.
  composer.ByteLabels2String({'b', 0x1e4, 0}, &text);
  EXPECT_EQ(text, std::string("xb\xe4\0", 4));
}

// In the case of a rule without output, "ab" reaches position 2 after "a" reached position 1 and
// replaces X with no output at all. The round then counts as unmatched, copies 'a' and restarts at
// 'b'. The NUL case works because label 0 never asks the matcher for a consuming arc, so that byte
// is copied like unmatched input.
TEST(StringComposerTest, LongestMatchCases) {
  const struct Case {
    const char* name;
    // Input, output, cost of the first arc, weight of the final state. The search never looks at
    // the cost, and it accepts a final state only at weight 0, the tropical One.
    std::vector<std::tuple<std::string, std::string, float, float>> rules;
    std::string input, expected;
  } cases[] = {
      {"no match anywhere", {{"xy", "Z", 0, 0}}, "abc", "abc"},
      {"rules rewrite in place", {{"ab", "X", 0, 0}, {"c", "YZ", 0, 0}},
       "cabab c", "YZXX YZ"},
      {"longest prefix rule without output is no match",
       {{"a", "X", 0, 0}, {"ab", "", 0, 0}}, "abc", "abc"},
      {"the longer match wins over a cheaper shorter one",
       {{"a", "X", 0, 0}, {"ab", "Y", 9, 0}}, "aba", "YX"},
      {"of two ending together the first queued wins",
       {{"ab", "P", 0, 0}, {"ab", "Q", 0, 0}}, "ab", "P"},
      {"final weight 1.5 ends no match", {{"a", "X", 0, 1.5}}, "aa", "aa"},
      {"a NUL byte is copied through", {{"a", "X", 0, 0}},
       std::string("a\0a", 3), std::string("X\0X", 3)},
      {"an empty input gives nothing", {{"a", "X", 0, 0}}, "", ""},
      {"multi-byte characters", {{"十", "10", 0, 0}}, "打给十号", "打给10号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fst::StdVectorFst graph;
    for (const auto& [in, out, cost, final_weight] : c.rules) {
      AddRule(&graph, in, out, cost, final_weight);
    }
    const StringComposer composer(Save(graph));
    EXPECT_EQ(Rewrite(composer, c.input), c.expected);
  }
}

TEST(StringComposerTest, EpsilonArcsAreQueuedFirst) {
  // Two paths of three arcs read "ab". The one that starts with an epsilon
  // arc is queued before the arcs of 'a', so it reaches the end first.
  fst::StdVectorFst graph;
  // A NUL inside the input string becomes input label 0, so this path reads a, b, epsilon and the
  // next one epsilon, a, b.
  AddRule(&graph, std::string("ab\0", 3), "P");
  AddRule(&graph, std::string("\0ab", 3), "E");
  const StringComposer composer(Save(graph));
  // Both paths finish at position 2 after three arcs. The E path is taken first there, and the P
  // path cannot replace it because a later state must get strictly further.
  EXPECT_EQ(Rewrite(composer, "ab"), "E");
}

TEST(StringComposerTest, OutputIsAppended) {
  fst::StdVectorFst graph;
  AddRule(&graph, "a", "X");
  const StringComposer composer(Save(graph));
  std::vector<uint16_t> out = {7};
  // With no input the search loop never starts, so the output stays as it was.
  composer.LongestMatch({}, &out);
  EXPECT_EQ(out, (std::vector<uint16_t>{7}));
  composer.LongestMatch(Labels("ba"), &out);
  EXPECT_EQ(out, (std::vector<uint16_t>{7, 'b', 'X'}));
}

TEST(StringComposerTest, VisitCapReturnsTheInput) {
  fst::StdVectorFst graph;
  AddRule(&graph, "a", "X");
  AddRule(&graph, "b", "Y");
  const StringComposer composer(Save(graph));
  const int32_t saved = FLAGS_max_itn_visit;
  // The first state taken already reaches a cap of 1, before its arcs are looked at, so a text
  // that no rule matches takes the same exit.
  FLAGS_max_itn_visit = 1;
  for (const std::string text : {"a", "ab", "xyz"}) {
    EXPECT_EQ(Rewrite(composer, text), text);
  }
  // Two visits per rewritten label here: the cap counts the whole call.
  FLAGS_max_itn_visit = 6;
  EXPECT_EQ(Rewrite(composer, "ab"), "XY");
  // Two rounds use four visits. In the third the start state is the fifth, and the one state it
  // queues makes six, so the XY written so far is replaced by the input.
  EXPECT_EQ(Rewrite(composer, "aba"), "aba");
  FLAGS_max_itn_visit = saved;
  EXPECT_EQ(Rewrite(composer, "ababab"), "XYXYXY");
}

TEST(StringComposerTest, EpsilonLoopsThatWriteHitTheCapWithTheInput) {
  // Input-epsilon loops that write output make the search endless: the cap
  // ends it and the text comes back unchanged, at the default cap too.
  const struct Case {
    const char* name;
    int loops;  // epsilon:x self-loops on the start state
    int32_t cap;
  } cases[] = {
      {"one loop, small cap", 1, 50},
      {"one loop, default cap", 1, 100000},
      {"two loops, default cap", 2, 100000},
      {"eight loops, default cap", 8, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fst::StdVectorFst graph;
    // The rule has to come first: AddRule creates the start state to which the loops are attached.
    AddRule(&graph, "ab", "X");
    for (int i = 0; i < c.loops; ++i) {
      // Each visit to the start state queues it again at the same position with one more output
      // label, so the queue never runs dry. With eight loops it grows by at least seven states per
      // visit, which is why the queued states count towards the cap.
      graph.AddArc(graph.Start(), fst::StdArc(0, 'p' + i, 0, graph.Start()));
    }
    const StringComposer composer(Save(graph));
    const VisitCap cap(c.cap);
    EXPECT_EQ(Rewrite(composer, "abab"), "abab");
    std::vector<uint16_t> out = {7};
    // A normal match would keep the 7, but hitting the cap assigns the input over everything in
    // the output.
    composer.LongestMatch(Labels("xab"), &out);
    EXPECT_EQ(out, Labels("xab"));  // the whole output becomes the input
  }
}

TEST(StringComposerTest, CapCountsTheStatesTaken) {
  // "abcab" over these rules takes 13 states: 7 in the round that matches
  // abc (start; a to the three rule paths; the ab and abc paths on b; abc
  // on c), 6 in the round that matches ab. A cap of 14 lets the search
  // finish; at 13 it is hit, even though the states queued reach it before
  // the last one is taken.
  fst::StdVectorFst graph;
  AddRule(&graph, "a", "X");
  AddRule(&graph, "ab", "Y");
  AddRule(&graph, "abc", "Z");
  const StringComposer composer(Save(graph));
  const std::pair<int32_t, const char*> cases[] = {
      {14, "ZY"}, {100, "ZY"}, {13, "abcab"}, {12, "abcab"}, {8, "abcab"}};
  for (const auto& [limit, expected] : cases) {
    const VisitCap cap(limit);
    // At cap 13 the search stops on its eleventh visit, when two states are still queued and 11 +
    // 2 = 13. At cap 8 the first round finishes with 7 visits and writes Z; the eighth visit then
    // hits the cap and the Z is discarded.
    EXPECT_EQ(Rewrite(composer, "abcab"), expected) << "cap " << limit;
  }
}

TEST(StringComposerTest, UnsortedAndConstGraphsRewriteAlike) {
  fst::StdVectorFst graph;
  AddRule(&graph, "zz", "Z");
  AddRule(&graph, "b", "B");
  AddRule(&graph, "ab", "X");
  AddRule(&graph, "a", "Y");
  // Passing false reads the stored bits without computing them, just as the constructor does. A
  // zero here means that the composer will make its sorted copy.
  ASSERT_EQ(graph.Properties(fst::kILabelSorted, false), 0u);
  fst::StdVectorFst sorted = graph;
  fst::ArcSort(&sorted, fst::ILabelCompare<fst::StdArc>());
  const StringComposer unsorted_composer(Save(graph));
  const StringComposer sorted_composer(Save(sorted));
  // A const graph that is stored as sorted is used as loaded, so this covers the search on a graph
  // type other than the vector one.
  const StringComposer const_composer(Save(fst::StdConstFst(sorted)));
  for (const std::string text : {"abzzba", "zab", "aab", "zzz"}) {
    SCOPED_TRACE(text);
    const std::string expected = Rewrite(sorted_composer, text);
    EXPECT_EQ(Rewrite(unsorted_composer, text), expected);
    EXPECT_EQ(Rewrite(const_composer, text), expected);
  }
  // The loop only compares the composers with each other; this pins the actual result, with ab,
  // zz, b and a rewritten in turn.
  EXPECT_EQ(Rewrite(sorted_composer, "abzzba"), "XZBY");
}

// Random rule sets over "abc" as tries: one state per input prefix, the
// rule's output label on the arc that ends its input, its state final.
TEST(StringComposerTest, LongestMatchEqualsGreedyReferenceOnTries) {
  // The fixed seed repeats the same rule sets and texts from run to run, so a failure can be
  // reproduced.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 40; ++trial) {
    std::map<std::string, char> rules;
    std::uniform_int_distribution<int> count(1, 12), length(1, 4),
        letter(0, 2), output(0, 25);
    for (int n = count(rng); n > 0; --n) {
      std::string in;
      for (int k = length(rng); k > 0; --k) in += static_cast<char>('a' + letter(rng));
      // A repeated input overwrites the earlier output, leaving one output per input as the trie
      // requires.
      rules[in] = static_cast<char>('A' + output(rng));
    }
    fst::StdVectorFst graph;
    std::map<std::string, int> node = {{"", graph.AddState()}};
    graph.SetStart(0);
    for (const auto& [in, out] : rules) {
      for (size_t k = 1; k <= in.size(); ++k) {
        const std::string prefix = in.substr(0, k);
        // Rules share the states of their common prefixes. Prefixes are added from short to long,
        // so the parent state exists by the time an arc is drawn from it.
        if (node.count(prefix) != 0) continue;
        node[prefix] = graph.AddState();
        // A prefix may be a rule itself. Its arc then carries that rule's output and its state is
        // final; otherwise the arc writes epsilon.
        const auto rule = rules.find(prefix);
        const int olabel = rule == rules.end() ? 0 : rule->second;
        graph.AddArc(node[in.substr(0, k - 1)],
                     fst::StdArc(in[k - 1], olabel, 0, node[prefix]));
        if (rule != rules.end()) graph.SetFinal(node[prefix], 0);
      }
    }
    const StringComposer composer(Save(graph));
    // Four letters against three in the rules: 'd' matches nothing and forces copied bytes between
    // matches.
    std::uniform_int_distribution<int> text_letter(0, 3), text_length(0, 20);
    for (int t = 0; t < 10; ++t) {
      std::string text;
      for (int k = text_length(rng); k > 0; --k) {
        text += static_cast<char>('a' + text_letter(rng));
      }
      std::string expected;
      for (size_t pos = 0; pos < text.size();) {
        size_t longest = 0;
        for (const auto& [in, out] : rules) {
          // The comparison is clipped at the end of the text, so a rule longer than what remains
          // cannot match.
          if (text.compare(pos, in.size(), in) == 0) {
            longest = std::max(longest, in.size());
          }
        }
        if (longest == 0) {
          expected += text[pos++];
          continue;
        }
        // The path to the longest match runs through the arcs of the shorter rules and collects
        // their outputs too. With a to X and ab to Y, "ab" gives "XY" on a trie, where the
        // separate paths of AddRule would give "Y".
        for (size_t k = 1; k <= longest; ++k) {
          const auto rule = rules.find(text.substr(pos, k));
          if (rule != rules.end()) expected += rule->second;
        }
        pos += longest;
      }
      SCOPED_TRACE(text);
      EXPECT_EQ(Rewrite(composer, text), expected);
    }
  }
}

// The output labels of the printed single path, from its start state (the
// first one printed) to its final state.
std::vector<uint16_t> PrintedPathOutput(const std::string& printed) {
  std::map<int, std::pair<int, int>> arcs;  // state -> (next, olabel)
  std::istringstream lines(printed);
  std::string line;
  int start = -1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.empty()) continue;
    if (start < 0) start = std::stoi(f[0]);
    if (f.size() >= 4) arcs[std::stoi(f[0])] = {std::stoi(f[1]), std::stoi(f[3])};
  }
  std::vector<uint16_t> out;
  for (int s = start; arcs.count(s) != 0; s = arcs[s].first) {
    if (arcs[s].second != 0) out.push_back(arcs[s].second);
  }
  return out;
}

TEST(StringComposerTest, ReWriteEqualsTheCommandLineTools) {
  // A closure of rules over one hub state; no two paths tie.
  fst::StdVectorFst graph;
  graph.SetStart(graph.AddState());
  graph.SetFinal(0, 0);
  const struct {
    std::string in, out;
    float cost;
  } rules[] = {{"a", "A", 1}, {"b", "B", 1.25}, {"c", "C", 0.75},
               {"ab", "XY", 1.5}, {"abc", "Q", 3}};
  for (const auto& r : rules) {
    int state = 0;
    const size_t length = std::max(r.in.size(), r.out.size());
    for (size_t i = 0; i < length; ++i) {
      // The last arc of each rule returns to the hub, so rules can follow one another; a rule of
      // one arc becomes a self-loop.
      const int next = i + 1 == length ? 0 : graph.AddState();
      graph.AddArc(state, fst::StdArc(i < r.in.size() ? r.in[i] : 0,
                                      i < r.out.size() ? r.out[i] : 0,
                                      i == 0 ? r.cost : 0, next));
      state = next;
    }
  }
  const std::string rules_path = Save(graph);
  const std::string library_rules = TempPath("rules32.fst");
  // The tools read the file that the library itself writes, while the composer loads the one from
  // WriteFst.
  ASSERT_TRUE(graph.Write(library_rules));
  const StringComposer composer(rules_path);
  for (const std::string text : {"ab", "abc", "ba", "aabcc", "cab"}) {
    SCOPED_TRACE(text);
    fst::StdVectorFst acceptor;
    acceptor.SetStart(acceptor.AddState());
    for (size_t i = 0; i < text.size(); ++i) {
      acceptor.AddState();
      // One arc per state leaves the acceptor trivially sorted by output label, so composition
      // works although the rule graph is not sorted.
      acceptor.AddArc(i, fst::StdArc(text[i], text[i], 0, i + 1));
    }
    acceptor.SetFinal(text.size(), 0);
    const std::string input_path = TempPath("input32.fst");
    ASSERT_TRUE(acceptor.Write(input_path));
    const std::vector<uint16_t> expected = PrintedPathOutput(
        fst_test::RunCommand("fstcompose " + input_path + " " + library_rules +
            " | fstshortestpath | fstprint"));
    // The one-letter rules cover every text here, so an empty result would mean that the command
    // failed and the comparison proves nothing.
    ASSERT_FALSE(expected.empty());
    std::vector<uint16_t> out = {9};
    EXPECT_TRUE(composer.ReWrite(Labels(text), &out, nullptr));
    EXPECT_EQ(out, expected);
  }
  // The longest match takes the first path that reaches furthest, not the
  // cheapest one.
  EXPECT_EQ(Rewrite(composer, "abc"), "ABC");

  std::vector<uint16_t> out = {9};
  // No rule reads 'd', so the composition has no path. The result is still true, since it tells
  // only that a graph was loaded; the old 9 is cleared.
  EXPECT_TRUE(composer.ReWrite(Labels("abd"), &out, nullptr));
  EXPECT_TRUE(out.empty());
}

TEST(StringComposerTest, ReWriteOfEmptyInputAndWithoutGraph) {
  fst::StdVectorFst graph;
  // An empty input with a one-byte output is a single epsilon arc, so an empty text has two paths,
  // at costs 1 and 2, and the cheaper one wins.
  AddRule(&graph, "", "E", 1);
  AddRule(&graph, "", "F", 2);
  AddRule(&graph, "a", "A");
  const StringComposer composer(Save(graph));
  std::vector<uint16_t> out;
  EXPECT_TRUE(composer.ReWrite({}, &out, nullptr));
  EXPECT_EQ(out, Labels("E"));

  testing::internal::CaptureStderr();
  const StringComposer missing(TempPath("missing.fst"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("rule_fst not found."),
            std::string::npos);
  // The values 9 and 7 are markers: without a graph ReWrite returns before it clears the output,
  // and the weight is not written.
  out = {9};
  float weight = 7;
  EXPECT_FALSE(missing.ReWrite(Labels("a"), &out, &weight));
  EXPECT_EQ(out, (std::vector<uint16_t>{9}));
  EXPECT_EQ(weight, 7);
  // Without a graph, or with one that has no start state, the longest
  // match copies the input.
  EXPECT_EQ(Rewrite(missing, "abc"), "abc");
  const StringComposer no_start(Save(fst::StdVectorFst()));
  EXPECT_EQ(Rewrite(no_start, "abc"), "abc");
}

TEST(StringComposerTest, UnreadableGraphRaisesTheToolkitError) {
  const std::string path = TempPath("broken.fst");
  fst_test::WriteFileBytes(path, "not a graph");
  testing::internal::CaptureStderr();
  // The exception is caught by hand because its message must name the file, which a check of the
  // type alone would not show.
  try {
    StringComposer composer(path);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Could not read the rule graph " + path),
              std::string::npos)
        << e.what();
  }
  // Ends the capture, which would otherwise still be active when a later test starts its own.
  testing::internal::GetCapturedStderr();
}

TEST(StringComposerTest, LinearOutSymbolSequence) {
  using fst_test::Make;
  const StringComposer composer(TempPath("missing.fst"));
  const struct {
    const char* name;
    fst::StdVectorFst graph;
    bool linear;
    std::vector<uint16_t> output;
  } cases[] = {
      {"one path", Make(3, {{0, 1, 5, 0, 1}, {1, 2, 0, 0, 2}}, {{2, 0}}), true,
       {5}},
      {"no states", fst::StdVectorFst(), true, {}},
      {"final state with an arc",
       Make(2, {{0, 1, 5, 0, 1}, {1, 1, 6, 0, 1}}, {{1, 0}}), false, {9}},
      {"state with two arcs",
       Make(2, {{0, 1, 5, 0, 1}, {0, 2, 6, 0, 1}}, {{1, 0}}), false, {9}},
      {"cycle", Make(2, {{0, 1, 5, 0, 1}, {1, 1, 6, 0, 0}}, {}), false, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 9 shows whether the output was written: a failure must leave it in place, while the
    // graph without states succeeds and empties it.
    std::vector<uint16_t> out = {9};
    EXPECT_EQ(composer.GetLinearOutSymbolSequence(c.graph, &out), c.linear);
    EXPECT_EQ(out, c.output);
    // A null output must give the same verdict, so a caller can ask only whether the graph is
    // linear.
    EXPECT_EQ(composer.GetLinearOutSymbolSequence(c.graph, nullptr), c.linear);
  }
}

TEST(StringComposerTest, SymbolTableLabels) {
  const StringComposer composer(TempPath("missing.fst"));
  fst::SymbolTable symbols;
  symbols.AddSymbol("<eps>", 0);
  symbols.AddSymbol("打", 1);
  symbols.AddSymbol("给", 2);
  std::vector<uint16_t> labels = {4};
  // The table lacks the second word, and the lookup's -1 cut to 16 bits is 65535.
  composer.String2Labels(symbols, {"给", "谁", "打"}, &labels);
  EXPECT_EQ(labels, (std::vector<uint16_t>{2, 65535, 1}));
  std::string text = "old";
  // Label 9 is not in the table and adds an empty piece, so it vanishes from the text.
  composer.Labels2String(symbols, {1, 9, 2}, &text);
  EXPECT_EQ(text, "打给");
}

TEST(StringComposerTest, SplitChineseWordStopsAtAnInvalidSequence) {
  std::vector<std::string> characters = {"x"};
  testing::internal::CaptureStderr();
  // The byte 0xff can never occur in UTF-8. Splitting stops there, so the valid character after it
  // is dropped, while the "x" already in the vector stays.
  SplitChineseWord("打a\xff给", &characters);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(characters, (std::vector<std::string>{"x", "打", "a"}));
  characters.clear();
  SplitChineseWord("给你", &characters);
  EXPECT_EQ(characters, (std::vector<std::string>{"给", "你"}));
}

TEST(StringComposerTest, ThreadsShareOneComposer) {
  fst::StdVectorFst graph;
  AddRule(&graph, "十", "10");
  AddRule(&graph, "十一", "11");
  AddRule(&graph, "点", ":");
  const StringComposer composer(Save(graph));
  const std::vector<std::string> texts = {"十点十一", "打给十一号", "abc十",
                                          "", "点点"};
  std::vector<std::string> expected;
  // The expected texts come from the same composer before a thread starts, so the comparison
  // isolates the effect of sharing.
  for (const std::string& text : texts) expected.push_back(Rewrite(composer, text));
  EXPECT_EQ(expected[0], "10:11");
  // Sized before the threads start: each thread then appends only to its own element, and the
  // outer vector never reallocates under them.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const std::string& text : texts) got[t].push_back(Rewrite(composer, text));
      }
    });
  }
  // Reading the results is free of races only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    for (size_t i = 0; i < got[t].size(); ++i) {
      // Each thread goes through the texts in order, so with five texts entry 7 belongs to text 2.
      ASSERT_EQ(got[t][i], expected[i % texts.size()]);
    }
  }
}

}  // namespace
}  // namespace zelvar

/*
 * Checks the automaton on its own and then through LMRescorerWrapper. The direct tests insert
 * keywords, look at the written graph or call Build, and feed label streams through ExpandStep,
 * judging the states left after the last label. The wrapper tests hand over keywords as one stream
 * written back to front between separators, and read the captured stderr to tell a fresh build
 * from a cached one. Small keywords such as 7, 8, 9 keep the expected arcs, edits and lengths
 * countable by hand.
 */
#include "engine/rescorer/levenshtein_automata.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/rescorer/lm_rescorer_for_test.h"
#include "engine/rescorer/lm_rescorer_wrapper.h"

namespace zelvar {
// A namespace of its own: the directory's tests are compiled together, and
// other tests name their one-letter labels alike.
namespace levenshtein_test {
namespace {

// Separates the keywords in the streams given to BuildLevenAuto. It lies in the reserved range
// 0xfff9 to 0xffff, so it cannot be mistaken for a keyword label.
constexpr uint16_t S = 0xfffc;
typedef std::vector<uint16_t> Labels;

// The automaton as its graph file holds it.
std::unique_ptr<fst::StdFst> Written(const LevenshteinAutomata& automata) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = ::testing::TempDir() + "leven_" +
                           std::to_string(getpid()) + ".fst";
  EXPECT_TRUE(automata.Output(path));
  std::unique_ptr<fst::StdFst> graph = ReadFst<fst::StdArc>(path);
  unlink(path.c_str());
  return graph;
}

// A negative olabel counts all arcs; otherwise only arcs with that output label count, which is
// how the tests find keyword id arcs.
int CountArcs(const fst::StdFst& graph, int olabel = -1) {
  int n = 0;
  for (fst::StateIterator<fst::StdFst> s(graph); !s.Done(); s.Next()) {
    for (fst::ArcIterator<fst::StdFst> a(graph, s.Value()); !a.Done(); a.Next()) {
      if (olabel < 0 || a.Value().olabel == olabel) ++n;
    }
  }
  return n;
}

TEST(LevenshteinAutomataTest, InsertBuildsRowsByEditCount) {
  // Without Build the grid is written as inserted: a start state, 2 x 4 grid states and a final
  // state. The arcs are 1 entry, 6 exact and 2 id arcs, plus 3 edit arcs for each column before
  // the tail. Tail 0 gives 9 + 9 = 18 and tail 1 gives 9 + 6 = 15. Tails of 3 and 5 leave no edit
  // column, so 9 remain, and -1 adds none beyond the keyword's end.
  struct Case {
    int exact_tail, arcs;
  } cases[] = {{0, 18}, {1, 15}, {3, 9}, {5, 9}, {-1, 18}};
  for (const Case& c : cases) {
    LevenshteinAutomata automata;
    automata.Insert({7, 8, 9}, 1, c.exact_tail);
    std::unique_ptr<fst::StdFst> graph = Written(automata);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(fst::CountStates(*graph), 1 + 9) << c.exact_tail;
    EXPECT_EQ(CountArcs(*graph), c.arcs) << c.exact_tail;
    // One id arc leaves each of the two rows.
    EXPECT_EQ(CountArcs(*graph, 500), 2) << c.exact_tail;
  }
  LevenshteinAutomata automata;
  automata.Insert({7, 8, 9}, 1, 0);
  // The second keyword takes the next id, 501, and must leave the first one's arcs as they were.
  automata.Insert({1, 2}, 1, 0);
  std::unique_ptr<fst::StdFst> graph = Written(automata);
  EXPECT_EQ(CountArcs(*graph, 500), 2);
  EXPECT_EQ(CountArcs(*graph, 501), 2);
}

// The match states after reading `labels`, position i for the i-th label.
std::vector<LAState> Read(const LevenshteinAutomata& automata, const Labels& labels) {
  std::vector<LAState> states, next;
  for (size_t i = 0; i < labels.size(); ++i) {
    // ExpandStep clears next before it reads states, so the two must be different vectors; the
    // swap then makes the result the input of the next step.
    automata.ExpandStep(states, labels[i], static_cast<uint16_t>(i), 0.5f, &next);
    states.swap(next);
  }
  return states;
}

// The keywords the match states complete.
std::vector<Labels> Matches(const LevenshteinAutomata& automata, const Labels& labels) {
  std::vector<Labels> found;
  // Only states after the last label are looked at, so a keyword completed earlier in the stream
  // is not reported. The same keyword may appear more than once if several states complete it.
  for (const LAState& s : Read(automata, labels)) {
    Labels keyword = automata.KeywordMatch(s);
    if (!keyword.empty()) found.push_back(keyword);
  }
  return found;
}

TEST(LevenshteinAutomataTest, KeywordsCompleteWithinOneEditBeforeTheirExactTail) {
  // The keyword is 7, 8, 9 with one edit in each row. In 7, 5, 5, 9 the first 5 uses up the edit
  // and the second finds no arc. In 7, 5, 9 the middle label is replaced, which a tail of 1 allows
  // and a tail of 3 forbids. For 7, 8, 5 a tail of 1 already forbids the edit.
  struct Case {
    const char* what;
    int exact_tail;
    Labels labels;
    bool match;
  } cases[] = {
      {"exact", 0, {7, 8, 9}, true},
      {"prefix only", 0, {7}, false},
      {"inside a stream", 0, {5, 5, 7, 8, 9}, true},
      {"substitution", 0, {7, 5, 9}, true},
      {"insertion", 0, {7, 8, 5, 9}, true},
      {"deletion", 0, {7, 9}, true},
      {"two edits", 0, {7, 5, 5, 9}, false},
      {"last label replaced", 0, {7, 8, 5}, true},
      {"last label replaced, tail 1", 1, {7, 8, 5}, false},
      {"first label replaced, tail 1", 1, {7, 5, 9}, true},
      {"any edit, tail 3", 3, {7, 5, 9}, false},
      {"exact, tail 3", 3, {7, 8, 9}, true},
  };
  for (const Case& c : cases) {
    LevenshteinAutomata automata;
    automata.Insert({7, 8, 9}, 1, c.exact_tail);
    automata.Build();
    const std::vector<Labels> found = Matches(automata, c.labels);
    EXPECT_EQ(!found.empty(), c.match) << c.what;
    for (const Labels& keyword : found) EXPECT_EQ(keyword, Labels({7, 8, 9})) << c.what;
    // AcceptLabels reads from the start state only: the stream must begin
    // with the keyword.
    EXPECT_EQ(automata.AcceptLabels(c.labels), c.match && c.labels[0] == 7) << c.what;
  }
}

TEST(LevenshteinAutomataTest, EditsAndStartsAreCarried) {
  LevenshteinAutomata automata;
  automata.Insert({7, 8, 9}, 1, 0);
  automata.Build();
  std::vector<LAState> next;
  // With no states to advance, the single entry is the match started by 7, so position 12 and
  // score 2.5 must come back unchanged.
  automata.ExpandStep({}, 7, 12, 2.5f, &next);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].length, 1);
  EXPECT_EQ(next[0].edits, 0);
  EXPECT_EQ(next[0].start, 12);
  EXPECT_EQ(next[0].score, 2.5f);
  // 5 could only pass over an any-label arc, and ExpandStep does not start matches on those.
  automata.ExpandStep({}, 5, 12, 2.5f, &next);
  EXPECT_TRUE(next.empty());

  // Keeps the test from passing without a single completed state, as the checks in the loop would
  // then be skipped.
  bool completed_with_edit = false;
  for (const LAState& s : Read(automata, {7, 5, 9})) {
    if (automata.KeywordMatch(s).empty()) continue;
    completed_with_edit = true;
    // 5 crosses an any-label arc in place of 8, which gives one edit, and all three labels count
    // towards the length.
    EXPECT_EQ(s.edits, 1);
    EXPECT_EQ(s.length, 3);
    EXPECT_EQ(s.start, 0);
  }
  EXPECT_TRUE(completed_with_edit);
}

TEST(LevenshteinAutomataTest, MergeKeepsOneEntryPerStateWithTheLongestLength) {
  std::vector<LAState> states;
  // The second entry is longer (3 against 2), so its length and edits replace those of the first,
  // while start 10 and score 1.5 stay. The third, of length 1, changes nothing. State 5 is new and
  // gets an entry of its own.
  LevenshteinAutomata::MergeState(&states, {4, 0, 2, 10, 1.5f});
  LevenshteinAutomata::MergeState(&states, {4, 1, 3, 20, 7.5f});
  LevenshteinAutomata::MergeState(&states, {4, 0, 1, 30, 9.5f});
  LevenshteinAutomata::MergeState(&states, {5, 0, 1, 40, 0.5f});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].length, 3);
  EXPECT_EQ(states[0].edits, 1);
  EXPECT_EQ(states[0].start, 10);
  EXPECT_EQ(states[0].score, 1.5f);
  EXPECT_EQ(states[1].start, 40);

  std::vector<int32_t> plain;
  // The plain overload drops the repeated 3 and 1 and keeps the order of first arrival.
  for (int32_t s : {3, 1, 3, 2, 1}) LevenshteinAutomata::MergeState(&plain, s);
  EXPECT_EQ(plain, (std::vector<int32_t>{3, 1, 2}));
}

TEST(LevenshteinAutomataTest, KeywordsSharingLabelsEachCompleteOnTheirOwn) {
  for (int exact_tail : {0, 1}) {
    LevenshteinAutomata automata;
    automata.Insert({1, 2, 3}, 1, exact_tail);
    automata.Insert({1, 2, 4}, 1, exact_tail);
    automata.Build();
    for (const Labels& keyword : {Labels{1, 2, 3}, Labels{1, 2, 4}}) {
      const std::vector<Labels> found = Matches(automata, keyword);
      // With tail 0, the stream 1, 2, 3 is also one replacement away from 1, 2, 4, so both
      // keywords may be found and only the presence of its own is required.
      bool own = false;
      for (const Labels& k : found) {
        own |= k == keyword;
        // With an exact last label only the keyword itself completes.
        if (exact_tail == 1) EXPECT_EQ(k, keyword);
      }
      EXPECT_TRUE(own) << keyword[2] << " tail " << exact_tail;
    }
    // With tail 0, leaving out the last label lets 1, 2 complete, so the check has force only for
    // tail 1.
    EXPECT_TRUE(Matches(automata, {1, 2}).empty() || exact_tail == 0);
  }
}

TEST(LevenshteinAutomataTest, KeywordIdsAndTheAnyLabelAreNoKeywordLabels) {
  // Labels equal to the keyword ids 500 and 501, and 300.
  LevenshteinAutomata automata;
  // The first keyword gets id 500 and the second 501, the same numbers as two labels of the first.
  // If Build took ids from arcs that consume a label, the state after 500 would seem to complete
  // the second keyword because of its 501 arc.
  automata.Insert({500, 501, 9}, 1, 1);
  automata.Insert({300, 7}, 1, 2);
  automata.Build();
  EXPECT_TRUE(Matches(automata, {500}).empty());
  EXPECT_TRUE(Matches(automata, {500, 501}).empty());
  // A second match can start at 501 with 500 left out, but it reaches the same minimised state,
  // and MergeState leaves one entry, hence one result.
  EXPECT_EQ(Matches(automata, {500, 501, 9}), std::vector<Labels>({{500, 501, 9}}));
  // A tail of 2 covers both labels of 300, 7, so 5 cannot stand in for 300.
  EXPECT_TRUE(Matches(automata, {5, 7}).empty());
  EXPECT_EQ(Matches(automata, {300, 7}), std::vector<Labels>({{300, 7}}));
}

TEST(LevenshteinAutomataTest, EmptyAutomatonMatchesNothing) {
  LevenshteinAutomata automata;
  automata.Build();
  std::vector<LAState> next = {{0, 0, 0, 0, 0.0f}};
  // Input and output are the same vector on purpose: ExpandStep clears it first, so the old entry
  // must be gone even when there is nothing to walk.
  automata.ExpandStep(next, 7, 0, 0.0f, &next);
  EXPECT_TRUE(next.empty());
  EXPECT_FALSE(automata.AcceptLabels({7}));
  EXPECT_FALSE(automata.AcceptLabels({}));
}

// ---- Through the wrapper ----

// Whether the wrapper's automaton completes a keyword on `labels`.
bool Completes(const LMRescorerWrapper& wrapper, const Labels& labels) {
  // Position and score are passed as 0 because only completion matters here. As in Matches, the
  // verdict rests on the states after the last label.
  std::vector<LAState> states, next;
  for (uint16_t label : labels) {
    wrapper.LookLevenScore(states, label, 0, 0.0f, &next);
    states.swap(next);
  }
  for (const LAState& s : states) {
    if (!wrapper.GetLevenMatch(s).empty()) return true;
  }
  return false;
}


TEST(LevenshteinWrapperTest, LookLevenScoreGivesTheLongestMatch) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  // Building writes a message to stderr; capturing it keeps the test output quiet.
  testing::internal::CaptureStderr();
  wrapper.BuildLevenAuto({S, 9, 8, 7, S}, {});
  testing::internal::GetCapturedStderr();
  std::vector<LAState> next;
  // The return value is the greatest length among the new states: 1, 2 and 3 as the labels 7, 8
  // and 9 are read, and 0 when no state is left.
  EXPECT_EQ(wrapper.LookLevenScore({}, 7, 3, 1.25f, &next), 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].start, 3);
  EXPECT_EQ(next[0].score, 1.25f);
  EXPECT_TRUE(wrapper.GetLevenMatch(next[0]).empty());
  std::vector<LAState> after;
  EXPECT_EQ(wrapper.LookLevenScore(next, 8, 4, 0.0f, &after), 2);
  EXPECT_EQ(wrapper.LookLevenScore(after, 9, 5, 0.0f, &next), 3);
  bool matched = false;
  for (const LAState& s : next) matched |= wrapper.GetLevenMatch(s) == Labels({7, 8, 9});
  EXPECT_TRUE(matched);
  EXPECT_EQ(wrapper.LookLevenScore({}, 5, 3, 1.25f, &next), 0);
  EXPECT_TRUE(next.empty());
}

TEST(LevenshteinWrapperTest, SecondBuildWithTheSameKeywordsIsServedFromTheCache) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  testing::internal::CaptureStderr();
  wrapper.BuildLevenAuto({S, 9, 8, 7, S}, {0});
  const std::string first = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  wrapper.BuildLevenAuto({S, 9, 8, 7, S}, {0});
  // Reset comes before the last lookup, which therefore also shows that the automaton still
  // answers afterwards.
  wrapper.Reset();  // keeps the keyword automaton
  const std::string second = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("Levenshtein automata: Build"), std::string::npos) << first;
  EXPECT_NE(second.find("Levenshtein automata: Cache"), std::string::npos) << second;
  // Finding the cache message is not enough: a rebuild after it would also have to be ruled out.
  EXPECT_EQ(second.find("Levenshtein automata: Build"), std::string::npos) << second;
  std::vector<LAState> next;
  EXPECT_EQ(wrapper.LookLevenScore({}, 7, 0, 0.0f, &next), 1);
}

TEST(LevenshteinWrapperTest, ExactTailsAreTakenFromTheBack) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  testing::internal::CaptureStderr();
  // (1, 2) with exact tail 1, (7, 8, 9) with exact tail 0.
  wrapper.BuildLevenAuto({S, 9, 8, 7, S, 2, 1, S}, {0, 1});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Completes(wrapper, {1, 2}));
  EXPECT_FALSE(Completes(wrapper, {1, 5}));
  EXPECT_TRUE(Completes(wrapper, {7, 8, 9}));
  EXPECT_TRUE(Completes(wrapper, {7, 8, 5}));
}

TEST(LevenshteinWrapperTest, AutomatonIsKeptOnlyForTheSameKeywordsAndTails) {
  // Each row sends two requests to one wrapper. A tail of 9 is longer than the keywords and so
  // rules out edits. 4, 1 and 3, 2 have the same sum of 5, so a cache key made from the sum alone
  // would mix them up. The rows that split or join 1, 2, 3 differ only in where separators stand.
  struct Case {
    const char* what;
    Labels first;
    std::vector<int32_t> first_tails;
    Labels second;
    std::vector<int32_t> second_tails;
    bool cached;
    // Label streams that complete a keyword of the second request, and
    // streams that must not.
    std::vector<Labels> complete, incomplete;
  } cases[] = {
      {"same request", {S, 4, 1, S}, {9}, {S, 4, 1, S}, {9}, true, {{1, 4}}, {{2, 3}}},
      {"same keywords, other separators", {S, 4, 1, S}, {9}, {S, S, 4, 1, S}, {9},
       true, {{1, 4}}, {}},
      {"same label sum", {S, 4, 1, S}, {9}, {S, 3, 2, S}, {9}, false, {{2, 3}},
       {{1, 4}}},
      {"same labels split otherwise", {S, 3, 2, 1, S}, {9, 9}, {S, 2, 1, S, 3, S},
       {9, 9}, false, {{1, 2}, {3}}, {}},
      {"same labels joined", {S, 2, 1, S, 3, S}, {9, 9}, {S, 3, 2, 1, S}, {9, 9},
       false, {{1, 2, 3}}, {{1, 2}, {3}}},
      {"other exact tails", {S, 4, 1, S}, {2}, {S, 4, 1, S}, {0}, false,
       {{1, 4}, {1, 5}}, {}},
      {"other exact tails, stricter", {S, 4, 1, S}, {0}, {S, 4, 1, S}, {2}, false,
       {{1, 4}}, {{1, 5}}},
  };
  for (const Case& c : cases) {
    ProgrammedRescorer rescorer(0.0f, {});
    // A wrapper of its own for each row means the first request has nothing cached and must build.
    LMRescorerWrapper wrapper(&rescorer, false, 0);
    testing::internal::CaptureStderr();
    wrapper.BuildLevenAuto(c.first, c.first_tails);
    const std::string first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    wrapper.BuildLevenAuto(c.second, c.second_tails);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("Levenshtein automata: Build"), std::string::npos) << c.what;
    EXPECT_NE(second.find(c.cached ? "Levenshtein automata: Cache"
                                   : "Levenshtein automata: Build"),
              std::string::npos)
        << c.what << "\n" << second;
    // The opposite message must be absent, so that a request cannot count as both cached and
    // built.
    EXPECT_EQ(second.find(c.cached ? "Build" : "Cache"), std::string::npos)
        << c.what << "\n" << second;
    // The streams are run after cached requests too, since the kept automaton must serve the
    // second request.
    for (const Labels& labels : c.complete) {
      EXPECT_TRUE(Completes(wrapper, labels)) << c.what << " " << labels[0];
    }
    for (const Labels& labels : c.incomplete) {
      EXPECT_FALSE(Completes(wrapper, labels)) << c.what << " " << labels[0];
    }
  }
}

TEST(LevenshteinWrapperDeathTest, StepsNeedAnAutomaton) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  std::vector<LAState> next;
  // EXPECT_DEATH runs the call in a child process, so the wrapper here lives on and can be used
  // for the second check.
  EXPECT_DEATH(wrapper.LookLevenScore({}, 7, 0, 0.0f, &next),
               "Please build levenshtein automata first!");
  // An empty first vector has the initial key: nothing is built.
  wrapper.BuildLevenAuto({}, {});
  EXPECT_DEATH(wrapper.LookLevenScore({}, 7, 0, 0.0f, &next),
               "Please build levenshtein automata first!");
}

}  // namespace
}  // namespace levenshtein_test
}  // namespace zelvar

#include "engine/fstext/context_fst.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/std_algorithms.h"

namespace fst {
namespace {

using Seq = std::vector<int>;
using CFst = ContextFst<StdArc>;

// The arc of s that writes olabel, found by iterating (expands s).
bool ArcWithOLabel(const CFst& cfst, int s, int olabel, StdArc* found) {
  for (ArcIterator<CFst> aiter(cfst, s); !aiter.Done(); aiter.Next()) {
    if (aiter.Value().olabel == olabel) {
      *found = aiter.Value();
      return true;
    }
  }
  return false;
}

TEST(ContextFstTest, TriphoneWindowsLabelsAndFinality) {
  CFst cfst(4, {2, 1}, {3}, 3, 1);
  const auto& rows = cfst.ILabelSequences();
  ASSERT_EQ(rows.size(), 2u);  // epsilon and the pseudo-epsilon row
  EXPECT_EQ(rows[0], Seq());
  EXPECT_EQ(rows[1], Seq({0}));
  EXPECT_EQ(cfst.Type(), "context");
  EXPECT_EQ(cfst.InputSymbols(), nullptr);

  const int start = cfst.Start();
  EXPECT_EQ(start, 0);
  EXPECT_EQ(cfst.Final(start), TropicalWeight::Zero());

  StdArc a1, a2, a3;
  ASSERT_TRUE(ArcWithOLabel(cfst, start, 1, &a1));
  EXPECT_EQ(a1.ilabel, 1);  // central entry 0: pseudo-epsilon
  EXPECT_EQ(a1.weight, TropicalWeight::One());
  EXPECT_EQ(cfst.Final(a1.nextstate), TropicalWeight::Zero());
  ASSERT_TRUE(ArcWithOLabel(cfst, a1.nextstate, 2, &a2));
  EXPECT_EQ(rows[a2.ilabel], Seq({0, 1, 2}));
  ASSERT_TRUE(ArcWithOLabel(cfst, a2.nextstate, 4, &a3));
  EXPECT_EQ(rows[a3.ilabel], Seq({1, 2, 0}));

  // Window [2, 4]: final, and only the disambiguation self-loop leaves it.
  const int end = a3.nextstate;
  EXPECT_EQ(cfst.Final(end), TropicalWeight::One());
  EXPECT_EQ(cfst.NumArcs(end), 1u);
  ArcIterator<CFst> aiter(cfst, end);
  ASSERT_FALSE(aiter.Done());
  EXPECT_EQ(aiter.Value().olabel, 3);
  EXPECT_EQ(aiter.Value().nextstate, end);
  EXPECT_EQ(rows[aiter.Value().ilabel], Seq({-3}));

  // The disambiguation label is the same from every state.
  StdArc loop0;
  ASSERT_TRUE(ArcWithOLabel(cfst, start, 3, &loop0));
  EXPECT_EQ(loop0.ilabel, aiter.Value().ilabel);
  EXPECT_EQ(loop0.nextstate, start);
  EXPECT_EQ(cfst.NumOutputEpsilons(start), 0u);
}

TEST(ContextFstTest, MonophoneHasOneFinalStateAndNoSubsequentialArc) {
  CFst cfst(9, {1, 2, 5}, {7}, 1, 0);
  const int s = cfst.Start();
  EXPECT_EQ(cfst.Final(s), TropicalWeight::One());
  std::set<int> olabels;
  for (ArcIterator<CFst> aiter(cfst, s); !aiter.Done(); aiter.Next()) {
    const StdArc& arc = aiter.Value();
    olabels.insert(arc.olabel);
    EXPECT_EQ(arc.nextstate, s);
    const Seq expected = arc.olabel == 7 ? Seq({-7}) : Seq({arc.olabel});
    EXPECT_EQ(cfst.ILabelSequences()[arc.ilabel], expected);
  }
  EXPECT_EQ(olabels, std::set<int>({1, 2, 5, 7}));
  // No pseudo-epsilon when N = P + 1: row 1 is a real window.
  EXPECT_NE(cfst.ILabelSequences()[1], Seq({0}));
}

// Composing a linear phone sequence gives one path whose input labels are
// the windows around each phone, read through the label table.
TEST(ContextFstTest, LinearSequenceReadsItsWindows) {
  const struct {
    int N, P;
    Seq disambig;
    Seq olabels;        // ends with the subsequential symbol 4 when P < N-1
    std::vector<Seq> rows;  // expected rows of the path's nonzero ilabels
    int epsilons;       // input epsilons on the path
  } cases[] = {
      {3, 1, {3}, {1, 3, 2, 1, 4},
       {{0}, {-3}, {0, 1, 2}, {1, 2, 1}, {2, 1, 0}}, 0},
      // No disambiguation symbols: the start-padded arc is an epsilon.
      {3, 1, {}, {1, 2, 4}, {{0, 1, 2}, {1, 2, 0}}, 1},
      // Left biphone: N = P + 1, no subsequential symbol needed.
      {2, 1, {3}, {2, 3, 1}, {{0, 2}, {-3}, {2, 1}}, 0},
      // Right context only.
      {2, 0, {3}, {2, 1, 4}, {{0}, {2, 1}, {1, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("N=" + std::to_string(c.N) + " P=" + std::to_string(c.P));
    CFst cfst(4, {1, 2}, c.disambig, c.N, c.P);
    StdVectorFst line;
    line.AddState();
    line.SetStart(0);
    for (int l : c.olabels) {
      const int next = line.AddState();
      line.AddArc(next - 1, StdArc(l, l, 0.5, next));
    }
    line.SetFinal(line.NumStates() - 1, 0.0);
    StdVectorFst result;
    ComposeContextFst(cfst, line, &result);
    std::vector<Seq> rows;
    int epsilons = 0, s = result.Start();
    ASSERT_NE(s, kNoStateId);
    while (result.Final(s) == TropicalWeight::Zero()) {
      ASSERT_EQ(result.NumArcs(s), 1u);
      const StdArc& arc = ArcIterator<StdVectorFst>(result, s).Value();
      if (arc.ilabel == 0) {
        ++epsilons;
      } else {
        rows.push_back(cfst.ILabelSequences().at(arc.ilabel));
      }
      s = arc.nextstate;
    }
    EXPECT_EQ(result.NumArcs(s), 0u);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(epsilons, c.epsilons);
  }
}

// NumArcs of a state not yet expanded equals its count after expansion, in
// every state reachable, for a table of shapes.
TEST(ContextFstTest, NumArcsWithoutExpansionMatchesExpansion) {
  const struct {
    int N, P;
    Seq phones, disambig;
  } cases[] = {
      {3, 1, {1, 2, 3}, {5, 6}}, {3, 1, {1, 2}, {}},   {1, 0, {1, 2}, {5}},
      {2, 1, {1, 2, 3}, {5}},    {3, 2, {1, 2}, {5}},  {3, 0, {1, 2}, {5}},
      {4, 1, {1, 2}, {5, 6}},    {3, 1, {}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("N=" + std::to_string(c.N) + " P=" + std::to_string(c.P));
    CFst cfst(9, c.phones, c.disambig, c.N, c.P);
    std::deque<int> queue = {cfst.Start()};
    std::set<int> seen = {cfst.Start()};
    while (!queue.empty()) {
      const int s = queue.front();
      queue.pop_front();
      const size_t predicted = cfst.NumArcs(s);
      size_t counted = 0, input_epsilons = 0;
      for (ArcIterator<CFst> aiter(cfst, s); !aiter.Done(); aiter.Next()) {
        ++counted;
        if (aiter.Value().ilabel == 0) ++input_epsilons;
        EXPECT_NE(aiter.Value().olabel, 0);
        if (seen.insert(aiter.Value().nextstate).second) {
          queue.push_back(aiter.Value().nextstate);
        }
      }
      EXPECT_EQ(predicted, counted) << "state " << s;
      EXPECT_EQ(cfst.NumArcs(s), counted);
      EXPECT_EQ(cfst.NumInputEpsilons(s), input_epsilons);
    }
  }
}

TEST(ContextFstTest, EmptyPhoneListWarnsAndStillWorks) {
  testing::internal::CaptureStderr();
  CFst cfst(4, {}, {3}, 3, 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Context FST created but there are no phone symbols: "
                     "probably input FST was empty."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ContextFstImpl"), std::string::npos) << log;
  const int s = cfst.Start();
  EXPECT_EQ(cfst.NumArcs(s), 2u);  // subsequential arc and disambiguation loop
}

TEST(ContextFstTest, SafeCopyIsRefusedAndPlainCopySharesState) {
  CFst cfst(4, {1, 2}, {3}, 3, 1);
  try {
    std::unique_ptr<CFst> copy(cfst.Copy(true));
    FAIL() << "safe copy accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "ContextFst copying not yet supported [not hard, but would "
                  "have to test.]"),
              std::string::npos)
        << e.what();
  }
  std::unique_ptr<CFst> shared(cfst.Copy(false));
  StdArc arc;
  ASSERT_TRUE(ArcWithOLabel(*shared, shared->Start(), 2, &arc));
  ASSERT_TRUE(ArcWithOLabel(*shared, arc.nextstate, 1, &arc));
  // Labels made through the copy are in the original's table.
  EXPECT_EQ(cfst.ILabelSequences()[arc.ilabel], Seq({0, 2, 1}));
}

TEST(ContextMatcherTest, FindEpsilonNoLabelAndPhones) {
  CFst cfst(4, {1, 2}, {3}, 3, 1);
  ContextMatcher<StdArc> matcher(cfst, MATCH_OUTPUT);
  EXPECT_EQ(matcher.Type(false), MATCH_OUTPUT);
  matcher.SetState(cfst.Start());

  ASSERT_TRUE(matcher.Find(0));
  EXPECT_EQ(matcher.Value().ilabel, 0);
  EXPECT_EQ(matcher.Value().olabel, kNoLabel);
  EXPECT_EQ(matcher.Value().nextstate, cfst.Start());
  matcher.Next();
  EXPECT_TRUE(matcher.Done());

  EXPECT_FALSE(matcher.Find(kNoLabel));
  EXPECT_TRUE(matcher.Done());

  ASSERT_TRUE(matcher.Find(1));
  EXPECT_EQ(matcher.Value().olabel, 1);
  EXPECT_EQ(matcher.Value().ilabel, 1);
  matcher.Next();
  EXPECT_TRUE(matcher.Done());

  // 65535 is an ordinary, unknown label here.
  EXPECT_THROW(matcher.Find(65535), std::runtime_error);

  // On anything but a context FST, and for any type but MATCH_OUTPUT, the
  // matcher answers MATCH_NONE.
  StdVectorFst other;
  EXPECT_EQ(ContextMatcher<StdArc>(other, MATCH_OUTPUT).Type(false),
            MATCH_NONE);
  EXPECT_EQ(ContextMatcher<StdArc>(cfst, MATCH_INPUT).Type(false), MATCH_NONE);
}

TEST(ContextMatcherDeathTest, SetStateWithoutMatchTypeEndsTheProcess) {
  StdVectorFst other;
  ContextMatcher<StdArc> matcher(other, MATCH_INPUT);
  EXPECT_EXIT(matcher.SetState(0), testing::ExitedWithCode(1),
              "ContextMatcher: bad match type");
}

// An output label the context FST does not know is an error of the
// composition, naming the label.
TEST(ContextFstTest, UnknownOutputLabelIsRefused) {
  CFst cfst(4, {1, 2}, {3}, 3, 1);
  StdVectorFst line;
  line.AddState();
  line.AddState();
  line.SetStart(0);
  line.SetFinal(1, 0.0);
  line.AddArc(0, StdArc(99, 7, 0.0, 1));
  StdVectorFst result;
  try {
    ComposeContextFst(cfst, line, &result);
    FAIL() << "unknown label accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "ContextFst: CreateArc, invalid olabel supplied [confusion "
                  "about phone list or disambig symbols?]: 99"),
              std::string::npos)
        << e.what();
  }
}

// A random lexicon-grammar-like transducer: phones 1..3 and disambiguation
// symbols 5, 6 on the input, words 10.. on the output; every final state
// gets the subsequential loop (symbol 4) the compiler adds before
// composing with context.
StdVectorFst RandomLexiconGrammar(std::mt19937* rng) {
  std::uniform_int_distribution<int> in_label(1, 6), word(10, 15), coin(0, 3);
  StdVectorFst lg = zelvar::fst_test::RandomFst<StdArc>(rng, 6, 3, 1);
  StdVectorFst out;
  for (int s = 0; s < lg.NumStates(); ++s) out.AddState();
  out.SetStart(lg.Start());
  const int subseq_state = out.AddState();
  out.SetFinal(subseq_state, 0.0);
  out.AddArc(subseq_state, StdArc(4, 0, 0.0, subseq_state));
  for (int s = 0; s < lg.NumStates(); ++s) {
    if (lg.Final(s) != TropicalWeight::Zero()) {
      out.SetFinal(s, lg.Final(s));
      out.AddArc(s, StdArc(4, 0, lg.Final(s), subseq_state));
    }
    for (ArcIterator<StdVectorFst> aiter(lg, s); !aiter.Done(); aiter.Next()) {
      int l = in_label(*rng);
      if (l == 4) l = 1;
      out.AddArc(s, StdArc(l, coin(*rng) == 0 ? word(*rng) : 0,
                           aiter.Value().weight, aiter.Value().nextstate));
    }
  }
  return out;
}

// The lazy composition through the matcher equals the library's Compose
// with the fully expanded context FST, built after the lazy composition so
// that input label ids agree.
TEST(ContextFstTest, LazyCompositionMatchesLibraryCompose) {
  std::mt19937 rng(58);
  const struct {
    int N, P;
  } shapes[] = {{3, 1}, {1, 0}, {2, 1}, {2, 0}, {3, 2}};
  int nonempty = 0;
  for (const auto& shape : shapes) {
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE("N=" + std::to_string(shape.N) +
                   " trial=" + std::to_string(trial));
      StdVectorFst lg = RandomLexiconGrammar(&rng);
      CFst cfst(4, {1, 2, 3}, {5, 6}, shape.N, shape.P);
      StdVectorFst lazy;
      ComposeContextFst(cfst, lg, &lazy);
      for (StateIterator<StdVectorFst> siter(lazy); !siter.Done();
           siter.Next()) {
        for (ArcIterator<StdVectorFst> aiter(lazy, siter.Value());
             !aiter.Done(); aiter.Next()) {
          EXPECT_LT(static_cast<size_t>(aiter.Value().ilabel),
                    cfst.ILabelSequences().size());
        }
      }
      if (lazy.NumStates() > 1) ++nonempty;
      StdVectorFst full(cfst);
      ArcSort(&full, OLabelCompare<StdArc>());
      StdVectorFst reference;
      ComposeStd(full, lg, &reference);
      EXPECT_TRUE(zelvar::fst_test::RandEquivalent<StdArc>(lazy, reference, 200,
                                                           kDelta, 58, 30));
      // The total weight of all paths agrees as well.
      if (lazy.Start() != kNoStateId) {
        std::vector<TropicalWeight> d1, d2;
        ShortestDistance(lazy, &d1, true);
        ShortestDistance(reference, &d2, true);
        EXPECT_TRUE(ApproxEqual(d1[lazy.Start()], d2[reference.Start()]));
      } else {
        EXPECT_EQ(reference.Start(), kNoStateId);
      }
    }
  }
  EXPECT_GE(nonempty, 10);  // the cases exercise real paths
}

}  // namespace
}  // namespace fst

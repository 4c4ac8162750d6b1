#include "engine/fstext/remove_eps_local.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/fstext/fst_for_test.h"

namespace fst {
namespace {

using zelvar::fst_test::ArcRow;
using zelvar::fst_test::ArcsOf;
using zelvar::fst_test::Make;

// The arc of the given labels, which must exist once.
StdArc FindArc(const StdVectorFst& f, int ilabel, int olabel, int* from) {
  int found = 0;
  StdArc result;
  for (StateIterator<StdVectorFst> siter(f); !siter.Done(); siter.Next()) {
    for (ArcIterator<StdVectorFst> aiter(f, siter.Value()); !aiter.Done();
         aiter.Next()) {
      if (aiter.Value().ilabel == ilabel && aiter.Value().olabel == olabel) {
        result = aiter.Value();
        *from = siter.Value();
        ++found;
      }
    }
  }
  EXPECT_EQ(found, 1) << ilabel << ":" << olabel;
  return result;
}

template <class ReweightPlus>
void RemoveLocal(StdVectorFst* f) {
  RemoveEpsLocalClass<StdArc, ReweightPlus> remove(f);
}

using Default = ReweightPlusDefault<TropicalWeight>;

TEST(RemoveEpsLocalTest, WithoutStartStateNothingChanges) {
  StdVectorFst f = Make(2, {{0, 0, 0, 1.0, 1}}, {{1, 0.0}});
  f.SetStart(kNoStateId);
  const StdVectorFst before = f;
  RemoveLocal<Default>(&f);
  EXPECT_EQ(f.NumStates(), 2);
  EXPECT_TRUE(Equal(f, before));
}

TEST(RemoveEpsLocalTest, NothingMergeableIsOnlyTrimmed) {
  // Both labels on every arc; state 3 is unreachable.
  StdVectorFst f = Make(4, {{0, 1, 1, 0.5, 1}, {1, 2, 2, 0.5, 2},
                            {3, 3, 3, 0.5, 2}},
                        {{2, 0.0}});
  StdVectorFst expected = f;
  Connect(&expected);
  RemoveLocal<Default>(&f);
  EXPECT_TRUE(Equal(f, expected));
}

TEST(RemoveEpsLocalTest, ChainOfInputAndOutputHalvesBecomesOneArc) {
  StdVectorFst f = Make(3, {{0, 7, 0, 0.5, 1}, {1, 0, 9, 0.25, 2}},
                        {{2, 0.0}});
  RemoveLocal<Default>(&f);
  EXPECT_EQ(f.NumStates(), 2);
  ASSERT_EQ(CountArcs(f), 1u);
  int from;
  const StdArc arc = FindArc(f, 7, 9, &from);
  EXPECT_EQ(from, f.Start());
  EXPECT_FLOAT_EQ(arc.weight.Value(), 0.75);
}

TEST(RemoveEpsLocalTest, TwoInputLabelsNeverMerge) {
  StdVectorFst f = Make(3, {{0, 7, 0, 0.5, 1}, {1, 8, 0, 0.25, 2}},
                        {{2, 0.0}});
  const StdVectorFst before = f;
  RemoveLocal<Default>(&f);
  EXPECT_TRUE(Equal(f, before));
}

TEST(RemoveEpsLocalTest, EpsilonIntoAFinalStateMovesItsWeight) {
  // 0 (final 5) -eps/1-> 1 (final 2, no other outlet).
  StdVectorFst f = Make(2, {{0, 0, 0, 1.0, 1}}, {{0, 5.0}, {1, 2.0}});
  RemoveLocal<Default>(&f);
  ASSERT_EQ(f.NumStates(), 1);
  EXPECT_EQ(CountArcs(f), 0u);
  EXPECT_FLOAT_EQ(f.Final(f.Start()).Value(), 3.0);  // min(5, 1 + 2)
}

TEST(RemoveEpsLocalTest, PatternOneReweightsWithEachVariantsSum) {
  // 0 -5:0/0.5-> 1; state 1: 0:6/1 -> 2 (merges), 7:0/3 -> 2 (kept).
  const StdVectorFst input = Make(
      3, {{0, 5, 0, 0.5, 1}, {1, 0, 6, 1.0, 2}, {1, 7, 0, 3.0, 2}},
      {{2, 0.0}});
  const float log_total =
      static_cast<float>(-std::log(std::exp(-1.0) + std::exp(-3.0)));
  const struct {
    bool log;
    float r;
  } cases[] = {{false, 2.0f}, {true, 3.0f - log_total}};
  for (const auto& c : cases) {
    StdVectorFst f = input;
    if (c.log) {
      RemoveLocal<ReweightPlusLogArc>(&f);
    } else {
      RemoveLocal<Default>(&f);
    }
    int from;
    const StdArc into = FindArc(f, 5, 0, &from);
    EXPECT_NEAR(into.weight.Value(), 0.5 + c.r, 1e-5) << c.log;
    const StdArc kept = FindArc(f, 7, 0, &from);
    EXPECT_NEAR(kept.weight.Value(), 3.0 - c.r, 1e-5) << c.log;
    const StdArc merged = FindArc(f, 5, 6, &from);
    EXPECT_EQ(from, f.Start());
    EXPECT_FLOAT_EQ(merged.weight.Value(), 1.5) << c.log;
  }
}

TEST(RemoveEpsLocalTest, SelfLoopsAndTheStartStayUnmerged) {
  // The start has an epsilon self-loop and is entered again by an epsilon
  // arc from state 1, which has a second outlet.
  StdVectorFst f = Make(2, {{0, 0, 0, 1.0, 0}, {0, 3, 3, 0.5, 1},
                            {1, 0, 0, 0.25, 0}},
                        {{1, 0.0}});
  const StdVectorFst before = f;
  RemoveLocal<Default>(&f);
  bool self_loop = false;
  for (ArcIterator<StdVectorFst> aiter(f, f.Start()); !aiter.Done();
       aiter.Next()) {
    const StdArc& a = aiter.Value();
    if (a.nextstate == f.Start() && a.ilabel == 0 && a.olabel == 0 &&
        a.weight == 1.0) {
      self_loop = true;
    }
  }
  EXPECT_TRUE(self_loop);
  // Nothing may merge into the start: its predecessor keeps its arc to it.
  EXPECT_EQ(f.NumStates(), 2);
  EXPECT_TRUE(
      zelvar::fst_test::RandEquivalent<StdArc>(f, before, 100, 1e-4, 3, 20));
}

TEST(RemoveEpsLocalTest, EpsilonCycleWithoutExitEnds) {
  // 1 and 2 form an epsilon cycle that reaches no final state; each has one
  // arc, so every merge along it would make another.
  StdVectorFst f = Make(4, {{0, 5, 5, 0.0, 1}, {1, 0, 0, 0.0, 2},
                            {2, 0, 0, 0.0, 1}, {0, 6, 6, 0.0, 3}},
                        {{3, 0.0}});
  RemoveLocal<Default>(&f);
  EXPECT_EQ(f.NumStates(), 2);
  EXPECT_EQ(CountArcs(f), 1u);
}

// Random FSTs with epsilon chains, self-loops, final weights and several
// arcs into and out of middle states. With `finals_only_labelled`, final
// weights sit only on states reached by labelled arcs and without arcs of
// their own, so that no final weight merges; their weights are at least
// 1.5 (three arcs out of a state then keep less than probability 1, so
// that log sums over cycles are finite).
StdVectorFst RandomFst(std::mt19937* rng, bool finals_only_labelled) {
  std::uniform_int_distribution<int> states(2, 8);
  const int n = states(*rng);
  std::uniform_int_distribution<int> any(0, n - 1);
  std::uniform_int_distribution<int> label(0, 2);
  std::uniform_int_distribution<int> count(1, 2);
  std::uniform_real_distribution<float> weight(
      finals_only_labelled ? 1.5f : 0.0f, finals_only_labelled ? 3.0f : 2.0f);
  std::bernoulli_distribution coin(0.3);
  StdVectorFst f;
  for (int s = 0; s < n; ++s) f.AddState();
  f.SetStart(0);
  const int final_state = n - 1;
  for (int s = 0; s < n; ++s) {
    if (finals_only_labelled && s == final_state) continue;
    for (int k = count(*rng); k > 0; --k) {
      int to = any(*rng);
      int il = label(*rng);
      int ol = label(*rng);
      if (finals_only_labelled && to == final_state && il == 0 && ol == 0) {
        il = 1;
      }
      f.AddArc(s, StdArc(il, ol, weight(*rng), to));
    }
    if (!finals_only_labelled && coin(*rng)) f.SetFinal(s, weight(*rng));
  }
  f.SetFinal(final_state, weight(*rng));
  return f;
}

void ExpectEquivalentWithNoMoreArcs(const StdVectorFst& input,
                                    const StdVectorFst& output, bool log) {
  StdVectorFst trimmed = input;
  Connect(&trimmed);
  EXPECT_LE(CountArcs(output), CountArcs(trimmed));
  EXPECT_TRUE(zelvar::fst_test::RandEquivalent<StdArc>(output, input, 100, 1e-3,
                                                       5, 25));
  if (log) {
    VectorFst<LogArc> log_in;
    VectorFst<LogArc> log_out;
    ArcMap(input, &log_in, WeightConvertMapper<StdArc, LogArc>());
    ArcMap(output, &log_out, WeightConvertMapper<StdArc, LogArc>());
    EXPECT_TRUE(zelvar::fst_test::RandEquivalent<LogArc>(log_out, log_in, 100,
                                                         1e-3, 5, 25));
  }
}

TEST(RemoveEpsLocalTest, RandomFstsStayEquivalentWithNoMoreArcs) {
  std::mt19937 rng(13);
  int changed = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const bool no_final_merges = trial % 2 == 1;
    const StdVectorFst input = RandomFst(&rng, no_final_merges);
    StdVectorFst by_min = input;
    RemoveLocal<Default>(&by_min);
    ExpectEquivalentWithNoMoreArcs(input, by_min, false);
    StdVectorFst trimmed = input;
    Connect(&trimmed);
    if (!Equal(by_min, trimmed)) ++changed;
    StdVectorFst by_log_sum = input;
    RemoveLocal<ReweightPlusLogArc>(&by_log_sum);
    ExpectEquivalentWithNoMoreArcs(input, by_log_sum, no_final_merges);
  }
  EXPECT_GT(changed, 5) << changed;  // The cases do exercise the merges.
}

}  // namespace
}  // namespace fst

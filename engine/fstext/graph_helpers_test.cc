/*
 * Each test builds a small FST with Make, runs one helper on it and compares the result with
 * hand-worked states, arcs and weights, read back as rows through ArcsOf. The push test compares
 * with the library's own Push on a log-semiring copy instead, as its expected weights are log
 * sums. The loop FST tests pick out the entry arcs by their source, state 0, which MakeLoopFst
 * creates first.
 */
#include "engine/fstext/graph_helpers.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/fstext/fst_for_test.h"

namespace fst {
namespace {

using zelvar::fst_test::ArcRow;
using zelvar::fst_test::ArcsOf;
using zelvar::fst_test::Make;

TEST(GraphHelpersTest, InputSymbolsAreDistinctAndAscending) {
  const StdVectorFst f = Make(
      3, {{0, 0, 1, 0, 1}, {0, 5, 1, 0, 1}, {1, 3, 0, 0, 2}, {2, 5, 2, 0, 0}},
      {});
  std::vector<int> symbols;
  // The arcs carry 0, 5, 3 and 5: the second 5 is dropped and 3 comes first. All calls share one
  // vector, so the empty result at the end also shows that old contents are replaced.
  GetInputSymbols(f, false, &symbols);
  EXPECT_EQ(symbols, (std::vector<int>{3, 5}));
  GetInputSymbols(f, true, &symbols);
  EXPECT_EQ(symbols, (std::vector<int>{0, 3, 5}));
  GetInputSymbols(StdVectorFst(), true, &symbols);
  EXPECT_TRUE(symbols.empty());
}

TEST(GraphHelpersTest, SubsequentialLoopLeavesEveryFinalState) {
  StdVectorFst f = Make(3, {{0, 1, 1, 0, 1}, {1, 2, 2, 0, 2}},
                        {{1, 0.5}, {2, 1.5}});
  AddSubsequentialLoop(9, &f);
  ASSERT_EQ(f.NumStates(), 4);
  // The FST had states 0 to 2, so the added state gets number 3.
  const int loop = 3;
  EXPECT_EQ(f.Final(loop), TropicalWeight::One());
  EXPECT_EQ(f.Final(1), 0.5);  // Final weights stay.
  const std::vector<ArcRow> arcs = ArcsOf(f);
  // Columns: from, input label, output label, weight, to. The order of the arcs is left open, so
  // each row is searched for.
  const std::vector<std::vector<float>> expected = {
      {1, 9, 0, 0.5, 3}, {2, 9, 0, 1.5, 3}, {3, 9, 0, 0, 3}};
  for (const auto& e : expected) {
    bool found = false;
    for (const ArcRow& a : arcs) {
      found |= a.from == e[0] && a.ilabel == e[1] && a.olabel == e[2] &&
               a.weight == e[3] && a.to == e[4];
    }
    EXPECT_TRUE(found) << e[0];
  }
  // Without final states the loop state is still added, unreachable.
  StdVectorFst none = Make(2, {{0, 1, 1, 0, 1}}, {});
  AddSubsequentialLoop(9, &none);
  ASSERT_EQ(none.NumStates(), 3);
  EXPECT_EQ(none.NumArcs(2), 1u);
  EXPECT_EQ(none.Final(2), TropicalWeight::One());
}

TEST(GraphHelpersTest, RemovedInputSymbolsBecomeEpsilons) {
  StdVectorFst f = Make(2, {{0, 2, 7, 0, 1}, {0, 3, 8, 0, 1}, {1, 2, 2, 0, 0}},
                        {{1, 0}});
  SymbolTable symbols("in");
  f.SetInputSymbols(&symbols);
  f.SetOutputSymbols(&symbols);
  StdVectorFst unchanged = f;
  // No arc has input label 70000, and listing such a label changes nothing.
  RemoveSomeInputSymbols(std::vector<int>{2, 70000}, &f);
  std::vector<int> ilabels;
  for (const ArcRow& a : ArcsOf(f)) ilabels.push_back(a.ilabel);
  EXPECT_EQ(ilabels, (std::vector<int>{0, 3, 0}));
  // An empty list keeps the arcs but clears the input symbols and forgets
  // the input-side properties.
  ArcSort(&unchanged, ILabelCompare<StdArc>());
  // Sorting makes the sorted bit known, so that the last check has something to see forgotten.
  // With false, Properties reports stored bits only; with true it would compute them anew from the
  // arcs and hide the loss.
  ASSERT_TRUE(unchanged.Properties(kILabelSorted, false));
  const std::vector<ArcRow> before = ArcsOf(unchanged);
  RemoveSomeInputSymbols(std::vector<int>{}, &unchanged);
  EXPECT_EQ(ArcsOf(unchanged).size(), before.size());
  EXPECT_EQ(unchanged.InputSymbols(), nullptr);
  EXPECT_NE(unchanged.OutputSymbols(), nullptr);
  const uint64 forgotten = kAcceptor | kNotAcceptor | kIDeterministic |
                           kNonIDeterministic | kNoEpsilons | kNoIEpsilons |
                           kILabelSorted | kNotILabelSorted;
  EXPECT_EQ(unchanged.Properties(forgotten, false), 0u);
}

TEST(GraphHelpersTest, ProbabilityScaleMultipliesWeightsButNotZero) {
  const StdVectorFst input = Make(2, {{0, 1, 1, 1.5, 1}}, {{1, 0.25}});
  const struct {
    float scale;
    float arc;
    float final_weight;
  } cases[] = {{1.0f, 1.5f, 0.25f}, {2.0f, 3.0f, 0.5f}, {0.1f, 0.15f, 0.025f}};
  for (const auto& c : cases) {
    StdVectorFst f = input;
    ApplyProbabilityScale(c.scale, &f);
    EXPECT_FLOAT_EQ(ArcsOf(f)[0].weight, c.arc);
    EXPECT_FLOAT_EQ(f.Final(1).Value(), c.final_weight);
    EXPECT_EQ(f.Final(0), TropicalWeight::Zero());
  }
}

TEST(GraphHelpersTest, PushInLogAgreesWithTheLibrarysLogPush) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> w(0.5f, 3.0f);
  StdVectorFst f = Make(4,
                        {{0, 1, 1, w(rng), 1},
                         {0, 2, 2, w(rng), 2},
                         {1, 3, 3, w(rng), 3},
                         {2, 4, 4, w(rng), 3},
                         {2, 5, 5, w(rng), 1}},
                        {{3, w(rng)}, {1, w(rng)}});
  // Taken before PushInLog, which overwrites f. State 1 can end or go on to state 3, and state 2
  // has two arcs, so the log semiring sums alternatives where the tropical one would keep the
  // smallest weight.
  VectorFst<LogArc> log_copy;
  ArcMap(f, &log_copy, WeightConvertMapper<StdArc, LogArc>());
  VectorFst<LogArc> expected;
  Push<LogArc, REWEIGHT_TO_INITIAL>(log_copy, &expected, kPushWeights);
  PushInLog<REWEIGHT_TO_INITIAL>(&f, kPushWeights);
  VectorFst<LogArc> got;
  ArcMap(f, &got, WeightConvertMapper<StdArc, LogArc>());
  EXPECT_TRUE(Equal(got, expected, 1e-5));
}

TEST(GraphHelpersTest, LoopFstBuildsARepeatedFstOnce) {
  // A: 0 -7/0.5-> 1 -8-> 2 final; its start has one arc but is re-entered,
  // so it is not shared.
  const StdVectorFst a = Make(3, {{0, 7, 0, 0.5, 1}, {1, 8, 0, 0, 2},
                                  {1, 9, 0, 0, 0}},
                              {{2, 0.25}});
  // The null entry adds nothing but still uses up index 0, so the entries for a get labels 1 and
  // 2. Both lead to the same copy because the second is taken from entry_arcs.
  const std::unique_ptr<StdVectorFst> loop =
      MakeLoopFst<StdArc>({nullptr, &a, &a});
  EXPECT_EQ(loop->NumStates(), 1 + 3);
  EXPECT_EQ(loop->Start(), 0);
  EXPECT_EQ(loop->Final(0), TropicalWeight::One());
  std::vector<ArcRow> entries;
  for (const ArcRow& r : ArcsOf(*loop)) {
    if (r.from == 0) entries.push_back(r);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].olabel, 1);
  EXPECT_EQ(entries[1].olabel, 2);
  EXPECT_EQ(entries[0].ilabel, 0);
  EXPECT_EQ(entries[0].to, entries[1].to);
}

TEST(GraphHelpersTest, LoopFstSharesASingleArcStart) {
  // B: 0 -4-> 1 -5-> 2 final 1.5; C has no start and is skipped.
  const StdVectorFst b = Make(3, {{0, 4, 0, 0.5, 1}, {1, 5, 0, 0, 2}},
                              {{2, 1.5}});
  StdVectorFst c = Make(1, {}, {});
  // MakeLoopFst goes by the missing start, not by the number of states, which is 1 here.
  c.SetStart(kNoStateId);
  const std::unique_ptr<StdVectorFst> loop =
      MakeLoopFst<StdArc>({&c, &b, &b});
  // State 0 of b becomes the loop state, so only its states 1 and 2 are added.
  EXPECT_EQ(loop->NumStates(), 1 + 2);
  std::vector<ArcRow> from_loop;
  for (const ArcRow& r : ArcsOf(*loop)) {
    if (r.from == 0) from_loop.push_back(r);
  }
  ASSERT_EQ(from_loop.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(from_loop[k].ilabel, 4);
    EXPECT_EQ(from_loop[k].olabel, k + 1);
    EXPECT_FLOAT_EQ(from_loop[k].weight, 0.5);
  }
  // Leaving B's final state returns to the loop state by epsilon.
  bool back = false;
  for (const ArcRow& r : ArcsOf(*loop)) {
    back |= r.to == 0 && r.ilabel == 0 && r.olabel == 0 && r.weight == 1.5f;
  }
  EXPECT_TRUE(back);
}

TEST(GraphHelpersTest, EncodedMinimisationMergesOnlyEqualQuantisedWeights) {
  // Weights are rounded to the nearest multiple of delta. Counted in deltas, 0.0001 and 0.0002 are
  // about 0.10 and 0.20 and round to 0; 0.00048 is about 0.49 and rounds to 0, but 0.00050 is
  // about 0.51 and rounds to 1.
  const float delta = 1.0f / 1024;
  const struct {
    float w1;
    float w2;
    int states;
  } cases[] = {
      // Both quantise to 0: states 1 and 2 merge.
      {0.0001f, 0.0002f, 3},
      // Closer than delta, but on either side of a step: kept apart.
      {0.00048f, 0.00050f, 4},
  };
  for (const auto& c : cases) {
    StdVectorFst f = Make(4,
                          {{0, 1, 1, 0, 1},
                           {0, 2, 2, 0, 2},
                           {1, 3, 3, c.w1, 3},
                           {2, 3, 3, c.w2, 3}},
                          {{3, 0}});
    MinimizeEncoded(&f, delta);
    EXPECT_EQ(f.NumStates(), c.states) << c.w1 << " " << c.w2;
  }
}

}  // namespace
}  // namespace fst

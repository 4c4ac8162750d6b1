#include "engine/fstext/table_matcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/fstext/fst_for_test.h"

namespace fst {
namespace {

using Matcher = TableMatcher<Fst<StdArc>>;

// One state (0) with arcs whose output (and input) labels are `labels`,
// in that order, all to state 1.
StdVectorFst OneState(const std::vector<int>& labels) {
  StdVectorFst f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.SetFinal(1, 0.0);
  for (size_t i = 0; i < labels.size(); ++i) {
    f.AddArc(0, StdArc(labels[i], labels[i], static_cast<float>(i), 1));
  }
  return f;
}

std::vector<int> Iota(int n, int first) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

TEST(TableMatcherTest, TableOnlyForDenseStatesWithEnoughArcs) {
  std::vector<int> eight_to_31 = Iota(7, 1);
  eight_to_31.push_back(31);
  std::vector<int> eight_to_32 = Iota(7, 1);
  eight_to_32.push_back(32);
  const struct {
    std::vector<int> labels;
    size_t table_size;
  } cases[] = {
      {{}, 0},
      {{1, 2, 3}, 0},         // below the minimum size 4
      {{0, 1, 2, 3}, 4},
      {eight_to_31, 32},      // 32 * 0.25 = 8 arcs: just dense enough
      {eight_to_32, 0},       // 33 * 0.25 > 8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.labels.size()) + " arcs");
    StdVectorFst f = OneState(c.labels);
    Matcher matcher(f, MATCH_OUTPUT);
    matcher.SetState(0);
    EXPECT_EQ(matcher.GetImpl().TableSize(0), c.table_size);
  }
}

// Every label's matches, with and without a table and on either side,
// equal those of the library's sorted matcher.
TEST(TableMatcherTest, FindAgreesWithSortedMatcher) {
  const std::vector<std::vector<int>> states = {
      {0, 1, 1, 2, 5, 5, 5, 7},  // tabled, repeated labels, an epsilon
      {1, 2, 3},                 // too few arcs
      {2, 40, 41, 90, 91},       // too sparse
      {0, 0, 3, 3},              // tabled, two epsilons
  };
  for (const MatchType type : {MATCH_OUTPUT, MATCH_INPUT}) {
    for (const auto& labels : states) {
      StdVectorFst f = OneState(labels);
      Matcher table(f, type);
      SortedMatcher<Fst<StdArc>> sorted(f, type);
      table.SetState(0);
      sorted.SetState(0);
      for (int label : {kNoLabel, 0, 1, 2, 3, 4, 5, 6, 7, 8, 40, 91, 1000}) {
        SCOPED_TRACE("label " + std::to_string(label));
        std::vector<std::tuple<int, int, float, int>> got, want;
        EXPECT_EQ(table.Find(label), sorted.Find(label));
        for (; !table.Done(); table.Next()) {
          const StdArc& a = table.Value();
          got.emplace_back(a.ilabel, a.olabel, a.weight.Value(), a.nextstate);
        }
        for (; !sorted.Done(); sorted.Next()) {
          const StdArc& a = sorted.Value();
          want.emplace_back(a.ilabel, a.olabel, a.weight.Value(), a.nextstate);
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(TableMatcherTest, EpsilonGivesTheLoopFirstAndNoLabelOnlyRealEpsilons) {
  StdVectorFst f = OneState({0, 1, 1, 2, 5, 5, 5, 7});
  Matcher matcher(f, MATCH_OUTPUT);
  matcher.SetState(0);
  ASSERT_EQ(matcher.GetImpl().TableSize(0), 8u);
  ASSERT_TRUE(matcher.Find(0));
  EXPECT_EQ(matcher.Value().ilabel, 0);
  EXPECT_EQ(matcher.Value().olabel, kNoLabel);
  EXPECT_EQ(matcher.Value().nextstate, 0);
  matcher.Next();
  ASSERT_FALSE(matcher.Done());
  EXPECT_EQ(matcher.Value().olabel, 0);
  EXPECT_EQ(matcher.Value().nextstate, 1);
  matcher.Next();
  EXPECT_TRUE(matcher.Done());

  ASSERT_TRUE(matcher.Find(kNoLabel));
  EXPECT_EQ(matcher.Value().olabel, 0);
  EXPECT_EQ(matcher.Value().nextstate, 1);

  // A label above the highest matches nothing; 0 still gives the loop.
  EXPECT_FALSE(matcher.Find(8));
  EXPECT_TRUE(matcher.Done());
  StdVectorFst no_eps = OneState({1, 2, 3, 4});
  Matcher m2(no_eps, MATCH_OUTPUT);
  m2.SetState(0);
  ASSERT_EQ(m2.GetImpl().TableSize(0), 5u);
  ASSERT_TRUE(m2.Find(0));
  EXPECT_EQ(m2.Value().olabel, kNoLabel);
  m2.Next();
  EXPECT_TRUE(m2.Done());
}

TEST(TableMatcherTest, CopiesShareTablesAndState) {
  StdVectorFst f = OneState({1, 2, 3, 4, 5});
  Matcher matcher(f, MATCH_OUTPUT);
  for (const bool safe : {false, true}) {
    std::unique_ptr<Matcher> copy(matcher.Copy(safe));
    EXPECT_EQ(&copy->GetImpl(), &matcher.GetImpl());
  }
  std::unique_ptr<Matcher> copy(matcher.Copy(true));
  EXPECT_EQ(matcher.GetImpl().TableSize(0), 0u);
  copy->SetState(0);
  EXPECT_EQ(matcher.GetImpl().TableSize(0), 6u);
  // The matching state is shared too.
  ASSERT_TRUE(copy->Find(3));
  EXPECT_EQ(matcher.Value().olabel, 3);
}

// An FST not sorted on the matched side: a label beyond the last arc's is
// never written into a table; the state is served by the sorted matcher.
TEST(TableMatcherTest, UnsortedStateFallsBackWithoutTable) {
  StdVectorFst f = OneState({9, 1, 2, 3, 4});
  Matcher matcher(f, MATCH_OUTPUT);
  matcher.SetState(0);
  EXPECT_EQ(matcher.GetImpl().TableSize(0), 0u);
}

TEST(TableMatcherDeathTest, SetStateWithoutMatchTypeEndsTheProcess) {
  StdVectorFst f = OneState({1, 2, 3, 4});
  Matcher matcher(f, MATCH_NONE);
  EXPECT_EXIT(matcher.SetState(0), testing::ExitedWithCode(1),
              "TableMatcher: bad match type");
}

// Table composition equals the library's composition with the sequence
// filter, state for state, on random FSTs with dense and sparse states.
TEST(TableComposeTest, EqualsLibraryComposeWithSequenceFilter) {
  std::mt19937 rng(111);
  const struct {
    int states, max_arcs, max_label;
  } shapes[] = {{5, 24, 6}, {8, 5, 60}, {6, 12, 12}};
  for (const auto& shape : shapes) {
    for (int trial = 0; trial < 10; ++trial) {
      SCOPED_TRACE("max_label=" + std::to_string(shape.max_label) +
                   " trial=" + std::to_string(trial));
      StdVectorFst a = zelvar::fst_test::RandomFst<StdArc>(
          &rng, shape.states, shape.max_arcs, shape.max_label);
      StdVectorFst b = zelvar::fst_test::RandomFst<StdArc>(
          &rng, shape.states, shape.max_arcs, shape.max_label);
      ArcSort(&a, OLabelCompare<StdArc>());
      if (trial % 2 == 0) ArcSort(&b, ILabelCompare<StdArc>());
      StdVectorFst got, want;
      TableCompose(a, b, &got);
      want = zelvar::fst_test::ComposeVectors<StdArc>(a, b);
      EXPECT_TRUE(Equal(got, want));
      EXPECT_FALSE(got.Properties(kError, false));

      TableComposeOptions opts;
      opts.connect = false;
      StdVectorFst unconnected;
      TableCompose(a, b, &unconnected, opts);
      Connect(&unconnected);
      EXPECT_TRUE(Equal(unconnected, want));
    }
  }
}

}  // namespace
}  // namespace fst

/*
 * Checks the splitting of location lists with worked examples for each function and then with
 * random lists. The examples fix the exact order of the split lists, which follows from the greedy
 * choice and would change with the sort order or the comparators. The random test fixes no order
 * and instead checks what must hold for any input: no location is lost, doubled or moved to
 * another row, and the backward split keeps its promise about repeats and runs. Several tests
 * start with stale values in the outputs to show whether a function replaces or appends.
 */
#include "engine/nnet3/nnet-compile-utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;

typedef std::vector<SubmatLocation> List;
const SubmatLocation kNone(-1, -1);

SubmatLists Split(const SubmatLists& lists) {
  // SplitLocations appends, so each call needs an empty vector for the comparison to hold.
  SubmatLists out;
  SplitLocations(lists, &out);
  return out;
}

TEST(SplitLocationsTest, WorkedExamples) {
  struct Case {
    SubmatLists lists;
    SubmatLists expected;
  };
  // In the second case sub-matrix 5 has the counts {2, 1}. The first candidate cuts the longest
  // length from 2 to 1 and takes (5,0) and (5,1); the second finds only (5,2), cuts it to 0 and
  // leaves a dummy in row 0. Rows without locations, as in the last case, give no split list at
  // all.
  const Case cases[] = {
      // Sub-matrix 5 first (count 2), then 6.
      {{{{5, 0}, {6, 3}}, {{5, 1}}}, {{{5, 0}, {5, 1}}, {{6, 3}, kNone}}},
      {{{{5, 0}}, {{5, 1}, {5, 2}}}, {{{5, 0}, {5, 1}}, {kNone, {5, 2}}}},
      // No candidate shortens the longest list: the leftovers are taken
      // from the list ends, one split list per remaining length unit.
      {{{{1, 0}, {2, 0}}, {{1, 1}, {2, 1}}, {{3, 0}, {3, 1}}},
       {{{2, 0}, {2, 1}, {3, 1}}, {{1, 0}, {1, 1}, {3, 0}}}},
      // Higher sub-matrix first at equal counts; the stable sort keeps the
      // order of the pairs of one sub-matrix.
      {{{{4, 9}, {2, 1}, {4, 8}}},
       {{{4, 9}}, {{4, 8}}, {{2, 1}}}},
      {{}, {}},
      {{{}, {}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.lists), c.expected);
}

TEST(SplitLocationsTest, HelpersFollowTheirDefinitions) {
  SubmatLists sorted;
  // The negative start value shows that the size is set by the call and not merely raised from
  // what the caller had.
  int32_t max_size = -5;
  SortSubmatLists({{{4, 9}, {2, 1}, {4, 8}}, {}, {{1, 1}}}, &sorted,
                  &max_size);
  EXPECT_EQ(max_size, 3);
  EXPECT_EQ(sorted, (SubmatLists{{{2, 1}, {4, 9}, {4, 8}}, {}, {{1, 1}}}));
  std::map<int32_t, std::vector<int32_t>> histogram;
  ComputeSubmatIndexHistogram({{{2, 1}, {4, 9}, {4, 8}}, {{4, 0}}, {}},
                              &histogram);
  // Two lists hold sub-matrix 4 at least once and one holds it twice, hence {2, 1}.
  EXPECT_EQ(histogram,
            (std::map<int32_t, std::vector<int32_t>>{{2, {1}}, {4, {2, 1}}}));
  std::vector<int32_t> positions;
  int32_t remaining = -5;
  // The steps run on the same sorted lists, as in SplitLocations. Only the first list has
  // sub-matrix 4, at position 1, and it keeps 2 of its 3 pairs.
  FindSubmatIndexInSubmatLists(4, sorted, &positions, &remaining);
  EXPECT_EQ(positions, std::vector<int32_t>({1, -1, -1}));
  EXPECT_EQ(remaining, 2);
  List extracted;
  ExtractGivenPairsFromSubmatLists(positions, &sorted, &extracted);
  EXPECT_EQ(extracted, (List{{4, 9}, kNone, kNone}));
  // (4,8) moves up into the freed place, so the list is still sorted by sub-matrix.
  EXPECT_EQ(sorted, (SubmatLists{{{2, 1}, {4, 8}}, {}, {{1, 1}}}));
  EXPECT_TRUE(SecondElementComparator()({1, 3}, {2, 2}));
  EXPECT_TRUE(SecondElementComparator()({2, 2}, {1, 2}));
  EXPECT_FALSE(SecondElementComparator()({1, 2}, {1, 2}));
  // Pairs of one sub-matrix must compare as equal whatever their rows, or the stable sort could
  // not keep their order.
  EXPECT_FALSE(FirstElementComparator()({1, 5}, {1, 2}));
  EXPECT_TRUE(PairIsEqualComparator()({1, 5}, {1, 5}));
  EXPECT_FALSE(PairIsEqualComparator()({1, 5}, {1, 4}));
}

TEST(ConvertToIndexesTest, OneSubMatrixOrNone) {
  int32_t s = 9;
  std::vector<int32_t> rows;
  EXPECT_TRUE(ConvertToIndexes({{3, 7}, kNone, {3, 2}}, &s, &rows));
  EXPECT_EQ(s, 3);
  EXPECT_EQ(rows, std::vector<int32_t>({7, -1, 2}));
  EXPECT_FALSE(ConvertToIndexes({{3, 7}, {4, 2}}, &s, &rows));
  // Dummies alone count as success, so callers have to look at the -1 to tell this case from a
  // real sub-matrix.
  EXPECT_TRUE(ConvertToIndexes({kNone, kNone}, &s, &rows));
  EXPECT_EQ(s, -1);
  EXPECT_EQ(rows, std::vector<int32_t>({-1, -1}));
}

TEST(EnsureContiguousPropertyTest, OneRunPerValuePerVector) {
  struct Case {
    std::vector<int32_t> indexes;
    std::vector<std::vector<int32_t>> expected;
  };
  // In the third case 1 has three runs and 2 has two, so the value with the most runs decides that
  // there are three vectors.
  const Case cases[] = {
      {{0, 0, 1, 0}, {{0, 0, 1, -1}, {-1, -1, -1, 0}}},
      {{2, 2, -1, 3}, {{2, 2, -1, 3}}},
      {{1, 2, 1, 2, 1}, {{1, 2, -1, -1, -1}, {-1, -1, 1, 2, -1},
                         {-1, -1, -1, -1, 1}}},
      {{}, {}},
      {{-1, -1}, {}},
  };
  for (const Case& c : cases) {
    // The old content must vanish even for inputs that give no vectors.
    std::vector<std::vector<int32_t>> out = {{42}};
    EnsureContiguousProperty(c.indexes, &out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(SplitPairListTest, NoListRepeatsALocation) {
  SubmatLists out = {{{9, 9}}};
  // The second (3,1) needs a new list, but (4,0) goes back to the first, which lacks it.
  SplitPairList({{3, 1}, {3, 1}, {4, 0}}, &out);
  EXPECT_EQ(out, (SubmatLists{{{3, 1}, kNone, {4, 0}},
                              {kNone, {3, 1}, kNone}}));
  for (const List& dummies : {List{}, List{kNone, kNone}}) {
    EXPECT_NE(ErrorOf([&] { SplitPairList(dummies, &out); })
                  .find("Input list has just dummy pairs"),
              std::string::npos);
  }
}

TEST(HasContiguousPropertyTest, RunsAndReverseIndexes) {
  std::vector<std::pair<int32_t, int32_t>> reverse = {{7, 7}};
  EXPECT_TRUE(HasContiguousProperty({1, 1, -1, 0}, &reverse));
  // Entry v belongs to value v, so the range of 0 comes first although 0 stands last. The -1 lies
  // between two runs and inside neither, so it does no harm.
  EXPECT_EQ(reverse,
            (std::vector<std::pair<int32_t, int32_t>>{{3, 4}, {0, 2}}));
  EXPECT_FALSE(HasContiguousProperty({1, 0, 1}, &reverse));
  EXPECT_TRUE(HasContiguousProperty({2, -1}, &reverse));
  EXPECT_EQ(reverse, (std::vector<std::pair<int32_t, int32_t>>{
                         {-1, -1}, {-1, -1}, {0, 1}}));
  EXPECT_TRUE(HasContiguousProperty({}, &reverse));
  EXPECT_TRUE(reverse.empty());
  // The vector of -1 returns true like a good one; only the log tells them apart, so the error
  // output is captured around the call.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(HasContiguousProperty({-1, -1}, &reverse));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARNING"), std::string::npos);
  EXPECT_NE(log.find("HasContiguousProperty called on vector of -1's."),
            std::string::npos)
      << log;
  EXPECT_TRUE(reverse.empty());
}

TEST(SplitLocationsBackwardTest, SplitsRepeatsAndBrokenRuns) {
  SubmatLists out;
  // One sub-matrix whose rows run 0, 0, 1, 0: two lists.
  SplitLocationsBackward({{{2, 0}}, {{2, 0}}, {{2, 1}}, {{2, 0}}}, &out);
  // The first split gives a single list here, since each row has one location. The second run of
  // row 0 then moves to a list of its own, still at destination row 3.
  EXPECT_EQ(out, (SubmatLists{{{2, 0}, {2, 0}, {2, 1}, kNone},
                              {kNone, kNone, kNone, {2, 0}}}));
  // The backward split appends as well, so the earlier lists have to go first.
  out.clear();
  // Several sub-matrices with a repeated location.
  SplitLocationsBackward({{{3, 1}}, {{3, 1}}, {{4, 0}}}, &out);
  // Two sub-matrices mean that only repeats are split here, not runs.
  EXPECT_EQ(out, (SubmatLists{{{3, 1}, kNone, {4, 0}},
                              {kNone, {3, 1}, kNone}}));
  out.clear();
  SplitLocationsBackward({{}, {}}, &out);
  EXPECT_TRUE(out.empty());
}

// Random location lists: every location lands in exactly one split list at
// its row; after the backward split, lists of several sub-matrices never
// repeat a location and lists of one have one run per row index.
TEST(SplitLocationsTest, RandomListsKeepEveryLocationOnce) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t num_rows = 1 + static_cast<int32_t>(rng() % 8);
    SubmatLists lists(num_rows);
    for (List& list : lists) {
      const int32_t n = static_cast<int32_t>(rng() % 5);
      for (int32_t k = 0; k < n; ++k) {
        // Three sub-matrices with four rows each make repeated locations and broken runs frequent,
        // even in lists this short.
        list.emplace_back(1 + static_cast<int32_t>(rng() % 3),
                          static_cast<int32_t>(rng() % 4));
      }
    }
    for (bool backward : {false, true}) {
      SubmatLists split;
      if (backward) {
        SplitLocationsBackward(lists, &split);
      } else {
        SplitLocations(lists, &split);
      }
      // A multiset, because a row may name the same location twice and both must come back.
      std::vector<std::multiset<SubmatLocation>> seen(num_rows);
      for (const List& s : split) {
        // A fatal check, since the loop below indexes the list by row.
        ASSERT_EQ(static_cast<int32_t>(s.size()), num_rows);
        for (int32_t r = 0; r < num_rows; ++r) {
          if (s[r] != kNone) seen[r].insert(s[r]);
        }
        if (!backward) continue;
        int32_t submat = -1;
        std::vector<int32_t> rows;
        if (ConvertToIndexes(s, &submat, &rows)) {
          // Lists of dummies alone must have been dropped, so a single sub-matrix has to be a real
          // one.
          ASSERT_NE(submat, -1);
          std::vector<std::pair<int32_t, int32_t>> reverse;
          EXPECT_TRUE(HasContiguousProperty(rows, &reverse));
        } else {
          std::set<SubmatLocation> unique;
          for (const SubmatLocation& p : s) {
            if (p != kNone) EXPECT_TRUE(unique.insert(p).second);
          }
        }
      }
      for (int32_t r = 0; r < num_rows; ++r) {
        // The order within a row is free, as the split takes pairs by sub-matrix, but the number
        // of copies of each location must match.
        EXPECT_EQ(seen[r],
                  std::multiset<SubmatLocation>(lists[r].begin(),
                                                lists[r].end()))
            << "row " << r << (backward ? " backward" : "");
      }
    }
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi

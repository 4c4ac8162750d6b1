/*
 * Checks the arithmetic, ordering, text and binary forms of the lattice, compact-lattice and stats
 * weights, first on their own and then inside the library's containers and searches. Table-driven
 * tests loop over small cases whose costs, such as 0.5 or 1.75, are mostly exact in binary, so
 * results can be compared with plain equality. Failure labels and the text tests go through the
 * stream operator, which reads the library's separator flag at each write. The last test builds a
 * four-state lattice and confirms that shortest-path search follows the same order as Compare and
 * Plus.
 */
#include "engine/fstext/lattice-weight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace fst {
namespace {

using kaldi::CompactLatticeWeight;
using kaldi::LatticeArc;
using kaldi::LatticeWeight;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string Text(const LatticeWeight& w) {
  std::ostringstream os;
  os << w;
  return os.str();
}

// Both totals of the first case are 3, so graph cost 1 beats 2. Zero has an infinite total and so
// loses to {100, 100}, whose total is 200.
TEST(LatticeWeightTest, CompareAndPlusPreferTheLowerTotalThenGraphCost) {
  const struct {
    LatticeWeight a, b;
    int compare;
    LatticeWeight plus;
  } kCases[] = {
      {{1, 2}, {2, 1}, 1, {1, 2}},  // equal totals: lower graph cost
      {{2, 1}, {1, 2}, -1, {1, 2}},
      {{1, 1}, {0, 3}, 1, {1, 1}},
      {{5, 0}, {0, 4}, -1, {0, 4}},
      {{3, 4}, {3, 4}, 0, {3, 4}},
      {LatticeWeight::Zero(), {100, 100}, -1, {100, 100}},
      {LatticeWeight::One(), LatticeWeight::Zero(), 1, LatticeWeight::One()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Text(c.a) + " vs " + Text(c.b));
    EXPECT_EQ(Compare(c.a, c.b), c.compare);
    // Swapping the arguments must flip the sign; an order without this symmetry would make Plus
    // depend on argument order for unequal weights.
    EXPECT_EQ(Compare(c.b, c.a), -c.compare);
    EXPECT_EQ(Plus(c.a, c.b), c.plus);
    // NaturalLess is strict: for {3, 4} against itself Plus returns the first argument, yet the
    // result must be false.
    EXPECT_EQ(NaturalLess<LatticeWeight>()(c.a, c.b), c.compare == 1);
  }
}

TEST(LatticeWeightTest, TimesAddsComponents) {
  const LatticeWeight w(1.5, -2);
  EXPECT_EQ(Times(LatticeWeight::One(), w), w);
  EXPECT_EQ(Times(w, LatticeWeight::One()), w);
  // Infinity plus a finite cost stays infinite, even for the negative cost -2, so Zero absorbs.
  EXPECT_EQ(Times(LatticeWeight::Zero(), w), LatticeWeight(kInf, kInf));
  EXPECT_EQ(Times(w, LatticeWeight(0.25, 3)), LatticeWeight(1.75, 1));
}

// Finite minus infinity gives -infinity and infinity minus infinity gives NaN, and both are
// reported. Zero divided by {1, 1} stays +infinity and is silent.
TEST(LatticeWeightTest, DivideGivesZeroForInvalidResults) {
  const struct {
    LatticeWeight a, b, result;
    bool message;
  } kCases[] = {
      {{3, 4}, {1, 1}, {2, 3}, false},
      {{1, 1}, LatticeWeight::Zero(), LatticeWeight::Zero(), true},
      {LatticeWeight::Zero(), {1, 1}, LatticeWeight::Zero(), false},
      {LatticeWeight::Zero(), LatticeWeight::Zero(), LatticeWeight::Zero(),
       true},
      {{1, kNaN}, {1, 1}, LatticeWeight::Zero(), true},
  };
  for (const auto& c : kCases) {
    // The capture has to end before the next case starts one, since only one stderr capture can be
    // active at a time.
    testing::internal::CaptureStderr();
    const LatticeWeight result = Divide(c.a, c.b);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.message ? "LatticeWeightTpl::Divide, NaN or invalid "
                               "number produced. [dividing by zero?]  "
                               "Returning zero."
                             : "");
  }
}

TEST(LatticeWeightTest, MembershipAndEquality) {
  const struct {
    LatticeWeight w;
    bool member;
  } kCases[] = {
      {{kInf, 0}, false},
      {{kInf, kInf}, true},
      {{0, kInf}, false},
      {{-kInf, 1}, false},
      {{1, kNaN}, false},
      {{-3, 2.5}, true},
      {LatticeWeight::NoWeight(), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.w.Member(), c.member) << Text(c.w);
  }
  // NaN is unequal to itself, so a weight holding one differs even from an identical copy.
  EXPECT_NE(LatticeWeight(1, kNaN), LatticeWeight(1, kNaN));
  EXPECT_EQ(LatticeWeight(1, 2), LatticeWeight(1, 2));
  EXPECT_NE(LatticeWeight(1, 2), LatticeWeight(2, 1));
  // Only the totals count here: 3 against 3.0005 lies within kDelta (1/1024), although the
  // components differ by about 1. The next case is 0.01 apart and fails.
  EXPECT_TRUE(ApproxEqual(LatticeWeight(1, 2), LatticeWeight(2, 1.0005f)));
  EXPECT_FALSE(ApproxEqual(LatticeWeight(1, 2), LatticeWeight(2, 1.01f)));
  EXPECT_EQ(LatticeWeight::Type(), "lattice4");
}

TEST(LatticeWeightTest, TextForm) {
  const struct {
    LatticeWeight w;
    const char* text;
  } kCases[] = {
      {LatticeWeight::Zero(), "Infinity,Infinity"},
      {{0.5, -1}, "0.5,-1"},
      {{-kInf, 2}, "-Infinity,2"},
      {LatticeWeight::NoWeight(), "BadNumber,BadNumber"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Text(c.w), c.text);
}

// The statement runs in a child process, so the two-character flag does not leak into the other
// tests.
TEST(LatticeWeightDeathTest, SeparatorOfTwoCharactersEndsTheProcess) {
  EXPECT_EXIT(
      {
        FLAGS_fst_weight_separator = ";;";
        Text(LatticeWeight::One());
      },
      testing::ExitedWithCode(1),
      "Check failed at .*lattice-weight.h:[0-9]+ fst_weight_separator must be "
      "one character");
}

TEST(LatticeWeightTest, BinaryForms) {
  std::ostringstream os;
  LatticeWeight(0.5, -2).Write(os);
  const std::string bytes = os.str();
  // Two raw floats with no header or type name.
  ASSERT_EQ(bytes.size(), 8u);
  float values[2];
  std::memcpy(values, bytes.data(), 8);
  EXPECT_EQ(values[0], 0.5f);
  EXPECT_EQ(values[1], -2.0f);

  // 65535 is the largest 16-bit id and must come back unchanged.
  const CompactLatticeWeight compact(LatticeWeight(1, 2), {3, 4, 65535});
  std::ostringstream cos;
  compact.Write(cos);
  EXPECT_EQ(cos.str().size(), 8u + 4u + 3u * 2u);
  std::istringstream cis(cos.str());
  CompactLatticeWeight back;
  back.Read(cis);
  // Read takes exactly the bytes written and does not try to read past them, so not even the
  // end-of-file bit is set.
  EXPECT_TRUE(cis.good());
  EXPECT_EQ(back, compact);

  StatsWeight stats(1.5, 2.5, -7);
  std::ostringstream sos;
  stats.Write(sos);
  EXPECT_EQ(sos.str().size(), 12u);
  std::istringstream sis(sos.str());
  StatsWeight stats_back;
  stats_back.Read(sis);
  EXPECT_EQ(stats_back, stats);
}

TEST(CompactLatticeWeightTest, EqualityTypeAndUnits) {
  const LatticeWeight w(1, 2);
  EXPECT_NE(CompactLatticeWeight(w, {3, 4}),
            CompactLatticeWeight(w, {3, 4, 4}));
  EXPECT_NE(CompactLatticeWeight(w, {3, 4}), CompactLatticeWeight(w, {3, 5}));
  EXPECT_NE(CompactLatticeWeight(w, {3}),
            CompactLatticeWeight(LatticeWeight(1, 3), {3}));
  EXPECT_EQ(CompactLatticeWeight(w, {3, 4}), CompactLatticeWeight(w, {3, 4}));
  EXPECT_EQ(CompactLatticeWeight::Zero().Weight(), LatticeWeight::Zero());
  EXPECT_TRUE(CompactLatticeWeight::Zero().String().empty());
  EXPECT_EQ(CompactLatticeWeight::One().Weight(), LatticeWeight::One());
  EXPECT_EQ(CompactLatticeWeight::Type(), "compactlattice42");
  // An arc takes its type name from its weight: "compact", then "lattice4", then 2 for the id
  // size.
  EXPECT_EQ(kaldi::CompactLatticeArc::Type(), "compactlattice42");
  EXPECT_EQ(LatticeArc::Type(), "lattice4");
}

TEST(StatsWeightTest, UnitsAndEquality) {
  EXPECT_EQ(StatsWeight::One(), StatsWeight(0, 0, 0));
  EXPECT_EQ(StatsWeight::Zero(), StatsWeight(kInf, kInf, 0));
  // The count takes part in equality, so infinite costs alone do not make a Zero.
  EXPECT_NE(StatsWeight(kInf, kInf, 1), StatsWeight::Zero());
  EXPECT_NE(StatsWeight(kNaN, 0, 0), StatsWeight(kNaN, 0, 0));
  EXPECT_EQ(StatsWeight::Type(), "StatsWeight");
  EXPECT_EQ(StatsArc::Type(), "StatsWeight");
  // Stats weights declare no semiring properties, so the arc is only stored and read back, not
  // searched.
  VectorFst<StatsArc> path;
  path.AddState();
  path.AddState();
  path.SetStart(0);
  path.AddArc(0, StatsArc(5, 6, StatsWeight(1, 2, 3), 1));
  path.SetFinal(1, StatsWeight::One());
  EXPECT_EQ(path.Final(1), StatsWeight::One());
  EXPECT_EQ(ArcIterator<VectorFst<StatsArc>>(path, 0).Value().weight,
            StatsWeight(1, 2, 3));
}

// Two paths from 0 to 3; the library's search takes the lower total, and
// on equal totals the lower graph cost.
TEST(LatticeWeightTest, LibraryShortestPathPicksTheBetterPath) {
  const struct {
    LatticeWeight upper, lower;
    int expected_word;
  } kCases[] = {
      {{1, 2}, {1, 3}, 10},
      {{4, 2}, {1, 3}, 20},
      {{2, 1}, {1, 2}, 20},  // tie on the total
      {{1, 2}, {2, 1}, 10},
  };
  for (const auto& c : kCases) {
    kaldi::Lattice lat;
    for (int i = 0; i < 4; ++i) lat.AddState();
    lat.SetStart(0);
    lat.AddArc(0, LatticeArc(1, 10, c.upper, 1));
    lat.AddArc(0, LatticeArc(2, 20, c.lower, 2));
    // Both branches end with the same weight and no word, so the first arcs alone decide the
    // winner. In the second case the totals are 7 and 5, and word 20 wins.
    lat.AddArc(1, LatticeArc(3, 0, LatticeWeight(0.5, 0.5), 3));
    lat.AddArc(2, LatticeArc(4, 0, LatticeWeight(0.5, 0.5), 3));
    lat.SetFinal(3, LatticeWeight::One());
    kaldi::Lattice best;
    ShortestPath(lat, &best);
    std::vector<int> words;
    for (StateIterator<kaldi::Lattice> siter(best); !siter.Done();
         siter.Next()) {
      for (ArcIterator<kaldi::Lattice> aiter(best, siter.Value());
           !aiter.Done(); aiter.Next()) {
        if (aiter.Value().olabel != 0) words.push_back(aiter.Value().olabel);
      }
    }
    // Exactly one word also shows that a single path was returned; two paths would give two words.
    EXPECT_EQ(words, std::vector<int>{c.expected_word});
    std::vector<LatticeWeight> distance;
    // With the reverse flag set, distances run from each state to the final states, so entry 0
    // covers both paths.
    ShortestDistance(lat, &distance, true);
    ASSERT_EQ(distance.size(), 4u);
    // The distance has the best total; on a tie of totals the library's
    // approximate comparison may keep either weight.
    const LatticeWeight expected =
        Plus(Times(c.upper, LatticeWeight(0.5, 0.5)),
             Times(c.lower, LatticeWeight(0.5, 0.5)));
    // For the tie, {2.5, 1.5} and {1.5, 2.5} both total 4 and ApproxEqual treats them as equal, so
    // comparing components could fail.
    EXPECT_EQ(distance[0].Value1() + distance[0].Value2(),
              expected.Value1() + expected.Value2());
  }
}

}  // namespace
}  // namespace fst

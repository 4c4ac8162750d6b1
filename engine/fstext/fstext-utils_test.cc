/*
 * Builds lattices by hand and at random, extracts their n best paths and reads each one back as
 * labels and a total weight, so the two functions are tested together. The hand-made lattices pin
 * exact words, costs and empty results, while the random ones are held against an enumeration of
 * their paths. A table of small graphs then tests the reader alone, including what it leaves in
 * its outputs when it refuses an FST.
 */
#include "engine/fstext/fstext-utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/fstext/lattice_for_test.h"

namespace fst {
namespace {

using kaldi::Lattice;
using kaldi::LatticeArc;
using kaldi::LatticeWeight;
using lattice_test::PathKey;

// A lattice of two paths from state 0 to state 2: 1:10 costing (1, 1) and
// 2:20 costing (0, 1), both through state 1 by 3:0 costing (0, 0.5).
Lattice TwoPathLattice() {
  Lattice lat;
  for (int s = 0; s < 3; ++s) lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(1, 10, LatticeWeight(1, 1), 1));
  lat.AddArc(0, LatticeArc(2, 20, LatticeWeight(0, 1), 1));
  lat.AddArc(1, LatticeArc(3, 0, LatticeWeight(0, 0.5), 2));
  lat.SetFinal(2, LatticeWeight(0.25, 0));
  return lat;
}

TEST(NbestAsFstsTest, OneLinearFstPerPathBestFirst) {
  std::vector<VectorFst<LatticeArc>> paths;
  NbestAsFsts(TwoPathLattice(), 3, &paths);
  ASSERT_EQ(paths.size(), 2u);
  // Word 20 costs (0, 1) + (0, 0.5) + (0.25, 0) = (0.25, 1.5), in total 1.75; word 10 costs (1.25,
  // 1.5), in total 2.75, and so comes second. Three paths were asked for, but the lattice has only
  // two.
  const std::vector<std::vector<int32_t>> want_words = {{20}, {10}};
  const std::vector<LatticeWeight> want_weight = {LatticeWeight(0.25, 1.5),
                                                  LatticeWeight(1.25, 1.5)};
  for (size_t i = 0; i < paths.size(); ++i) {
    std::vector<int32_t> tids, words;
    LatticeWeight weight;
    ASSERT_TRUE(GetLinearSymbolSequence(paths[i], &tids, &words, &weight));
    EXPECT_EQ(words, want_words[i]) << "path " << i;
    EXPECT_EQ(weight, want_weight[i]) << "path " << i;
    // Both paths end in the arc 3:0, which shows in the input labels but adds no word.
    EXPECT_EQ(tids.back(), 3);
  }

  NbestAsFsts(TwoPathLattice(), 1, &paths);
  ASSERT_EQ(paths.size(), 1u);
  std::vector<int32_t> words;
  const bool linear = GetLinearSymbolSequence<LatticeArc, int32_t>(
      paths[0], nullptr, &words, nullptr);
  ASSERT_TRUE(linear);
  EXPECT_EQ(words, std::vector<int32_t>{20});

  // `paths` still holds the result of the previous call, so this also checks that it is emptied.
  NbestAsFsts(TwoPathLattice(), 0, &paths);
  EXPECT_TRUE(paths.empty());
}

TEST(NbestAsFstsTest, EmptyPathAndNoPath) {
  Lattice empty_path;
  empty_path.AddState();
  empty_path.SetStart(0);
  empty_path.SetFinal(0, LatticeWeight(2, 3));
  std::vector<VectorFst<LatticeArc>> paths;
  for (size_t n : {1, 3}) {
    NbestAsFsts(empty_path, n, &paths);
    ASSERT_EQ(paths.size(), 1u) << "n " << n;
    // Whatever shape the search gives the empty path, the FST must have exactly one final state
    // and carry the whole weight (2, 3).
    int finals = 0;
    for (StateIterator<VectorFst<LatticeArc>> siter(paths[0]); !siter.Done();
         siter.Next()) {
      finals += paths[0].Final(siter.Value()) != LatticeWeight::Zero();
    }
    EXPECT_EQ(finals, 1) << "n " << n;
    // Filled beforehand, so that empty vectors afterwards prove the call replaced them.
    std::vector<int32_t> tids = {1}, words = {1};
    LatticeWeight weight;
    ASSERT_TRUE(GetLinearSymbolSequence(paths[0], &tids, &words, &weight));
    EXPECT_TRUE(tids.empty() && words.empty()) << "n " << n;
    EXPECT_EQ(weight, LatticeWeight(2, 3)) << "n " << n;
  }

  Lattice no_path;  // a start state that reaches no final state
  no_path.AddState();
  no_path.AddState();
  no_path.SetStart(0);
  no_path.AddArc(0, LatticeArc(1, 1, LatticeWeight::One(), 1));
  // Two stale entries that the call has to remove although it finds no path.
  paths.resize(2);
  NbestAsFsts(no_path, 3, &paths);
  EXPECT_TRUE(paths.empty());
  NbestAsFsts(Lattice(), 3, &paths);
  EXPECT_TRUE(paths.empty());
}

// The n best of the enumerated paths under the lattice order: total cost,
// then graph cost.
bool Better(const PathKey& a, const PathKey& b) {
  // Elements 2 and 3 of the key are the two costs. For example (0, 2) and (1, 1) both total 2, and
  // (0, 2) is better by its lower first cost.
  const float ta = std::get<2>(a) + std::get<3>(a);
  const float tb = std::get<2>(b) + std::get<3>(b);
  if (ta != tb) return ta < tb;
  return std::get<2>(a) < std::get<2>(b);
}

TEST(NbestAsFstsTest, RandomLatticesGiveTheNBestEnumeratedPathsInOrder) {
  // The fixed seed makes every run draw the same sequence of random numbers, so a failing trial
  // number can be reproduced.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const Lattice lat = lattice_test::RandomAcyclicLattice(&rng);
    std::vector<PathKey> all = lattice_test::Paths(lat);
    std::stable_sort(all.begin(), all.end(), Better);
    // n runs from 1 to 5 and may exceed the number of paths, hence the minimum in the size check
    // below.
    const size_t n = 1 + rng() % 5;
    std::vector<VectorFst<LatticeArc>> paths;
    NbestAsFsts(lat, n, &paths);
    ASSERT_EQ(paths.size(), std::min(n, all.size())) << "trial " << trial;
    for (size_t i = 0; i < paths.size(); ++i) {
      std::vector<int> tids, words;
      LatticeWeight weight;
      ASSERT_TRUE(GetLinearSymbolSequence(paths[i], &tids, &words, &weight));
      // Paths that tie in both costs may come out in either order, so `got` is not compared with
      // all[i] directly: its cost must match that rank, and the path itself may stand anywhere in
      // the list.
      const PathKey got(tids, words, weight.Value1(), weight.Value2());
      // Same cost as the i-th best, and a path the lattice has.
      EXPECT_FALSE(Better(got, all[i]) || Better(all[i], got))
          << "trial " << trial << " path " << i;
      EXPECT_NE(std::find(all.begin(), all.end(), got), all.end())
          << "trial " << trial << " path " << i;
    }
  }
}

TEST(GetLinearSymbolSequenceTest, LinearAndNonLinearFsts) {
  const LatticeWeight w(1, 2);
  struct Case {
    std::string name;
    std::vector<std::vector<int>> arcs;  // from, ilabel, olabel, to
    std::vector<int> finals;             // final with weight w
    bool linear;
    std::vector<int> ilabels, olabels;
  };
  // "dead end" stops in state 1, which is neither final nor has an arc; "cycle" and "self-loop"
  // have one arc per state on the walk and fail only because a state is met twice.
  const std::vector<Case> cases = {
      {"chain", {{0, 4, 0, 1}, {1, 0, 7, 2}, {2, 5, 8, 3}}, {3}, true,
       {4, 5}, {7, 8}},
      {"final start", {}, {0}, true, {}, {}},
      {"final state with an arc", {{0, 4, 7, 1}}, {0, 1}, false, {}, {}},
      {"two arcs", {{0, 4, 7, 1}, {0, 5, 8, 1}}, {1}, false, {}, {}},
      {"dead end", {{0, 4, 7, 1}}, {}, false, {}, {}},
      {"cycle", {{0, 4, 7, 1}, {1, 5, 8, 0}}, {}, false, {}, {}},
      {"self-loop", {{0, 4, 7, 0}}, {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    Lattice lat;
    // Every case gets four states; those its arcs do not reach stay isolated and must not affect
    // the result.
    for (int s = 0; s < 4; ++s) lat.AddState();
    lat.SetStart(0);
    for (const auto& a : c.arcs) {
      lat.AddArc(a[0], LatticeArc(a[1], a[2], w, a[3]));
    }
    for (int s : c.finals) lat.SetFinal(s, w);
    // Marker values that no case produces: after a refusal they must still be there, after a
    // success they must be gone.
    std::vector<int32_t> ilabels = {99}, olabels = {99};
    LatticeWeight weight(-1, -1);
    EXPECT_EQ(GetLinearSymbolSequence(lat, &ilabels, &olabels, &weight),
              c.linear)
        << c.name;
    if (c.linear) {
      EXPECT_EQ(ilabels, c.ilabels) << c.name;
      EXPECT_EQ(olabels, c.olabels) << c.name;
      // Each arc and the final state weigh (1, 2), so "chain" with three arcs gives n = 4 and the
      // total (4, 8), and "final start" gives n = 1 and (1, 2).
      const float n = static_cast<float>(c.arcs.size() + 1);
      EXPECT_EQ(weight, LatticeWeight(n, 2 * n)) << c.name;
    } else {
      EXPECT_EQ(ilabels, std::vector<int32_t>{99}) << c.name;
      EXPECT_EQ(olabels, std::vector<int32_t>{99}) << c.name;
      EXPECT_EQ(weight, LatticeWeight(-1, -1)) << c.name;
    }
  }
}

TEST(GetLinearSymbolSequenceTest, NoStartAndSixteenBitLabels) {
  // The vectors start non-empty, because an FST without states must clear them as well as return
  // true.
  std::vector<uint16_t> ilabels = {1}, olabels = {2};
  LatticeWeight weight;
  EXPECT_TRUE(GetLinearSymbolSequence(Lattice(), &ilabels, &olabels, &weight));
  EXPECT_TRUE(ilabels.empty());
  EXPECT_TRUE(olabels.empty());
  EXPECT_EQ(weight, LatticeWeight::Zero());

  Lattice lat;
  lat.AddState();
  lat.AddState();
  lat.SetStart(0);
  // The largest label that 16 bits hold and the one below it must come through unchanged.
  lat.AddArc(0, LatticeArc(65535, 65534, LatticeWeight::One(), 1));
  lat.SetFinal(1, LatticeWeight::One());
  ASSERT_TRUE(GetLinearSymbolSequence(lat, &ilabels, &olabels, &weight));
  EXPECT_EQ(ilabels, std::vector<uint16_t>{65535});
  EXPECT_EQ(olabels, std::vector<uint16_t>{65534});
}

}  // namespace
}  // namespace fst

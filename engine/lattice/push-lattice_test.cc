/*
 * Tests string and weight pushing, alone and followed by minimization. Small hand-built lattices
 * pin down where the ids end up and what happens to empty or cyclic input. A randomized test lists
 * every path of a lattice before and after all three operations and requires the same words, ids
 * and weights, with Walk and Paths doing the listing.
 */
#include "engine/lattice/push-lattice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/lattice/minimize-lattice.h"

namespace fst {
namespace {

using kaldi::CompactLattice;
using kaldi::CompactLatticeArc;
using kaldi::CompactLatticeWeight;
using kaldi::LatticeWeight;
typedef std::vector<unsigned short> Ids;

CompactLatticeArc Arc(int word, const Ids& ids, int next,
                      LatticeWeight w = LatticeWeight::One()) {
  return CompactLatticeArc(word, word, CompactLatticeWeight(w, ids), next);
}

Ids ArcString(const CompactLattice& clat, int s, int i) {
  ArcIterator<CompactLattice> aiter(clat, s);
  aiter.Seek(i);
  return aiter.Value().weight.String();
}

TEST(PushCompactLatticeStringsTest, CommonPrefixMovesOntoIncomingArcs) {
  CompactLattice clat;
  for (int s = 0; s < 3; ++s) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, Arc(1, {1}, 1));
  clat.AddArc(1, Arc(2, {5, 5, 7}, 2));
  clat.AddArc(1, Arc(3, {5, 5, 9}, 2));
  clat.SetFinal(2, CompactLatticeWeight::One());
  ASSERT_TRUE(PushCompactLatticeStrings(&clat));
  // The arc keeps its own 1 and takes the 5, 5 that both arcs of state 1 begin with; only 7 and 9
  // remain behind.
  EXPECT_EQ(ArcString(clat, 0, 0), (Ids{1, 5, 5}));
  EXPECT_EQ(ArcString(clat, 1, 0), (Ids{7}));
  EXPECT_EQ(ArcString(clat, 1, 1), (Ids{9}));
}

TEST(PushCompactLatticeStringsTest, FinalStringMovesAndStartKeepsItsIds) {
  // The start state's two arcs share the id 4, which stays; state 1's final
  // string of length 3 moves onto its incoming arc; state 2 is final with an
  // empty string and has an arc, so nothing passes through it.
  CompactLattice clat;
  for (int s = 0; s < 4; ++s) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, Arc(1, {4, 1}, 1));
  clat.AddArc(0, Arc(2, {4, 2}, 2));
  clat.SetFinal(1, CompactLatticeWeight(LatticeWeight::One(), {6, 7, 8}));
  clat.SetFinal(2, CompactLatticeWeight::One());
  clat.AddArc(2, Arc(3, {9}, 3));
  clat.SetFinal(3, CompactLatticeWeight::One());
  ASSERT_TRUE(PushCompactLatticeStrings(&clat));
  EXPECT_EQ(ArcString(clat, 0, 0), (Ids{4, 1, 6, 7, 8}));
  EXPECT_EQ(ArcString(clat, 0, 1), (Ids{4, 2}));
  EXPECT_TRUE(clat.Final(1).String().empty());
  EXPECT_EQ(ArcString(clat, 2, 0), (Ids{9}));
}

// An empty lattice counts as success for all three operations, and weight pushing also warns. A
// cycle makes all three fail.
TEST(PushCompactLatticeTest, EmptyAndCyclicLattices) {
  CompactLattice empty;
  EXPECT_TRUE(PushCompactLatticeStrings(&empty));
  EXPECT_TRUE(MinimizeCompactLattice(&empty));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(PushCompactLatticeWeights(&empty));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Pushing weights of empty compact lattice"));

  CompactLattice cyclic;
  cyclic.AddState();
  cyclic.AddState();
  cyclic.SetStart(0);
  cyclic.AddArc(0, Arc(1, {1}, 1));
  cyclic.AddArc(1, Arc(2, {2}, 0));
  cyclic.SetFinal(1, CompactLatticeWeight::One());
  // The literal is split at other places than in the sources, but the joined text has to match
  // exactly, including the double space.
  const std::string kMessage =
      "Topological sorting of state-level lattice failed (probably your "
      "lexicon has empty words or your LM has epsilon cycles; this  is a bad "
      "idea.)";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PushCompactLatticeStrings(&cyclic));
  EXPECT_FALSE(PushCompactLatticeWeights(&cyclic));
  EXPECT_FALSE(MinimizeCompactLattice(&cyclic));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("Push"));
  EXPECT_THAT(err, testing::HasSubstr("Minimize"));
  EXPECT_THAT(err, testing::HasSubstr(kMessage));
  // Asserted rather than expected, because the ArcString calls below need both states to exist.
  ASSERT_EQ(cyclic.NumStates(), 2);
  EXPECT_EQ(ArcString(cyclic, 0, 0), (Ids{1}));
  EXPECT_EQ(ArcString(cyclic, 1, 0), (Ids{2}));
  EXPECT_EQ(cyclic.Start(), 0);
}

// Word sequence -> (ids, weight) of a deterministic compact lattice.
typedef std::map<std::vector<int>, std::pair<Ids, LatticeWeight>> PathMap;
// Depth-first walk that records one entry at each final state. The words vector is shared, so each
// push_back is undone by a pop_back, while ids and w are passed by value and need no undoing. It
// terminates only on acyclic lattices, and two paths with the same words would overwrite each
// other in the map.
void Walk(const CompactLattice& clat, int s, std::vector<int>* words, Ids ids,
          LatticeWeight w, PathMap* out) {
  const CompactLatticeWeight f = clat.Final(s);
  if (f != CompactLatticeWeight::Zero()) {
    Ids all = ids;
    all.insert(all.end(), f.String().begin(), f.String().end());
    (*out)[*words] = {all, Times(w, f.Weight())};
  }
  for (ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
       aiter.Next()) {
    const CompactLatticeArc& arc = aiter.Value();
    words->push_back(arc.ilabel);
    Ids next = ids;
    next.insert(next.end(), arc.weight.String().begin(),
                arc.weight.String().end());
    Walk(clat, arc.nextstate, words, next, Times(w, arc.weight.Weight()), out);
    words->pop_back();
  }
}
PathMap Paths(const CompactLattice& clat) {
  PathMap out;
  std::vector<int> words;
  // An empty lattice has no start state and gives an empty map.
  if (clat.Start() != kNoStateId) {
    Walk(clat, clat.Start(), &words, {}, LatticeWeight::One(), &out);
  }
  return out;
}

TEST(PushAndMinimizeTest, RandomLatticesKeepEveryPath) {
  // The fixed seed makes the 300 lattices the same on each run, so a reported trial number can be
  // reproduced.
  std::mt19937 rng(9);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 2 + static_cast<int>(rng() % 8);
    const bool graph_only = rng() % 2 == 0;
    auto weight = [&]() {
      // Multiples of 0.25 are exact in float, so the sums can be compared with EXPECT_EQ, and
      // costs that differ do so by far more than the merging tolerance.
      const float c = static_cast<float>(rng() % 8) / 4.0f;
      // Only one of the two costs is used within a trial. Minimization treats weights with equal
      // totals as equal, so a mixture such as (1, 0) and (0, 1) could be merged and change a
      // path's weight.
      return graph_only ? LatticeWeight(c, 0) : LatticeWeight(0, c);
    };
    CompactLattice clat;
    for (int s = 0; s < n; ++s) clat.AddState();
    clat.SetStart(0);
    for (int s = 0; s + 1 < n; ++s) {
      const int num_arcs = 1 + static_cast<int>(rng() % 3);
      for (int label = 1; label <= num_arcs; ++label) {
        // The target lies between s + 1 and n - 1, which makes the lattice acyclic and already
        // sorted. Labels 1 to num_arcs are distinct within a state, so it is deterministic too.
        const int next = s + 1 + static_cast<int>(rng() % (n - s - 1));
        Ids ids(rng() % 3);
        // With just two possible ids, shared prefixes are frequent and string pushing has work to
        // do.
        for (auto& id : ids) id = 1 + rng() % 2;
        clat.AddArc(s, Arc(label, ids, next, weight()));
      }
    }
    for (int s = 0; s < n; ++s) {
      // The last state is always final and all others have an arc leading forward, so every state
      // can reach an end and has a finite best cost.
      if (s == n - 1 || rng() % 3 == 0) {
        Ids ids(rng() % 2, 3);
        clat.SetFinal(s, CompactLatticeWeight(weight(), ids));
      }
    }
    const PathMap before = Paths(clat);
    ASSERT_TRUE(PushCompactLatticeStrings(&clat));
    ASSERT_TRUE(PushCompactLatticeWeights(&clat));
    // Every state but the start has best completion One.
    std::vector<LatticeWeight> to_end(clat.NumStates(), LatticeWeight::Zero());
    for (int s = clat.NumStates() - 1; s >= 0; --s) {
      LatticeWeight w = clat.Final(s).Weight();
      for (ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
           aiter.Next()) {
        w = Plus(w, Times(aiter.Value().weight.Weight(),
                          to_end[aiter.Value().nextstate]));
      }
      to_end[s] = w;
      // State 0 is exempt because it keeps the best cost of the whole lattice.
      if (s != 0) {
        EXPECT_EQ(w, LatticeWeight::One()) << trial << " " << s;
      }
    }
    ASSERT_TRUE(MinimizeCompactLattice(&clat));
    // Not a strict comparison, since a random lattice may have nothing to merge.
    EXPECT_LE(clat.NumStates(), n);
    EXPECT_EQ(Paths(clat), before) << "trial " << trial;
  }
}

}  // namespace
}  // namespace fst

/*
 * Checks on four-state lattices which states MinimizeCompactLattice merges and which it must keep
 * apart, using the number of states left as the evidence.
 */
#include "engine/lattice/minimize-lattice.h"

#include <gtest/gtest.h>

#include <vector>

namespace fst {
namespace {

using kaldi::CompactLattice;
using kaldi::CompactLatticeArc;
using kaldi::CompactLatticeWeight;
using kaldi::LatticeWeight;
typedef std::vector<unsigned short> Ids;

CompactLatticeArc ClatArc(int word, const Ids& ids, int next) {
  return CompactLatticeArc(
      word, word, CompactLatticeWeight(LatticeWeight::One(), ids), next);
}

// States 2 and 3 are final, have no arcs and differ only in cost. A gap of 0.0005 is below the
// default delta of 1/1024, so state 2 merges into 3; a gap of 0.5 is not, and all four states
// stay.
TEST(MinimizeCompactLatticeTest, EqualFinalStatesMergeWithinDelta) {
  struct Case {
    float second_final_cost;
    int expected_states;
  };
  for (const Case& c : {Case{2.0f, 3}, Case{2.0005f, 3}, Case{2.5f, 4}}) {
    CompactLattice clat;
    for (int s = 0; s < 4; ++s) clat.AddState();
    clat.SetStart(0);
    clat.AddArc(0, ClatArc(1, {1}, 1));
    clat.AddArc(0, ClatArc(2, {1}, 2));
    clat.AddArc(1, ClatArc(3, {2}, 3));
    clat.SetFinal(2, CompactLatticeWeight(LatticeWeight(2, 0), {}));
    clat.SetFinal(3, CompactLatticeWeight(LatticeWeight(c.second_final_cost, 0),
                                          {}));
    ASSERT_TRUE(MinimizeCompactLattice(&clat));
    EXPECT_EQ(clat.NumStates(), c.expected_states) << c.second_final_cost;
  }
}

TEST(MinimizeCompactLatticeTest, DifferentStringsOrLabelsStayApart) {
  for (int variant = 0; variant < 2; ++variant) {
    CompactLattice clat;
    for (int s = 0; s < 4; ++s) clat.AddState();
    clat.SetStart(0);
    clat.AddArc(0, ClatArc(1, {1}, 1));
    clat.AddArc(0, ClatArc(2, {1}, 2));
    clat.AddArc(1, ClatArc(5, {4}, 3));
    // Variant 0 keeps label 5 but has string {7} against {4}; variant 1 keeps the string but has
    // label 6 against 5. Either difference alone must separate states 1 and 2.
    clat.AddArc(2, ClatArc(variant == 0 ? 5 : 6, Ids{static_cast<unsigned short>(variant == 0 ? 7 : 4)}, 3));
    clat.SetFinal(3, CompactLatticeWeight::One());
    ASSERT_TRUE(MinimizeCompactLattice(&clat));
    EXPECT_EQ(clat.NumStates(), 4) << variant;
  }
}

}  // namespace
}  // namespace fst

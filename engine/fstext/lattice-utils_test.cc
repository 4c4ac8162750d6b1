/*
 * Checks the conversions on small hand-built lattices, where labels, weights and state numbers can
 * be worked out, and on random acyclic ones, where a round trip must give back the same paths.
 * Output lattices are reused between some calls, which relies on ConvertLattice deleting the old
 * states first.
 */
#include "engine/fstext/lattice-utils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/fstext/lattice_for_test.h"

namespace fst {
namespace {

using kaldi::CompactLattice;
using kaldi::CompactLatticeArc;
using kaldi::CompactLatticeWeight;
using kaldi::Lattice;
using kaldi::LatticeArc;
using kaldi::LatticeWeight;

using lattice_test::Paths;

TEST(ConvertLatticeTest, ChainWithoutOutputLabelFolds) {
  Lattice lat;
  for (int s = 0; s < 3; ++s) lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(5, 7, LatticeWeight(1, 2), 1));
  lat.AddArc(1, LatticeArc(6, 0, LatticeWeight(0.5, 0.25), 2));
  lat.SetFinal(2, LatticeWeight::One());
  CompactLattice clat;
  ConvertLattice(lat, &clat);
  // State 1 has one arc in, one arc out with output label 0 and no final weight, so it is folded
  // away and the weights of both arcs are multiplied, which adds their parts.
  ASSERT_EQ(clat.NumStates(), 2);
  ASSERT_EQ(clat.NumArcs(0), 1u);
  const CompactLatticeArc& arc = ArcIterator<CompactLattice>(clat, 0).Value();
  EXPECT_EQ(arc.ilabel, 7);
  EXPECT_EQ(arc.olabel, 7);
  EXPECT_EQ(arc.weight.Weight(), LatticeWeight(1.5, 2.25));
  EXPECT_EQ(arc.weight.String(), (std::vector<unsigned short>{5, 6}));
  EXPECT_EQ(clat.Final(arc.nextstate), CompactLatticeWeight::One());

  // With the word on the second arc the middle state stays.
  Lattice lat2;
  for (int s = 0; s < 3; ++s) lat2.AddState();
  lat2.SetStart(0);
  lat2.AddArc(0, LatticeArc(5, 0, LatticeWeight::One(), 1));
  lat2.AddArc(1, LatticeArc(6, 7, LatticeWeight::One(), 2));
  lat2.SetFinal(2, LatticeWeight::One());
  ConvertLattice(lat2, &clat);
  EXPECT_EQ(clat.NumStates(), 3);

  // An epsilon arc gets the empty string.
  Lattice lat3;
  lat3.AddState();
  lat3.AddState();
  lat3.SetStart(0);
  lat3.AddArc(0, LatticeArc(0, 3, LatticeWeight::One(), 1));
  lat3.SetFinal(1, LatticeWeight::One());
  ConvertLattice(lat3, &clat);
  ASSERT_EQ(clat.NumArcs(0), 1u);
  EXPECT_TRUE(ArcIterator<CompactLattice>(clat, 0).Value().weight.String().empty());

  // Without inversion the output labels become the strings.
  ConvertLattice(lat, &clat, false);
  // The strings now come from 7 and 0, and the arc labels from 5 and 6. As 6 counts as an output
  // label here, state 1 is not folded and the first arc is labelled 5.
  EXPECT_EQ(ArcIterator<CompactLattice>(clat, 0).Value().ilabel, 5);
}

TEST(ConvertLatticeTest, CompactToLatticeSpellsStringsOut) {
  CompactLattice clat;
  clat.AddState();
  clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CompactLatticeArc(
                     3, 3, CompactLatticeWeight(LatticeWeight(2, 1), {}), 1));
  clat.SetFinal(1, CompactLatticeWeight(LatticeWeight(1, 2), {4, 9}));
  Lattice lat;
  ConvertLattice(clat, &lat);
  // The empty string on the arc needs no extra state; the final string {4, 9} adds states 2 and 3
  // behind state 1.
  ASSERT_EQ(lat.NumStates(), 4);
  const LatticeArc a0 = ArcIterator<Lattice>(lat, 0).Value();
  EXPECT_EQ(a0.ilabel, 0);
  EXPECT_EQ(a0.olabel, 3);
  EXPECT_EQ(a0.weight, LatticeWeight(2, 1));
  EXPECT_EQ(a0.nextstate, 1);
  const LatticeArc a1 = ArcIterator<Lattice>(lat, 1).Value();
  EXPECT_EQ(a1.ilabel, 4);
  EXPECT_EQ(a1.olabel, 0);
  EXPECT_EQ(a1.weight, LatticeWeight(1, 2));
  const LatticeArc a2 = ArcIterator<Lattice>(lat, a1.nextstate).Value();
  EXPECT_EQ(a2.ilabel, 9);
  EXPECT_EQ(a2.weight, LatticeWeight::One());
  EXPECT_EQ(lat.Final(a2.nextstate), LatticeWeight::One());
  // The final weight has moved onto the chain; were state 1 still final, the string could be
  // skipped.
  EXPECT_EQ(lat.Final(1), LatticeWeight::Zero());
}

TEST(ConvertLatticeTest, RoundTripKeepsEveryPath) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const Lattice lat = lattice_test::RandomAcyclicLattice(&rng);
    CompactLattice clat;
    ConvertLattice(lat, &clat);
    EXPECT_TRUE(clat.Properties(kTopSorted, true) & kTopSorted);
    Lattice back;
    ConvertLattice(clat, &back);
    // Paths are compared, not states: folding removes states and spelling out appends new ones, so
    // the numbering may differ. The plain copy below must match state by state.
    EXPECT_EQ(Paths(back), Paths(lat)) << "trial " << trial;
    Lattice copy;
    ConvertLattice(lat, &copy);
    EXPECT_TRUE(Equal(copy, lat));
  }
}

TEST(ConvertLatticeTest, LabelBeyondSixteenBitsIsRefused) {
  Lattice lat;
  lat.AddState();
  lat.AddState();
  lat.SetStart(0);
  // With the default inversion the input label goes into the string, and 70000 exceeds the limit
  // of 65535.
  lat.AddArc(0, LatticeArc(70000, 1, LatticeWeight::One(), 1));
  lat.SetFinal(1, LatticeWeight::One());
  CompactLattice clat;
  try {
    ConvertLattice(lat, &clat);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "label 70000 does not fit a compact-lattice string"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace fst

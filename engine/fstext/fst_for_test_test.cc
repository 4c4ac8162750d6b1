/*
 * Checks RandEquivalent on small graphs whose answer is known beforehand, in the tropical semiring
 * and in the log semiring. Seeds are fixed, so each run draws the same paths.
 */
#include "engine/fstext/fst_for_test.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvar {
namespace fst_test {
namespace {

// The equivalence test that the graph tests lean on must also say no.
TEST(FstForTestTest, RandEquivalentTellsWeightsAndPathsApart) {
  // Accepts labels 1 2 at cost 1.0 + 0.5 = 1.5 and label 3 at cost 2.0; the cases below alter one
  // of these or only shift cost along a path.
  const fst::StdVectorFst two_paths =
      Make(3, {{0, 1, 1, 1.0f, 1}, {1, 2, 2, 0.5f, 2}, {0, 3, 3, 2.0f, 2}},
           {{2, 0.0f}});
  const struct {
    const char* name;
    fst::StdVectorFst other;
    bool equivalent;
  } cases[] = {
      {"the same graph", two_paths, true},
      {"the weight moved along the path",
       Make(3, {{0, 1, 1, 0.0f, 1}, {1, 2, 2, 1.5f, 2}, {0, 3, 3, 2.0f, 2}},
            {{2, 0.0f}}),
       true},
      {"one arc heavier",
       Make(3, {{0, 1, 1, 1.0f, 1}, {1, 2, 2, 0.75f, 2}, {0, 3, 3, 2.0f, 2}},
            {{2, 0.0f}}),
       false},
      {"another output label",
       Make(3, {{0, 1, 1, 1.0f, 1}, {1, 2, 4, 0.5f, 2}, {0, 3, 3, 2.0f, 2}},
            {{2, 0.0f}}),
       false},
      {"one path missing",
       Make(3, {{0, 1, 1, 1.0f, 1}, {1, 2, 2, 0.5f, 2}}, {{2, 0.0f}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fst_test::RandEquivalent<fst::StdArc>(two_paths, c.other, 50,
                                                    fst::kDelta, 3, 10),
              c.equivalent)
        << c.name;
  }
}

TEST(FstForTestTest, RandEquivalentSumsPathsInTheLogSemiring) {
  // Two paths of cost 1 on the same labels weigh -log(2 e^-1) together.
  fst::VectorFst<fst::LogArc> two, one;
  for (fst::VectorFst<fst::LogArc>* f : {&two, &one}) {
    f->AddState();
    f->AddState();
    f->SetStart(0);
    f->SetFinal(1, 0.0f);
  }
  two.AddArc(0, fst::LogArc(1, 1, 1.0f, 1));
  two.AddArc(0, fst::LogArc(1, 1, 1.0f, 1));
  // Cost 1 - log 2, about 0.307, is the log-semiring sum of the two arcs of cost 1 above.
  one.AddArc(0, fst::LogArc(1, 1, 1.0f - std::log(2.0f), 1));
  EXPECT_TRUE(fst_test::RandEquivalent<fst::LogArc>(two, one, 20, 1e-4, 5, 10));
  // The final weight adds 0.5 to the only path's cost, far more than the delta of 1e-4.
  one.SetFinal(1, 0.5f);
  EXPECT_FALSE(
      fst_test::RandEquivalent<fst::LogArc>(two, one, 20, 1e-4, 5, 10));
}

}  // namespace
}  // namespace fst_test
}  // namespace zelvar

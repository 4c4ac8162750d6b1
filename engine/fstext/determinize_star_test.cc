#include "engine/fstext/determinize_star.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fstext/fst_for_test.h"

namespace fst {
namespace {

using zelvar::fst_test::ArcRow;
using zelvar::fst_test::ArcsOf;
using zelvar::fst_test::Make;

// -log(e^-a + e^-b).
float LogAdd(double a, double b) {
  return static_cast<float>(-std::log(std::exp(-a) + std::exp(-b)));
}

// Runs the determinization and returns what it threw ("" when nothing) and
// what it wrote to standard error.
std::string Determinize(StdVectorFst* f, std::string* err, int max_states = -1) {
  testing::internal::CaptureStderr();
  std::string what;
  try {
    DeterminizeStarInLog(f, 1.0 / 1024, nullptr, max_states);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  *err = testing::internal::GetCapturedStderr();
  return what;
}

TEST(StringRepositoryTest, IdsFollowTheFixedScheme) {
  StringRepository<int, uint16_t> repository;
  const struct {
    std::vector<int> seq;
    int id;
  } cases[] = {
      {{}, 32767},        {{0}, 32768},      {{5}, 32773},
      {{32767}, 65535},   {{32768}, 0},      {{1, 2}, 1},
      {{2, 1}, 2},        {{1, 2}, 1},       {{70000}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repository.IdOfSeq(c.seq), c.id);
    std::vector<int> back;
    repository.SeqOfId(static_cast<uint16_t>(c.id), &back);
    EXPECT_EQ(back, c.seq);
  }
  repository.Destroy();
  EXPECT_EQ(repository.IdOfSeq({7, 7}), 0);
}

TEST(StringRepositoryTest, RefusesAStoredSequenceBeyondTheLastFreeId) {
  StringRepository<int, uint16_t> repository;
  for (int i = 0; i < 32766; ++i) {
    ASSERT_EQ(repository.IdOfSeq({i, i}), i);
  }
  EXPECT_EQ(repository.IdOfSeq({5, 5}), 5);  // Known sequences still resolve.
  EXPECT_EQ(repository.IdOfSeq({9}), 32777);
  testing::internal::CaptureStderr();
  EXPECT_THROW(repository.IdOfSeq({1, 2, 3}), std::runtime_error);
  testing::internal::GetCapturedStderr();
}

TEST(DeterminizeStarTest, NoStartStateGivesAnEmptyResult) {
  StdVectorFst f;
  f.AddState();
  f.SetFinal(0, 1.0);
  std::string err;
  EXPECT_EQ(Determinize(&f, &err), "");
  EXPECT_EQ(f.NumStates(), 0);
  EXPECT_EQ(f.Start(), kNoStateId);
}

TEST(DeterminizeStarTest, EpsilonOnlyPathBecomesAFinalChainOfStateZero) {
  StdVectorFst f = Make(3, {{0, 0, 5, 0.5, 1}, {1, 0, 6, 0.25, 2}},
                        {{2, 1.0}});
  std::string err;
  ASSERT_EQ(Determinize(&f, &err), "");
  ASSERT_EQ(f.NumStates(), 3);
  const std::vector<ArcRow> arcs = ArcsOf(f);
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_EQ(arcs[0].from, 0);
  EXPECT_EQ(arcs[0].ilabel, 0);
  EXPECT_EQ(arcs[0].olabel, 5);
  EXPECT_FLOAT_EQ(arcs[0].weight, 1.75);
  EXPECT_EQ(arcs[1].from, arcs[0].to);
  EXPECT_EQ(arcs[1].ilabel, 0);
  EXPECT_EQ(arcs[1].olabel, 6);
  EXPECT_EQ(arcs[1].weight, 0.0f);
  EXPECT_EQ(f.Final(arcs[1].to), TropicalWeight::One());
  EXPECT_EQ(f.Final(0), TropicalWeight::Zero());
}

TEST(DeterminizeStarTest, SameLabelsToOneStateMergeWithLogAddedWeights) {
  StdVectorFst f = Make(2, {{0, 1, 2, 1.0, 1}, {0, 1, 2, 2.0, 1}},
                        {{1, 0.0}});
  std::string err;
  ASSERT_EQ(Determinize(&f, &err), "");
  const std::vector<ArcRow> arcs = ArcsOf(f);
  ASSERT_EQ(arcs.size(), 1u);
  EXPECT_EQ(arcs[0].ilabel, 1);
  EXPECT_EQ(arcs[0].olabel, 2);
  EXPECT_NEAR(arcs[0].weight, LogAdd(1.0, 2.0), 1e-5);
  EXPECT_EQ(f.Final(arcs[0].to), TropicalWeight::One());
}

TEST(DeterminizeStarTest, LongOutputStringIsSpreadOverNewStates) {
  // Two input-epsilon arcs carry 5 and 6 before the arc on 1 that adds 7.
  StdVectorFst f = Make(
      4, {{0, 0, 5, 0.5, 1}, {1, 0, 6, 0.0, 2}, {2, 1, 7, 0.25, 3}},
      {{3, 0.0}});
  std::string err;
  ASSERT_EQ(Determinize(&f, &err), "");
  const std::vector<ArcRow> arcs = ArcsOf(f);
  ASSERT_EQ(arcs.size(), 3u);
  EXPECT_EQ(arcs[0].from, 0);
  EXPECT_EQ(arcs[0].ilabel, 1);
  EXPECT_EQ(arcs[0].olabel, 5);
  EXPECT_FLOAT_EQ(arcs[0].weight, 0.75);
  const ArcRow* second = nullptr;
  const ArcRow* third = nullptr;
  for (const ArcRow& a : arcs) {
    if (a.from == arcs[0].to) second = &a;
  }
  ASSERT_NE(second, nullptr);
  for (const ArcRow& a : arcs) {
    if (a.from == second->to) third = &a;
  }
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(second->ilabel, 0);
  EXPECT_EQ(second->olabel, 6);
  EXPECT_EQ(third->ilabel, 0);
  EXPECT_EQ(third->olabel, 7);
  EXPECT_EQ(second->weight + third->weight, 0.0f);
  EXPECT_EQ(f.Final(third->to), TropicalWeight::One());
}

TEST(DeterminizeStarTest, LabelsAboveTheSingleRangeAreKept) {
  StdVectorFst f = Make(3, {{0, 1, 40000, 0.5, 1}, {1, 2, 32767, 0.0, 2}},
                        {{2, 0.0}});
  std::string err;
  ASSERT_EQ(Determinize(&f, &err), "");
  const std::vector<ArcRow> arcs = ArcsOf(f);
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_EQ(arcs[0].olabel, 40000);
  EXPECT_EQ(arcs[1].olabel, 32767);
}

TEST(DeterminizeStarTest, NonFunctionalInputsThrowAndLeaveTheFstSorted) {
  const std::string first_line =
      "DeterminizerStar: FST was not functional -> not determinizable\n";
  const struct {
    const char* what;
    StdVectorFst fst;
    std::string err;
  } cases[] = {
      {"outputs differ on a labelled arc",
       Make(2, {{0, 2, 9, 0.0, 1}, {0, 1, 2, 0.0, 1}, {0, 1, 3, 0.0, 1}},
            {{1, 0.0}}),
       first_line},
      {"outputs differ at the final weights",
       Make(3, {{0, 0, 2, 0.0, 1}, {0, 0, 3, 0.0, 2}}, {{1, 0.0}, {2, 0.0}}),
       first_line},
      {"outputs meet inside an epsilon closure",
       Make(3, {{0, 0, 2, 0.0, 1}, {0, 0, 3, 0.0, 2}, {2, 0, 0, 0.0, 1}},
            {{1, 0.0}}),
       first_line + "First string: 2 \nSecond string: 3 \n"},
  };
  for (const auto& c : cases) {
    StdVectorFst f = c.fst;
    StdVectorFst sorted = c.fst;
    ArcSort(&sorted, ILabelCompare<StdArc>());
    std::string err;
    EXPECT_EQ(Determinize(&f, &err), "Non-functional FST: cannot determinize.\n")
        << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_TRUE(Equal(f, sorted)) << c.what;
  }
}

TEST(DeterminizeStarTest, StateLimitsThrowTheirTexts) {
  // A chain of three labelled arcs gives four output states.
  StdVectorFst chain = Make(
      4, {{0, 1, 1, 0.0, 1}, {1, 2, 2, 0.0, 2}, {2, 3, 3, 0.0, 3}},
      {{3, 0.0}});
  std::string err;
  EXPECT_EQ(Determinize(&chain, &err, 2), "max-states reached in determinization");
  EXPECT_EQ(err, "Determinization aborted since passed 2 states.\n");
  // Five epsilon arcs from the start: the closure expands six elements.
  std::vector<ArcRow> fan;
  for (int s = 1; s <= 5; ++s) fan.push_back({0, 0, 0, 1.0, s});
  StdVectorFst wide = Make(6, fan, {{5, 0.0}});
  EXPECT_EQ(Determinize(&wide, &err, 3),
            "looped more than max-states times in determinization");
  EXPECT_EQ(err,
            "Determinization aborted since looped more than 3 times during "
            "epsilon closure.\n");
}

// Input-epsilon arcs of the result lie only on the chains of output
// strings: each state has at most one, and a state with one is not final.
void ExpectDeterministicOutputForm(const StdVectorFst& f) {
  for (StateIterator<StdVectorFst> siter(f); !siter.Done(); siter.Next()) {
    const int s = siter.Value();
    std::set<int> labels;
    int epsilons = 0;
    for (ArcIterator<StdVectorFst> aiter(f, s); !aiter.Done(); aiter.Next()) {
      const StdArc& a = aiter.Value();
      if (a.ilabel == 0) {
        ++epsilons;
        EXPECT_NE(a.olabel, 0) << "state " << s;
      } else {
        EXPECT_TRUE(labels.insert(a.ilabel).second)
            << "state " << s << " has two arcs on " << a.ilabel;
      }
    }
    EXPECT_LE(epsilons, 1) << "state " << s;
    if (epsilons == 1) {
      EXPECT_EQ(f.Final(s), TropicalWeight::Zero()) << "state " << s;
    }
  }
}

void ExpectLogEquivalent(const StdVectorFst& a, const StdVectorFst& b) {
  VectorFst<LogArc> log_a;
  VectorFst<LogArc> log_b;
  ArcMap(a, &log_a, WeightConvertMapper<StdArc, LogArc>());
  ArcMap(b, &log_b, WeightConvertMapper<StdArc, LogArc>());
  EXPECT_TRUE(zelvar::fst_test::RandEquivalent<LogArc>(log_a, log_b, 100, 1e-3,
                                                       11, 40));
}

TEST(DeterminizeStarTest, JoiningEpsilonPathsKeepEveryPathsProbability) {
  // A -> X and A -> Y -> X by epsilon, then X -> Z by epsilon and Z -> F on
  // a label: the weight reaching X twice must reach Z and F in full.
  enum { A, X, Y, Z, F };
  StdVectorFst f = Make(5,
                        {{A, 0, 7, 1.0, X},
                         {A, 0, 7, 0.5, Y},
                         {Y, 0, 0, 0.25, X},
                         {X, 0, 0, 0.5, Z},
                         {Z, 3, 4, 0.125, F}},
                        {{F, 0.0}});
  const StdVectorFst input = f;
  std::string err;
  ASSERT_EQ(Determinize(&f, &err), "");
  ExpectDeterministicOutputForm(f);
  ExpectLogEquivalent(f, input);
  // The one path's weight: the two ways to X summed, then X -> Z -> F.
  const float expected = LogAdd(1.0, 0.75) + 0.5f + 0.125f;
  float total = 0;
  for (const ArcRow& a : ArcsOf(f)) total += a.weight;
  EXPECT_NEAR(total, expected, 1e-4);
}

// A random transducer over blocks of two states: epsilon arcs stay inside a
// block (cycles and joins, outputs 0, weights of at least 1.5 so that the
// at most three leaving a state keep less than probability 1 and the cycles
// have finite sums); labelled arcs lead to later blocks, so that the result
// is finite.
StdVectorFst RandomFunctional(std::mt19937* rng) {
  std::uniform_int_distribution<int> blocks(1, 4);
  const int n = 2 * blocks(*rng);
  std::uniform_int_distribution<int> label(1, 3);
  std::uniform_int_distribution<int> count(0, 3);
  std::uniform_real_distribution<float> weight(0.25f, 2.0f);
  std::uniform_real_distribution<float> epsilon_weight(1.5f, 3.0f);
  std::bernoulli_distribution coin(0.5);
  StdVectorFst f;
  for (int s = 0; s < n; ++s) f.AddState();
  f.SetStart(0);
  for (int s = 0; s < n; ++s) {
    const int block = s / 2;
    std::uniform_int_distribution<int> same_block(2 * block, 2 * block + 1);
    for (int k = count(*rng); k > 0; --k) {
      f.AddArc(s, StdArc(0, 0, epsilon_weight(*rng), same_block(*rng)));
    }
    if (2 * block + 2 < n) {
      std::uniform_int_distribution<int> later(2 * block + 2, n - 1);
      for (int k = count(*rng); k > 0; --k) {
        const int l = label(*rng);
        f.AddArc(s, StdArc(l, l, weight(*rng), later(*rng)));
      }
    }
    if (coin(*rng)) f.SetFinal(s, weight(*rng));
  }
  f.SetFinal(n - 1, 0.5);
  return f;
}

TEST(DeterminizeStarTest, RandomInputsGiveEquivalentDeterministicResults) {
  std::mt19937 rng(29);
  for (int trial = 0; trial < 40; ++trial) {
    StdVectorFst f = RandomFunctional(&rng);
    // Outputs on labelled arcs depend on the label only where every arc of
    // that label agrees; make them agree so that the input is functional.
    for (StateIterator<StdVectorFst> siter(f); !siter.Done(); siter.Next()) {
      for (MutableArcIterator<StdVectorFst> aiter(&f, siter.Value());
           !aiter.Done(); aiter.Next()) {
        StdArc arc = aiter.Value();
        if (arc.ilabel != 0) {
          arc.olabel = arc.ilabel % 2 == 1 ? arc.ilabel + 100 : 0;
          aiter.SetValue(arc);
        }
      }
    }
    const StdVectorFst input = f;
    std::string err;
    ASSERT_EQ(Determinize(&f, &err), "") << trial << err;
    ExpectDeterministicOutputForm(f);
    ExpectLogEquivalent(f, input);
  }
}

}  // namespace
}  // namespace fst

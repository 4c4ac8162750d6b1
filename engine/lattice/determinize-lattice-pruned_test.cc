/*
 * Checks pruned lattice determinization against brute force: random acyclic lattices are unfolded
 * path by path into a map from word sequence to best weight and transition ids, and the
 * determinizer's output, unfolded the same way, is compared with that map. Small fixed lattices
 * then pin single rules, such as tie-breaking, the limits on states, memory, loops and time,
 * retries with a smaller beam, and empty input. The phone tests read a transition model from disk
 * and check how phone labels are added, removed and merged. The random generators have fixed
 * seeds, and the recursive walkers end only on acyclic input.
 */
#include "engine/lattice/determinize-lattice-pruned.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/hmm/transition-model.h"
#include "util/parse-options.h"

namespace fst {
namespace {

using kaldi::CompactLattice;
using kaldi::CompactLatticeArc;
using kaldi::Lattice;
using kaldi::LatticeArc;
using kaldi::LatticeWeight;

// The best path of one word sequence: its weight and transition ids.
struct Best {
  // Product of the arc weights and the final weight along the path.
  LatticeWeight weight;
  // In path order. The lattice walk leaves out id 0, so there may be fewer ids than arcs.
  std::vector<int> ids;
};

// The determinizer's order: lower total, then lower graph cost, then the
// shorter string, then the larger first differing id.
bool Better(const LatticeWeight& w, const std::vector<int>& ids,
            const Best& than) {
  // Compare gives 1 when its first argument is the better, that is cheaper, weight and 0 on a tie,
  // so the string rules below are reached only for equal weights.
  const int c = Compare(w, than.weight);
  if (c != 0) return c == 1;
  if (ids.size() != than.ids.size()) return ids.size() < than.ids.size();
  // Sizes are equal here, so the first differing id decides: {3, 6} beats {3, 5}, and {7, 5} beats
  // {3, 6}. Identical strings give false, which keeps the entry already stored.
  return ids > than.ids;
}

// Words on the input side, transition ids on the output side.
void EnumerateLattice(const Lattice& lat, int s, std::vector<int>* words,
                      std::vector<int>* ids, LatticeWeight w,
                      std::map<std::vector<int>, Best>* best) {
  // Formed before the test for a final state; when the state is not final, the product is not
  // used.
  const LatticeWeight final_w = Times(w, lat.Final(s));
  if (lat.Final(s) != LatticeWeight::Zero()) {
    auto it = best->find(*words);
    if (it == best->end() || Better(final_w, *ids, it->second)) {
      (*best)[*words] = Best{final_w, *ids};
    }
  }
  // Depth-first walk over single paths, so the work grows with the number of paths and a cycle
  // would recurse without end. The words and ids vectors are shared by the whole recursion.
  for (ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
    const LatticeArc& arc = aiter.Value();
    if (arc.ilabel != 0) words->push_back(arc.ilabel);
    if (arc.olabel != 0) ids->push_back(arc.olabel);
    EnumerateLattice(lat, arc.nextstate, words, ids, Times(w, arc.weight),
                     best);
    // Undo what this arc pushed, under the same tests as above; otherwise the next arc would start
    // with labels of this branch.
    if (arc.ilabel != 0) words->pop_back();
    if (arc.olabel != 0) ids->pop_back();
  }
}

// Maps each accepted word sequence to its best path. The map is empty if there is no start state
// or no final state can be reached.
std::map<std::vector<int>, Best> BestPaths(const Lattice& lat) {
  std::map<std::vector<int>, Best> best;
  std::vector<int> words, ids;
  if (lat.Start() != kNoStateId) {
    EnumerateLattice(lat, lat.Start(), &words, &ids, LatticeWeight::One(),
                     &best);
  }
  return best;
}

// Every path of a compact lattice; a word sequence seen twice fails.
void EnumerateCompact(const CompactLattice& clat, int s,
                      std::vector<int>* words, std::vector<int>* ids,
                      LatticeWeight w, std::map<std::vector<int>, Best>* out) {
  const kaldi::CompactLatticeWeight final_w = clat.Final(s);
  if (final_w != kaldi::CompactLatticeWeight::Zero()) {
    // Work on a copy: the ids of the final weight belong only to the path that ends here, and the
    // arcs below must go on from the unextended string.
    std::vector<int> all = *ids;
    for (auto id : final_w.String()) all.push_back(id);
    EXPECT_EQ(out->count(*words), 0u) << "word sequence twice";
    (*out)[*words] = Best{Times(w, final_w.Weight()), all};
  }
  for (ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
       aiter.Next()) {
    const CompactLatticeArc& arc = aiter.Value();
    // Label 0 is pushed too, so an epsilon left in the output shows up as a 0 in the key and does
    // not match the expected sequence.
    words->push_back(arc.ilabel);
    // An arc can carry a string of several ids or none, so the old size is remembered and restored
    // after the recursion.
    const size_t n = ids->size();
    for (auto id : arc.weight.String()) ids->push_back(id);
    EnumerateCompact(clat, arc.nextstate, words, ids,
                     Times(w, arc.weight.Weight()), out);
    words->pop_back();
    ids->resize(n);
  }
}

// Counterpart of BestPaths for determinized output. It chooses no best path: one path per sequence
// is expected, and EnumerateCompact reports a second one.
std::map<std::vector<int>, Best> CompactPaths(const CompactLattice& clat) {
  std::map<std::vector<int>, Best> out;
  std::vector<int> words, ids;
  if (clat.Start() != kNoStateId) {
    EnumerateCompact(clat, clat.Start(), &words, &ids, LatticeWeight::One(),
                     &out);
  }
  return out;
}

// Deterministic on input labels, no epsilon arcs.
void ExpectDeterministic(const CompactLattice& clat) {
  for (StateIterator<CompactLattice> siter(clat); !siter.Done();
       siter.Next()) {
    // Fresh for each state: a label may recur elsewhere in the lattice, but not among the arcs
    // leaving one state.
    std::set<int> labels;
    for (ArcIterator<CompactLattice> aiter(clat, siter.Value()); !aiter.Done();
         aiter.Next()) {
      EXPECT_NE(aiter.Value().ilabel, 0);
      EXPECT_TRUE(labels.insert(aiter.Value().ilabel).second)
          << "state " << siter.Value() << " label " << aiter.Value().ilabel;
    }
  }
}

// A random acyclic lattice numbered topologically from 0. Costs are small
// multiples of 1/4 on one component only (graph or acoustic, per lattice):
// sums are then exact and equal totals mean equal weights, so subsets that
// merge within delta are truly equal.
Lattice RandomLattice(std::mt19937* rng) {
  // Between 2 and 10 states, so there is at least one arc and full enumeration stays cheap.
  const int num_states = 2 + static_cast<int>((*rng)() % 9);
  const bool graph_only = (*rng)() % 2 == 0;
  auto weight = [&]() {
    // Nine values from -0.5 to 1.5 in steps of 0.25, for example 3 / 4 - 0.5 = 0.25. Negative
    // costs occur, so a path can get cheaper by getting longer.
    const float c = static_cast<float>((*rng)() % 9) / 4.0f - 0.5f;
    return graph_only ? LatticeWeight(c, 0) : LatticeWeight(0, c);
  };
  Lattice lat;
  for (int s = 0; s < num_states; ++s) lat.AddState();
  lat.SetStart(0);
  // The last state gets no arcs; for it the modulus num_states - s - 1 below would be 0.
  for (int s = 0; s + 1 < num_states; ++s) {
    const int num_arcs = 1 + static_cast<int>((*rng)() % 3);
    for (int a = 0; a < num_arcs; ++a) {
      // Targets lie in s + 1 .. num_states - 1, which keeps the lattice acyclic: with 5 states and
      // s = 2 the target is 3 or 4. Several arcs may share a target.
      const int next =
          s + 1 + static_cast<int>((*rng)() % (num_states - s - 1));
      const int word = static_cast<int>((*rng)() % 4);  // 0: epsilon
      const int tid = static_cast<int>((*rng)() % 4);
      // word and tid are drawn in statements of their own, leaving weight() as the only draw in
      // this expression, so the random sequence does not depend on the order in which arguments
      // are evaluated.
      lat.AddArc(s, LatticeArc(word, tid, weight(), next));
    }
  }
  for (int s = 0; s < num_states; ++s) {
    // The last state is final in each lattice, and the other states all have a forward arc, so at
    // least one complete path exists. The others are final about one time in three.
    if (s == num_states - 1 || (*rng)() % 3 == 0) lat.SetFinal(s, weight());
  }
  return lat;
}

// The path cost that the tests compare with best + beam, summed in double.
double Total(const LatticeWeight& w) {
  return static_cast<double>(w.Value1()) + w.Value2();
}

// With an infinite beam nothing may be pruned, so the output must hold the same word sequences as
// the lattice, each with the weight and ids of its best path. The weights can be compared exactly
// because the costs are multiples of 1/4.
TEST(DeterminizeLatticePrunedTest, InfiniteBeamKeepsBestPathOfEverySequence) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const Lattice lat = RandomLattice(&rng);
    CompactLattice clat;
    ASSERT_TRUE(DeterminizeLatticePruned(
        lat, std::numeric_limits<double>::infinity(), &clat));
    ExpectDeterministic(clat);
    const auto expected = BestPaths(lat);
    const auto got = CompactPaths(clat);
    // Equal sizes plus a successful lookup of each expected key below mean that the two key sets
    // agree, so no reverse check is needed.
    ASSERT_EQ(got.size(), expected.size()) << "trial " << trial;
    for (const auto& kv : expected) {
      auto it = got.find(kv.first);
      ASSERT_NE(it, got.end()) << "trial " << trial;
      EXPECT_EQ(it->second.weight, kv.second.weight) << "trial " << trial;
      EXPECT_EQ(it->second.ids, kv.second.ids) << "trial " << trial;
    }
  }
}

// One-sided check: sequences within the beam must be present with exact weight and ids, while
// those beyond it may stay or go.
TEST(DeterminizeLatticePrunedTest, FiniteBeamKeepsSequencesWithinBeam) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const Lattice lat = RandomLattice(&rng);
    // Beams 0, 0.5, 1, 1.5 or 2. With beam 0 only the sequences that tie with the best are
    // required.
    const double beam = static_cast<double>(rng() % 5) / 2.0;
    const auto expected = BestPaths(lat);
    if (expected.empty()) continue;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& kv : expected) best = std::min(best, Total(kv.second.weight));
    CompactLattice clat;
    DeterminizeLatticePruned(lat, beam, &clat);
    ExpectDeterministic(clat);
    const auto got = CompactPaths(clat);
    for (const auto& kv : expected) {
      // The boundary counts as inside: with best 1 and beam 0.5 a total of 1.5 must survive.
      if (Total(kv.second.weight) > best + beam) continue;
      auto it = got.find(kv.first);
      ASSERT_NE(it, got.end()) << "trial " << trial;
      EXPECT_EQ(it->second.weight, kv.second.weight) << "trial " << trial;
      EXPECT_EQ(it->second.ids, kv.second.ids) << "trial " << trial;
    }
    // Guards against invented sequences; for those beyond the beam the weights are not compared.
    for (const auto& kv : got) EXPECT_EQ(expected.count(kv.first), 1u);
  }
}

// Two paths with the same word: which one survives.
// Length of the common prefix of two word sequences.
size_t CommonWordPrefix(const std::vector<int>& a, const std::vector<int>& b) {
  // Stays 0 when either sequence is empty or the first words differ; {1, 2, 3} and {1, 2, 4} give
  // 2.
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

TEST(DeterminizeLatticePrunedTest, SequencesFarBeyondTheBeamAreDropped) {
  // A sequence that costs more than best + 2 * beam and shares no leading
  // word with any cheaper sequence is reached only through output states
  // and arcs whose best completion lies beyond the beam: it must go.
  std::mt19937 rng(23);
  // Counts the sequences that get as far as the last check, so the test cannot pass merely because
  // the filters skipped them.
  int dropped_checked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const Lattice lat = RandomLattice(&rng);
    // Beams 0.25, 0.5, 0.75 or 1.
    const double beam = 0.25 * (1 + rng() % 4);
    const auto expected = BestPaths(lat);
    if (expected.empty()) continue;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& kv : expected) {
      best = std::min(best, Total(kv.second.weight));
    }
    CompactLattice clat;
    ASSERT_TRUE(DeterminizeLatticePruned(lat, beam, &clat));
    const auto got = CompactPaths(clat);
    for (const auto& kv : expected) {
      const double cost = Total(kv.second.weight);
      if (cost <= best + beam) {
        EXPECT_EQ(got.count(kv.first), 1u) << "trial " << trial;
        continue;
      }
      // Between one and two beams either outcome is accepted. With best 0 and beam 0.5, a cost of
      // 0.5 must be kept, 0.75 and 1 are not judged, and 1.25 goes on to the prefix test.
      if (cost <= best + 2 * beam) continue;
      bool shares_prefix = false;
      for (const auto& other : expected) {
        // In deterministic output a shared first word means a shared first arc, which the cheaper
        // sequence may keep alive. An empty sequence has no prefix in common with others, so an
        // expensive one is checked too.
        if (Total(other.second.weight) < cost &&
            CommonWordPrefix(kv.first, other.first) > 0) {
          shares_prefix = true;
        }
      }
      if (shares_prefix) continue;
      ++dropped_checked;
      EXPECT_EQ(got.count(kv.first), 0u)
          << "trial " << trial << " cost " << cost << " best " << best
          << " beam " << beam;
    }
  }
  EXPECT_GT(dropped_checked, 50);
}

TEST(DeterminizeLatticePrunedTest, OrderOfTwoPathsWithTheSameWords) {
  struct Case {
    LatticeWeight w1;
    std::vector<int> ids1;
    LatticeWeight w2;
    std::vector<int> ids2;
    int winner;  // 1 or 2
  };
  // Row by row: totals 2 against 3; equal totals of 3 with graph cost 2 against 1; two ids against
  // one; 5 against 6 at the second id; 7 against 3 at the first id, after which the second no
  // longer matters.
  const std::vector<Case> cases = {
      {LatticeWeight(1, 1), {3}, LatticeWeight(1, 2), {4}, 1},
      {LatticeWeight(2, 1), {3}, LatticeWeight(1, 2), {4}, 2},  // graph cost
      {LatticeWeight(1, 1), {3, 5}, LatticeWeight(1, 1), {4}, 2},  // shorter
      {LatticeWeight(1, 1), {3, 5}, LatticeWeight(1, 1), {3, 6}, 2},  // larger
      {LatticeWeight(1, 1), {7, 5}, LatticeWeight(1, 1), {3, 6}, 1},
  };
  for (const Case& c : cases) {
    Lattice lat;
    // State 0 is the start, 5 the shared final state, and 1 to 4 are the inner states of the two
    // paths.
    for (int s = 0; s < 6; ++s) lat.AddState();
    lat.SetStart(0);
    // Path 1 through states 1.., path 2 through states 3..; word 9 first.
    const std::vector<int>* ids[2] = {&c.ids1, &c.ids2};
    const LatticeWeight* ws[2] = {&c.w1, &c.w2};
    for (int p = 0; p < 2; ++p) {
      // p = 0 uses states 1 and 2, p = 1 states 3 and 4. The full weight sits on the first arc and
      // the rest cost One, so the path weight is just *ws[p].
      const int a = 1 + 2 * p, b = 2 + 2 * p;
      lat.AddArc(0, LatticeArc(9, (*ids[p])[0], *ws[p], a));
      // A case with a single id gets id 0 here, which adds nothing to the string; both paths thus
      // have three arcs whatever the length of their ids.
      lat.AddArc(a, LatticeArc(0, ids[p]->size() > 1 ? (*ids[p])[1] : 0,
                               LatticeWeight::One(), b));
      lat.AddArc(b, LatticeArc(0, 0, LatticeWeight::One(), 5));
    }
    lat.SetFinal(5, LatticeWeight::One());
    CompactLattice clat;
    ASSERT_TRUE(DeterminizeLatticePruned(lat, 10.0, &clat));
    const auto got = CompactPaths(clat);
    // Must stop the test on failure, since begin() is dereferenced next.
    ASSERT_EQ(got.size(), 1u);
    const Best& b = got.begin()->second;
    EXPECT_EQ(b.weight, c.winner == 1 ? c.w1 : c.w2);
    EXPECT_EQ(b.ids, c.winner == 1 ? c.ids1 : c.ids2);
  }
}

// A chain of `n` words, each arc with transition id 1 and cost 1.
Lattice Chain(int n) {
  // Has n + 1 states and a single path of total cost n, so a result that was cut short can be told
  // by its state count.
  Lattice lat;
  for (int s = 0; s <= n; ++s) lat.AddState();
  lat.SetStart(0);
  for (int s = 0; s < n; ++s) {
    // The words run from 1 to 5 and repeat: n = 7 gives 1 2 3 4 5 1 2.
    lat.AddArc(s, LatticeArc(1 + s % 5, 1, LatticeWeight(1, 0), s + 1));
  }
  lat.SetFinal(n, LatticeWeight::One());
  return lat;
}

// The empty sequence costs 5 through the final weight of state 0, the one-word sequence costs 1.
// Beam 2 puts the cutoff at 3 and the empty sequence goes; beam 5 puts it at 6 and it stays.
TEST(DeterminizeLatticePrunedTest, FinalWeightBeyondCutoffIsDropped) {
  // 0 -a-> 1 (final, cost 0); state 1 also final via a costly weight at 0.
  Lattice lat;
  lat.AddState();
  lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(1, 1, LatticeWeight(1, 0), 1));
  lat.SetFinal(1, LatticeWeight::One());
  lat.SetFinal(0, LatticeWeight(5, 0));
  CompactLattice clat;
  EXPECT_TRUE(DeterminizeLatticePruned(lat, 2.0, &clat));
  EXPECT_EQ(clat.Final(0), kaldi::CompactLatticeWeight::Zero());
  CompactLattice wide;
  EXPECT_TRUE(DeterminizeLatticePruned(lat, 5.0, &wide));
  EXPECT_EQ(wide.Final(0).Weight(), LatticeWeight(5, 0));
}

// In full, Chain(20) needs 21 states. With a limit of 5 the work is expected to end once a sixth
// state exists, and false reports that the result is incomplete.
TEST(DeterminizeLatticePrunedTest, MaxStatesStopsWithSixStates) {
  DeterminizeLatticePrunedOptions opts;
  opts.max_states = 5;
  CompactLattice clat;
  EXPECT_FALSE(DeterminizeLatticePruned(Chain(20), 10.0, &clat, opts));
  EXPECT_EQ(clat.NumStates(), 6);
}

// The chain has 31 states, far too many for 100 bytes: a rebuild is expected first, then giving up
// with partial output. The count of 10 states depends on how memory is estimated, so a change
// there may move it.
TEST(DeterminizeLatticePrunedTest, MemoryLimitRebuildsAndWarns) {
  DeterminizeLatticePrunedOptions opts;
  opts.max_mem = 100;
  CompactLattice clat;
  // gtest allows one stderr capture at a time, so it must be closed by GetCapturedStderr before
  // another one starts.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DeterminizeLatticePruned(Chain(30), 10.0, &clat, opts));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("Rebuilding repository."));
  EXPECT_THAT(err, testing::HasSubstr(
                       "Did not reach requested beam in determinize-lattice: "
                       "size exceeds maximum 100 bytes"));
  EXPECT_EQ(clat.NumStates(), 10);
}

// One lattice is run twice: a limit of 3 is too low for its epsilon arcs and must raise an error,
// a limit of 20 is enough.
TEST(DeterminizeLatticePrunedTest, MaxLoopRaisesError) {
  // A chain of 10 epsilon arcs before the word.
  Lattice lat;
  for (int s = 0; s <= 11; ++s) lat.AddState();
  lat.SetStart(0);
  for (int s = 0; s < 10; ++s) {
    lat.AddArc(s, LatticeArc(0, 1, LatticeWeight::One(), s + 1));
  }
  lat.AddArc(10, LatticeArc(3, 1, LatticeWeight::One(), 11));
  lat.SetFinal(11, LatticeWeight::One());
  DeterminizeLatticePrunedOptions opts;
  opts.max_loop = 3;
  CompactLattice clat;
  testing::internal::CaptureStderr();
  try {
    DeterminizeLatticePruned(lat, 10.0, &clat, opts);
    // Reached only if the call returns normally; without this line a missing error would go
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(),
                testing::HasSubstr("Lattice determinization aborted since "
                                   "looped more than 3 times during epsilon "
                                   "closure."));
  }
  // Placed after the try block, so the capture is closed whether or not the error was raised.
  testing::internal::GetCapturedStderr();
  opts.max_loop = 20;
  EXPECT_TRUE(DeterminizeLatticePruned(lat, 10.0, &clat, opts));
  // Only the word arc remains, hence two states. The empty final string shows that no transition
  // ids are left over at the end.
  EXPECT_EQ(clat.NumStates(), 2);
  EXPECT_EQ(clat.Final(1).String().size(), 0u);
}

// Covers the overload that writes a plain Lattice, first into a separate object and then into the
// input itself.
TEST(DeterminizeLatticePrunedTest, LatticeOutputMatchesCompactAndWorksInPlace) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 100; ++trial) {
    Lattice lat = RandomLattice(&rng);
    const auto expected = BestPaths(lat);
    Lattice out;
    // Beam 100 prunes nothing: a path has at most nine arcs and a final weight, each costing -0.5
    // to 1.5, so totals stay between -5 and 15.
    ASSERT_TRUE(DeterminizeLatticePruned(lat, 100.0, &out));
    auto got = BestPaths(out);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& kv : expected) {
      EXPECT_EQ(got[kv.first].weight, kv.second.weight);
      EXPECT_EQ(got[kv.first].ids, kv.second.ids);
    }
    // Input and output are one object here. The result must equal the separate output, state
    // numbers included.
    ASSERT_TRUE(DeterminizeLatticePruned(lat, 100.0, &lat));
    EXPECT_TRUE(Equal(lat, out));
  }
}

TEST(DeterminizeLatticePrunedTest, LatticeOutputRetriesWithSmallerBeam) {
  // max_states cuts every attempt short on the best path: the effective
  // beam is 0, each retry halves the beam, and the tenth attempt is written.
  DeterminizeLatticePrunedOptions opts;
  opts.max_states = 3;
  Lattice out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DeterminizeLatticePruned(Chain(10), 8.0, &out, opts));
  const std::string err = testing::internal::GetCapturedStderr();
  size_t count = 0;
  // The next search starts one past the last hit, so each warning is counted once.
  for (size_t pos = err.find("Effective beam 0 was less than beam ");
       pos != std::string::npos;
       pos = err.find("Effective beam 0 was less than beam ", pos + 1)) {
    ++count;
  }
  // Halving 8 nine times gives 8 / 512 = 0.015625, the last beam looked for below; nine warnings
  // go with ten attempts.
  EXPECT_EQ(count, 9u);
  // The first retry in numbers: the effective beam 0 is below 8 * 0.5 = 4, so the beam drops from
  // 8 to 4.
  EXPECT_THAT(err, testing::HasSubstr(
                       "Effective beam 0 was less than beam 8 * cutoff 0.5, "
                       "pruning raw lattice with new beam 4 and retrying."));
  EXPECT_THAT(err, testing::HasSubstr("with new beam 0.015625 and retrying."));
  // One more than max_states, as in the test that stops with six states.
  EXPECT_EQ(out.NumStates(), 4);
}

// Unlike the state and memory limits, which leave partial output, a timeout must leave the output
// alone. The two states added beforehand would reveal a cleared or rewritten result.
TEST(DeterminizeLatticePrunedTest, TimeoutLeavesOutputAsItWas) {
  DeterminizeLatticePrunedOptions opts;
  opts.timeout = 1e-9;
  CompactLattice clat;
  clat.AddState();
  clat.AddState();
  EXPECT_FALSE(DeterminizeLatticePruned(Chain(50), 10.0, &clat, opts));
  EXPECT_EQ(clat.NumStates(), 2);
}

// An input without states and one without a start state both count as success and give empty
// output. A state is put into the output before each call, so a call that did nothing would be
// noticed.
TEST(DeterminizeLatticePrunedTest, EmptyInputs) {
  Lattice empty;
  CompactLattice clat;
  clat.AddState();
  EXPECT_TRUE(DeterminizeLatticePruned(empty, 10.0, &clat));
  EXPECT_EQ(clat.NumStates(), 0);
  Lattice no_start;
  no_start.AddState();
  no_start.SetFinal(0, LatticeWeight::One());
  clat.AddState();
  EXPECT_TRUE(DeterminizeLatticePruned(no_start, 10.0, &clat));
  EXPECT_EQ(clat.NumStates(), 0);
  EXPECT_EQ(clat.Start(), kNoStateId);
  Lattice lat;
  lat.AddState();
  EXPECT_TRUE(DeterminizeLatticePruned(no_start, 10.0, &lat));
  EXPECT_EQ(lat.NumStates(), 0);
  EXPECT_EQ(lat.Start(), kNoStateId);
}

TEST(DeterminizeLatticePhonePrunedOptionsTest, UsageAndParsingOfTheFiveOptions) {
  DeterminizeLatticePhonePrunedOptions opts;
  // 1/1024 and the 0.5 parsed below are powers of two, so the floats can be compared exactly.
  EXPECT_EQ(opts.delta, 1.0f / 1024);
  EXPECT_EQ(opts.max_mem, 50000000);
  EXPECT_TRUE(opts.phone_determinize);
  EXPECT_TRUE(opts.word_determinize);
  EXPECT_FALSE(opts.minimize);
  kaldi::ParseOptions po("Usage: test");
  opts.Register(&po);
  testing::internal::CaptureStderr();
  po.PrintUsage();
  const std::string usage = testing::internal::GetCapturedStderr();
  const std::vector<std::string> expected = {
      "--delta",
      "Tolerance used in determinization",
      "--max-mem",
      "Maximum approximate memory usage in determinization (real usage might "
      "be many times this).",
      "--minimize",
      "If true, push and minimize after determinization.",
      "--phone-determinize",
      "If true, do an initial pass of determinization on both phones and "
      "words (see also --word-determinize)",
      "--word-determinize",
      "If true, do a second pass of determinization on words only (see also "
      "--phone-determinize)",
  };
  // Each search starts behind the previous match, which checks the order as well as the text:
  // options by name, each followed by its help.
  size_t pos = 0;
  for (const std::string& text : expected) {
    const size_t found = usage.find(text, pos);
    ASSERT_NE(found, std::string::npos) << text << "\n" << usage;
    pos = found + text.size();
  }
  // Each value differs from its default, so an option that is not parsed makes its check fail.
  const char* argv[] = {"test", "--delta=0.5", "--max-mem=7",
                        "--phone-determinize=false", "--word-determinize=false",
                        "--minimize=true"};
  kaldi::ParseOptions po2("Usage: test");
  opts.Register(&po2);
  // The 6 includes the program name in argv[0].
  po2.Read(6, argv);
  EXPECT_EQ(opts.delta, 0.5f);
  EXPECT_EQ(opts.max_mem, 7);
  EXPECT_FALSE(opts.phone_determinize);
  EXPECT_FALSE(opts.word_determinize);
  EXPECT_TRUE(opts.minimize);
}

// The directory comes from the environment variable if set. The fallback is relative to the
// working directory, so it depends on where the test is started.
kaldi::TransitionModel TestModel() {
  const char* dir = std::getenv("ZELVAR_TESTDATA");
  std::ifstream in(std::string(dir == nullptr ? "../../testdata" : dir) +
                   "/transition-model.txt");
  kaldi::TransitionModel model;
  // false selects the text form of the model.
  model.Read(in, false);
  return model;
}

// In the committed model the ids 2, 8 and 14 start phones 1, 2 and 3; id 1
// is a self-loop of phone 1.
//
// A raw lattice (transition ids on the input side, words on the output
// side) with two paths for word 5: ids 1, 2 (phone 1, cost 1) and ids 1, 8
// (phone 2, cost 2).
Lattice TwoPronunciations() {
  // The paths meet again in state 3 and differ only in their second id, which makes them two phone
  // sequences for one word.
  Lattice lat;
  for (int s = 0; s < 4; ++s) lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(1, 5, LatticeWeight::One(), 1));
  lat.AddArc(0, LatticeArc(1, 5, LatticeWeight::One(), 2));
  lat.AddArc(1, LatticeArc(2, 0, LatticeWeight(1, 0), 3));
  lat.AddArc(2, LatticeArc(8, 0, LatticeWeight(2, 0), 3));
  lat.SetFinal(3, LatticeWeight::One());
  return lat;
}

// Counts the accepting paths from s: one if s is final, plus those of the target of each arc. The
// lattice must be acyclic.
int NumPaths(const CompactLattice& clat, int s) {
  int n = clat.Final(s) != kaldi::CompactLatticeWeight::Zero() ? 1 : 0;
  for (ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done(); aiter.Next()) {
    n += NumPaths(clat, aiter.Value().nextstate);
  }
  return n;
}

// Word sequences of every path, label 0 left out.
void WordSequences(const CompactLattice& clat, int s, std::vector<int> words,
                   std::multiset<std::vector<int>>* out) {
  // A multiset keeps equal sequences from different paths apart, so merged and unmerged
  // pronunciations give different results.
  if (clat.Final(s) != kaldi::CompactLatticeWeight::Zero()) out->insert(words);
  for (ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done(); aiter.Next()) {
    // A copy per arc, so nothing has to be undone after the recursion as it is in
    // EnumerateCompact.
    std::vector<int> next = words;
    if (aiter.Value().ilabel != 0) next.push_back(aiter.Value().ilabel);
    WordSequences(clat, aiter.Value().nextstate, next, out);
  }
}

// The phone pass alone keeps both pronunciations of word 5, because phones 1 and 2 tell them
// apart; a word pass merges them into the cheaper one. Minimizing must not change the number of
// paths.
TEST(DeterminizeLatticePhonePrunedTest, PassesKeepOrMergePronunciations) {
  const kaldi::TransitionModel model = TestModel();
  struct Case {
    bool phone, word, minimize;
    int paths;
  };
  for (const Case& c : {Case{true, false, false, 2}, Case{true, false, true, 2},
                        Case{true, true, false, 1}, Case{false, true, false, 1},
                        Case{true, true, true, 1}}) {
    DeterminizeLatticePhonePrunedOptions opts;
    opts.phone_determinize = c.phone;
    opts.word_determinize = c.word;
    opts.minimize = c.minimize;
    // Built anew for each case, because the wrapper takes the lattice by pointer and may change
    // it.
    Lattice lat = TwoPronunciations();
    CompactLattice clat;
    // Beam 10 is far above the cost gap of 2 - 1 = 1, so pruning cannot be what removes the second
    // path.
    ASSERT_TRUE(
        DeterminizeLatticePhonePrunedWrapper(model, &lat, 10.0, &clat, opts));
    ASSERT_NE(clat.Start(), kNoStateId);
    EXPECT_EQ(NumPaths(clat, clat.Start()), c.paths)
        << c.phone << c.word << c.minimize;
    std::multiset<std::vector<int>> words;
    WordSequences(clat, clat.Start(), {}, &words);
    const std::vector<std::vector<int>> expected(c.paths, {5});
    EXPECT_EQ(words, std::multiset<std::vector<int>>(expected.begin(),
                                                     expected.end()));
    // CompactPaths reports a repeated word sequence as a failure, so it is used only where one
    // path is left.
    if (c.paths == 1) {
      const auto paths = CompactPaths(clat);
      EXPECT_EQ(paths.begin()->second.ids, (std::vector<int>{1, 2}));
      EXPECT_EQ(paths.begin()->second.weight, LatticeWeight(1, 0));
    }
  }
}

TEST(DeterminizeLatticePhonePrunedTest, BothPassesOffCopiesWithWarning) {
  const kaldi::TransitionModel model = TestModel();
  DeterminizeLatticePhonePrunedOptions opts;
  opts.phone_determinize = false;
  opts.word_determinize = false;
  Lattice lat = TwoPronunciations();
  CompactLattice clat;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(
      DeterminizeLatticePhonePrunedWrapper(model, &lat, 10.0, &clat, opts));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Both --phone-determinize and "
                                 "--word-determinize are set to false, copying "
                                 "lattice without determinization."));
  EXPECT_EQ(NumPaths(clat, clat.Start()), 2);
}

TEST(DeterminizeLatticePhonePrunedTest, PhoneInsertionAndDeletion) {
  const kaldi::TransitionModel model = TestModel();
  // Words on the input side. The word ids reach 65534, so phone labels lie
  // above 65535.
  for (int top_word : {7, 65534}) {
    Lattice lat;
    for (int s = 0; s < 4; ++s) lat.AddState();
    lat.SetStart(0);
    lat.AddArc(0, LatticeArc(3, 2, LatticeWeight(1, 0), 1));  // from start
    // Carries a word and also starts a phone, and does not leave the start state: the one arc that
    // must be split, hence five states afterwards.
    lat.AddArc(1, LatticeArc(top_word, 8, LatticeWeight(2, 0), 2));
    lat.AddArc(2, LatticeArc(0, 14, LatticeWeight::One(), 3));
    lat.AddArc(2, LatticeArc(0, 1, LatticeWeight::One(), 3));  // self-loop id
    lat.SetFinal(3, LatticeWeight::One());
    // The result is the offset added to phone numbers, one above the highest word. For top word 7
    // it is 8, and phones 2 and 3 become 10 and 11; for 65534 it is 65535, and they become 65537
    // and 65538.
    const int p = DeterminizeLatticeInsertPhones(model, &lat);
    EXPECT_EQ(p, top_word + 1);
    ASSERT_EQ(lat.NumStates(), 5);
    // The arc from the start state keeps its word and gets no phone label, although id 2 starts
    // phone 1.
    EXPECT_EQ(ArcIterator<Lattice>(lat, 0).Value().ilabel, 3);
    const LatticeArc word_arc = ArcIterator<Lattice>(lat, 1).Value();
    EXPECT_EQ(word_arc.ilabel, top_word);
    EXPECT_EQ(word_arc.weight, LatticeWeight(2, 0));
    // The split arc: 1 -> 4 keeps word and weight, 4 -> 2 carries the phone with weight One, so
    // the path cost does not change.
    EXPECT_EQ(word_arc.nextstate, 4);
    const LatticeArc phone_arc = ArcIterator<Lattice>(lat, 4).Value();
    EXPECT_EQ(phone_arc.ilabel, p + 2);
    EXPECT_EQ(phone_arc.olabel, 0);
    EXPECT_EQ(phone_arc.weight, LatticeWeight::One());
    EXPECT_EQ(phone_arc.nextstate, 2);
    ArcIterator<Lattice> aiter(lat, 2);
    // There is no word on this arc, so the phone label goes straight onto it without a new state.
    EXPECT_EQ(aiter.Value().ilabel, p + 3);
    aiter.Next();
    // A self-loop id does not start a phone, so its arc stays unlabelled.
    EXPECT_EQ(aiter.Value().ilabel, 0);
    // Needs the offset returned by the insertion to tell phone labels from words; afterwards only
    // the two words and epsilon may be left.
    DeterminizeLatticeDeletePhones(p, &lat);
    for (StateIterator<Lattice> siter(lat); !siter.Done(); siter.Next()) {
      for (ArcIterator<Lattice> a(lat, siter.Value()); !a.Done(); a.Next()) {
        EXPECT_TRUE(a.Value().ilabel == 0 || a.Value().ilabel == 3 ||
                    a.Value().ilabel == top_word);
      }
    }
    EXPECT_EQ(ArcIterator<Lattice>(lat, 1).Value().ilabel, top_word);
  }
}

TEST(DeterminizeLatticePhonePrunedTest, LargeWordIdsKeepPhonesApart) {
  const kaldi::TransitionModel model = TestModel();
  Lattice lat = TwoPronunciations();
  for (StateIterator<Lattice> siter(lat); !siter.Done(); siter.Next()) {
    for (MutableArcIterator<Lattice> aiter(&lat, siter.Value()); !aiter.Done();
         aiter.Next()) {
      LatticeArc arc = aiter.Value();
      if (arc.olabel == 5) arc.olabel = 65534;
      aiter.SetValue(arc);
    }
  }
  DeterminizeLatticePhonePrunedOptions opts;
  // With only the phone pass both pronunciations remain, and a phone label left in the output
  // would appear as an extra word in one of the sequences.
  opts.word_determinize = false;
  CompactLattice clat;
  ASSERT_TRUE(
      DeterminizeLatticePhonePrunedWrapper(model, &lat, 10.0, &clat, opts));
  std::multiset<std::vector<int>> words;
  WordSequences(clat, clat.Start(), {}, &words);
  EXPECT_EQ(words, (std::multiset<std::vector<int>>{{65534}, {65534}}));
}

// The arcs 0 -> 1 -> 0 form a loop, for which no topological order exists. The output must still
// be empty after the error.
TEST(DeterminizeLatticePhonePrunedTest, CyclicLatticeRaisesError) {
  const kaldi::TransitionModel model = TestModel();
  Lattice lat;
  lat.AddState();
  lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(2, 5, LatticeWeight::One(), 1));
  lat.AddArc(1, LatticeArc(8, 0, LatticeWeight::One(), 0));
  lat.SetFinal(1, LatticeWeight::One());
  CompactLattice clat;
  testing::internal::CaptureStderr();
  try {
    DeterminizeLatticePhonePrunedWrapper(model, &lat, 10.0, &clat);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(
                              "Topological sorting of state-level lattice "
                              "failed (probably your lexicon has empty words "
                              "or your LM has epsilon cycles)."));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(clat.NumStates(), 0);
}

TEST(GetStatePropertiesTest, Bits) {
  Lattice lat;
  std::vector<uint8_t> props{1, 2};
  lat.AddState();
  // There is no start state yet, so the result is an empty vector although a state exists; the two
  // old entries must go.
  GetStateProperties(lat, 0, &props);
  EXPECT_TRUE(props.empty());
  lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(0, 0, LatticeWeight::One(), 0));  // self-loop
  lat.AddArc(0, LatticeArc(2, 0, LatticeWeight::One(), 1));
  lat.AddArc(1, LatticeArc(0, 3, LatticeWeight::One(), 1));
  lat.SetFinal(1, LatticeWeight::One());
  // The self-loop of state 0 counts as an arc in and an arc out, giving one in and two out; label
  // 2 sets the input-label bit. State 1 is entered from state 0 and by its own loop, so it has
  // several arcs in but one out.
  GetStateProperties(lat, 1, &props);
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0], kStateInitial | kStateArcsIn | kStateArcsOut |
                          kStateMultipleArcsOut | kStateIlabelsOut);
  EXPECT_EQ(props[1], kStateFinal | kStateArcsIn | kStateMultipleArcsIn |
                          kStateArcsOut | kStateOlabelsOut);
  // A second arc out of state 1 adds only kStateMultipleArcsOut: its labels are 0, and several
  // arcs in were already flagged.
  lat.AddArc(1, LatticeArc(0, 0, LatticeWeight::One(), 1));
  GetStateProperties(lat, 1, &props);
  EXPECT_EQ(props[1], kStateFinal | kStateArcsIn | kStateMultipleArcsIn |
                          kStateArcsOut | kStateMultipleArcsOut |
                          kStateOlabelsOut);
  // The input labels in use are 0 and 2; a lattice without states gives 0.
  EXPECT_EQ(HighestNumberedInputSymbol(lat), 2);
  EXPECT_EQ(HighestNumberedInputSymbol(Lattice()), 0);
}

}  // namespace
}  // namespace fst

/*
 * Checks lattice algorithms: state times, forward-backward scores, pruning, sorting, phone labels,
 * depth, composition with a word model and arc confidences. The randomised tests build a small
 * acyclic lattice from a seed, list its paths by depth-first search and compare the library's
 * answer with sums over that list. The other tests use hand-built lattices whose results can be
 * worked out on paper. The path helpers recurse without remembering visited states, so they end
 * only on acyclic input and suit only small lattices. Several tests fill output arguments with
 * junk first, to tell a cleared result from one left alone.
 */
#include "engine/lattice/lattice-functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::ErrorOf;

// Its negative stands for the log of a zero probability, which is what the log-sum helpers below
// return when there are no paths to add up.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A multiple of 1/4 in [lo, hi]: sums of a few of them are exact in float.
float Quarter(std::mt19937* rng, int lo, int hi) {
  // Counts in quarters: Quarter(rng, -1, 3) draws from -4 to 12 and divides by 4, giving -1.0 to
  // 3.0. The + 1 in the modulus makes hi reachable, and the cast to int comes before the addition
  // so that a negative lo is not pulled into unsigned arithmetic.
  return static_cast<float>(lo * 4 +
                            static_cast<int>((*rng)() % ((hi - lo) * 4 + 1))) /
         4.0f;
}

// Both halves are widened before they are added, so the sum is formed in double. A Zero weight has
// an infinite cost, so callers test for non-final states before they add a final weight.
double Cost(const LatticeWeight& w) {
  return static_cast<double>(w.Value1()) + static_cast<double>(w.Value2());
}

// One complete or partial path: its arcs (state, arc index) and cost.
struct Path {
  // The second number is a position within the state's arc list, so an arc can be found again with
  // ArcIterator::Seek as long as the lattice has not been changed since.
  std::vector<std::pair<int, int>> arcs;
  double cost = 0;  // graph + acoustic, final weight included when complete
  double acoustic = 0;
};

// Every path from `from` to every state, by depth-first search.
template <class Fst, class CostFn>
void PathsFrom(const Fst& fst, int from, CostFn cost, Path prefix,
               std::vector<std::vector<Path>>* to_state) {
  (*to_state)[from].push_back(prefix);
  // The prefix was recorded before this loop, so the starting state itself gets the path without
  // arcs at cost 0. The recursion follows each arc in turn and stops at states without arcs; a
  // cycle would make it endless. The caller must size to_state to the number of states.
  for (fst::ArcIterator<Fst> aiter(fst, from); !aiter.Done(); aiter.Next()) {
    // Each arc extends its own copy, so sibling branches do not see each other's arcs or costs.
    Path next = prefix;
    next.arcs.emplace_back(from, static_cast<int>(aiter.Position()));
    next.cost += cost(aiter.Value().weight);
    PathsFrom(fst, aiter.Value().nextstate, cost, next, to_state);
  }
}

// A random acyclic lattice numbered topologically from state 0 whose every
// path into a state covers the same frames: state s has frame times[s],
// non-decreasing in s; an arc with a transition id advances one frame, an
// epsilon arc none. Each state s > 0 has an arc from s - 1.
Lattice RandomLattice(std::mt19937* rng, std::vector<int32_t>* times) {
  // Between 2 and 8 states. The number of paths can double with each further state, and the tests
  // list all of them for hundreds of seeds.
  const int num_states = 2 + static_cast<int>((*rng)() % 7);
  times->assign(num_states, 0);
  for (int s = 1; s < num_states; ++s) {
    (*times)[s] = (*times)[s - 1] + static_cast<int>((*rng)() % 2);
  }
  Lattice lat;
  for (int s = 0; s < num_states; ++s) lat.AddState();
  lat.SetStart(0);
  for (int s = 1; s < num_states; ++s) {
    for (int u = 0; u < s; ++u) {
      const int step = (*times)[s] - (*times)[u];
      // One arc holds at most one transition id, so it cannot span two frames. Neighbouring states
      // differ by 0 or 1 frame, hence the arc from s - 1 is never skipped and keeps each state
      // reachable. Other allowed arcs are kept about one time in three.
      if (step > 1 || (u != s - 1 && (*rng)() % 3 != 0)) continue;
      // The label follows from the frame difference: an arc between states at the same frame must
      // be an epsilon, or paths into s would disagree on its time.
      const int ilabel = step == 1 ? 1 + static_cast<int>((*rng)() % 4) : 0;
      // C++ does not fix the order in which these random draws are evaluated, so one seed may give
      // different lattices with different compilers. The tests therefore derive their expectations
      // from the lattice that was built, not from the seed.
      lat.AddArc(
          u, LatticeArc(ilabel, static_cast<int>((*rng)() % 3),
                        LatticeWeight(Quarter(rng, -1, 3), Quarter(rng, -1, 3)),
                        s));
    }
  }
  for (int s = 0; s < num_states; ++s) {
    // The last state is always final. With the chain of arcs from s - 1 to s this means that each
    // state, and so each arc, lies on at least one complete path. State 0 may be final too, which
    // makes the path without arcs complete.
    if (s == num_states - 1 || (*rng)() % 3 == 0) {
      lat.SetFinal(s, LatticeWeight(Quarter(rng, 0, 2), Quarter(rng, -1, 1)));
    }
  }
  return lat;
}

// The same for compact lattices: arcs cover 0 to 2 frames, their strings
// holding one id per frame; final strings cover 0 or 1 frames.
CompactLattice RandomCompactLattice(std::mt19937* rng,
                                    std::vector<int32_t>* times) {
  const int num_states = 2 + static_cast<int>((*rng)() % 7);
  times->assign(num_states, 0);
  for (int s = 1; s < num_states; ++s) {
    (*times)[s] = (*times)[s - 1] + static_cast<int>((*rng)() % 3);
  }
  CompactLattice clat;
  for (int s = 0; s < num_states; ++s) clat.AddState();
  clat.SetStart(0);
  for (int s = 1; s < num_states; ++s) {
    for (int u = 0; u < s; ++u) {
      const int step = (*times)[s] - (*times)[u];
      // Here neighbours differ by up to 2 frames, so the limit is 2; the arc from s - 1 again
      // passes this test without a random draw.
      if (step > 2 || (u != s - 1 && (*rng)() % 3 != 0)) continue;
      // The string's length carries the duration: a step of 2 gives {7, 7}, a step of 0 an empty
      // string. The id itself plays no part in times or scores.
      std::vector<unsigned short> ids(step, 7);
      clat.AddArc(
          u,
          CompactLatticeArc(
              1, 1,
              CompactLatticeWeight(
                  LatticeWeight(Quarter(rng, -1, 3), Quarter(rng, -1, 3)), ids),
              s));
    }
  }
  for (int s = 0; s < num_states; ++s) {
    if (s == num_states - 1 || (*rng)() % 3 == 0) {
      clat.SetFinal(
          s, CompactLatticeWeight(
                 LatticeWeight(Quarter(rng, 0, 2), Quarter(rng, -1, 1)), {}));
    }
  }
  return clat;
}

// Returns log(sum of exp(-c)), adding one cost at a time with log(e^a + e^b) = max(a, b) +
// log1p(exp(-|a - b|)). For costs {0, 0} the total goes from 0 to 0 + log1p(1) = log 2. Without
// costs the result is -infinity.
double LogSumExpNeg(const std::vector<double>& costs) {
  double total = -kInf;
  for (double c : costs) {
    // The first cost is taken as it is. Going through the formula would compute -infinity + c,
    // which is NaN for an infinite cost.
    if (total == -kInf) {
      total = -c;
    } else {
      // Since b is -c, the distance |a - b| is written |total + c|. The exponent is never
      // positive, so exp cannot overflow.
      total = std::max(total, -c) + std::log1p(std::exp(-std::fabs(total + c)));
    }
  }
  return total;
}

// Forward-backward gets its posteriors from sums over states; here they are recomputed from the
// definition, as the summed probability of the complete paths that use a transition id at a frame.
TEST(LatticeFunctionsTest, StateTimesAndPosteriorsEqualPathEnumeration) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<int32_t> expected_times;
    const Lattice lat = RandomLattice(&rng, &expected_times);
    const int num_states = lat.NumStates();

    std::vector<int32_t> times;
    const int32_t num_frames = LatticeStateTimes(lat, &times);
    EXPECT_EQ(times, expected_times);
    // Times do not decrease with the state number and the last state is final, so its time is the
    // length of the whole lattice.
    EXPECT_EQ(num_frames, expected_times.back());

    // Every complete path with its probability.
    std::vector<std::vector<Path>> paths(num_states);
    PathsFrom(lat, 0, Cost, Path(), &paths);
    std::vector<Path> complete;
    for (int s = 0; s < num_states; ++s) {
      // A Zero final weight marks a non-final state; paths that stop there are partial and carry
      // no probability.
      if (lat.Final(s) == LatticeWeight::Zero()) continue;
      // Copied by value on purpose: the final cost goes into the copy, while the entry in paths
      // stays a cost up to the state.
      for (Path p : paths[s]) {
        p.cost += Cost(lat.Final(s));
        complete.push_back(p);
      }
    }
    std::vector<double> costs;
    for (const Path& p : complete) costs.push_back(p.cost);
    const double total = LogSumExpNeg(costs);

    std::vector<std::map<int, double>> expected_post(num_frames);
    double expected_acoustic = 0;
    for (const Path& p : complete) {
      // Dividing by the total in the log domain makes the probabilities of the complete paths add
      // up to 1.
      const double prob = std::exp(-p.cost - total);
      for (const auto& a : p.arcs) {
        fst::ArcIterator<Lattice> aiter(lat, a.first);
        aiter.Seek(a.second);
        const LatticeArc& arc = aiter.Value();
        // An arc uses up the frame of the state it leaves: one from a state at time 2 to a state
        // at time 3 counts for frame 2. Epsilon arcs use no frame and have no entry, though their
        // acoustic cost still counts below.
        if (arc.ilabel != 0) expected_post[times[a.first]][arc.ilabel] += prob;
        // The acoustic result is an expected log-likelihood, hence the minus: an arc with acoustic
        // cost 0.5 on a path of probability 0.4 adds -0.2.
        expected_acoustic -= prob * arc.weight.Value2();
      }
      // Finds where the path ends, as a Path stores arcs but not its last state. A path without
      // arcs ends where it began, in state 0.
      const int last = p.arcs.empty() ? 0 : [&] {
        fst::ArcIterator<Lattice> aiter(lat, p.arcs.back().first);
        aiter.Seek(p.arcs.back().second);
        return static_cast<int>(aiter.Value().nextstate);
      }();
      expected_acoustic -= prob * lat.Final(last).Value2();
    }

    Posterior post;
    double acoustic = 0;
    const float tot = LatticeForwardBackward(lat, &post, &acoustic);
    // The tolerance grows with the size of the value, because the tested total comes back as a
    // float.
    EXPECT_NEAR(tot, total, 1e-6 * (1 + std::fabs(total)));
    EXPECT_NEAR(acoustic, expected_acoustic, 1e-6 * (1 + std::fabs(acoustic)));
    ASSERT_EQ(post.size(), static_cast<size_t>(num_frames));
    for (int t = 0; t < num_frames; ++t) {
      // An equal size rules out two entries for one id, since the expected map holds each id once.
      // This is an ASSERT because the loop below indexes post[t] by the map's position.
      ASSERT_EQ(post[t].size(), expected_post[t].size()) << "frame " << t;
      size_t i = 0;
      for (const auto& entry : expected_post[t]) {
        // The map iterates by rising id, so this also demands that the entries of a frame are
        // sorted by transition id.
        EXPECT_EQ(post[t][i].first, entry.first);
        EXPECT_NEAR(post[t][i].second, entry.second, 1e-6);
        ++i;
      }
    }
    Posterior post_without_acoustic;
    // The acoustic output is optional; leaving it out must change neither the total nor a single
    // posterior, so both are compared exactly.
    EXPECT_EQ(LatticeForwardBackward(lat, &post_without_acoustic), tot);
    EXPECT_EQ(post_without_acoustic, post);
  }
}

TEST(LatticeFunctionsTest, CompactTimesAlphasAndBetasEqualPathEnumeration) {
  // Adds the two halves as floats before widening. The random weights are multiples of 1/4, so
  // nothing is lost to rounding.
  const auto single_cost = [](const CompactLatticeWeight& w) {
    return static_cast<double>(w.Weight().Value1() + w.Weight().Value2());
  };
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<int32_t> expected_times;
    const CompactLattice clat = RandomCompactLattice(&rng, &expected_times);
    const int num_states = clat.NumStates();

    std::vector<int32_t> times;
    // Random final states can sit at different frames, for which CompactLatticeStateTimes prints a
    // warning. The text is captured and dropped here; a later test checks it.
    testing::internal::CaptureStderr();
    const int32_t length = CompactLatticeStateTimes(clat, &times);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(times, expected_times);
    // Final strings are empty in these lattices, so a path is as long as the time of the final
    // state it ends in, and the expected result is the largest such time.
    int32_t expected_length = -1;
    for (int s = 0; s < num_states; ++s) {
      if (clat.Final(s) != CompactLatticeWeight::Zero()) {
        expected_length = std::max(expected_length, expected_times[s]);
      }
    }
    EXPECT_EQ(length, expected_length);

    std::vector<std::vector<Path>> paths(num_states);
    PathsFrom(clat, 0, single_cost, Path(), &paths);
    std::vector<double> alpha, beta;
    ASSERT_TRUE(ComputeCompactLatticeAlphas(clat, &alpha));
    ASSERT_TRUE(ComputeCompactLatticeBetas(clat, &beta));
    ASSERT_EQ(alpha.size(), static_cast<size_t>(num_states));
    ASSERT_EQ(beta.size(), static_cast<size_t>(num_states));
    // alpha[s] sums the paths from state 0 to s and leaves out the final weight of s; beta[s] sums
    // the paths from s to the end and includes the final weights. Both are log probabilities, so a
    // lower cost gives a higher value.
    for (int s = 0; s < num_states; ++s) {
      std::vector<double> costs;
      for (const Path& p : paths[s]) costs.push_back(p.cost);
      EXPECT_NEAR(alpha[s], LogSumExpNeg(costs), 1e-6) << "alpha " << s;
      std::vector<std::vector<Path>> from_s(num_states);
      PathsFrom(clat, s, single_cost, Path(), &from_s);
      std::vector<double> to_final;
      // Arcs lead to higher numbers only, so no state below s can be reached from it. For a final
      // s the path without arcs counts as well, at its final cost alone.
      for (int f = s; f < num_states; ++f) {
        if (clat.Final(f) == CompactLatticeWeight::Zero()) continue;
        for (const Path& p : from_s[f]) {
          to_final.push_back(p.cost + single_cost(clat.Final(f)));
        }
      }
      const double expected_beta = LogSumExpNeg(to_final);
      // Infinity is compared exactly, as the difference of two equal infinities is NaN and fits no
      // tolerance.
      if (expected_beta == -kInf) {
        EXPECT_EQ(beta[s], -kInf) << "beta " << s;
      } else {
        EXPECT_NEAR(beta[s], expected_beta, 1e-6) << "beta " << s;
      }
    }
  }
}

// Describes every complete path of a lattice whose arcs carry distinct
// input labels: the labels in order, then the final cost.
std::multiset<std::vector<double>> CompletePaths(const Lattice& lat) {
  // Labels identify a path without naming states, so lattices can be compared even after pruning
  // or sorting has renumbered them. A multiset also notices when a path appears twice.
  std::multiset<std::vector<double>> out;
  // An emptied lattice has no start state to walk from; it yields the empty set.
  if (lat.Start() == fst::kNoStateId) return out;
  // Held in a std::function and captured by reference so that the lambda can call itself.
  std::function<void(int, std::vector<double>)> walk =
      [&](int s, std::vector<double> labels) {
        // A final state ends one path but does not stop the walk, as it may have outgoing arcs
        // that belong to longer paths.
        if (lat.Final(s) != LatticeWeight::Zero()) {
          std::vector<double> path = labels;
          path.push_back(Cost(lat.Final(s)));
          out.insert(path);
        }
        for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done();
             aiter.Next()) {
          std::vector<double> longer = labels;
          longer.push_back(aiter.Value().ilabel);
          walk(aiter.Value().nextstate, longer);
        }
      };
  walk(lat.Start(), {});
  return out;
}

// Pruning keeps exactly the arcs and final weights that lie on some
// complete path within the beam of the best one.
TEST(LatticeFunctionsTest, PruneLatticeKeepsWhatLiesOnPathsWithinTheBeam) {
  // The kept arcs are worked out from the list of complete paths, then compared with what
  // PruneLattice leaves, for beams from the narrowest possible to one wide enough for each path.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> unused_times;
    Lattice lat = RandomLattice(&rng, &unused_times);
    // Distinct labels name the arcs.
    int label = 1;
    for (int s = 0; s < lat.NumStates(); ++s) {
      for (fst::MutableArcIterator<Lattice> aiter(&lat, s); !aiter.Done();
           aiter.Next()) {
        LatticeArc arc = aiter.Value();
        arc.ilabel = label++;
        // The iterator's value was copied into arc, so the new label reaches the lattice only
        // through SetValue.
        aiter.SetValue(arc);
      }
    }
    // A dead end: a state that reaches no final state.
    const int dead = lat.AddState();
    // At cost -10 this arc looks better than any other in the lattice. If pruning measured the
    // beam from partial paths, or kept arcs that lead nowhere, the checks below would fail.
    lat.AddArc(0, LatticeArc(label++, 0, LatticeWeight(-5, -5), dead));

    std::vector<std::vector<Path>> paths(lat.NumStates());
    PathsFrom(lat, 0, Cost, Path(), &paths);
    // The labels use the same layout as CompletePaths, so the two can be compared directly. The
    // end state is kept apart because final weights are pruned on their own, independently of
    // arcs.
    struct Complete {
      std::vector<double> labels;  // then the final cost
      int end_state;
      double cost;
    };
    std::vector<Complete> complete;
    double best = kInf;
    for (int s = 0; s < lat.NumStates(); ++s) {
      if (lat.Final(s) == LatticeWeight::Zero()) continue;
      for (const Path& p : paths[s]) {
        Complete c;
        for (const auto& a : p.arcs) {
          fst::ArcIterator<Lattice> aiter(lat, a.first);
          aiter.Seek(a.second);
          c.labels.push_back(aiter.Value().ilabel);
        }
        c.labels.push_back(Cost(lat.Final(s)));
        c.end_state = s;
        c.cost = p.cost + Cost(lat.Final(s));
        best = std::min(best, c.cost);
        complete.push_back(c);
      }
    }
    // A beam of 0 keeps just the best path and its ties. Costs and beams are multiples of 1/4, so
    // a path lying exactly on the edge really occurs and is compared without rounding error.
    for (float beam : {0.0f, 0.5f, 1.75f, 4.0f, 1000.0f}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " beam " << beam);
      // The arcs (by label) and final states of the paths within the beam;
      // the result holds every path made of them only.
      std::set<double> kept_arcs;
      std::set<int> kept_finals;
      for (const Complete& c : complete) {
        // The edge belongs to the beam: with a best cost of 2.0 and a beam of 0.5, a path of cost
        // 2.5 stays and one of 2.75 does not.
        if (c.cost > best + beam) continue;
        // Stops one short of the end, because the last entry is the final cost and not a label.
        kept_arcs.insert(c.labels.begin(), c.labels.end() - 1);
        kept_finals.insert(c.end_state);
      }
      // Pruning removes arcs, not paths, so a path outside the beam survives if its pieces are all
      // used by better ones. Say a1 b1 costs 0, a1 b2 and a2 b1 cost 1 each and a2 b2 costs 2: a
      // beam of 1 keeps all four arcs, and with them the path a2 b2.
      std::multiset<std::vector<double>> expected;
      for (const Complete& c : complete) {
        bool kept = kept_finals.count(c.end_state) != 0;
        // Written as i + 1 < size to skip the final cost. A path without arcs has one entry, so
        // the loop does not run and the end state alone decides.
        for (size_t i = 0; i + 1 < c.labels.size(); ++i) {
          kept = kept && kept_arcs.count(c.labels[i]) != 0;
        }
        if (kept) expected.insert(c.labels);
      }
      Lattice pruned = lat;
      // The return value tells whether a path is left. The best path is within any beam that is
      // not negative, so true is expected for each beam here.
      EXPECT_EQ(PruneLattice(beam, &pruned), !expected.empty());
      EXPECT_EQ(CompletePaths(pruned), expected);
      // Nothing is left that is on no complete path.
      for (int s = 0; s < pruned.NumStates(); ++s) {
        for (fst::ArcIterator<Lattice> aiter(pruned, s); !aiter.Done();
             aiter.Next()) {
          // Comparing paths cannot reveal arcs that lead nowhere, so the remaining arcs are
          // checked one by one; the arc into the dead end must be gone.
          EXPECT_EQ(kept_arcs.count(aiter.Value().ilabel), 1u);
        }
      }
    }
  }
}

// 0 -> 2 -> 1, acyclic but not numbered in topological order.
Lattice UnsortedLattice() {
  Lattice lat;
  for (int i = 0; i < 3; ++i) lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(1, 0, LatticeWeight(1, 1), 2));
  // This arc runs from a higher to a lower number, which is what breaks the order. The single path
  // costs 2 + 2 = 4.
  lat.AddArc(2, LatticeArc(2, 0, LatticeWeight(1, 1), 1));
  lat.SetFinal(1, LatticeWeight::One());
  return lat;
}

// The added arc closes the loop 2 -> 1 -> 2, so no renumbering can sort this lattice.
Lattice CyclicLattice() {
  Lattice lat = UnsortedLattice();
  lat.AddArc(1, LatticeArc(3, 0, LatticeWeight(1, 1), 2));
  return lat;
}

// Keeps the state numbers, so an unsorted or cyclic input stays so. The input label moves into the
// string and the word goes on both labels. Even an input label of 0 would become a string of one
// id and count as a frame; the lattices converted in these tests have none.
CompactLattice ToCompact(const Lattice& lat) {
  CompactLattice clat;
  for (int s = 0; s < lat.NumStates(); ++s) clat.AddState();
  clat.SetStart(lat.Start());
  for (int s = 0; s < lat.NumStates(); ++s) {
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc& arc = aiter.Value();
      clat.AddArc(
          s, CompactLatticeArc(
                 arc.olabel, arc.olabel,
                 CompactLatticeWeight(
                     arc.weight, {static_cast<unsigned short>(arc.ilabel)}),
                 arc.nextstate));
    }
    if (lat.Final(s) != LatticeWeight::Zero()) {
      clat.SetFinal(s, CompactLatticeWeight(lat.Final(s), {}));
    }
  }
  return clat;
}

// Three behaviours for the same unsorted input: the time and posterior functions raise an error,
// the alpha and beta functions warn and return false, and pruning and the sort helpers put the
// states in order themselves.
TEST(LatticeFunctionsTest, UnsortedLatticesAreRefusedOrSorted) {
  const Lattice lat = UnsortedLattice();
  const CompactLattice clat = ToCompact(lat);
  std::vector<int32_t> times;
  Posterior post;
  // Each entry pairs a call with the function name its error must contain, so that the message
  // leads to the function that was called.
  const struct {
    std::function<void()> call;
    const char* function;
  } kErrors[] = {
      {[&] { LatticeStateTimes(lat, &times); }, "LatticeStateTimes"},
      {[&] { CompactLatticeStateTimes(clat, &times); },
       "CompactLatticeStateTimes"},
      {[&] { LatticeForwardBackward(lat, &post); }, "LatticeForwardBackward"},
  };
  for (const auto& c : kErrors) {
    const std::string error = ErrorOf(c.call);
    EXPECT_NE(error.find(std::string(c.function) + "():"), std::string::npos)
        << error;
    EXPECT_NE(error.find("Input lattice must be topologically sorted."),
              std::string::npos)
        << error;
  }

  // The scores only warn and leave their output alone.
  // Sorted, but starting at state 1.
  CompactLattice not_from_zero;
  for (int i = 0; i < 3; ++i) not_from_zero.AddState();
  not_from_zero.SetStart(1);
  // The arc from 1 to 2 keeps the numbering sorted, so the start state is the one thing left to
  // object to.
  not_from_zero.AddArc(1,
                       CompactLatticeArc(1, 1, CompactLatticeWeight::One(), 2));
  not_from_zero.SetFinal(2, CompactLatticeWeight::One());
  const struct {
    const CompactLattice* clat;
    const char* warning;
  } kWarnings[] = {
      {&clat, "Input lattice must be topologically sorted."},
      {&not_from_zero, "Input lattice must start from state 0."},
  };
  for (const auto& c : kWarnings) {
    const CompactLattice& start_elsewhere = *c.clat;
    for (bool alphas : {true, false}) {
      // A recognisable value: it must still be there after the refused call, which shows that the
      // output was not cleared or resized.
      std::vector<double> scores = {7.0};
      testing::internal::CaptureStderr();
      const bool ok =
          alphas ? ComputeCompactLatticeAlphas(start_elsewhere, &scores)
                 : ComputeCompactLatticeBetas(start_elsewhere, &scores);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok);
      EXPECT_EQ(scores, std::vector<double>{7.0});
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
      EXPECT_NE(err.find(alphas ? "ComputeCompactLatticeAlphas():"
                                : "ComputeCompactLatticeBetas():"),
                std::string::npos)
          << err;
    }
  }

  // Pruning and the sort-if-needed functions sort an acyclic lattice.
  Lattice pruned = lat;
  // The beam is no limit here, since the lattice has a single path and that path is the best.
  // State count and order can thus be checked without anything being cut.
  EXPECT_TRUE(PruneLattice(10.0f, &pruned));
  // Passing true makes OpenFst work out the property if it is not known yet, rather than report
  // the stored flags alone.
  EXPECT_TRUE(pruned.Properties(fst::kTopSorted, true));
  EXPECT_EQ(pruned.NumStates(), 3);
  Lattice sorted = lat;
  TopSortLatticeIfNeeded(&sorted);
  EXPECT_TRUE(sorted.Properties(fst::kTopSorted, true));
  CompactLattice csorted = clat;
  TopSortCompactLatticeIfNeeded(&csorted);
  EXPECT_TRUE(csorted.Properties(fst::kTopSorted, true));
}

// No numbering can satisfy a cycle. Pruning reports this by a message and a false result, while
// the sort helpers raise an error.
TEST(LatticeFunctionsTest, CyclicLatticesAreReported) {
  Lattice lat = CyclicLattice();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PruneLattice(10.0f, &lat));
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("Cycles detected in lattice"),
      std::string::npos);
  // Compared with a freshly built copy, to show that the failed pruning left the lattice as it
  // was. The sort checks below go on using it.
  EXPECT_TRUE(fst::Equal(lat, CyclicLattice()));
  // The call is made twice, once for each part of the message, so it relies on the lattice still
  // being cyclic after the first failure.
  EXPECT_NE(ErrorOf([&] {
              TopSortLatticeIfNeeded(&lat);
            }).find("TopSortLatticeIfNeeded():"),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] {
              TopSortLatticeIfNeeded(&lat);
            }).find("Topological sorting failed"),
            std::string::npos);
  CompactLattice clat = ToCompact(CyclicLattice());
  EXPECT_NE(ErrorOf([&] {
              TopSortCompactLatticeIfNeeded(&clat);
            }).find("TopSortCompactLatticeIfNeeded():"),
            std::string::npos);
}

// Without a start state there are no paths: times and posteriors come back empty, pruning returns
// false and the total is the log of zero.
TEST(LatticeFunctionsTest, EmptyLattices) {
  const Lattice empty;
  // The old entry must disappear: an empty lattice clears the output and does not merely leave it
  // untouched.
  std::vector<int32_t> times = {5};
  EXPECT_EQ(LatticeStateTimes(empty, &times), 0);
  EXPECT_TRUE(times.empty());
  testing::internal::CaptureStderr();
  // Unlike LatticeStateTimes, the compact version also warns, because it looks for final states to
  // measure the length and finds none.
  EXPECT_EQ(CompactLatticeStateTimes(CompactLattice(), &times), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Utterance does not have a final-state."),
            std::string::npos);
  Lattice lat;
  EXPECT_FALSE(PruneLattice(5.0f, &lat));
  CompactLattice clat;
  EXPECT_FALSE(PruneLattice(5.0f, &clat));
  // Both outputs start with values that have to be replaced, the posterior by an empty one and the
  // acoustic sum by 0.
  Posterior post = {{{1, 1.0f}}};
  double acoustic = 3;
  EXPECT_EQ(LatticeForwardBackward(empty, &post, &acoustic),
            -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(post.empty());
  EXPECT_EQ(acoustic, 0.0);
}

TEST(LatticeFunctionsTest, FinalStatesOfDifferentLengthsWarnOnce) {
  // Final states at frames 10 and 12 (the second by its final string).
  CompactLattice clat;
  for (int i = 0; i < 3; ++i) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CompactLatticeArc(
                     1, 1,
                     CompactLatticeWeight(LatticeWeight::One(),
                                          std::vector<unsigned short>(10, 4)),
                     1));
  clat.AddArc(0, CompactLatticeArc(
                     2, 2,
                     CompactLatticeWeight(LatticeWeight::One(),
                                          std::vector<unsigned short>(9, 4)),
                     2));
  clat.SetFinal(1, CompactLatticeWeight::One());
  clat.SetFinal(2, CompactLatticeWeight(LatticeWeight::One(), {5, 5, 5}));
  std::vector<int32_t> times;
  testing::internal::CaptureStderr();
  // State 1 ends at 10 + 0 frames and state 2 at 9 + 3 = 12. The longer of the two is returned
  // even though the lengths disagree.
  EXPECT_EQ(CompactLatticeStateTimes(clat, &times), 12);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning =
      "Utterance does not seem to have a consistent length.";
  ASSERT_NE(err.find(warning), std::string::npos);
  // Searches again from just behind the first match; finding nothing proves that the warning was
  // printed once.
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos);
  // State times leave out the final string: state 2 stays at 9, although its path is 12 frames
  // long.
  EXPECT_EQ(times, (std::vector<int32_t>{0, 10, 9}));
}

TEST(LatticeFunctionsTest, PosteriorsOfOneTransitionIdAtOneFrameMerge) {
  // Two parallel arcs with transition id 3 at frame 0, then one path.
  Lattice lat;
  for (int i = 0; i < 3; ++i) lat.AddState();
  lat.SetStart(0);
  // This arc has probability exp(-log 4) = 1/4 and the next exp(-log(4/3)) = 3/4, so together they
  // give 1 and a total of log 1 = 0. One cost is acoustic and the other graph, so both halves have
  // to count.
  lat.AddArc(0, LatticeArc(3, 0, LatticeWeight(0, std::log(4.0f)), 1));
  lat.AddArc(0, LatticeArc(3, 0, LatticeWeight(std::log(4.0f / 3), 0), 1));
  lat.AddArc(1, LatticeArc(5, 0, LatticeWeight::One(), 2));
  lat.SetFinal(2, LatticeWeight::One());
  Posterior post;
  const float total = LatticeForwardBackward(lat, &post);
  EXPECT_NEAR(total, 0.0, 1e-6);
  ASSERT_EQ(post.size(), 2u);
  // The posteriors 1/4 and 3/4 belong to the same id at the same frame and must be added into one
  // entry of 1, not listed twice.
  ASSERT_EQ(post[0].size(), 1u);
  EXPECT_EQ(post[0][0].first, 3);
  EXPECT_NEAR(post[0][0].second, 1.0, 1e-6);
  EXPECT_EQ(post[1], (std::vector<std::pair<int32_t, float>>{{5, 1.0f}}));
}

// An environment variable overrides the data directory. The default is relative, so it works only
// when the test is started from a directory at the right depth.
std::string TestModelPath() {
  const char* dir = std::getenv("ZELVAR_TESTDATA");
  return std::string(dir == nullptr ? "../../testdata" : dir) +
         "/transition-model.txt";
}

TransitionModel TestModel() {
  std::ifstream in(TestModelPath());
  TransitionModel model;
  // The false asks for the text form of the model rather than the binary one.
  model.Read(in, false);
  return model;
}

// In the committed model phone 1 has ids 1-6 (HMM states 0, 1, 2; odd ids
// self-loops, 6 final), phone 2 ids 7-12, phone 3 (one state) ids 13-14.
TEST(LatticeFunctionsTest, ConvertLatticeToPhonesLabelsLeavingHmmStateZero) {
  const TransitionModel model = TestModel();
  // The id tables below are tied to this particular model, so a model with another number of ids
  // stops the test before it can mislead.
  ASSERT_EQ(model.NumTransitionIds(), 14);
  const std::vector<int> kIds = {1, 2, 3, 4, 6, 0, 13, 14, 7, 8, 9, 10, 11, 12};
  // A phone is written on the arc whose id leaves HMM state 0: id 2 gives phone 1, id 8 phone 2
  // and id 14 phone 3. Self-loops such as 1, 7 and 13, ids of later HMM states and the epsilon
  // give 0, so each phone appears once.
  const std::vector<int> kPhones = {0, 1, 0, 0, 0, 0, 0, 3, 0, 2, 0, 0, 0, 0};
  Lattice lat;
  lat.AddState();
  lat.SetStart(0);
  for (size_t i = 0; i < kIds.size(); ++i) {
    lat.AddState();
    // The old output label 99 must vanish from each arc, including those that get no phone and so
    // end up with 0.
    lat.AddArc(i, LatticeArc(kIds[i], 99, LatticeWeight::One(), i + 1));
  }
  lat.SetFinal(kIds.size(), LatticeWeight::One());
  ConvertLatticeToPhones(model, &lat);
  std::vector<int> ilabels, olabels;
  for (size_t i = 0; i < kIds.size(); ++i) {
    const LatticeArc& arc = fst::ArcIterator<Lattice>(lat, i).Value();
    ilabels.push_back(arc.ilabel);
    olabels.push_back(arc.olabel);
  }
  // Input labels must come through unchanged, as the conversion rewrites only the output side.
  EXPECT_EQ(ilabels, kIds);
  EXPECT_EQ(olabels, kPhones);
}

TEST(LatticeFunctionsTest, ActivePhonesPerFrameLeaveOutSilence) {
  const TransitionModel model = TestModel();
  // Frame 0: phone 1 (id 2) or silence phone 3 (id 13); frame 1: phone 1
  // (id 4) after the first, phone 2 (id 8) after the second; then an epsilon
  // arc and, at frame 2, only silence (id 14).
  Lattice lat;
  for (int i = 0; i < 6; ++i) lat.AddState();
  lat.SetStart(0);
  lat.AddArc(0, LatticeArc(2, 0, LatticeWeight::One(), 1));
  lat.AddArc(0, LatticeArc(13, 0, LatticeWeight::One(), 2));
  lat.AddArc(1, LatticeArc(4, 0, LatticeWeight::One(), 3));
  lat.AddArc(2, LatticeArc(8, 0, LatticeWeight::One(), 3));
  lat.AddArc(3, LatticeArc(0, 0, LatticeWeight::One(), 4));
  lat.AddArc(4, LatticeArc(14, 0, LatticeWeight::One(), 5));
  lat.SetFinal(5, LatticeWeight::One());
  std::vector<std::set<int32_t>> active;
  // Phone 3 is named as silence. Frame 2 has nothing else, yet it keeps its place as an empty set,
  // so the index into the result remains the frame number. The epsilon arc adds no frame.
  LatticeActivePhones(lat, model, {3}, &active);
  EXPECT_EQ(active, (std::vector<std::set<int32_t>>{{1}, {1, 2}, {}}));
  // The same vector is used again without clearing, so the call has to replace the earlier sets.
  // With no phone named as silence, phone 3 shows up at frames 0 and 2.
  LatticeActivePhones(lat, model, {}, &active);
  EXPECT_EQ(active, (std::vector<std::set<int32_t>>{{1, 3}, {1, 2}, {3}}));
}

// A compact-lattice arc covering `frames` frames.
CompactLatticeArc CArc(int word, float graph, float acoustic, int frames,
                       int next) {
  return CompactLatticeArc(
      word, word,
      CompactLatticeWeight(LatticeWeight(graph, acoustic),
                           std::vector<unsigned short>(frames, 1)),
      next);
}

// Every complete path as its words and total cost.
std::multiset<std::pair<std::vector<int>, double>> WordPaths(
    const CompactLattice& clat) {
  // Costs are part of the key and compared exactly, so the weights in these lattices must add up
  // without rounding. A multiset keeps parallel paths with equal words and cost apart.
  std::multiset<std::pair<std::vector<int>, double>> out;
  if (clat.Start() == fst::kNoStateId) return out;
  std::function<void(int, std::vector<int>, double)> walk =
      [&](int s, std::vector<int> words, double cost) {
        if (clat.Final(s) != CompactLatticeWeight::Zero()) {
          out.emplace(words, cost + Cost(clat.Final(s).Weight()));
        }
        for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
             aiter.Next()) {
          std::vector<int> longer = words;
          // Epsilon arcs leave no mark in the word list, but their cost is still added.
          if (aiter.Value().olabel != 0) longer.push_back(aiter.Value().olabel);
          walk(aiter.Value().nextstate, longer,
               cost + Cost(aiter.Value().weight.Weight()));
        }
      };
  walk(clat.Start(), {}, 0.0);
  return out;
}

// The depth of a frame is the number of arcs alive at it. Limiting works per frame and drops the
// worst arcs, judged by the best path through each.
TEST(LatticeDepthTest, LimitDepthRemovesTheArcsOfLowestScorePerFrame) {
  // Five one-frame arcs from 0 to 1 of costs 0 .. 4, then one more frame.
  CompactLattice fan;
  for (int i = 0; i < 3; ++i) fan.AddState();
  fan.SetStart(0);
  for (int w = 1; w <= 5; ++w) fan.AddArc(0, CArc(w, w - 1, 0, 1, 1));
  fan.AddArc(1, CArc(9, 0, 0, 1, 2));
  fan.SetFinal(2, CompactLatticeWeight::One());

  CompactLattice within = fan;
  // Frame 0 has exactly five arcs, so a limit of 5 is met and nothing may be removed.
  CompactLatticeLimitDepth(5, &within);
  EXPECT_EQ(WordPaths(within), WordPaths(fan));

  CompactLattice limited = fan;
  // Frame 0 must lose three of its five arcs. Words 3, 4 and 5 cost 2, 3 and 4 and go; words 1 and
  // 2 remain. Frame 1 has one arc and is already within the limit.
  CompactLatticeLimitDepth(2, &limited);
  const std::multiset<std::pair<std::vector<int>, double>> expected = {
      {{1, 9}, 0.0}, {{2, 9}, 1.0}};
  EXPECT_EQ(WordPaths(limited), expected);
  std::vector<int32_t> depth;
  CompactLatticeDepthPerFrame(limited, &depth);
  EXPECT_EQ(depth, (std::vector<int32_t>{2, 1}));

  // A two-frame arc (word 7, the worst) alive at both frames beside three
  // one-frame arcs per frame: removed at frame 0, then skipped at frame 1,
  // where it is again among the worst, so nothing else goes.
  CompactLattice wide;
  for (int i = 0; i < 3; ++i) wide.AddState();
  wide.SetStart(0);
  // Its path costs 10, while the dearest path through the one-frame arcs costs 3 + 3 = 6, which
  // makes this arc the worst at both frames.
  wide.AddArc(0, CArc(7, 10, 0, 2, 2));
  for (int w = 1; w <= 3; ++w) wide.AddArc(0, CArc(w, w, 0, 1, 1));
  for (int w = 4; w <= 6; ++w) wide.AddArc(1, CArc(w, w - 3, 0, 1, 2));
  wide.SetFinal(2, CompactLatticeWeight::One());
  CompactLatticeDepthPerFrame(wide, &depth);
  EXPECT_EQ(depth, (std::vector<int32_t>{4, 4}));
  CompactLatticeLimitDepth(3, &wide);
  CompactLatticeDepthPerFrame(wide, &depth);
  EXPECT_EQ(depth, (std::vector<int32_t>{3, 3}));
  // Three arcs at each frame give 3 x 3 = 9 paths. Before the cut there were 10, counting the
  // two-frame arc. Taking out another arc at frame 1 would have left 6.
  EXPECT_EQ(WordPaths(wide).size(), 9u);

  testing::internal::CaptureStderr();
  CompactLattice empty;
  CompactLatticeLimitDepth(1, &empty);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Limiting depth of empty lattice."),
            std::string::npos);
}

TEST(LatticeDepthTest, DepthOfLinearAndEmptyLattices) {
  CompactLattice linear;
  linear.AddState();
  linear.SetStart(0);
  for (int i = 0; i < 4; ++i) {
    linear.AddState();
    // The third arc has an empty string and adds no frame, so the arcs cover 2 + 2 + 0 + 2 = 6
    // frames.
    linear.AddArc(i, CArc(i + 1, 0, 0, i == 2 ? 0 : 2, i + 1));
  }
  // The final string holds one more id, which brings the length to 7; it counts towards the depth
  // like an arc.
  linear.SetFinal(4, CompactLatticeWeight(LatticeWeight::One(), {3}));
  int32_t frames = -1;
  EXPECT_EQ(CompactLatticeDepth(linear, &frames), 1.0f);
  EXPECT_EQ(frames, 7);
  // Without frames the average would be 0 / 0; the function is expected to answer 1 and to report
  // 0 frames.
  EXPECT_EQ(CompactLatticeDepth(CompactLattice(), &frames), 1.0f);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(CompactLatticeDepth(CompactLattice()), 1.0f);

  // One state, final, without frames.
  CompactLattice no_frames;
  no_frames.AddState();
  no_frames.SetStart(0);
  no_frames.SetFinal(0, CompactLatticeWeight::One());
  std::vector<int32_t> depth = {5};
  // A path exists but covers no frames, so the result is empty, just as for a lattice without
  // states, and the old entry is gone.
  CompactLatticeDepthPerFrame(no_frames, &depth);
  EXPECT_TRUE(depth.empty());
  CompactLatticeDepthPerFrame(CompactLattice(), &depth);
  EXPECT_TRUE(depth.empty());

  const CompactLattice unsorted = ToCompact(UnsortedLattice());
  EXPECT_NE(ErrorOf([&] { CompactLatticeDepth(unsorted); })
                .find("Lattice input to CompactLatticeDepth was not "
                      "topologically sorted."),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] { CompactLatticeDepthPerFrame(unsorted, &depth); })
                .find("Lattice input to CompactLatticeDepthPerFrame was not "
                      "topologically sorted."),
            std::string::npos);
}

// Length means the number of non-zero labels on the longest complete path, so epsilon arcs do not
// count.
TEST(LatticeDepthTest, LongestSentenceLength) {
  // One path: epsilon, word, epsilon, word, word, epsilon.
  const std::vector<int> kWords = {0, 5, 0, 6, 7, 0};
  Lattice lat;
  lat.AddState();
  lat.SetStart(0);
  for (size_t i = 0; i < kWords.size(); ++i) {
    lat.AddState();
    lat.AddArc(i, LatticeArc(1, kWords[i], LatticeWeight::One(), i + 1));
  }
  lat.SetFinal(kWords.size(), LatticeWeight::One());
  EXPECT_EQ(LongestSentenceLength(lat), 3);

  Lattice no_final = lat;
  // Setting the Zero weight makes the state non-final again. No complete path is left, and the
  // length falls to 0 although the words are still there.
  no_final.SetFinal(kWords.size(), LatticeWeight::Zero());
  EXPECT_EQ(LongestSentenceLength(no_final), 0);

  // The same path numbered backwards: sorted in a copy only.
  Lattice reversed;
  for (size_t i = 0; i <= kWords.size(); ++i) reversed.AddState();
  const int n = static_cast<int>(kWords.size());
  reversed.SetStart(n);
  for (int i = 0; i < n; ++i) {
    // With n = 6 the first arc runs from 6 to 5 and the last from 1 to 0, so each arc breaks the
    // topological order.
    reversed.AddArc(n - i,
                    LatticeArc(1, kWords[i], LatticeWeight::One(), n - i - 1));
  }
  reversed.SetFinal(0, LatticeWeight::One());
  const Lattice before = reversed;
  EXPECT_EQ(LongestSentenceLength(reversed), 3);
  EXPECT_TRUE(fst::Equal(reversed, before));
  // Passing false reads the stored flags without computing anything, so this shows that the input
  // was not marked as sorted along the way.
  EXPECT_FALSE(reversed.Properties(fst::kTopSorted, false));

  EXPECT_NE(ErrorOf([] { LongestSentenceLength(CyclicLattice()); })
                .find("Was not able to topologically sort lattice (cycles "
                      "found?)"),
            std::string::npos);

  // Compact lattices count input labels.
  CompactLattice clat;
  for (int i = 0; i < 4; ++i) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CArc(3, 0, 0, 1, 1));
  clat.AddArc(1, CArc(0, 0, 0, 1, 2));
  clat.AddArc(0, CArc(4, 0, 0, 1, 2));
  clat.AddArc(2, CArc(5, 0, 0, 1, 3));
  clat.SetFinal(3, CompactLatticeWeight::One());
  // The route through state 1 has three arcs but one epsilon, so it has two words, 3 and 5. The
  // direct route has the words 4 and 5. Counting arcs would give 3.
  EXPECT_EQ(LongestSentenceLength(clat), 2);
}

// A bigram model asked one word at a time: states are the last word (0 at
// the start); it records every label it is asked for.
class FakeBigram : public fst::DeterministicOnDemandFst<fst::StdArc> {
 public:
  std::map<std::pair<int, int>, float> costs;  // (history, word) -> cost
  std::map<int, float> finals;                 // history -> final cost
  // Filled on each lookup, failed ones included, so a test can see exactly which labels the
  // composition tried.
  std::vector<int> asked;

  StateId Start() override { return 0; }
  // A history missing from finals is non-final, so a sentence cannot end after that word.
  Weight Final(StateId s) override {
    const auto it = finals.find(s);
    return it == finals.end() ? Weight::Zero() : Weight(it->second);
  }
  // The next state is the word itself, as a bigram remembers one word. There is no backing off: an
  // unlisted pair returns false, and the composed path ends there.
  bool LookupArc(StateId s, Label ilabel, fst::StdArc* oarc) override {
    asked.push_back(ilabel);
    const auto it = costs.find({s, ilabel});
    if (it == costs.end()) return false;
    *oarc = fst::StdArc(ilabel, ilabel, it->second, ilabel);
    return true;
  }
};

TEST(ComposeCompactLatticeDeterministicTest, AddsTheModelCostsToWordArcs) {
  // 0 -w1-> 1 -eps-> 2 -w2-> 3 (final), 0 -w1'-> 1 (a second arc with the
  // same word), 0 -w3-> 4 -w2-> 3, and 1 final.
  CompactLattice clat;
  for (int i = 0; i < 5; ++i) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CArc(1, 1, 2, 1, 1));
  clat.AddArc(0, CArc(1, 3, 0, 1, 1));
  clat.AddArc(1, CArc(0, 0.5, 0, 1, 2));
  clat.AddArc(2, CArc(2, 1, 1, 1, 3));
  clat.AddArc(0, CArc(3, 0, 0, 1, 4));
  clat.AddArc(4, CArc(2, 0, 0, 1, 3));
  clat.SetFinal(3, CompactLatticeWeight(LatticeWeight(0.25, 0.5), {8}));
  clat.SetFinal(1, CompactLatticeWeight(LatticeWeight(0, 1), {}));

  FakeBigram lm;
  // Word 3 is allowed at the start, but no entry allows word 2 after it, so the composition can
  // enter state 4 and not leave it.
  lm.costs = {{{0, 1}, 1.5f}, {{1, 2}, 2.0f}, {{0, 3}, 0.75f}};
  lm.finals = {{2, 0.5f}};  // after word 1 the model is not final

  CompactLattice composed;
  ComposeCompactLatticeDeterministic(clat, &lm, &composed);

  // Word 3 is followed by word 2, which the model lacks after 3: that path
  // goes. Final state 1 is left unfinal by the model.
  const std::multiset<std::pair<std::vector<int>, double>> expected = {
      {{1, 2}, 1 + 2 + 1.5 + 0.5 + 1 + 1 + 2.0 + 0.25 + 0.5 + 0.5},
      {{1, 2}, 3 + 0 + 1.5 + 0.5 + 1 + 1 + 2.0 + 0.25 + 0.5 + 0.5}};
  EXPECT_EQ(WordPaths(composed), expected);
  // The two arcs of word 1 reach one output state; then one epsilon arc.
  const int start = composed.Start();
  // The input has three arcs here. The one with word 3 is missing because it leads to no final
  // state, so dead ends are trimmed from the output.
  ASSERT_EQ(composed.NumArcs(start), 2u);
  fst::ArcIterator<CompactLattice> aiter(composed, start);
  const int first_next = aiter.Value().nextstate;
  aiter.Next();
  // An output state stands for a pair of lattice state and model state. Both arcs lead to lattice
  // state 1 with word 1 as history, so they must share one.
  EXPECT_EQ(aiter.Value().nextstate, first_next);
  EXPECT_EQ(composed.NumArcs(first_next), 1u);
  // A state is final only if both sides are final. Lattice state 1 is, but the model has no final
  // cost after word 1.
  EXPECT_EQ(composed.Final(first_next), CompactLatticeWeight::Zero());
  // Weights keep their strings; the epsilon arc passes unchanged.
  fst::ArcIterator<CompactLattice> eps(composed, first_next);
  EXPECT_EQ(eps.Value().weight, CArc(0, 0.5, 0, 1, 0).weight);
  // The model was never asked for label 0.
  EXPECT_EQ(std::count(lm.asked.begin(), lm.asked.end(), 0), 0);
  // Keeps the count above from passing merely because nothing was asked at all.
  EXPECT_FALSE(lm.asked.empty());

  // Nothing is asked of the model for a lattice without start state.
  FakeBigram unused;
  // Starts out as a full lattice, so that finding no states afterwards proves the output was
  // cleared.
  CompactLattice out = clat;
  ComposeCompactLatticeDeterministic(CompactLattice(), &unused, &out);
  EXPECT_EQ(out.NumStates(), 0);
  EXPECT_TRUE(unused.asked.empty());
}


namespace confidence {

// The weights are read as plain numbers and not as costs: an arc holds its posterior, and the
// final state holds the log of the sum over all paths.
typedef fst::VectorFst<fst::StdArc> ConfFst;

// The string is empty, as the confidence tests look at labels and costs and have no use for
// frames.
CompactLatticeWeight CW(float graph, float acoustic) {
  return CompactLatticeWeight(LatticeWeight(graph, acoustic), {});
}

// log sum over `values` of exp(value).
double LogSumExp(const std::vector<double>& values) {
  // Taking out the largest value first makes the largest exponential 1, so nothing overflows:
  // {1000, 1000} gives 1000 + log 2. Without values the result stays -infinity and the
  // subtraction, which would give NaN, is skipped.
  double hi = -kInf;
  for (double v : values) hi = std::max(hi, v);
  if (hi == -kInf) return hi;
  double sum = 0;
  for (double v : values) sum += std::exp(v - hi);
  return hi + std::log(sum);
}

// A path's score is the scale times its cost, with no change of sign: a positive scale favours
// costly paths, a negative one cheap paths, and 0 treats them alike. The posterior of an arc is
// the share of exp(score) that passes through it.
TEST(ConfidenceTest, ArcPosteriorsEqualPathEnumeration) {
  for (double scale : {0.01, 1.0, 0.0, -0.5}) {
    for (unsigned seed = 1; seed <= 100; ++seed) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " seed " << seed);
      std::mt19937 rng(seed);
      std::vector<int32_t> times;
      // Not const, because ComputeConfidenceFst may add a final state to the lattice. Paths and
      // arc counts are therefore gathered before the call.
      CompactLattice clat = RandomCompactLattice(&rng, &times);
      const int n = clat.NumStates();
      std::vector<std::vector<Path>> to_state(n);
      PathsFrom(clat, 0,
                [](const CompactLatticeWeight& w) {
                  return Cost(w.Weight());
                },
                Path(), &to_state);
      // Complete paths with their scores; final states as pseudo-arcs
      // (state, -1) to compare with the arcs into the new final state.
      std::vector<double> scores;
      std::map<std::pair<int, int>, std::vector<double>> through;
      for (int s = 0; s < n; ++s) {
        if (clat.Final(s) == CompactLatticeWeight::Zero()) continue;
        for (const Path& p : to_state[s]) {
          const double score = scale * (p.cost + Cost(clat.Final(s).Weight()));
          scores.push_back(score);
          for (const auto& arc : p.arcs) through[arc].push_back(score);
          // A path ending in s will later use the new arc from s to the added final state. That
          // arc has no position yet, so -1 stands in for it.
          through[{s, -1}].push_back(score);
        }
      }
      const double total = LogSumExp(scores);
      // Remembers how many arcs each state had, so that an arc at or beyond this position can be
      // recognised as one added by the call.
      std::vector<size_t> num_arcs(n);
      for (int s = 0; s < n; ++s) num_arcs[s] = clat.NumArcs(s);

      ConfFst conf;
      kaldi::ComputeConfidenceFst(scale, &clat, &conf);
      ASSERT_EQ(conf.NumStates(), n + 1);  // the last state is final
      ASSERT_EQ(conf.Start(), 0);
      // State n is the added one, numbered right after the old states. Its final value is the log
      // total itself, without a change of sign.
      EXPECT_NEAR(conf.Final(n).Value(), total, 1e-5);
      for (int s = 0; s < n; ++s) {
        EXPECT_EQ(conf.Final(s), fst::TropicalWeight::Zero());
        // Both lattices are compared after the call, so the count on each side includes the added
        // arc. It must hold before the two iterators can move in step.
        ASSERT_EQ(conf.NumArcs(s), clat.NumArcs(s));
        fst::ArcIterator<CompactLattice> citer(clat, s);
        for (fst::ArcIterator<ConfFst> aiter(conf, s); !aiter.Done();
             aiter.Next(), citer.Next()) {
          const int index = static_cast<int>(aiter.Position());
          const fst::StdArc& arc = aiter.Value();
          EXPECT_EQ(arc.ilabel, citer.Value().ilabel);
          EXPECT_EQ(arc.olabel, citer.Value().olabel);
          EXPECT_EQ(arc.nextstate, citer.Value().nextstate);
          const bool to_final = index >= static_cast<int>(num_arcs[s]);
          const auto key = std::make_pair(s, to_final ? -1 : index);
          const double want =
              through.count(key) ? std::exp(LogSumExp(through[key]) - total)
                                  : 0.0;
          EXPECT_NEAR(arc.weight.Value(), want, 1e-5)
              << "state " << s << " arc " << index;
        }
      }
    }
  }
}

TEST(ConfidenceTest, LinearLatticeAndSingleFinalState) {
  // One path 0 -> 1 -> 2 with final weight (1, 1): a new final state 3.
  CompactLattice clat;
  for (int s = 0; s < 3; ++s) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CompactLatticeArc(4, 4, CW(2, 3), 1));
  clat.AddArc(1, CompactLatticeArc(5, 5, CW(0.5, 1.5), 2));
  clat.SetFinal(2, CW(1, 1));
  ConfFst conf;
  kaldi::ComputeConfidenceFst(0.01, &clat, &conf);
  ASSERT_EQ(conf.NumStates(), 4);
  // The path costs 5 + 2 + 2 = 9, the last 2 being the final weight, and the scale turns this into
  // 0.09.
  EXPECT_FLOAT_EQ(conf.Final(3).Value(), 0.01f * 9);
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(conf.NumArcs(s), 1u);
    EXPECT_NEAR(fst::ArcIterator<ConfFst>(conf, s).Value().weight.Value(), 1.0,
                1e-6);
  }
  // The lattice itself now ends in the new state by a label-0 arc.
  EXPECT_EQ(clat.Final(2), CompactLatticeWeight::Zero());
  EXPECT_EQ(clat.Final(3), CompactLatticeWeight::One());
  const CompactLatticeArc& last = fst::ArcIterator<CompactLattice>(clat, 2).Value();
  EXPECT_EQ(last.ilabel, 0);
  EXPECT_EQ(last.weight, CW(1, 1));

  // A final state of weight One without arcs is kept: no new state.
  CompactLattice one;
  one.AddState();
  one.AddState();
  one.SetStart(0);
  one.AddArc(0, CompactLatticeArc(4, 4, CW(2, 3), 1));
  one.SetFinal(1, CompactLatticeWeight::One());
  // The return value is the number of the single final state, here the existing state 1.
  EXPECT_EQ(fst::CreateSuperFinal(&one), 1);
  kaldi::ComputeConfidenceFst(1.0, &one, &conf);
  EXPECT_EQ(conf.NumStates(), 2);
  EXPECT_FLOAT_EQ(conf.Final(1).Value(), 5.0f);
  // A final string makes the weight differ from One: a new state.
  one.SetFinal(1, CompactLatticeWeight(LatticeWeight::One(), {3}));
  // State 1 can no longer serve as the single final state, so the next free number, 2, is
  // returned.
  EXPECT_EQ(fst::CreateSuperFinal(&one), 2);
}

// A scale of 0 gives each path the score 0 and so the same share, which turns posteriors into path
// counts: a, b c and d c are three paths.
TEST(ConfidenceTest, TwoFinalStatesAndScaleZero) {
  // 0 -a-> 1 (final), 0 -b-> 2 -c-> 3 (final), 0 -d-> 2.
  CompactLattice clat;
  for (int s = 0; s < 4; ++s) clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CompactLatticeArc(1, 1, CW(1, 0), 1));
  clat.AddArc(0, CompactLatticeArc(2, 2, CW(0, 2), 2));
  clat.AddArc(0, CompactLatticeArc(4, 4, CW(3, 3), 2));
  clat.AddArc(2, CompactLatticeArc(3, 3, CW(1, 1), 3));
  clat.SetFinal(1, CW(0.5, 0));
  clat.SetFinal(3, CW(0, 0.25));
  ConfFst conf;
  kaldi::ComputeConfidenceFst(0.0, &clat, &conf);
  ASSERT_EQ(conf.NumStates(), 5);
  auto arc_weight = [&](int s, int index) {
    fst::ArcIterator<ConfFst> aiter(conf, s);
    aiter.Seek(index);
    return aiter.Value().weight.Value();
  };
  // Three paths: fractions 1/3 for a, b and d, 2/3 for c.
  EXPECT_NEAR(arc_weight(0, 0), 1.0 / 3, 1e-6);
  EXPECT_NEAR(arc_weight(0, 1), 1.0 / 3, 1e-6);
  EXPECT_NEAR(arc_weight(0, 2), 1.0 / 3, 1e-6);
  EXPECT_NEAR(arc_weight(2, 0), 2.0 / 3, 1e-6);
  // Ending in state 1 or state 3: label-0 arcs into state 4 summing to 1.
  const float end1 = arc_weight(1, 0), end3 = arc_weight(3, 0);
  EXPECT_EQ(fst::ArcIterator<ConfFst>(conf, 1).Value().ilabel, 0);
  EXPECT_EQ(fst::ArcIterator<ConfFst>(conf, 3).Value().nextstate, 4);
  EXPECT_NEAR(end1 + end3, 1.0, 1e-6);
  EXPECT_NEAR(end1, 1.0 / 3, 1e-6);
  // Three paths of weight exp(0) = 1 add up to 3, and the final state holds its log.
  EXPECT_FLOAT_EQ(conf.Final(4).Value(), std::log(3.0f));
}

TEST(ConfidenceTest, EmptyLattice) {
  CompactLattice clat;
  // The two states added below must be gone afterwards, which shows that the output is rebuilt
  // rather than extended.
  ConfFst conf;
  conf.AddState();
  conf.AddState();
  kaldi::ComputeConfidenceFst(0.01, &clat, &conf);
  ASSERT_EQ(conf.NumStates(), 1);
  EXPECT_EQ(conf.Start(), 0);
  EXPECT_EQ(conf.Final(0).Value(), 0.0f);
  EXPECT_EQ(conf.NumArcs(0), 0u);
  std::vector<float> values = {9};
  // No words to match counts as success, while the next call asks for a word that no arc carries.
  // The values are cleared in both cases.
  EXPECT_TRUE(kaldi::GetLinearConfidenceByInput(conf, {}, &values));
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(kaldi::GetLinearConfidenceByInput(conf, {1}, &values));
  EXPECT_TRUE(values.empty());
}

TEST(ConfidenceTest, LinearConfidenceByInput) {
  // State 0: word 5 (0.7) to 1, word 5 again (0.1) to 2, word 6 (0.2) to 2.
  // State 1: word 9 to 3, label 0 to non-final 4 (0.2), label 0 to final 5
  // (0.6), label 0 to final 5 (0.05). State 3: only word arcs.
  ConfFst conf;
  for (int s = 0; s < 6; ++s) conf.AddState();
  conf.SetStart(0);
  conf.SetFinal(5, 1.5f);
  // Two arcs of state 0 carry word 5. The cases below expect the first in arc order, so the arc
  // with 0.1 is not tried even when a later word fails.
  conf.AddArc(0, fst::StdArc(5, 5, 0.7f, 1));
  conf.AddArc(0, fst::StdArc(5, 5, 0.1f, 2));
  conf.AddArc(0, fst::StdArc(6, 6, 0.2f, 2));
  conf.AddArc(1, fst::StdArc(9, 9, 0.1f, 3));
  conf.AddArc(1, fst::StdArc(0, 0, 0.2f, 4));
  conf.AddArc(1, fst::StdArc(0, 0, 0.6f, 5));
  conf.AddArc(1, fst::StdArc(0, 0, 0.05f, 5));
  conf.AddArc(3, fst::StdArc(7, 7, 1.0f, 5));
  struct Case {
    std::vector<int32_t> words;
    bool matched;
    std::vector<float> values;
  };
  // Each word adds the value of its arc. After the last word the label-0 arcs of the state reached
  // add theirs, up to the first that enters a final state. For {5} that is 0.7, then 0.2 to state
  // 4 and 0.6 to state 5; the 0.05 comes too late. When a word is not found, the values gathered
  // so far remain. The word 65536 + 5 would look like 5 if labels were cut to 16 bits.
  const std::vector<Case> cases = {
      {{5}, true, {0.7f, 0.2f, 0.6f}},  // stops at the arc reaching a final
      {{6}, true, {0.2f}},              // a state without arcs
      {{5, 9}, true, {0.7f, 0.1f}},     // word arcs skipped, no label 0
      {{}, true, {}},
      {{7}, false, {}},
      {{5, 8}, false, {0.7f}},
      {{5, 9, 7, 1}, false, {0.7f, 0.1f, 1.0f}},
      {{65536 + 5}, false, {}},
  };
  for (const Case& c : cases) {
    // Must not show up in the result: the function clears the vector before it adds values, also
    // when the first word fails.
    std::vector<float> values = {42};
    EXPECT_EQ(kaldi::GetLinearConfidenceByInput(conf, c.words, &values),
              c.matched)
        << testing::PrintToString(c.words);
    EXPECT_EQ(values, c.values) << testing::PrintToString(c.words);
  }
}

}  // namespace confidence

}  // namespace
}  // namespace kaldi

// The CLG search's beam, tested from the side that prunes: on random graphs
// with ordinary beams, what the search keeps after each frame is compared
// with a reference that unrolls the graph's HMM positions over the frames
// (in double precision) and applies each stage's beam with the reference's
// own bests.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/decoder/clg_decoder.h"
#include "engine/decoder/clg_graphs_for_test.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/lattice/lattice_for_test.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {
namespace dcd {
namespace {

using fst_test::ArcRow;
using test_support::ScriptedDecodable;

constexpr double kPruneInf = std::numeric_limits<double>::infinity();
// Float sums of the search against double sums of the reference.
constexpr double kPruneSlack = 1e-2;
constexpr int kPruneLabels = 4;     // emitting HMM labels 1..4
constexpr float kPruneHmmWeight = 0.2f;

// A random CLG graph of `n` states: two or three emitting arcs out of every
// state (HMM label 1..4, graph weight in [0, 2), each arc its own word so the
// search's arcs can be told apart), a few epsilon arcs to higher states,
// some final states.
std::vector<ArcRow> RandomPruneGraph(int n, std::mt19937* rng) {
  std::vector<ArcRow> arcs;
  std::uniform_real_distribution<float> weight(0.0f, 2.0f);
  int word = 1;
  for (int s = 0; s < n; ++s) {
    for (int k = 2 + static_cast<int>((*rng)() % 2); k > 0; --k) {
      arcs.push_back({s, 1 + static_cast<int>((*rng)() % kPruneLabels), word++,
                      weight(*rng), static_cast<int>((*rng)() % n)});
    }
    if (s + 1 < n && (*rng)() % 3 == 0) {
      arcs.push_back({s, 0, 0, weight(*rng),
                      s + 1 + static_cast<int>((*rng)() % (n - s - 1))});
    }
  }
  return arcs;
}

// What the reference says about one frame (after its epsilon pass).
struct PruneFrame {
  std::vector<double> unpruned_state;  // by graph state
  std::vector<double> kept_state;      // +inf unless surely active
  std::vector<double> unpruned_arc;    // lowest position cost, by arc row
  std::vector<double> kept_arc;        // +inf unless surely active
  std::vector<bool> excluded_arc;      // can hold no token in this frame
  double arc_bound = kPruneInf;        // no active arc or state above it
};

// The reference search. Position 1 of an emitting arc takes the entering
// token, position 2 takes over from position 1 or keeps its own; a token
// leaves from either; epsilon arcs are relaxed to a fixed point. Each stage
// keeps what lies strictly within the stage's unpruned best + beam (less a
// slack): the search's own cutoffs never lie below these, since its bests
// are costs of real paths. The upper bounds use the least cost among the
// surely kept nodes, which bounds the search's own best from above.
class PruneReference {
 public:
  PruneReference(const std::vector<ArcRow>& arcs, int num_states, double beam)
      : arcs_(arcs), n_(num_states), beam_(beam) {}

  PruneFrame Start() {
    std::vector<double> start(n_, kPruneInf);
    start[0] = 0.0;
    PruneFrame f;
    f.unpruned_state = Closure(start, kPruneInf);
    const double best = Min(f.unpruned_state);
    f.kept_state = Closure(start, best + beam_ - kPruneSlack);
    f.unpruned_arc.assign(arcs_.size(), kPruneInf);
    f.kept_arc.assign(arcs_.size(), kPruneInf);
    f.excluded_arc.assign(arcs_.size(), false);
    const std::vector<double> none(arcs_.size(), kPruneInf);
    Remember(f, none, none, none, none, kPruneInf);
    return f;
  }

  PruneFrame Frame(const kaldi::MatrixBase<float>& scores, int t) {
    const PruneFrame& before = last_;
    const double state_best = Min(before.unpruned_state);
    PruneFrame f;
    f.unpruned_arc.assign(arcs_.size(), kPruneInf);
    f.kept_arc.assign(arcs_.size(), kPruneInf);
    f.excluded_arc.assign(arcs_.size(), false);
    std::vector<double> u1(arcs_.size(), kPruneInf), u2 = u1, k1 = u1, k2 = u1;
    for (size_t i = 0; i < arcs_.size(); ++i) {
      const ArcRow& a = arcs_[i];
      if (a.ilabel == 0) continue;
      const int first = (a.ilabel - 1) * 2 + 1;
      const double step1 = kPruneHmmWeight - scores(t, first);
      const double step2 = kPruneHmmWeight - scores(t, first + 1);
      const double entry = before.unpruned_state[a.from] + a.weight;
      u1[i] = entry + step1;
      u2[i] = std::min(u1_[i], u2_[i]) + step2;
      const double kept_entry = before.kept_state[a.from] + a.weight;
      if (kept_entry < state_best + beam_ - kPruneSlack) {
        k1[i] = kept_entry + step1;
      }
      k2[i] = std::min(k1_[i], k2_[i]) + step2;
      f.unpruned_arc[i] = std::min(u1[i], u2[i]);
      // No entry from a state beyond the search's cutoff and no token of
      // the frame before: the arc cannot be active.
      f.excluded_arc[i] =
          entry > last_state_bound_ + beam_ + kPruneSlack &&
          !(before.unpruned_arc[i] <= last_arc_bound_ + beam_ + kPruneSlack);
    }
    const double arc_best = Min(f.unpruned_arc);
    std::vector<double> exits(n_, kPruneInf);
    std::vector<double> kept_exits(n_, kPruneInf);
    double kept_best = kPruneInf;
    for (size_t i = 0; i < arcs_.size(); ++i) {
      const ArcRow& a = arcs_[i];
      if (a.ilabel == 0) continue;
      exits[a.to] = std::min(exits[a.to], f.unpruned_arc[i]);
      const double kept = std::min(k1[i], k2[i]);
      if (kept < arc_best + beam_ - kPruneSlack) {
        f.kept_arc[i] = kept;
        kept_exits[a.to] = std::min(kept_exits[a.to], kept);
        kept_best = std::min(kept_best, kept);
      } else {
        k1[i] = k2[i] = kPruneInf;
      }
    }
    f.unpruned_state = Closure(exits, kPruneInf);
    f.kept_state = Closure(kept_exits, Min(f.unpruned_state) + beam_ -
                                           kPruneSlack);
    f.arc_bound = kept_best + beam_ + kPruneSlack;
    Remember(f, u1, u2, k1, k2, kept_best);
    return f;
  }

 private:
  // Keeps what the next frame starts from: the frame, the unpruned (u) and
  // surely kept (k) costs of each arc's positions 1 and 2, and the least
  // kept arc cost.
  void Remember(const PruneFrame& f, const std::vector<double>& u1,
                const std::vector<double>& u2, const std::vector<double>& k1,
                const std::vector<double>& k2, double kept_arc_best) {
    u1_ = u1;
    u2_ = u2;
    k1_ = k1;
    k2_ = k2;
    last_ = f;
    last_state_bound_ = Min(f.kept_state);
    last_arc_bound_ = kept_arc_best;
  }

  static double Min(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  }

  // Relaxes the epsilon arcs, crossing one only when the arrival lies below
  // `cutoff`.
  std::vector<double> Closure(std::vector<double> d, double cutoff) const {
    for (bool changed = true; changed;) {
      changed = false;
      for (const ArcRow& a : arcs_) {
        if (a.ilabel != 0) continue;
        const double arrival = d[a.from] + a.weight;
        if (arrival < cutoff && arrival < d[a.to] - 1e-9) {
          d[a.to] = arrival;
          changed = true;
        }
      }
    }
    return d;
  }

  const std::vector<ArcRow>& arcs_;
  const int n_;
  const double beam_;
  std::vector<double> u1_, u2_, k1_, k2_;  // positions 1 and 2 of each arc
  PruneFrame last_;
  double last_state_bound_ = kPruneInf;  // bounds the search's best state
  double last_arc_bound_ = kPruneInf;    // bounds the search's best arc
};

// Counts of what the comparison met, so that a case which prunes nothing
// shows up.
struct PruneSeen {
  int pruned = 0;    // a node the unpruned search reaches, absent here
  int excluded = 0;  // an arc the reference excludes
};

void ComparePruneFrame(const ClgDecoder& decoder,
                       const std::vector<ArcRow>& arcs, const PruneFrame& ref,
                       PruneSeen* seen) {
  // The search's arcs by arc row (each emitting arc has its own word).
  std::vector<const SearchArc*> active(arcs.size(), nullptr);
  for (const SearchArc* arc : decoder.active_arcs_) {
    ASSERT_NE(arc, nullptr);
    for (size_t i = 0; i < arcs.size(); ++i) {
      if (arcs[i].ilabel != 0 && arcs[i].olabel == arc->olabel) {
        ASSERT_EQ(arcs[i].from, arc->src_state->state_id);
        active[i] = arc;
      }
    }
  }
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (arcs[i].ilabel == 0) continue;
    SCOPED_TRACE(testing::Message() << "arc row " << i);
    const SearchArc* arc = active[i];
    if (ref.kept_arc[i] < kPruneInf) {
      ASSERT_NE(arc, nullptr) << "cost " << ref.kept_arc[i];
    }
    if (ref.excluded_arc[i]) {
      ++seen->excluded;
      EXPECT_EQ(arc, nullptr) << "unpruned cost " << ref.unpruned_arc[i];
    }
    if (arc == nullptr) {
      if (ref.unpruned_arc[i] < kPruneInf) ++seen->pruned;
      continue;
    }
    double lowest = kPruneInf;
    for (int k = 0; k <= arc->num_states; ++k) {
      if (!arc->tokens[k].IsEmpty()) {
        lowest = std::min<double>(lowest, arc->tokens[k].cost);
      }
    }
    EXPECT_LE(lowest, ref.kept_arc[i] + kPruneSlack);
    EXPECT_GE(lowest, ref.unpruned_arc[i] - kPruneSlack);
    EXPECT_LE(lowest, ref.arc_bound);
  }
  std::vector<double> state_cost(ref.kept_state.size(), kPruneInf);
  for (const SearchState* state : decoder.active_states_) {
    if (state == nullptr) continue;
    state_cost[state->state_id] = state->token.cost;
  }
  for (size_t s = 0; s < state_cost.size(); ++s) {
    SCOPED_TRACE(testing::Message() << "state " << s);
    if (ref.kept_state[s] < kPruneInf) {
      ASSERT_LE(state_cost[s], ref.kept_state[s] + kPruneSlack);
    }
    if (state_cost[s] == kPruneInf) {
      if (ref.unpruned_state[s] < kPruneInf) ++seen->pruned;
      continue;
    }
    EXPECT_GE(state_cost[s], ref.unpruned_state[s] - kPruneSlack);
    EXPECT_LT(state_cost[s], ref.arc_bound);
  }
}

TEST(ClgDecoderPruningTest, BeamKeepsWhatLiesWithinItAndDropsTheRest) {
  std::unique_ptr<HMMTransitionModel> hmm =
      clg_test::MakeHmmModel(kPruneLabels, 3, kPruneHmmWeight);
  ASSERT_NE(hmm, nullptr);
  lattice_test::WordCostRescorer rescorer{{}};
  std::mt19937 rng(17);
  constexpr int kFrames = 25;
  for (float beam : {16.0f, 10.0f, 6.0f, 3.0f}) {
    PruneSeen seen;
    for (int trial = 0; trial < 12; ++trial) {
      SCOPED_TRACE(testing::Message() << "beam " << beam << " trial " << trial);
      const int n = 4 + static_cast<int>(rng() % 5);
      const std::vector<ArcRow> arcs = RandomPruneGraph(n, &rng);
      auto graph = std::make_shared<fst::StdVectorFst>(
          fst_test::Make(n, arcs, {{n - 1, 0.0f}}));
      // Scores spread widely enough for every beam to prune.
      std::uniform_real_distribution<float> score(-9.0f, -0.1f);
      kaldi::Matrix<float> scores(kFrames, 2 * kPruneLabels + 1);
      for (int t = 0; t < kFrames; ++t) {
        for (int c = 1; c <= 2 * kPruneLabels; ++c) scores(t, c) = score(rng);
      }
      SearchOptions opts;  // default max-arcs and look-ahead do not bind
      opts.cbeam = beam;
      ScriptedDecodable decodable(scores);
      ClgDecoder decoder(*hmm, opts, graph, &rescorer, nullptr);
      decoder.SetDecodable(&decodable);
      PruneReference reference(arcs, n, beam);
      ASSERT_TRUE(decoder.BeginDecode());
      ComparePruneFrame(decoder, arcs, reference.Start(), &seen);
      for (int t = 0; t < kFrames; ++t) {
        SCOPED_TRACE(testing::Message() << "frame " << t);
        decoder.AdvanceDecoding(1);
        ComparePruneFrame(decoder, arcs, reference.Frame(scores, t), &seen);
        if (HasFatalFailure()) return;
      }
    }
    // Every beam pruned something and met arcs that it must exclude.
    EXPECT_GT(seen.pruned, 0) << "beam " << beam;
    EXPECT_GT(seen.excluded, 0) << "beam " << beam;
  }
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar

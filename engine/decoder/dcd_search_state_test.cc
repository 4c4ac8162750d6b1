/*
 * Checks how a search state is built from one graph state, how tokens enter its arcs and leave
 * them for another state, and how the state keeps its place in the caller's active list. The state
 * tests follow the decoder's order of calls: Init on a small hand-made graph and HMM model, then a
 * token through Activate or SetToken, then ExpandIntoArcs. The arc tests need neither graph nor
 * model and fill the token positions by hand. Token origins are mostly marker pointers compared
 * for identity; the last test uses a real lattice, because there the step is recorded in it. Fatal
 * conditions are tested as process exits with code 1.
 */
#include "engine/decoder/dcd_search_state.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/decoder/clg_graphs_for_test.h"
#include "engine/decoder/search_token_for_test.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/hmm/hmm_model_for_test.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/lattice/lattice.h"
#include "engine/lattice/lattice_for_test.h"
#include "engine/util/hmm_util.h"

namespace zelvar {
namespace dcd {
namespace {

using fst_test::Make;

using clg_test::kInf;

// googletest constructs a fresh fixture for each test, so a test may change opts_ or replace hmm_
// without affecting the next one.
class SearchStateTest : public testing::Test {
 protected:
  void SetUp() override {
    // Labels: 0 epsilon HMM, 1 and 2 three-position chains, 3 epsilon HMM.
    hmm_ = clg_test::MakeHmmModel(2, 3, 0.0f, 1);
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference hmm_
    // without checking it.
    ASSERT_NE(hmm_, nullptr);
  }
  std::unique_ptr<HMMTransitionModel> hmm_;
  SearchOptions opts_;
};

TEST_F(SearchStateTest, InitSplitsEpsilonAndEmittingArcs) {
  // State 0: emitting (1, word 7, 1.5) to 1, epsilon (0, 0, 0.25) to 2,
  // emitting (2, 0, 2.0) to 2, epsilon HMM label 3 (word 8, 0.5) to 1.
  const fst::StdVectorFst graph = Make(3,
                                       {{0, 1, 7, 1.5f, 1},
                                        {0, 0, 0, 0.25f, 2},
                                        {0, 2, 0, 2.0f, 2},
                                        {0, 3, 8, 0.5f, 1}},
                                       {{2, 3.0f}});
  // Nonzero, so that the table shows which arcs pay it: the emitting weights become 1.5 + 0.5 = 2
  // and 2 + 0.5 = 2.5, while the epsilon arcs keep 0.25 and 0.5. These values are exact in binary,
  // which is why the floats can be compared for equality.
  opts_.insertion_penalty = 0.5f;
  SearchState state;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  EXPECT_EQ(state.state_id, 0);
  EXPECT_EQ(state.index, SearchState::kNoIndex);
  EXPECT_FALSE(state.HasToken());
  ASSERT_EQ(state.emitting_arcs.size, 2u);
  ASSERT_EQ(state.epsilon_arcs.size, 2u);
  // The graph interleaves the two kinds of arc; within each array they keep their graph order. The
  // table refers to arcs inside the state's own storage, so the state must not be rebuilt while it
  // is in use.
  const struct {
    const SearchArc& arc;
    int ilabel, olabel, nextstate;
    float weight;
    int num_states;
  } cases[] = {
      {state.emitting_arcs[0], 1, 7, 1, 1.5f + 0.5f, 2},
      {state.emitting_arcs[1], 2, 0, 2, 2.0f + 0.5f, 2},
      {state.epsilon_arcs[0], 0, 0, 2, 0.25f, 0},
      {state.epsilon_arcs[1], 3, 8, 1, 0.5f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arc.ToString());
    EXPECT_EQ(c.arc.ilabel, c.ilabel);
    EXPECT_EQ(c.arc.olabel, c.olabel);
    EXPECT_EQ(c.arc.nextstate, c.nextstate);
    EXPECT_EQ(c.arc.weight, c.weight);
    EXPECT_EQ(c.arc.num_states, c.num_states);
    EXPECT_EQ(c.arc.exit_weight, 0.0f);
    EXPECT_EQ(c.arc.src_state, &state);
    EXPECT_FALSE(c.arc.active);
    EXPECT_FALSE(c.arc.HasActiveTokens());
  }
  // The weight printed is the stored one, with the insertion penalty already added, and not the
  // graph's 1.5.
  EXPECT_EQ(state.emitting_arcs[0].ToString(), "1 7 2 1");
  // For a state without a final weight the field takes the graph library's infinity, not the 2^31
  // used for empty tokens. A test for non-final states has to cover both values.
  EXPECT_EQ(state.final_weight, fst::StdArc::Weight::Zero().Value());
  SearchState final_state;
  ASSERT_TRUE(final_state.Init(graph, *hmm_, opts_, 2));
  EXPECT_EQ(final_state.final_weight, 3.0f);
  EXPECT_EQ(final_state.emitting_arcs.size, 0u);
}

// Each arc knows from the HMM model whether it carries speech: not an
// epsilon arc, not one of the silence phone's HMMs (here 2 and 3, not 1),
// every other emitting one. The CTC blank self-loop carries none.
TEST_F(SearchStateTest, InitMarksTheArcsThatCarrySpeech) {
  // Replaces the fixture's model with one of three emitting HMMs, so the second epsilon HMM moves
  // from label 3 to label 4.
  hmm_ = clg_test::MakeHmmModel(3, 3, 0.0f, 1, {2, 3});
  ASSERT_NE(hmm_, nullptr);
  const fst::StdVectorFst graph = Make(
      2,
      {{0, 1, 7, 0.0f, 1}, {0, 2, 0, 0.0f, 1}, {0, 3, 0, 0.0f, 1},
       {0, 0, 0, 0.0f, 1}, {0, 4, 8, 0.0f, 1}},
      {});
  opts_.ctc_model = true;
  SearchState state;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  std::vector<std::pair<int, bool>> speech;  // (ilabel, carries speech)
  for (const SearchArc& arc : state.emitting_arcs) {
    speech.emplace_back(arc.ilabel, arc.carries_speech);
  }
  for (const SearchArc& arc : state.epsilon_arcs) {
    speech.emplace_back(arc.ilabel, arc.carries_speech);
  }
  // Emitting arcs come first, led by the blank self-loop, then the epsilon arcs. Label 1 appears
  // twice with different answers: the self-loop carries no speech, the graph's own arc does. The
  // flag therefore cannot be derived from the input label alone.
  const std::vector<std::pair<int, bool>> expected = {
      {1, false}, {1, true}, {2, false}, {3, false}, {0, false}, {4, false}};
  EXPECT_EQ(speech, expected);
}

TEST_F(SearchStateTest, ReinitKeepsStorageAndReplacesArcs) {
  const fst::StdVectorFst graph =
      Make(2, {{0, 1, 0, 1.0f, 1}, {0, 2, 0, 1.0f, 1}, {1, 0, 0, 0.0f, 0}},
           {});
  SearchState state;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  // Graph state 0 has two emitting arcs, so storage exists before the second Init. That call only
  // sets the size to 0 and keeps the block, so an arc pointer taken before a rebuild refers to
  // storage that later arcs will reuse.
  const SearchArc* storage = state.emitting_arcs.data;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 1));  // only epsilon arcs
  EXPECT_EQ(state.emitting_arcs.size, 0u);
  EXPECT_EQ(state.emitting_arcs.data, storage);
  EXPECT_EQ(state.epsilon_arcs.size, 1u);
  EXPECT_FALSE(state.HasActiveArcs());
}

TEST_F(SearchStateTest, CtcModelAddsASelfLoopToEveryState) {
  const fst::StdVectorFst graph = Make(1, {}, {{0, 0.0f}});
  opts_.ctc_model = true;
  // Large enough to show up in the weight if the self-loop were charged like a graph arc.
  opts_.insertion_penalty = 2.0f;
  SearchState state;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  ASSERT_EQ(state.emitting_arcs.size, 1u);
  const SearchArc& loop = state.emitting_arcs[0];
  EXPECT_EQ(loop.ilabel, 1);
  EXPECT_EQ(loop.olabel, 0);
  EXPECT_EQ(loop.nextstate, 0);
  EXPECT_EQ(loop.weight, 0.0f);  // no insertion penalty on the self-loop
  // The loop has one position whatever the model says of label 1: an ordinary arc with that label
  // gets two positions from this same model.
  EXPECT_EQ(loop.num_states, 1);
  EXPECT_EQ(loop.src_state, &state);
}

// Zero is the boundary of the check. Such a loop cannot lower a token's cost, whereas a negative
// one would make it cheaper on every pass through the epsilon arcs.
TEST_F(SearchStateTest, EpsilonSelfLoopOfWeightZeroIsAccepted) {
  const fst::StdVectorFst graph = Make(1, {{0, 0, 0, 0.0f, 0}}, {});
  SearchState state;
  EXPECT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  EXPECT_EQ(state.epsilon_arcs.size, 1u);
}

// The arc-type file that the grammar compiler writes for phone 1 of the
// committed transition model: the epsilon HMM and one left-to-right HMM with
// self-loops over transition ids, two HMMs. A graph from another build may
// carry input labels past them: Init answers false for such an arc, whether
// the label is the HMM count, a little or far beyond; label 1 builds its
// arc.
TEST_F(SearchStateTest, InitRefusesLabelsBeyondTheArcTypeFilesHmms) {
  kaldi::hmm_test::CentralPhoneTree tree;
  MakeArcTypeOpts arc_type_opts;
  arc_type_opts.use_transition_ids = true;
  std::vector<int> disambig, types, collected;
  std::vector<fst::StdVectorFst*> hmms;
  HMMUtil::MakeArcTypes({{}, {0, 1, 0}}, tree,
                        kaldi::hmm_test::CommittedModel(), arc_type_opts,
                        &disambig, &hmms, &types, &collected);
  const std::string path = fst_test::TempPath("arc-types-two-hmms.arcs");
  const bool written =
      HMMUtil::WriteArcTypesAsFsts(path, hmms, collected, false);
  // The HMMs belong to the caller. They are deleted before the write result is asserted, because a
  // failing ASSERT returns from the test at once and would leak them.
  for (fst::StdVectorFst* f : hmms) delete f;
  ASSERT_TRUE(written);
  std::unique_ptr<HMMTransitionModel> two(
      HMMTransitionModel::ReadFsts(path, 1.0f));
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->NumLabels(), 2);
  // With two HMMs the valid labels are 0 and 1, so 2 is the first one out of range; 65535 is the
  // largest value that the arc's 16-bit ilabel can hold.
  for (const int label : {1, 2, 3, 100, 65535}) {
    SCOPED_TRACE(label);
    const fst::StdVectorFst graph =
        Make(2, {{0, label, 1, 0.0f, 1}}, {{1, 0.0f}});
    SearchState state;
    EXPECT_EQ(state.Init(graph, *two, opts_, 0), label == 1);
    if (label == 1) {
      ASSERT_EQ(state.emitting_arcs.size, 1u);
      EXPECT_EQ(state.emitting_arcs[0].num_states, 3);
      EXPECT_TRUE(state.emitting_arcs[0].exits_at_end);
    } else {
      // A refused label leaves no half-built arc behind in either array.
      EXPECT_EQ(state.emitting_arcs.size + state.epsilon_arcs.size, 0u);
    }
  }
}

TEST_F(SearchStateTest, NegativeEpsilonSelfLoopIsFatal) {
  const fst::StdVectorFst graph = Make(1, {{0, 0, 0, -0.5f, 0}}, {});
  SearchState state;
  // The statement runs in a child process, whose exit code and stderr output are matched; the
  // state in this process is not changed by it.
  EXPECT_EXIT(state.Init(graph, *hmm_, opts_, 0), testing::ExitedWithCode(1),
              "Negative epsilon cycle detected!");
}

// Builds an arc whose position k + 1 holds costs[k]; token 0 stays empty. At most three costs fit,
// as the arc has four tokens. A cost of kInf leaves its position empty.
SearchArc ArcWithCosts(std::vector<float> costs, float exit_weight = 0.0f) {
  SearchArc arc{};
  // Zero initialization gives null pointers but a cost of 0, which is not an empty token; this
  // sets the costs to 2^31.
  arc.ClearTokens();
  arc.num_states = static_cast<uint8_t>(costs.size());
  arc.exit_weight = exit_weight;
  for (size_t k = 0; k < costs.size(); ++k) {
    if (costs[k] < kInf) {
      arc.tokens[k + 1] = TokenTpl{Ptr(static_cast<int>(k) + 1), costs[k]};
    }
  }
  return arc;
}

TEST(SearchArcTest, ExitTokenAndCost) {
  // exits_at_end is false here, so the minimum over the positions decides. For {5, 5, 7} with exit
  // weight 1, the exit token is token 1 at 5 + 1 = 6, but the exit cost is min(5, 5 + 1, 7 + 1) =
  // 5. For {9, 4, 7} with 0.5 both give 4 + 0.5 = 4.5, since token 2 wins either way.
  const struct {
    const char* name;
    std::vector<float> costs;
    float exit_weight;
    LatticeState* state;
    float cost;
    float exit_cost;
  } cases[] = {
      {"equal costs pick the lowest index", {5, 5, 7}, 0.0f, Ptr(1), 5, 5},
      {"cheapest position", {9, 4, 7}, 0.5f, Ptr(2), 4.5f, 4.5f},
      // Token 1 leaves without the exit weight in the exit cost.
      {"exit weight", {5, 5, 7}, 1.0f, Ptr(1), 6, 5},
      {"one position", {3}, 1.0f, Ptr(1), 4, 3},
      {"empty positions", {kInf, kInf, kInf}, 0.0f, nullptr, kInf, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchArc arc = ArcWithCosts(c.costs, c.exit_weight);
    const TokenTpl t = arc.GetExitToken();
    EXPECT_EQ(StateOf(t), c.state);
    EXPECT_EQ(t.cost, c.cost);
    EXPECT_EQ(arc.GetExitCost(), c.exit_cost);
  }
  // With no positions the entry token is also the exit token, so an epsilon arc passes token 0
  // straight on.
  SearchArc epsilon = ArcWithCosts({});
  epsilon.tokens[0] = TokenTpl{Ptr(9), 2.0f};
  EXPECT_EQ(StateOf(epsilon.GetExitToken()), Ptr(9));
  EXPECT_TRUE(epsilon.HasActiveTokens());
  epsilon.Deactivate();
  EXPECT_FALSE(epsilon.HasActiveTokens());
  SearchArc cleared = ArcWithCosts({1, 2});
  cleared.Clear();
  EXPECT_EQ(cleared.nextstate, -1);
  EXPECT_EQ(cleared.weight, kInf);
  EXPECT_EQ(cleared.num_states, 0);
  EXPECT_FALSE(cleared.HasActiveTokens());
}

TEST_F(SearchStateTest, ExpandIntoArcsEntersOnlyBelowTheCutoff) {
  const fst::StdVectorFst graph =
      Make(2, {{0, 1, 0, 1.0f, 1}, {0, 2, 0, 3.0f, 1}}, {});
  SearchState state;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  std::vector<SearchState*> active_states;
  state.Activate(TokenTpl{Ptr(1), 2.0f}, &active_states);
  std::vector<SearchArc*> active_arcs;
  // Entry costs 3 and 5; a cutoff of 5 (equal to the second) enters one.
  EXPECT_EQ(state.ExpandIntoArcs(opts_, 5.0f, &active_arcs), 3.0f);
  ASSERT_EQ(active_arcs.size(), 1u);
  EXPECT_EQ(active_arcs[0], &state.emitting_arcs[0]);
  EXPECT_TRUE(state.emitting_arcs[0].active);
  EXPECT_EQ(StateOf(state.emitting_arcs[0].tokens[0]), Ptr(1));
  EXPECT_EQ(state.emitting_arcs[0].tokens[0].cost, 3.0f);
  EXPECT_FALSE(state.emitting_arcs[1].active);
  // A second, cheaper entry keeps the arc listed once and lowers token 0; a
  // dearer one leaves token 0 alone.
  state.token = TokenTpl{Ptr(2), 1.0f};
  // Entry costs are now 1 + 1 = 2 and 1 + 3 = 4. The first replaces the 3 held by arc 0, which is
  // already listed; the second activates arc 1, so the list grows from one to two.
  EXPECT_EQ(state.ExpandIntoArcs(opts_, 100.0f, &active_arcs), 2.0f);
  EXPECT_EQ(active_arcs.size(), 2u);
  EXPECT_EQ(StateOf(state.emitting_arcs[0].tokens[0]), Ptr(2));
  // Assigned directly, because SetToken would refuse a token dearer than the current one. The
  // entry costs 51 and 53 pass the cutoff but do not beat the 2 and 4 already in the arcs.
  state.token = TokenTpl{Ptr(3), 50.0f};
  state.ExpandIntoArcs(opts_, 100.0f, &active_arcs);
  EXPECT_EQ(active_arcs.size(), 2u);
  EXPECT_EQ(StateOf(state.emitting_arcs[0].tokens[0]), Ptr(2));
  EXPECT_TRUE(state.HasActiveArcs());
}

TEST_F(SearchStateTest, ActivateAndDeactivateKeepTheListInvariants) {
  const fst::StdVectorFst graph = Make(3, {}, {});
  SearchState a, b;
  ASSERT_TRUE(a.Init(graph, *hmm_, opts_, 0));
  ASSERT_TRUE(b.Init(graph, *hmm_, opts_, 1));
  std::vector<SearchState*> active;
  a.Activate(TokenTpl{Ptr(1), 4.0f}, &active);
  EXPECT_EQ(b.SetToken(TokenTpl{Ptr(2), 6.0f}, 0, &active), 6.0f);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[a.index], &a);
  EXPECT_EQ(active[b.index], &b);
  // Entering again: cheaper tokens replace, dearer ones do not, and the
  // state stays at its position.
  a.Activate(TokenTpl{Ptr(3), 3.0f}, &active);
  EXPECT_EQ(b.SetToken(TokenTpl{Ptr(4), 7.0f}, 0, &active), 6.0f);
  EXPECT_EQ(active.size(), 2u);
  EXPECT_EQ(StateOf(a.token), Ptr(3));
  EXPECT_EQ(StateOf(b.token), Ptr(2));
  // The entry is nulled, not erased: erasing it would move b from position 1 to 0 while b.index
  // still said 1. Whoever walks the list has to skip null entries.
  a.Deactivate(&active);
  EXPECT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0], nullptr);
  EXPECT_EQ(a.index, SearchState::kNoIndex);
  EXPECT_FALSE(a.HasToken());
  EXPECT_EQ(a.token.cost, kInf);
  std::deque<SearchState*> queue;
  b.AddToEpsQueue(&queue);
  // AddToEpsQueue reads this bit but does not set it; without this line the second call would
  // append b again.
  b.in_eps_queue = 1;
  b.AddToEpsQueue(&queue);
  EXPECT_EQ(queue.size(), 1u);
  b.gc_mark = 1;
  // Clear receives no list, so it cannot null the entry at b's old position; Deactivate is the
  // call that does.
  b.Clear();
  EXPECT_EQ(b.state_id, -1);
  EXPECT_EQ(b.index, SearchState::kNoIndex);
  EXPECT_EQ(b.gc_mark, 0u);
  EXPECT_EQ(b.in_eps_queue, 0u);
  EXPECT_FALSE(b.HasToken());
}

TEST_F(SearchStateTest, ActivateAtTheWrongPositionIsFatal) {
  const fst::StdVectorFst graph = Make(1, {}, {});
  SearchState state;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  std::vector<SearchState*> active;
  state.Activate(TokenTpl{Ptr(1), 4.0f}, &active);
  // Breaks the invariant by hand: the state still holds its token and index 0, but the list no
  // longer has it there.
  active[0] = nullptr;
  EXPECT_EXIT(state.Activate(TokenTpl{Ptr(2), 1.0f}, &active),
              testing::ExitedWithCode(1),
              "Active state not in the correct position");
}

TEST_F(SearchStateTest, DumpInfoReportsCountsAndIndex) {
  const fst::StdVectorFst graph =
      Make(2, {{0, 1, 0, 1.0f, 1}, {0, 0, 0, 1.0f, 1}}, {});
  SearchState state;
  ASSERT_TRUE(state.Init(graph, *hmm_, opts_, 0));
  testing::internal::CaptureStderr();
  state.DumpInfo();
  const std::string log = testing::internal::GetCapturedStderr();
  // A state in no list is logged with index -1, although the field holds kNoIndex. Searching for a
  // substring leaves room for whatever the logger puts before the message.
  EXPECT_NE(log.find("SearchState : 0\n\t# emitting arcs 1\n\t# epsilon arcs "
                     "1\n\tIndex -1"),
            std::string::npos)
      << log;
}

TEST_F(SearchStateTest, SetTokenFromAnArcRecordsTheStepInTheLattice) {
  const fst::StdVectorFst graph = Make(2, {{0, 1, 0, 1.0f, 1}}, {});
  // Declared before the lattice, which receives its address, and so destroyed after it.
  lattice_test::WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, opts_);
  LatticeState* start = lattice.CreateStartState(0);
  SearchState dest;
  ASSERT_TRUE(dest.Init(graph, *hmm_, opts_, 1));
  // Position 1 is empty and position 2 costs 6 with no exit weight, so the exit cost is 6. The
  // marker pointer is then replaced by a real lattice state, which the recorded step needs as its
  // predecessor.
  SearchArc arc = ArcWithCosts({kInf, 6.0f});
  arc.tokens[2].lattice_state = start;
  // Does not count towards the arrival cost, which stays 6 below: ExpandIntoArcs already added the
  // graph weight when the token entered the arc.
  arc.weight = 1.0f;
  arc.nextstate = 1;
  std::vector<SearchState*> active;
  // An exit cost equal to the cutoff: nothing happens.
  const auto refused = dest.SetToken(arc, opts_, 3, 6.0f, &active, &lattice);
  EXPECT_EQ(refused.first, kInf);
  EXPECT_EQ(refused.second, kInf);
  EXPECT_FALSE(dest.HasToken());
  EXPECT_TRUE(active.empty());
  // Only the start state is there: a refused arrival creates no lattice state.
  EXPECT_EQ(lattice.used_list_.size(), 1u);
  // Below the cutoff: a lattice state for frame 3 and graph state 1.
  const auto r = dest.SetToken(arc, opts_, 3, 6.5f, &active, &lattice);
  EXPECT_EQ(r.first, 6.0f);
  EXPECT_EQ(r.second, 6.0f);
  ASSERT_TRUE(dest.HasToken());
  EXPECT_EQ(dest.token.cost, 6.0f);
  EXPECT_EQ(dest.token.lattice_state->frame_, 3);
  EXPECT_EQ(dest.token.lattice_state->graph_state_, 1);
  EXPECT_EQ(dest.token.lattice_state->best_prev_, start);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(dest.index, 0u);
  // A second arrival keeps the lattice state and the list entry.
  LatticeState* first = dest.token.lattice_state;
  // A cheaper arrival in the same frame lowers the best cost of the existing lattice state from 6
  // to 4, and the state's token cost follows it.
  arc.tokens[2].cost = 4.0f;
  dest.SetToken(arc, opts_, 3, 6.5f, &active, &lattice);
  EXPECT_EQ(StateOf(dest.token), first);
  EXPECT_EQ(dest.token.cost, 4.0f);
  EXPECT_EQ(active.size(), 1u);
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar

#include "engine/decoder/clg_decoder.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/decoder/clg_graphs_for_test.h"
#include "engine/decoder/decoder_graphs_for_test.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fstext-utils.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/lattice/lattice.h"
#include "engine/lattice/lattice_for_test.h"
#include "engine/rescorer/kenlm_rescorer.h"
#include "lm/arpa_for_test.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {
namespace dcd {
namespace {

using fst_test::ArcRow;
using fst_test::Make;
using test_support::ScriptedDecodable;

using clg_test::kInf;

// The toy CLG: labels 1..3 are left-to-right HMMs of three positions
// (decodable indices 1..6), label 0 and label 4 epsilon HMMs. It has a word
// self-loop, back-off epsilon arcs, an epsilon self-loop of weight 0, an
// epsilon cycle and a final state.
const std::vector<ArcRow> kToyArcs = {
    {0, 1, 10, 0.5f, 1}, {0, 2, 11, 1.0f, 2}, {0, 0, 0, 0.25f, 3},
    {1, 3, 12, 0.3f, 1}, {1, 1, 0, 0.2f, 4},  {1, 0, 0, 1.5f, 0},
    {2, 2, 0, 0.1f, 4},  {2, 0, 0, 0.3f, 3},  {2, 4, 14, 0.6f, 1},
    {3, 3, 13, 0.7f, 0}, {3, 0, 0, 0.0f, 3},  {4, 2, 0, 0.2f, 0},
    {4, 0, 0, 0.4f, 1},
};
constexpr float kHmmWeight = 0.2f;

std::shared_ptr<const fst::StdFst> ToyGraph() {
  return std::make_shared<fst::StdVectorFst>(Make(5, kToyArcs, {{4, 0.5f}}));
}

kaldi::Matrix<float> RandomScores(int frames, int seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> score(-5.0f, -0.1f);
  kaldi::Matrix<float> m(frames, 7);
  for (int t = 0; t < frames; ++t) {
    for (int c = 0; c < 7; ++c) m(t, c) = score(rng);
  }
  return m;
}

// An independent Viterbi over the search's topology: a state's cost lives
// one frame; an HMM's position 1 takes the entering token, position 2 takes
// over from position 1 or keeps its own (the self-loop); a token leaves
// from either position; epsilon arcs are relaxed to a fixed point.
class ViterbiReference {
 public:
  ViterbiReference(const std::vector<ArcRow>& arcs, int num_states,
                   const dcd::HMMTransitionModel& hmm)
      : arcs_(arcs), hmm_(hmm), pos1_(arcs.size(), kInf),
        pos2_(arcs.size(), kInf), words1_(arcs.size()), words2_(arcs.size()),
        states_(num_states, kInf), words_(num_states) {
    states_[0] = 0.0f;
    Closure();
  }

  float Best() const {
    return static_cast<float>(
        *std::min_element(states_.begin(), states_.end()));
  }
  // The words of the best state's best path.
  std::vector<int> BestWords() const {
    return words_[std::min_element(states_.begin(), states_.end()) -
                  states_.begin()];
  }

  void Frame(const kaldi::MatrixBase<float>& scores, int t) {
    std::vector<double> next(states_.size(), kInf);
    std::vector<std::vector<int>> next_words(states_.size());
    for (size_t i = 0; i < arcs_.size(); ++i) {
      const ArcRow& a = arcs_[i];
      if (hmm_.IsNonEmitting(a.ilabel)) continue;
      const int first = (a.ilabel - 1) * 2 + 1;
      const double entry = states_[a.from] + a.weight;
      const bool from1 = pos1_[i] <= pos2_[i];
      const double before = from1 ? pos1_[i] : pos2_[i];
      words2_[i] = from1 ? words1_[i] : words2_[i];
      pos2_[i] = before >= kInf
                     ? kInf
                     : before + kHmmWeight - scores(t, first + 1);
      pos1_[i] = entry >= kInf ? kInf : entry + kHmmWeight - scores(t, first);
      words1_[i] = words_[a.from];
      const bool exit1 = pos1_[i] <= pos2_[i];
      const double exit = exit1 ? pos1_[i] : pos2_[i];
      if (exit < next[a.to]) {
        next[a.to] = exit;
        next_words[a.to] = exit1 ? words1_[i] : words2_[i];
        if (a.olabel != 0) next_words[a.to].push_back(a.olabel);
      }
    }
    states_ = next;
    words_ = next_words;
    Closure();
  }

 private:
  void Closure() {
    for (bool changed = true; changed;) {
      changed = false;
      for (const ArcRow& a : arcs_) {
        if (!hmm_.IsNonEmitting(a.ilabel) || states_[a.from] >= kInf) continue;
        const double d = states_[a.from] + a.weight;
        if (d < states_[a.to] - 1e-9) {
          states_[a.to] = d;
          words_[a.to] = words_[a.from];
          if (a.olabel != 0) words_[a.to].push_back(a.olabel);
          changed = true;
        }
      }
    }
  }

  const std::vector<ArcRow>& arcs_;
  const dcd::HMMTransitionModel& hmm_;
  std::vector<double> pos1_, pos2_;
  std::vector<std::vector<int>> words1_, words2_;
  std::vector<double> states_;
  std::vector<std::vector<int>> words_;
};

class ClgDecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    hmm_ = clg_test::MakeHmmModel(3, 3, kHmmWeight, 1);
    ASSERT_NE(hmm_, nullptr);
    opts_.cbeam = 1e6f;
  }
  std::unique_ptr<ClgDecoder> MakeDecoder(
      std::shared_ptr<const fst::StdFst> graph = ToyGraph()) {
    return std::make_unique<ClgDecoder>(*hmm_, opts_, std::move(graph),
                                        &rescorer_, nullptr);
  }

  std::unique_ptr<HMMTransitionModel> hmm_;
  SearchOptions opts_;
  lattice_test::WordCostRescorer rescorer_{{}};
};

TEST_F(ClgDecoderTest, BestCostFollowsAnIndependentViterbi) {
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    const kaldi::Matrix<float> scores = RandomScores(40, seed);
    ScriptedDecodable decodable(scores);
    std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
    decoder->SetDecodable(&decodable);
    ViterbiReference reference(kToyArcs, 5, *hmm_);
    ASSERT_TRUE(decoder->BeginDecode());
    EXPECT_NEAR(decoder->best_cost_, reference.Best(), 1e-4);
    for (int t = 0; t < 40; ++t) {
      decoder->AdvanceDecoding(1);
      reference.Frame(scores, t);
      ASSERT_NEAR(decoder->best_cost_, reference.Best(), 1e-3) << "frame " << t;
    }
    EXPECT_EQ(decoder->NumFramesDecoded(), 40);
    decoder->AdvanceDecoding(5);  // input ended
    EXPECT_EQ(decoder->NumFramesDecoded(), 40);
  }
}

class CountingDecodable : public ScriptedDecodable {
 public:
  using ScriptedDecodable::ScriptedDecodable;
  bool IsLastFrame(int frame) override {
    asked.push_back(frame);
    return ScriptedDecodable::IsLastFrame(frame);
  }
  std::vector<int> asked;
};

TEST_F(ClgDecoderTest, AdvanceDecodingZeroStillAsksTheDecodable) {
  CountingDecodable decodable(RandomScores(5, 4));
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  decoder->SetDecodable(&decodable);
  ASSERT_TRUE(decoder->BeginDecode());
  EXPECT_TRUE(decoder->AdvanceDecoding(0));
  EXPECT_EQ(decodable.asked, std::vector<int>{-1});
  EXPECT_EQ(decoder->NumFramesDecoded(), 0);
  decoder->AdvanceDecoding(2);
  // Asked again before the third iteration stops it.
  EXPECT_EQ(decodable.asked, (std::vector<int>{-1, -1, 0, 1}));
  EXPECT_EQ(decoder->NumFramesDecoded(), 2);
}

TEST_F(ClgDecoderTest, PeriodicCollectionRunsInFramesOfThePeriod) {
  opts_.gc_period = 25;
  ScriptedDecodable decodable(RandomScores(80, 5));
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  decoder->SetDecodable(&decodable);
  ASSERT_TRUE(decoder->BeginDecode());
  const int saved = FLAGS_v;
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  decoder->AdvanceDecoding(80);
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  std::vector<int> frames;
  for (size_t at = log.find("Performing GC at frame "); at != std::string::npos;
       at = log.find("Performing GC at frame ", at + 1)) {
    frames.push_back(std::stoi(log.substr(at + 23)));
  }
  EXPECT_EQ(frames, (std::vector<int>{24, 49, 74}));
}

// Five active arcs whose lowest token costs are 1..5 (entry tokens only,
// so none leaves its HMM).
std::vector<SearchArc> ArcsCosting(const std::vector<float>& costs) {
  std::vector<SearchArc> arcs(costs.size());
  for (size_t i = 0; i < costs.size(); ++i) {
    arcs[i] = SearchArc{};
    arcs[i].ClearTokens();
    arcs[i].num_states = 2;
    arcs[i].active = true;
    arcs[i].tokens[0] =
        TokenTpl{reinterpret_cast<LatticeState*>(0x1000), costs[i]};
  }
  return arcs;
}

TEST_F(ClgDecoderTest, BandKeepsTheArcsUpToTheMaxArcsPlusFirstCost) {
  opts_.max_arcs = 2;
  opts_.cbeam = 10.0f;
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  std::vector<SearchArc> arcs = ArcsCosting({4, 1, 5, 3, 2});
  for (SearchArc& arc : arcs) decoder->active_arcs_.push_back(&arc);
  decoder->band_cutoff_ = 1.0f + 10.0f;
  EXPECT_EQ(decoder->ComputeBand(), 3.0f);
  decoder->ExpandActiveArcs_BandPruning();
  EXPECT_EQ(decoder->band_cutoff_, 3.0f);
  decoder->ExpandActiveArcs_ListCompaction();
  std::vector<float> kept;
  for (const SearchArc* arc : decoder->active_arcs_) {
    kept.push_back(arc->tokens[0].cost);
  }
  EXPECT_EQ(kept, (std::vector<float>{1, 3, 2}));  // order kept
  EXPECT_FALSE(arcs[0].active);
  EXPECT_FALSE(arcs[2].active);
  EXPECT_TRUE(arcs[3].active);
  decoder->active_arcs_.clear();
}

TEST_F(ClgDecoderTest, ArcEqualToTheBandCutoffIsDroppedInExpansion) {
  opts_.cbeam = 2.0f;
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  // Label 1 with weight 0.2 on its first position and a score of 0.2 there:
  // an entry token of cost c gives c.
  kaldi::Matrix<float> scores(1, 7);
  scores(0, 1) = kHmmWeight;
  ScriptedDecodable decodable(scores);
  ASSERT_FALSE(decodable.IsLastFrame(-1));
  decoder->SetDecodable(&decodable);
  std::vector<SearchArc> arcs = ArcsCosting({5.0f, 7.0f, 6.5f});
  for (SearchArc& arc : arcs) {
    arc.ilabel = 1;
    decoder->active_arcs_.push_back(&arc);
  }
  decoder->arc_costs_.resize(3);
  const auto [best, worst, slot] = decoder->ExpandActiveArcs_ArcExpansion(0, 3);
  EXPECT_EQ(best, 5.0f);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(worst, 6.5f);
  EXPECT_EQ(decoder->band_cutoff_, 7.0f);
  EXPECT_EQ(decoder->active_arcs_[1], nullptr);  // 7 is not below 7
  EXPECT_FALSE(arcs[1].active);
  EXPECT_EQ(decoder->active_arcs_[2], &arcs[2]);
  decoder->active_arcs_.clear();
}

// A graph whose start state has two epsilon arcs to states 1 and 2, each of
// which has an epsilon arc onwards (to 3 and 4).
std::shared_ptr<const fst::StdFst> EpsilonFan(float weight) {
  return std::make_shared<fst::StdVectorFst>(Make(
      5,
      {{0, 0, 0, 0.5f, 1}, {0, 0, 0, 0.5f, 2}, {1, 0, 0, weight, 3},
       {2, 0, 0, weight, 4}, {3, 1, 0, 0.0f, 0}, {4, 1, 0, 0.0f, 0}},
      {}));
}

std::vector<int> ActiveStateIds(const ClgDecoder& decoder) {
  std::vector<int> ids;
  for (const SearchState* s : decoder.active_states_) {
    if (s != nullptr) ids.push_back(s->state_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(ClgDecoderTest, MaxCyclesZeroExpandsOneQueuedState) {
  opts_.max_cycles = 0;
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder(EpsilonFan(0.5f));
  ASSERT_TRUE(decoder->BeginDecode());
  // Only the start state was expanded: states 1 and 2 were reached, their
  // arcs were not crossed.
  EXPECT_EQ(ActiveStateIds(*decoder), (std::vector<int>{0, 1, 2}));
  for (const SearchState* s : decoder->active_states_) {
    EXPECT_EQ(s->in_eps_queue, 0u);
  }
  opts_.max_cycles = 2147483647;
  std::unique_ptr<ClgDecoder> full = MakeDecoder(EpsilonFan(0.5f));
  ASSERT_TRUE(full->BeginDecode());
  EXPECT_EQ(ActiveStateIds(*full), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(full->best_cost_, 0.0f);
}

TEST_F(ClgDecoderTest, PruneEpsOffCrossesEpsilonArcsBeyondTheBeam) {
  opts_.cbeam = 1.0f;
  for (bool prune : {true, false}) {
    SCOPED_TRACE(prune);
    opts_.prune_eps = prune;
    std::unique_ptr<ClgDecoder> decoder = MakeDecoder(EpsilonFan(0.25f));
    ASSERT_TRUE(decoder->BeginDecode());
    // 0 -> 1, 2 at 0.5 (within the beam of 1); onwards at 0.75 (within).
    EXPECT_EQ(ActiveStateIds(*decoder), (std::vector<int>{0, 1, 2, 3, 4}));
    std::unique_ptr<ClgDecoder> far = MakeDecoder(EpsilonFan(5.0f));
    ASSERT_TRUE(far->BeginDecode());
    // States 3 and 4 cost 5.5: beyond best + beam, reached only without
    // epsilon pruning; a queued state beyond the beam is still skipped.
    const std::vector<int> expected =
        prune ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1, 2, 3, 4};
    EXPECT_EQ(ActiveStateIds(*far), expected);
  }
}

TEST_F(ClgDecoderTest, EpsilonSelfLoopOfWeightZeroEndsThePass) {
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder(
      std::make_shared<fst::StdVectorFst>(Make(1, {{0, 0, 0, 0.0f, 0}}, {})));
  EXPECT_TRUE(decoder->BeginDecode());  // returns: the pass ended
  EXPECT_EQ(ActiveStateIds(*decoder), std::vector<int>{0});
}

TEST_F(ClgDecoderTest, CollectionFreesUnmarkedStatesWithoutEpsilonArcs) {
  opts_.gc_period = 0;
  ScriptedDecodable decodable(RandomScores(10, 6));
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  decoder->SetDecodable(&decodable);
  ASSERT_TRUE(decoder->BeginDecode());
  decoder->AdvanceDecoding(10);
  ASSERT_EQ(decoder->search_hash_.size(), 5u);
  // Without active arcs nothing is marked: states 0..4 all have epsilon
  // arcs in the toy graph, so they all stay.
  std::vector<SearchArc*> saved;
  saved.swap(decoder->active_arcs_);
  for (SearchArc* arc : saved) arc->Deactivate();
  decoder->Gc();
  EXPECT_EQ(decoder->search_hash_.size(), 5u);
  EXPECT_TRUE(decoder->lattice_->used_list_.empty());

  // A chain without epsilon arcs: every state goes.
  auto chain = std::make_shared<fst::StdVectorFst>(
      Make(3, {{0, 1, 0, 0.0f, 1}, {1, 1, 0, 0.0f, 2}, {2, 1, 0, 0.0f, 2}},
           {{2, 0.0f}}));
  std::unique_ptr<ClgDecoder> plain = MakeDecoder(chain);
  ScriptedDecodable more(RandomScores(6, 7));
  plain->SetDecodable(&more);
  ASSERT_TRUE(plain->BeginDecode());
  plain->AdvanceDecoding(6);
  EXPECT_EQ(plain->search_hash_.size(), 3u);
  plain->Gc();  // active arcs mark their source states
  EXPECT_GE(plain->search_hash_.size(), 1u);
  saved.clear();
  saved.swap(plain->active_arcs_);
  for (SearchArc* arc : saved) arc->Deactivate();
  plain->Gc();
  EXPECT_TRUE(plain->search_hash_.empty());
  EXPECT_EQ(plain->num_allocs_ - plain->num_frees_, 0);
}

TEST_F(ClgDecoderTest, SearchPoolReusesTheMostRecentlyFreedState) {
  opts_.use_search_pool = true;
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  SearchState* a = decoder->FindSearchState(1);
  SearchState* b = decoder->FindSearchState(2);
  EXPECT_EQ(decoder->FindSearchState(1), a);  // cached
  decoder->search_hash_.erase(1);
  decoder->search_hash_.erase(2);
  decoder->FreeSearchState(a);
  decoder->FreeSearchState(b);
  EXPECT_EQ(decoder->state_pool_.size(), 2u);
  SearchState* reused = decoder->FindSearchState(3);
  EXPECT_EQ(reused, b);
  EXPECT_EQ(reused->state_id, 3);
  EXPECT_EQ(decoder->num_allocs_, 3);
  EXPECT_EQ(decoder->num_frees_, 2);
}

TEST_F(ClgDecoderTest, ForceToGraphStartAfterCleanUpPassesTheAllocationCheck) {
  ScriptedDecodable decodable(RandomScores(10, 8));
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  decoder->SetDecodable(&decodable);
  ASSERT_TRUE(decoder->BeginDecode());
  decoder->AdvanceDecoding(4);
  decoder->CleanUp();
  ScriptedDecodable next_utterance(RandomScores(10, 9));
  decoder->SetDecodable(&next_utterance);
  EXPECT_EQ(decoder->NumFramesDecoded(), 0);
  EXPECT_EQ(decoder->frame_, -1);
  ASSERT_TRUE(decoder->BeginDecode());
  EXPECT_TRUE(decoder->ForceToGraphStart());
  EXPECT_EQ(decoder->NumFramesDecodedFromForceStart(), 0);
  decoder->AdvanceDecoding(3);
  EXPECT_EQ(decoder->NumFramesDecoded(), 3);
  EXPECT_TRUE(decoder->ForceToGraphStart());
  EXPECT_EQ(decoder->NumFramesDecodedFromForceStart(), 0);
  decoder->AdvanceDecoding(2);
  EXPECT_EQ(decoder->NumFramesDecodedFromForceStart(), 2);
}

TEST_F(ClgDecoderTest, FinalCostsOfTheActiveStates) {
  auto graph = std::make_shared<fst::StdVectorFst>(
      Make(2, {{0, 1, 0, 0.0f, 1}, {1, 1, 0, 0.0f, 1}}, {{1, 2.5f}}));
  kaldi::Matrix<float> scores(3, 7);
  ScriptedDecodable decodable(scores);
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder(graph);
  decoder->SetDecodable(&decodable);
  ASSERT_TRUE(decoder->BeginDecode());
  EXPECT_FALSE(decoder->ReachedFinal());
  EXPECT_EQ(decoder->FinalRelativeCost(), kInf);
  decoder->AdvanceDecoding(1);
  EXPECT_TRUE(decoder->ReachedFinal());
  EXPECT_FLOAT_EQ(decoder->FinalRelativeCost(), 2.5f);
}

TEST_F(ClgDecoderTest, LongDecodingKeepsTheLatticeConsistentAndBounded) {
  opts_.gc_check = true;
  opts_.use_search_pool = true;
  opts_.use_lattice_pool = true;
  opts_.max_lattice_states_cache = 1000;
  opts_.max_rescoring_lattice_states_cache = 1000;
  opts_.cbeam = 12.0f;
  // Rescoring on for a shorter run (tokens follow every history), off for
  // the long one.
  for (const auto& [rescoring, frames] :
       std::vector<std::pair<bool, int>>{{true, 600}, {false, 10000}}) {
    SCOPED_TRACE(rescoring);
    opts_.use_rescoring = rescoring;
    ScriptedDecodable decodable(RandomScores(frames, 9));
    std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
    decoder->SetDecodable(&decodable);
    ASSERT_TRUE(decoder->BeginDecode());
    size_t most_states = 0;
    for (int done = 0; done < frames; done += 100) {
      decoder->AdvanceDecoding(100);
      most_states = std::max(most_states, decoder->search_hash_.size());
      // Between collections the pool holds what the sweeps gave back.
      EXPECT_LE(decoder->lattice_->free_list_.size(), 1000u);
    }
    EXPECT_EQ(decoder->NumFramesDecoded(), frames);
    EXPECT_LE(most_states, 5u);
    EXPECT_LT(decoder->best_cost_, kInf);
    if (rescoring) {
      fst::VectorFst<fst::StatsArc> path;
      decoder->final_mode_ = 3;
      EXPECT_TRUE(decoder->GetBestRescoringPath(&path));
    }
    decoder->CleanUp();
    EXPECT_TRUE(decoder->lattice_->used_list_.empty());
  }
}

// Hand-made active states for the best-state choices: token costs and
// final weights, each with its own lattice state.
class BestStateTest : public ClgDecoderTest {
 protected:
  void SetUp() override {
    ClgDecoderTest::SetUp();
    decoder_ = MakeDecoder();
  }
  void TearDown() override {
    for (auto& s : states_) s->Deactivate(&decoder_->active_states_);
    decoder_->active_states_.clear();
  }
  SearchState* Add(float cost, float final_weight) {
    states_.push_back(std::make_unique<SearchState>());
    SearchState* s = states_.back().get();
    s->state_id = static_cast<int>(states_.size());
    s->final_weight = final_weight;
    LatticeState* l = decoder_->lattice_->AddState(0, s->state_id);
    l->best_cost_ = cost;
    s->Activate(TokenTpl{l, cost}, &decoder_->active_states_);
    return s;
  }
  const float kNotFinal = std::numeric_limits<float>::infinity();
  std::unique_ptr<ClgDecoder> decoder_;
  std::vector<std::unique_ptr<SearchState>> states_;
};

TEST_F(BestStateTest, ChoicesOfTheFourModes) {
  SearchState* a = Add(3.0f, 1.0f);       // 4
  SearchState* b = Add(2.0f, 2.0f);       // 4, later
  SearchState* c = Add(1.0f, kNotFinal);  // best token, not final
  const struct {
    int mode;
    bool allow_non_final;
    SearchState* expected;
  } cases[] = {{0, false, a}, {1, false, a}, {2, false, a}, {3, false, c},
               {3, true, a}};
  for (const auto& k : cases) {
    decoder_->final_mode_ = k.mode;
    opts_.allow_non_final = k.allow_non_final;
    EXPECT_EQ(decoder_->FindBestState(1), k.expected) << k.mode;
  }
  opts_.allow_non_final = false;
  (void)b;
}

TEST_F(BestStateTest, FallbackToNonFinalStatesByMode) {
  Add(5.0f, kNotFinal);
  SearchState* best = Add(2.0f, kNotFinal);
  decoder_->final_mode_ = 1;
  EXPECT_EQ(decoder_->FindBestState(1), nullptr);
  fst::VectorFst<fst::StatsArc> path;
  EXPECT_FALSE(decoder_->GetBestPath(&path, false));
  EXPECT_EQ(path.NumStates(), 0);
  for (int mode : {0, 2, 3}) {
    decoder_->final_mode_ = mode;
    EXPECT_EQ(decoder_->FindBestState(1), best) << mode;
  }
}

TEST_F(BestStateTest, NBestLeavesOutTiesAtTheThreshold) {
  std::vector<SearchState*> all;
  for (int i = 0; i < 150; ++i) all.push_back(Add(150.0f - i, 0.0f));
  std::vector<SearchState*> out;
  decoder_->FindNBestState(100, &out);
  // Costs 1 .. 150; the 101st best is 101: states of 1 .. 100 in list order.
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out.front(), all[50]);
  EXPECT_EQ(out.back(), all[149]);
  Add(100.0f, 0.0f);  // a tie with the 100th
  out.clear();
  decoder_->FindNBestState(100, &out);
  EXPECT_EQ(out.size(), 99u);
  out.clear();
  decoder_->FindNBestState(1000, &out);
  EXPECT_EQ(out.size(), 151u);
}

TEST_F(BestStateTest, RawLatticeIsNeverBuilt) {
  fst::VectorFst<kaldi::LatticeArc> lattice;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decoder_->GetRawLattice(&lattice));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  Add(1.0f, 0.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decoder_->GetRawLattice(&lattice));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Generated lattice with 0 arcs 0 states "),
            std::string::npos)
      << log;
}

TEST_F(ClgDecoderTest, BestPathRightAfterBeginDecodeIsEmpty) {
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  ASSERT_TRUE(decoder->BeginDecode());
  fst::VectorFst<fst::StatsArc> path;
  path.AddState();
  EXPECT_FALSE(decoder->GetBestPath(&path, false));
  EXPECT_EQ(path.NumStates(), 1);  // as it was
}

TEST_F(ClgDecoderTest, BestPathCarriesTheWordsAndCostsOfTheReference) {
  for (int seed : {11, 12, 13}) {
    SCOPED_TRACE(seed);
    const kaldi::Matrix<float> scores = RandomScores(30, seed);
    ScriptedDecodable decodable(scores);
    std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
    decoder->SetDecodable(&decodable);
    ViterbiReference reference(kToyArcs, 5, *hmm_);
    ASSERT_TRUE(decoder->BeginDecode());
    decoder->AdvanceDecoding(30);
    for (int t = 0; t < 30; ++t) reference.Frame(scores, t);
    decoder->final_mode_ = 3;
    fst::VectorFst<fst::StatsArc> path;
    ASSERT_TRUE(decoder->GetBestPath(&path, false));
    float total = 0.0f;
    int last_frame = 0;
    std::vector<int> words;
    int s = path.Start();
    while (path.NumArcs(s) > 0) {
      fst::ArcIterator<fst::VectorFst<fst::StatsArc>> it(path, s);
      total += it.Value().weight.Value1() + it.Value().weight.Value2();
      if (it.Value().olabel != 0) words.push_back(it.Value().olabel);
      last_frame = std::max(last_frame, it.Value().weight.Value3());
      s = it.Value().nextstate;
    }
    EXPECT_NEAR(total, reference.Best(), 1e-3);
    const SearchState* best = decoder->FindBestState(1);
    EXPECT_FLOAT_EQ(path.Final(s).Value2(),
                    best->token.cost + best->final_weight);
    EXPECT_EQ(last_frame, 29);
    EXPECT_EQ(words, reference.BestWords());
  }
}

// A left-to-right HMM of `loops.size()` emitting states with self-loops, as
// the grammar compiler writes it: state s has a self-loop scoring index
// 2s + 2 and an arc to s + 1 scoring index 2s + 1.
fst::StdVectorFst LoopChain(const std::vector<float>& loops,
                            const std::vector<float>& forwards) {
  std::vector<ArcRow> arcs;
  for (int s = 0; s < static_cast<int>(loops.size()); ++s) {
    arcs.push_back({s, 2 * s + 2, 2 * s + 2, loops[s], s});
    arcs.push_back({s, 2 * s + 1, 2 * s + 1, forwards[s], s + 1});
  }
  const int n = static_cast<int>(loops.size()) + 1;
  return Make(n, arcs, {{n - 1, 0.0f}});
}

// The CLG with every emitting arc replaced by a copy of its HMM, as a graph
// compiled with its HMMs holds it: the arc's weight on the way into the
// copy, its word on the way out, the HMM's arcs scoring decodable index i
// as label i + 1. The CLG's states are final, the copies' states are not:
// a path ends where a word ends.
fst::StdVectorFst ExpandWithHmms(int num_states, const std::vector<ArcRow>& clg,
                                 const std::vector<fst::StdVectorFst>& hmms) {
  fst::StdVectorFst g;
  for (int s = 0; s < num_states; ++s) g.SetFinal(g.AddState(), 0.0f);
  g.SetStart(0);
  for (const ArcRow& a : clg) {
    const fst::StdVectorFst& hmm = hmms[a.ilabel];
    const int first = g.NumStates();
    for (int s = 0; s < hmm.NumStates(); ++s) g.AddState();
    g.AddArc(a.from, fst::StdArc(0, 0, a.weight, first));
    for (int s = 0; s < hmm.NumStates(); ++s) {
      for (fst::ArcIterator<fst::StdVectorFst> it(hmm, s); !it.Done();
           it.Next()) {
        const fst::StdArc& h = it.Value();
        g.AddArc(first + s, fst::StdArc(h.ilabel + 1, 0, h.weight,
                                        first + h.nextstate));
      }
    }
    g.AddArc(first + hmm.NumStates() - 1, fst::StdArc(0, a.olabel, 0.0f, a.to));
  }
  return g;
}

// The expanded graph's best path over frames 0 .. frames - 1 ending where a
// word ends: its cost (2^31 when there is none) and the frame in which each
// of its words ends.
std::pair<float, std::vector<int>> ExpandedBest(
    const fst::StdVectorFst& expanded, const kaldi::Matrix<float>& scores,
    int frames) {
  const fst::StdVectorFst composed =
      kaldi::test_support::ComposeWithFrames(expanded, scores, frames, false);
  fst::StdVectorFst best;
  fst::ShortestPath(composed, &best);
  if (best.Start() == fst::kNoStateId) return {kInf, {}};
  float cost = 0.0f;
  std::vector<int> word_ends;
  int consumed = 0;
  int s = best.Start();
  while (best.NumArcs(s) > 0) {
    fst::ArcIterator<fst::StdVectorFst> it(best, s);
    const fst::StdArc& a = it.Value();
    cost += a.weight.Value();
    if (a.ilabel != 0) ++consumed;
    if (a.olabel != 0) word_ends.push_back(consumed - 1);
    s = a.nextstate;
  }
  return {cost + best.Final(s).Value(), word_ends};
}

// A word whose HMM is a left-to-right chain with self-loops ends only from
// the chain's last position: never fewer frames after it starts than the
// chain has states. The search is checked against the graph with the HMM
// expanded in it, frame by frame (the best cost of a word end, and so the
// earliest one) and over the best path's word ends, for chains of three and
// two states. Each state's self-loop and forward index score alike, as a
// model's transition ids of one state's pdf do.
TEST_F(ClgDecoderTest, SelfLoopChainsEndWordsAsTheExpandedGraph) {
  const std::vector<float> loops = {0.9f, 1.3f, 0.7f};
  const std::vector<float> forwards = {0.4f, 0.6f, 0.2f};
  constexpr int kFrames = 14;
  for (const int emitting : {3, 2}) {
    const std::vector<float> l(loops.begin(), loops.begin() + emitting);
    const std::vector<float> f(forwards.begin(), forwards.begin() + emitting);
    const std::vector<fst::StdVectorFst> hmms = {
        Make(2, {{0, 0, 0, 0.0f, 1}}, {{1, 0.0f}}), LoopChain(l, f)};
    std::vector<fst::StdVectorFst*> owned;
    for (const fst::StdVectorFst& h : hmms) {
      owned.push_back(new fst::StdVectorFst(h));
    }
    owned.push_back(new fst::StdVectorFst(Make(1, {}, {})));  // no silence
    std::unique_ptr<HMMTransitionModel> hmm(
        HMMTransitionModel::FromFsts(owned));
    ASSERT_NE(hmm, nullptr);
    ASSERT_EQ(hmm->Type(1), HMMTransitionModel::kBakisLoops);
    // One state, final, with a word loop: a word starts in the frame after
    // the last one ended.
    const std::vector<ArcRow> clg = {{0, 1, 10, 0.5f, 0}};
    const fst::StdVectorFst expanded = ExpandWithHmms(1, clg, hmms);
    for (const int seed : {31, 32}) {
      SCOPED_TRACE(testing::Message() << emitting << " states, seed " << seed);
      std::mt19937 rng(seed);
      std::uniform_real_distribution<float> draw(-5.0f, -0.1f);
      kaldi::Matrix<float> scores(kFrames, 2 * emitting + 1);
      for (int t = 0; t < kFrames; ++t) {
        for (int s = 0; s < emitting; ++s) {
          scores(t, 2 * s + 1) = scores(t, 2 * s + 2) = draw(rng);
        }
      }
      ScriptedDecodable decodable(scores);
      ClgDecoder decoder(*hmm, opts_,
                         std::make_shared<fst::StdVectorFst>(
                             Make(1, clg, {{0, 0.0f}})),
                         &rescorer_, nullptr);
      decoder.SetDecodable(&decodable);
      ASSERT_TRUE(decoder.BeginDecode());
      int first_end = -1;
      for (int t = 0; t < kFrames; ++t) {
        decoder.AdvanceDecoding(1);
        const float expected = ExpandedBest(expanded, scores, t + 1).first;
        if (expected == kInf) {
          EXPECT_EQ(decoder.best_cost_, kInf) << "frame " << t;
          continue;
        }
        if (first_end < 0) first_end = t;
        EXPECT_NEAR(decoder.best_cost_, expected, 1e-4) << "frame " << t;
      }
      EXPECT_EQ(first_end, emitting - 1);
      fst::VectorFst<fst::StatsArc> path;
      ASSERT_TRUE(decoder.GetBestPath(&path, false));
      std::vector<int> word_ends;
      for (int s = path.Start(); path.NumArcs(s) > 0;) {
        fst::ArcIterator<fst::VectorFst<fst::StatsArc>> it(path, s);
        if (it.Value().olabel != 0) {
          word_ends.push_back(it.Value().weight.Value3());
        }
        s = it.Value().nextstate;
      }
      const std::vector<int> expected_ends =
          ExpandedBest(expanded, scores, kFrames).second;
      EXPECT_EQ(word_ends, expected_ends);
      EXPECT_EQ(word_ends.back(), kFrames - 1);
      for (size_t w = 0; w < word_ends.size(); ++w) {
        const int start = w == 0 ? 0 : word_ends[w - 1] + 1;
        EXPECT_GE(word_ends[w] - start + 1, emitting) << "word " << w;
      }
    }
  }
}

TEST_F(ClgDecoderTest, RescoringOutputsChooseByScaledCost) {
  opts_.use_rescoring = true;
  opts_.rescoring_acoustic_scale = 0.5f;
  const kaldi::Matrix<float> scores = RandomScores(30, 11);
  ScriptedDecodable decodable(scores);
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  decoder->SetDecodable(&decodable);
  ASSERT_TRUE(decoder->BeginDecode());
  decoder->AdvanceDecoding(30);
  decoder->final_mode_ = 3;
  decoder->MakeActiveTokens();  // the lists read below
  // The rescored path ends in the token of lowest scaled cost.
  float lowest = kInf;
  for (const SearchState* st : decoder->active_states_) {
    if (st == nullptr) continue;
    for (const RescoringToken* t : st->token.lattice_state->tokens_) {
      lowest = std::min(lowest, 0.5f * t->am_cost_ + t->lm_cost_);
    }
  }
  fst::VectorFst<kaldi::LatticeArc> rescored;
  ASSERT_TRUE(decoder->GetBestRescoringPath(&rescored));
  float am = 0.0f, lm = 0.0f;
  for (int p = rescored.Start(); rescored.NumArcs(p) > 0;) {
    fst::ArcIterator<fst::VectorFst<kaldi::LatticeArc>> it(rescored, p);
    am += it.Value().weight.Value1();
    lm += it.Value().weight.Value2();
    p = it.Value().nextstate;
  }
  EXPECT_NEAR(0.5f * am + lm, lowest, 1e-3);

  // Every token enters the rescoring lattice at the default beam.
  size_t tokens = 0;
  for (const SearchState* st : decoder->active_states_) {
    if (st != nullptr) tokens += st->token.lattice_state->tokens_.size;
  }
  fst::VectorFst<kaldi::LatticeArc> lattice;
  ASSERT_TRUE(decoder->GetRescoringLattice(&lattice));
  EXPECT_EQ(lattice.NumArcs(lattice.Start()), tokens);
}

// The rescoring lattice stamps the tokens of arcs without speech with no
// frame, whichever arc types the silence phone has: here HMM 3 is the
// silence phone's and HMM 1, which the model of a fixed numbering would
// take for silence, spells word 10. Silence, the word, silence again: the
// rescored path keeps frames for the word's arcs only (the frame in which
// the token leaves the HMM), so word times leave the pauses out.
TEST_F(ClgDecoderTest, RescoredPathStampsSilenceOfAnyArcTypeWithNoFrame) {
  hmm_ = clg_test::MakeHmmModel(3, 3, kHmmWeight, 0, {3});
  ASSERT_NE(hmm_, nullptr);
  opts_.use_rescoring = true;
  // One state: the word's arc and the silence arc, both self-loops.
  const fst::StdVectorFst graph =
      Make(1, {{0, 1, 10, 0.0f, 0}, {0, 3, 0, 0.0f, 0}}, {{0, 0.0f}});
  // Indices 1, 2 score HMM 1, indices 5, 6 HMM 3: frames 0-5 and 10-15
  // silence, frames 6-9 the word.
  constexpr int kFrames = 16;
  kaldi::Matrix<float> scores(kFrames, 7);
  scores.Set(-5.0f);
  for (int t = 0; t < kFrames; ++t) {
    const bool word = t >= 6 && t < 10;
    scores(t, word ? 1 : 5) = -0.1f;
    scores(t, word ? 2 : 6) = -0.1f;
  }
  ScriptedDecodable decodable(scores);
  std::unique_ptr<ClgDecoder> decoder =
      MakeDecoder(std::make_shared<fst::StdVectorFst>(graph));
  decoder->SetDecodable(&decodable);
  ASSERT_TRUE(decoder->BeginDecode());
  decoder->AdvanceDecoding(kFrames);
  decoder->final_mode_ = 3;
  fst::VectorFst<fst::StatsArc> path;
  ASSERT_TRUE(decoder->GetBestRescoringPath(&path));
  std::vector<std::pair<int, int32_t>> steps;  // (word, frame) per arc
  for (int p = path.Start(); path.NumArcs(p) > 0;) {
    fst::ArcIterator<fst::VectorFst<fst::StatsArc>> it(path, p);
    steps.emplace_back(it.Value().olabel, it.Value().weight.Value3());
    p = it.Value().nextstate;
  }
  // The path passes one HMM per frame (a token may leave from position 1).
  std::vector<std::pair<int, int32_t>> expected;
  for (int t = 0; t < kFrames; ++t) {
    expected.emplace_back(t >= 6 && t < 10 ? std::make_pair(10, t)
                                           : std::make_pair(0, kNoFrame));
  }
  EXPECT_EQ(steps, expected);
}

// A CLG whose start state has four word arcs: three (HMM labels 1, 2, 3;
// words 10, 11, 12) share destination 1, the fourth (label 1 again, word
// 13) has destination 2 of its own. Both are final and have no arcs, so
// over two frames every path is one word, position 1 of its HMM at frame 0
// and position 2 at frame 1.
const std::vector<ArcRow> kSharedStartArcs = {
    {0, 1, 10, 0.5f, 1},
    {0, 2, 11, 1.0f, 1},
    {0, 3, 12, 0.25f, 1},
    {0, 1, 13, 0.75f, 2},
};

TEST_F(ClgDecoderTest, NBestOfSharedStartDestinationsHoldsEveryFirstWord) {
  const fst::StdVectorFst graph =
      Make(3, kSharedStartArcs, {{1, 0.5f}, {2, 0.0f}});
  const kaldi::Matrix<float> scores = RandomScores(2, 21);
  // The graph's paths, enumerated: each first word's acoustic cost (the
  // two HMM positions with their weights), and its destination.
  struct Path {
    int word;
    float am;
    int destination;
  };
  std::vector<Path> paths;
  for (fst::ArcIterator<fst::StdVectorFst> it(graph, graph.Start()); !it.Done();
       it.Next()) {
    const fst::StdArc& a = it.Value();
    const int first = (a.ilabel - 1) * 2 + 1;
    paths.push_back({static_cast<int>(a.olabel),
                     2 * kHmmWeight - scores(0, first) - scores(1, first + 1),
                     static_cast<int>(a.nextstate)});
  }
  ASSERT_EQ(paths.size(), 4u);
  // With room for every token, every first word has its path; with two
  // tokens per state, destination 1 keeps its two first words of lowest
  // rescoring cost (the acoustic cost: a first word has no language-model
  // cost), destination 2 its only one.
  std::set<int> cheapest_two;
  {
    std::vector<Path> shared;
    for (const Path& p : paths) {
      if (p.destination == 1) shared.push_back(p);
    }
    std::sort(shared.begin(), shared.end(),
              [](const Path& a, const Path& b) { return a.am < b.am; });
    ASSERT_LT(shared[1].am, shared[2].am);  // no tie at the cut
    cheapest_two = {shared[0].word, shared[1].word};
  }
  const struct {
    int max_tokens, cnbest;
    bool determinize;
    std::set<int> dropped;
  } cases[] = {
      {15, 1, false, {}},
      {15, 3, true, {}},
      {2, 1, false, {10 + 11 + 12 - *cheapest_two.begin() -
                     *cheapest_two.rbegin()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_tokens << " tokens, cnbest "
                                    << c.cnbest);
    opts_.use_rescoring = true;
    opts_.max_token_per_state = c.max_tokens;
    opts_.cnbest = c.cnbest;
    opts_.determinize_lattice_for_clg = c.determinize;
    ScriptedDecodable decodable(scores);
    std::unique_ptr<ClgDecoder> decoder =
        MakeDecoder(std::make_shared<fst::StdVectorFst>(graph));
    decoder->SetDecodable(&decodable);
    ASSERT_TRUE(decoder->BeginDecode());
    decoder->AdvanceDecoding(2);
    decoder->final_mode_ = 3;
    fst::VectorFst<kaldi::LatticeArc> lattice;
    ASSERT_TRUE(decoder->GetRescoringLattice(&lattice));
    std::vector<fst::VectorFst<kaldi::LatticeArc>> nbest;
    fst::NbestAsFsts(lattice, 10, &nbest);
    // Each n-best entry: its words and its acoustic cost.
    std::map<int, float> found;
    for (const fst::VectorFst<kaldi::LatticeArc>& path : nbest) {
      std::vector<int> words;
      kaldi::LatticeWeight weight;
      const bool linear = fst::GetLinearSymbolSequence<kaldi::LatticeArc, int>(
          path, nullptr, &words, &weight);
      ASSERT_TRUE(linear);
      ASSERT_EQ(words.size(), 1u);
      EXPECT_TRUE(found.emplace(words[0], weight.Value1()).second)
          << "word " << words[0] << " twice";
    }
    for (const Path& p : paths) {
      SCOPED_TRACE(p.word);
      if (c.dropped.count(p.word) > 0) {
        EXPECT_EQ(found.count(p.word), 0u);
        continue;
      }
      ASSERT_EQ(found.count(p.word), 1u);
      EXPECT_NEAR(found[p.word], p.am, 1e-4);
    }
    EXPECT_EQ(found.size(), paths.size() - c.dropped.size());
  }
}

// A fixed search with an n-gram rescorer whose results are pinned: 40 words
// of three phones over 12 HMMs, a loop state with every word and 8 history
// states with 6 words each and an epsilon back-off arc; a bigram model with
// every fourth word missing from it (no score) and a score cache small
// enough to evict. Everything is drawn from raw 32-bit generator outputs,
// so the fixture is the same with every standard library.
class PinnedRescoringTest : public ClgDecoderTest {
 protected:
  static constexpr int kPhones = 12;
  static constexpr int kWords = 40;
  static constexpr int kHistories = 8;
  static constexpr int kFrames = 60;

  void SetUp() override {
    ClgDecoderTest::SetUp();
    hmm_ = clg_test::MakeHmmModel(kPhones, 3, kHmmWeight, 1);
    std::mt19937 rng(41);
    // A uniform float in [lo, hi) on a grid of 1/1024 steps.
    auto draw = [&rng](float lo, float hi) {
      return lo + (hi - lo) * static_cast<float>(rng() % 1024) / 1024.0f;
    };
    auto graph = std::make_shared<fst::StdVectorFst>();
    const int loop = graph->AddState();
    graph->SetStart(loop);
    graph->SetFinal(loop, 0.0f);
    std::vector<int> histories;
    for (int h = 0; h < kHistories; ++h) histories.push_back(graph->AddState());
    std::vector<std::array<int, 3>> prons(kWords);
    for (auto& p : prons) {
      for (int& phone : p) phone = 1 + static_cast<int>(rng() % kPhones);
    }
    auto add_word = [&](int from, int w, float g, int to) {
      const int a = graph->AddState();
      const int b = graph->AddState();
      graph->AddArc(from, fst::StdArc(prons[w][0], w + 1, g, a));
      graph->AddArc(a, fst::StdArc(prons[w][1], 0, 0.0f, b));
      graph->AddArc(b, fst::StdArc(prons[w][2], 0, 0.0f, to));
    };
    for (int w = 0; w < kWords; ++w) {
      add_word(loop, w, draw(1.0f, 6.0f), histories[w % kHistories]);
    }
    for (int h : histories) {
      for (int k = 0; k < 6; ++k) {
        const int w = static_cast<int>(rng() % kWords);
        add_word(h, w, draw(0.5f, 3.0f), histories[w % kHistories]);
      }
      graph->AddArc(h, fst::StdArc(0, 0, 1.0f, loop));
    }
    graph_ = graph;

    scores_.Resize(kFrames, 2 * kPhones + 1);
    for (int t = 0; t < kFrames; ++t) {
      for (int c = 0; c < 2 * kPhones + 1; ++c) {
        scores_(t, c) = draw(-6.0f, -0.2f);
      }
    }

    std::vector<std::string> unigrams, bigrams;
    for (int w = 0; w < kWords; ++w) {
      if (w % 4 == 3) continue;
      // Drawn one statement each: the operands of one expression are drawn
      // in an order each compiler chooses. The back-off weight comes first,
      // as the pinned results were made.
      const float backoff = draw(-0.8f, 0.0f);
      const float logprob = draw(-3.0f, -0.5f);
      unigrams.push_back(std::to_string(logprob) + "\tw" + std::to_string(w) +
                         "\t" + std::to_string(backoff));
    }
    std::set<std::pair<int, int>> pairs;
    for (int i = 0; i < 120; ++i) {
      const int a = static_cast<int>(rng() % kWords);
      const int b = static_cast<int>(rng() % kWords);
      if (a % 4 == 3 || b % 4 == 3 || !pairs.insert({a, b}).second) continue;
      bigrams.push_back(std::to_string(draw(-2.0f, -0.1f)) + "\tw" +
                        std::to_string(a) + " w" + std::to_string(b));
    }
    std::string arpa = "\\data\\\nngram 1=" +
                       std::to_string(unigrams.size() + 2) + "\nngram 2=" +
                       std::to_string(bigrams.size()) +
                       "\n\n\\1-grams:\n-99\t<s>\t-0.5\n-1.5\t</s>\n";
    for (const std::string& l : unigrams) arpa += l + "\n";
    arpa += "\n\\2-grams:\n";
    for (const std::string& l : bigrams) arpa += l + "\n";
    arpa += "\n\\end\\\n";
    const std::string path = lm::WriteTempFile("pinned_bigram.arpa", arpa);
    words_.AddSymbol("<eps>", 0);
    for (int w = 0; w < kWords; ++w) {
      words_.AddSymbol("w" + std::to_string(w), w + 1);
    }
    LMRescorerConfig config;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "model_type: 'KenLMRescorer' epoch: 2 kenlm_config { name: "
        "'secondpass' group: 'secondpass' weight: 1 model_path: '" +
            path + "' }",
        &config));
    kenlm_.Init(config, &words_);
    std::remove(path.c_str());

    opts_.cbeam = 9.0f;
    opts_.use_rescoring = true;
    opts_.use_lattice_pool = true;
    opts_.max_lattice_states_cache = 200;
    opts_.max_rescoring_lattice_states_cache = 500;
    opts_.lm_rescorer_cache_size = 64;
  }

  std::shared_ptr<const fst::StdFst> graph_;
  kaldi::Matrix<float> scores_;
  fst::SymbolTable words_;
  KenLMRescorer kenlm_;
};

// The words of a linear path from `state` on, then its summed acoustic and
// language-model costs (final cost included): "21 8 17 : 83.484 21.341".
template <class Arc>
std::string PathText(const fst::VectorFst<Arc>& f, int state) {
  std::string text;
  double am = 0.0, lm = 0.0;
  for (int p = state;;) {
    if (f.NumArcs(p) == 0) {
      lm += f.Final(p).Value2();
      break;
    }
    fst::ArcIterator<fst::VectorFst<Arc>> it(f, p);
    if (it.Value().ilabel != 0) text += std::to_string(it.Value().ilabel) + " ";
    am += it.Value().weight.Value1();
    lm += it.Value().weight.Value2();
    p = it.Value().nextstate;
  }
  char costs[64];
  std::snprintf(costs, sizeof(costs), ": %.3f %.3f", am, lm);
  return text + costs;
}

TEST_F(PinnedRescoringTest, ResultsStayTheSame) {
  struct Case {
    int max_tokens, cnbest;
    bool determinize;
    const char* expected;
  };
  const Case cases[] = {
      {15, 1, false,
       "first pass 93.819\n"
       "rescored 21 8 8 8 17 40 38 40 8 28 22 : 83.206 15.802\n"
       "21 8 16 8 8 17 40 38 40 23 11 : 83.484 21.341\n"
       "21 8 30 8 17 40 38 40 8 28 22 : 81.530 22.099\n"
       "21 8 8 8 17 40 38 40 8 36 22 : 81.932 21.725\n"
       "21 8 30 8 17 40 38 40 23 11 : 83.110 21.331\n"
       "21 8 30 8 17 40 38 40 23 11 : 83.110 21.331\n"
       "21 8 8 8 17 40 38 40 23 11 : 84.787 19.564\n"
       "21 8 8 8 17 40 38 40 23 11 : 84.787 19.564\n"
       "21 8 8 8 17 40 38 40 8 28 22 : 83.206 20.331\n"
       "21 8 8 8 17 40 38 40 8 28 22 : 83.206 20.331\n"
       "21 8 8 8 17 40 38 40 8 28 22 : 83.206 20.331\n"
       "21 8 8 8 17 40 38 40 8 28 22 : 83.206 20.331\n"
       "21 8 30 8 17 40 38 40 8 28 22 : 81.530 22.099\n"
       "21 8 16 8 8 17 40 38 40 23 11 : 83.484 21.106\n"
       "21 8 16 8 8 17 40 38 40 23 11 : 83.484 21.106\n"
       "21 8 16 8 8 17 40 38 40 23 11 : 83.484 21.341\n"},
      {4, 1, false,
       "first pass 93.819\n"
       "rescored 21 8 8 8 17 40 38 40 23 11 : 84.787 15.371\n"
       "21 8 30 8 17 40 38 40 23 11 : 83.110 21.331\n"
       "21 8 8 8 17 40 38 40 23 11 : 84.787 19.564\n"
       "21 8 8 8 17 40 38 40 23 11 : 84.787 19.564\n"
       "21 8 30 8 17 40 38 40 23 11 : 83.110 21.331\n"},
      {6, 3, true,
       "first pass 93.819\n"
       "rescored 21 8 8 8 17 40 38 40 23 11 : 84.787 15.371\n"
       "21 8 8 8 17 40 38 40 23 11 : 84.787 19.564\n"
       "21 8 8 8 17 40 38 40 23 11 : 84.787 19.564\n"
       "21 8 30 8 17 40 38 40 23 11 : 83.110 21.331\n"
       "21 8 30 8 17 40 38 40 23 11 : 83.110 21.331\n"
       "21 8 16 8 8 17 40 38 40 23 11 : 83.484 21.106\n"
       "21 8 16 8 8 17 40 38 40 23 11 : 83.484 21.106\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_tokens);
    opts_.max_token_per_state = c.max_tokens;
    opts_.cnbest = c.cnbest;
    opts_.determinize_lattice_for_clg = c.determinize;
    ScriptedDecodable decodable(scores_);
    ClgDecoder decoder(*hmm_, opts_, graph_, &kenlm_, nullptr);
    decoder.SetDecodable(&decodable);
    ASSERT_TRUE(decoder.BeginDecode());
    decoder.AdvanceDecoding(kFrames);
    decoder.final_mode_ = 1;
    char best[32];
    std::snprintf(best, sizeof(best), "first pass %.3f\n", decoder.best_cost_);
    std::string text = best;
    fst::VectorFst<fst::StatsArc> path;
    ASSERT_TRUE(decoder.GetBestRescoringPath(&path));
    text += "rescored " + PathText(path, path.Start()) + "\n";
    // The rescoring lattice: one path per token, in the search's order.
    fst::VectorFst<kaldi::LatticeArc> lattice;
    ASSERT_TRUE(decoder.GetRescoringLattice(&lattice));
    for (fst::ArcIterator<fst::VectorFst<kaldi::LatticeArc>> it(
             lattice, lattice.Start());
         !it.Done(); it.Next()) {
      text += PathText(lattice, it.Value().nextstate) + "\n";
    }
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(ClgDecoderTest, DumpInfoOnlyWhenAsked) {
  std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
  ASSERT_TRUE(decoder->BeginDecode());
  testing::internal::CaptureStderr();
  decoder->DumpInfo();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  decoder->dump_info_ = true;
  testing::internal::CaptureStderr();
  decoder->DumpInfo();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Decoder Info:\n\tCurrent time -1\n\t# Active states "),
            std::string::npos)
      << log;
}

// Scores no log-likelihood can be (NaN from a network with a NaN weight,
// +infinity from an overflow): the search goes over every frame in bounded
// steps, and a best path it gives holds no NaN cost.
TEST_F(ClgDecoderTest, UndefinedScoresLeaveNoNaNOnTheBestPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::function<void(kaldi::Matrix<float>*)> change;
  } cases[] = {
      {"column 2 NaN on every frame",
       [nan](kaldi::Matrix<float>* m) {
         for (int t = 0; t < m->NumRows(); ++t) (*m)(t, 2) = nan;
       }},
      {"every column NaN from frame 10",
       [nan](kaldi::Matrix<float>* m) {
         for (int t = 10; t < m->NumRows(); ++t) {
           for (int c = 0; c < m->NumCols(); ++c) (*m)(t, c) = nan;
         }
       }},
      {"column 1 +infinity on frame 3",
       [](kaldi::Matrix<float>* m) {
         (*m)(3, 1) = std::numeric_limits<float>::infinity();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kaldi::Matrix<float> scores = RandomScores(30, 21);
    c.change(&scores);
    ScriptedDecodable decodable(scores);
    std::unique_ptr<ClgDecoder> decoder = MakeDecoder();
    decoder->SetDecodable(&decodable);
    ASSERT_TRUE(decoder->BeginDecode());
    decoder->AdvanceDecoding(30);
    decoder->AdvanceDecoding(5);  // input ended
    EXPECT_LE(decoder->NumFramesDecoded(), 30);
    decoder->final_mode_ = 3;
    fst::VectorFst<fst::StatsArc> path;
    if (!decoder->GetBestPath(&path, false)) continue;
    for (int s = 0; s < path.NumStates(); ++s) {
      EXPECT_FALSE(std::isnan(path.Final(s).Value1()));
      EXPECT_FALSE(std::isnan(path.Final(s).Value2()));
      for (fst::ArcIterator<fst::VectorFst<fst::StatsArc>> it(path, s);
           !it.Done(); it.Next()) {
        EXPECT_FALSE(std::isnan(it.Value().weight.Value1()));
        EXPECT_FALSE(std::isnan(it.Value().weight.Value2()));
      }
    }
  }
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar

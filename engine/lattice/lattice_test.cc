#include "engine/lattice/lattice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/address_space_for_test.h"
#include "base/flags_lite.h"
#include "engine/decoder/dcd_search_state.h"
#include "engine/lattice/lattice_for_test.h"
#include "engine/rescorer/lm_rescorer_wrapper.h"

DECLARE_int32(used_list_grow_delta);

namespace zelvar {
namespace dcd {
namespace {

using lattice_test::WordCostRescorer;

SearchOptions Pooled(int states, int tokens) {
  SearchOptions opts;
  opts.use_lattice_pool = true;
  opts.max_lattice_states_cache = states;
  opts.max_rescoring_lattice_states_cache = tokens;
  return opts;
}

// A token the lattice owns (in its used token list).
RescoringToken* AddToken(Lattice* lattice, LatticeState* state) {
  auto* token = new RescoringToken{};
  PushBackToUsedList(&lattice->used_rescoring_token_list_, token);
  state->tokens_.push_back(token);
  return token;
}

TEST(RescoringLatticeTest, StartStateAndNewStates) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  LatticeState* start = lattice.CreateStartState(7);
  EXPECT_EQ(start->frame_, -1);
  EXPECT_EQ(start->graph_state_, 7);
  EXPECT_EQ(start->best_cost_, 0.0f);
  EXPECT_EQ(start->id_, 0);
  EXPECT_EQ(start->index_, 0);
  LatticeState* next = lattice.AddState(3, 9);
  EXPECT_EQ(next->frame_, 3);
  EXPECT_EQ(next->id_, 1);
  EXPECT_EQ(next->index_, 1);
  EXPECT_EQ(next->best_cost_, 2147483648.0f);
  EXPECT_EQ(next->best_prev_, nullptr);
  EXPECT_EQ(next->best_ilabel_, 0xffff);
  EXPECT_EQ(next->best_olabel_, 0xffff);
  EXPECT_EQ(lattice.num_allocs_, 2);
  EXPECT_FALSE(lattice.GetKaldiLattice({start}, {0.0f}, nullptr));
}

TEST(RescoringLatticeTest, SweepKeepsMarkedStatesInOrderAndRenumbers) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  std::vector<LatticeState*> states;
  for (int i = 0; i < 6; ++i) states.push_back(lattice.AddState(i, i));
  RescoringToken* kept = AddToken(&lattice, states[1]);
  AddToken(&lattice, states[2]);
  for (int i : {1, 3, 4}) states[i]->gc_mark_ = true;
  kept->gc_mark_ = true;
  EXPECT_EQ(lattice.GcSweep(), 3);
  ASSERT_EQ(lattice.used_list_.size(), 3u);
  const int survivors[] = {1, 3, 4};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(lattice.used_list_[k], states[survivors[k]]);
    EXPECT_EQ(lattice.used_list_[k]->index_, k);
    EXPECT_FALSE(lattice.used_list_[k]->gc_mark_);
  }
  EXPECT_EQ(std::vector<RescoringToken*>(
                lattice.used_rescoring_token_list_.begin(),
                lattice.used_rescoring_token_list_.end()),
            std::vector<RescoringToken*>{kept});
  EXPECT_FALSE(kept->gc_mark_);
  // Pooling off: nothing is pooled.
  EXPECT_TRUE(lattice.free_list_.empty());
  EXPECT_TRUE(lattice.token_free_list_.empty());
  EXPECT_EQ(lattice.num_frees_, 3);
  // A second sweep without marks frees the rest.
  EXPECT_EQ(lattice.GcSweep(), 3);
  EXPECT_TRUE(lattice.used_list_.empty());
  EXPECT_TRUE(lattice.used_rescoring_token_list_.empty());
}

TEST(RescoringLatticeTest, PoolKeepsWhatFitsAndReusesLastFreedFirst) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, Pooled(3, 2));
  std::vector<LatticeState*> states;
  for (int i = 0; i < 5; ++i) states.push_back(lattice.AddState(i, i));
  for (int i = 0; i < 3; ++i) AddToken(&lattice, states[i]);
  EXPECT_EQ(lattice.GcSweep(), 5);
  ASSERT_EQ(lattice.free_list_.size(), 3u);
  EXPECT_EQ(lattice.free_list_.capacity(), 3u);
  EXPECT_EQ(lattice.token_free_list_.size(), 2u);
  // The first three freed (0, 1, 2) were pooled; 3 and 4 were deleted.
  EXPECT_EQ(lattice.AddState(9, 9), states[2]);
  EXPECT_EQ(lattice.AddState(9, 9), states[1]);
  LatticeState* third = lattice.AddState(9, 9);
  EXPECT_EQ(third, states[0]);
  EXPECT_EQ(third->tokens_.size, 0);
  EXPECT_EQ(third->tokens_.capacity, 1);  // storage kept
  EXPECT_EQ(third->frame_, 9);
  EXPECT_EQ(third->index_, 2);
  EXPECT_TRUE(lattice.free_list_.empty());
}

TEST(RescoringLatticeTest, ClearReturnsEverythingAndResetsTheCounters) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, Pooled(10, 10));
  LatticeState* start = lattice.CreateStartState(0);
  LatticeState* next = lattice.AddState(0, 1);
  AddToken(&lattice, start);
  AddToken(&lattice, next);
  next->gc_mark_ = true;
  lattice.Clear();
  EXPECT_TRUE(lattice.used_list_.empty());
  EXPECT_TRUE(lattice.used_rescoring_token_list_.empty());
  EXPECT_EQ(lattice.num_allocs_, 0);
  EXPECT_EQ(lattice.num_frees_, 0);
  EXPECT_EQ(lattice.next_id_, 0);
  EXPECT_EQ(lattice.free_list_.size(), 2u);
  EXPECT_EQ(lattice.token_free_list_.size(), 2u);
  EXPECT_EQ(lattice.CreateStartState(0)->id_, 0);
}

TEST(RescoringLatticeDeathTest, ClearWithAStateMissingIsFatal) {
  WordCostRescorer rescorer({});
  auto* lattice = new Lattice(&rescorer, SearchOptions());
  lattice->AddState(0, 0);
  lattice->AddState(0, 1);
  LatticeState* taken = lattice->used_list_.back();
  lattice->used_list_.pop_back();  // handed out, never given back
  EXPECT_EXIT(lattice->Clear(), testing::ExitedWithCode(1),
              "Lattice state allocator mismatch detected \n # Allocs 2\n "
              "# Frees 1");
  lattice->used_list_.push_back(taken);  // so that this process can free it
  delete lattice;
}

TEST(RescoringLatticeDeathTest, SortListsNeedsPooling) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  EXPECT_EXIT(lattice.SortLists(), testing::ExitedWithCode(1),
              "Lattice allocator pooling must be enable to check the lattice "
              "consistency");
}

TEST(RescoringLatticeTest, CheckReportsBadArcSourcesAndGoesOn) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, Pooled(4, 0));
  LatticeState* a = lattice.AddState(0, 0);
  LatticeState* pooled = lattice.AddState(0, 1);
  LatticeState* b = lattice.AddState(1, 2);
  a->gc_mark_ = true;
  b->gc_mark_ = true;
  lattice.GcSweep();  // `pooled` goes to the pool
  ASSERT_EQ(lattice.free_list_.size(), 1u);
  LatticeState stranger;
  stranger.index_ = 42;
  b->arcs_.push_back(LatticeArc{a, 1, 0, 0.0f, 0.0f});
  b->arcs_.push_back(LatticeArc{pooled, 1, 0, 0.0f, 0.0f});
  b->arcs_.push_back(LatticeArc{&stranger, 1, 0, 0.0f, 0.0f});
  testing::internal::CaptureStderr();
  lattice.Check();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Lattice::Check : arc back pointer into freelist "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Lattice::Check : bad arc back pointer int lattice 42"),
            std::string::npos)
      << log;
  lattice.SortLists();
  EXPECT_TRUE(lattice.IsActive(a));
  EXPECT_TRUE(lattice.IsActive(b));
  EXPECT_FALSE(lattice.IsActive(pooled));
  EXPECT_FALSE(lattice.IsActive(&stranger));
  b->arcs_.clear();
  lattice.GcSweep();  // renumber after sorting, as the decoder's next sweep
}

TEST(RescoringLatticeDeathTest, CheckEndsTheProcessOnAnIndexMismatch) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  lattice.AddState(0, 0);
  lattice.AddState(0, 1)->index_ = 5;
  EXPECT_EXIT(lattice.Check(), testing::ExitedWithCode(1),
              "Lattice::Check : Index problem in lattice ls->Index\\(\\) 5 i 1");
  lattice.used_list_[1]->index_ = 1;
}

// The state list doubles below 200000 entries and grows by the flag's delta
// from there; it shrinks to fit at each sweep.
TEST(RescoringLatticeTest, LongUsedListsGrowByTheFlagsDelta) {
  const int saved = FLAGS_used_list_grow_delta;
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  for (int i = 0; i < 101; ++i) lattice.AddState(0, i);
  EXPECT_EQ(lattice.used_list_.capacity(), 128u);
  FLAGS_used_list_grow_delta = 7;
  for (int i = 101; i < 262145; ++i) lattice.AddState(0, i);
  EXPECT_EQ(lattice.used_list_.capacity(), 262144u + 7);
  lattice.used_list_[262144]->gc_mark_ = true;
  lattice.used_list_[5]->gc_mark_ = true;
  EXPECT_EQ(lattice.GcSweep(), 262143);
  EXPECT_EQ(lattice.used_list_.capacity(), 2u);
  EXPECT_EQ(lattice.used_list_[1]->graph_state_, 262144);
  EXPECT_EQ(lattice.used_list_[1]->index_, 1);
  FLAGS_used_list_grow_delta = saved;
  lattice.Clear();
}

// States and tokens that a sweep frees (pooling off) leave their storage
// blocks held for the rest of the utterance: later states and tokens reuse
// it (a block in use first, its slot freed last; else the block emptied
// last, from its start). Clear gives every empty block back.
TEST(RescoringLatticeTest, StorageIsHeldThroughTheUtteranceAndGivenBackAtClear) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  const size_t per_block = ObjectBlocks<LatticeState>::slots_per_block();
  std::vector<LatticeState*> states;
  std::vector<RescoringToken*> tokens;
  for (size_t i = 0; i < 2 * per_block + 5; ++i) {
    states.push_back(lattice.AddState(0, static_cast<int>(i)));
  }
  for (size_t i = 0; i < ObjectBlocks<RescoringToken>::slots_per_block() + 5;
       ++i) {
    tokens.push_back(lattice.used_rescoring_token_list_.New());
    *tokens.back() = RescoringToken{};  // New leaves the fields unset
    PushBackToUsedList(&lattice.used_rescoring_token_list_, tokens.back());
  }
  EXPECT_EQ(lattice.used_list_.num_blocks(), 3u);
  EXPECT_EQ(lattice.used_rescoring_token_list_.num_blocks(), 2u);
  states[0]->gc_mark_ = true;
  EXPECT_EQ(lattice.GcSweep(), static_cast<int32_t>(states.size() - 1));
  EXPECT_EQ(lattice.used_list_.num_blocks(), 3u);
  EXPECT_EQ(lattice.used_list_.num_spare_blocks(), 2u);
  EXPECT_EQ(lattice.used_rescoring_token_list_.num_blocks(), 2u);
  EXPECT_EQ(lattice.used_rescoring_token_list_.num_spare_blocks(), 2u);
  // The first block still holds states[0].
  EXPECT_EQ(lattice.AddState(1, 0), states[per_block - 1]);
  EXPECT_EQ(lattice.used_list_.num_blocks(), 3u);
  RescoringToken* again = lattice.used_rescoring_token_list_.New();
  EXPECT_EQ(again, tokens[ObjectBlocks<RescoringToken>::slots_per_block()]);
  lattice.used_rescoring_token_list_.Delete(again);
  lattice.Clear();
  EXPECT_EQ(lattice.used_list_.num_blocks(), 0u);
  EXPECT_EQ(lattice.used_rescoring_token_list_.num_blocks(), 0u);
  // The next utterance holds its storage again.
  LatticeState* a = lattice.AddState(0, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(lattice.GcSweep(), 1);
  EXPECT_EQ(lattice.used_list_.num_spare_blocks(), 1u);
  lattice.Clear();
}

TEST(RescoringLatticeTest, DumpInfoAtVerbosityTwo) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  lattice.AddState(0, 0);
  testing::internal::CaptureStderr();
  lattice.DumpInfo();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const int saved = FLAGS_v;
  FLAGS_v = 2;
  testing::internal::CaptureStderr();
  lattice.DumpInfo();
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  EXPECT_EQ(log.substr(0, 1), "W");
  EXPECT_NE(log.find("Lattice Info:\n\tNext Id 1\n\t# of allocs 1\n\t# of "
                     "frees 0\n\t# in used list 1\n\t# in free list 0"),
            std::string::npos)
      << log;
}

TEST(RescoringLatticeTest, NegativePoolSizeIsALengthError) {
  WordCostRescorer rescorer({});
  EXPECT_THROW(Lattice(&rescorer, Pooled(-1, 0)), std::length_error);
}

// A search arc as SearchState::Init builds it over a model whose silence is
// arc type 1: labels 0 (epsilon) and 1 carry no speech.
SearchArc Arc(int ilabel, int olabel, float weight) {
  SearchArc arc{};
  arc.ClearTokens();
  arc.carries_speech = ilabel > 1;
  arc.ilabel = static_cast<uint16_t>(ilabel);
  arc.olabel = static_cast<uint16_t>(olabel);
  arc.weight = weight;
  arc.nextstate = 1;
  return arc;
}

// A lattice with a source state (best cost 10) holding one token, and a
// destination state, over a rescorer with programmed word costs.
class ArcAdditionTest : public testing::Test {
 protected:
  ArcAdditionTest()
      : rescorer_({{20, 2.5f}, {21, 3.0f}, {28, -0.5f}, {40, 1.25f}}),
        lattice_(&rescorer_, options_) {}

  void SetUp() override {
    options_.use_rescoring = true;
    options_.insertion_penalty = 0.5f;
    word_map_ = {{23, 40}, {25, 40}, {26, kHotwordSlot}, {27, kHotwordSlot}};
    prev_ = lattice_.AddState(4, 0);
    prev_->best_cost_ = 10.0f;
    dest_ = lattice_.AddState(5, 1);
  }

  RescoringToken* SourceToken(RescoringHistoryT<4> history, int32_t run) {
    RescoringToken* t = new RescoringToken{};
    t->total_cost_ = 10.0f;
    t->am_cost_ = 7.0f;
    t->lm_cost_ = 3.0f;
    t->word_ = 5;
    t->context_run_ = run;
    t->history_ = history;
    PushBackToUsedList(&lattice_.used_rescoring_token_list_, t);
    prev_->tokens_.push_back(t);
    return t;
  }

  std::pair<float, float> Add(LatticeState* from, LatticeState* to,
                              const SearchArc& arc, float cost) {
    return to->AddArc(from, lattice_.rescorer_, cost, arc, 1e9f, options_,
                      word_map_, &lattice_.used_rescoring_token_list_,
                      &lattice_.token_free_list_);
  }

  SearchOptions options_;
  std::map<uint16_t, uint16_t> word_map_;
  WordCostRescorer rescorer_;
  Lattice lattice_;
  LatticeState* prev_ = nullptr;
  LatticeState* dest_ = nullptr;
};

TEST_F(ArcAdditionTest, IncrementHistoryAndRunOfEachKindOfArc) {
  const RescoringHistoryT<4> plain{5};
  const RescoringHistoryT<4> in_slot{kClassMark, 5};
  const struct {
    const char* name;
    RescoringHistoryT<4> history;
    int olabel;
    float g;
    float x;
    RescoringHistoryT<4> expected;
    int32_t run;
  } cases[] = {
      {"no word", plain, 0, 1.0f, 0.0f, plain, 2},
      {"no word inside a slot costs the graph", in_slot, 0, 1.0f, 1.0f,
       in_slot, 2},
      {"scored word with penalty", plain, 20, 3.0f, 3.0f, {20, 5}, 0},
      {"score equal to the graph cost takes no penalty", plain, 21, 3.0f,
       3.0f, {21, 5}, 0},
      {"score between -1 and 0", plain, 28, 1.0f, -0.5f, plain, 0},
      {"unscored word outside the map", plain, 22, 2.0f, 2.0f, plain, 0},
      {"class tag word", plain, 23, 0.5f, 1.25f + 0.5f + 0.5f,
       {kClassMark, 5}, 0},
      {"word inside the slot", in_slot, 24, 0.75f, 0.75f, in_slot, 2},
      {"closing tag", in_slot, 25, 0.75f, 0.0f, {40, 5}, 2},
      {"hot-word tag", plain, 26, 0.5f, -1.5f, {kClassMark, 5}, 0},
      {"hot-word closing tag", in_slot, 27, 0.5f, 0.0f, {0, 5}, 2},
      {"hot-word tag of negative weight inside a slot", in_slot, 26, -2.0f,
       -2.0f, in_slot, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prev_->tokens_.clear();
    dest_->tokens_.clear();
    dest_->best_cost_ = 2147483648.0f;
    RescoringToken* p = SourceToken(c.history, 2);
    const float cost = 10.0f + c.g + 2.0f;  // acoustic part 2
    Add(prev_, dest_, Arc(7, c.olabel, c.g), cost);
    ASSERT_EQ(dest_->tokens_.size, 1);
    const RescoringToken& t = *dest_->tokens_[0];
    EXPECT_FLOAT_EQ(t.am_cost_, 7.0f + 2.0f);
    EXPECT_FLOAT_EQ(t.lm_cost_, 3.0f + c.x);
    EXPECT_FLOAT_EQ(t.total_cost_, 10.0f + 2.0f + c.x);
    EXPECT_EQ(t.history_, c.expected);
    EXPECT_EQ(t.context_run_, c.run);
    EXPECT_EQ(t.word_, c.olabel);
    EXPECT_EQ(t.prev_, p);
    EXPECT_EQ(t.time_, 5);
    EXPECT_EQ(t.path_hash_, 0);
  }
}

TEST_F(ArcAdditionTest, WithoutRescoringOnlyTheBestPredecessorChanges) {
  options_.use_rescoring = false;
  SourceToken(RescoringHistoryT<4>{5}, 0);
  dest_->best_cost_ = 20.0f;
  const auto r = Add(prev_, dest_, Arc(7, 20, 1.0f), 14.0f);
  EXPECT_EQ(r.first, 14.0f);
  EXPECT_EQ(r.second, 14.0f);
  EXPECT_EQ(dest_->tokens_.size, 0);
  EXPECT_EQ(dest_->best_prev_, prev_);
  EXPECT_EQ(dest_->best_ilabel_, 7);
  EXPECT_EQ(dest_->best_olabel_, 20);
  EXPECT_FLOAT_EQ(dest_->best_am_cost_, 3.0f);
  EXPECT_EQ(dest_->best_graph_cost_, 1.0f);
  const auto dearer = Add(prev_, dest_, Arc(8, 21, 1.0f), 16.0f);
  EXPECT_EQ(dearer.second, 14.0f);
  EXPECT_EQ(dest_->best_ilabel_, 7);
  EXPECT_TRUE(dest_->arcs_.empty());  // no "gen-lattice"
}

TEST_F(ArcAdditionTest, GenLatticeKeepsNearBestArcs) {
  options_.use_rescoring = false;
  options_.gen_lattice = true;
  options_.clattice_beam = 3.0f;
  Add(prev_, dest_, Arc(7, 0, 1.0f), 14.0f);
  Add(prev_, dest_, Arc(8, 0, 1.0f), 16.5f);  // within 3 of 14
  Add(prev_, dest_, Arc(9, 0, 1.0f), 17.0f);  // not strictly within
  ASSERT_EQ(dest_->arcs_.size(), 2u);
  EXPECT_EQ(dest_->arcs_[1].ilabel, 8);
  EXPECT_FLOAT_EQ(dest_->arcs_[1].am_cost, 5.5f);
}

TEST_F(ArcAdditionTest, FirstArcOutOfTheStartStateMakesTheFirstToken) {
  LatticeState* start = lattice_.CreateStartState(0);
  const auto r = Add(start, dest_, Arc(1, 0, 0.5f), 3.0f);
  ASSERT_EQ(dest_->tokens_.size, 1);
  const RescoringToken& t = *dest_->tokens_[0];
  EXPECT_EQ(t.lm_cost_, 0.0f);
  EXPECT_FLOAT_EQ(t.am_cost_, 2.5f);
  EXPECT_FLOAT_EQ(t.total_cost_, 2.5f);
  EXPECT_EQ(t.history_, RescoringHistoryT<4>());
  EXPECT_EQ(t.prev_, nullptr);
  EXPECT_EQ(t.time_, kNoFrame);  // input label 1 carries no speech
  EXPECT_EQ(r.second, 3.0f);
  EXPECT_EQ(lattice_.used_rescoring_token_list_.back(), &t);
}

TEST_F(ArcAdditionTest, KeepsTheCheapestTokensPerState) {
  for (int i = 0; i < 20; ++i) {
    RescoringToken* p = SourceToken(RescoringHistoryT<4>{5}, 0);
    p->total_cost_ = 30.0f - i;
  }
  Add(prev_, dest_, Arc(7, 0, 1.0f), 13.0f);
  ASSERT_EQ(dest_->tokens_.size, 15);
  EXPECT_EQ(dest_->tokens_.capacity, 15);
  std::vector<float> costs;
  for (const RescoringToken* t : dest_->tokens_) costs.push_back(t->total_cost_);
  std::sort(costs.begin(), costs.end());
  EXPECT_FLOAT_EQ(costs.front(), 11.0f + 2.0f);
  EXPECT_FLOAT_EQ(costs.back(), 25.0f + 2.0f);
  // The 20 sources and the 15 kept: a dropped extension becomes no token.
  EXPECT_EQ(lattice_.used_rescoring_token_list_.size(), 35u);
}

TEST_F(ArcAdditionTest, DeduplicationKeepsTheCheaperOfEqualWordSequences) {
  options_.cnbest = 2;
  options_.determinize_lattice_for_clg = true;
  RescoringToken* a = SourceToken(RescoringHistoryT<4>{5}, 0);
  RescoringToken* b = SourceToken(RescoringHistoryT<4>{5}, 0);
  RescoringToken* other = SourceToken(RescoringHistoryT<4>{6}, 0);
  a->total_cost_ = 3.0f - 2.0f;  // arrives at 4.0 (+1 acoustic, word free)
  b->total_cost_ = 4.0f - 2.0f;  // arrives at 5.0
  other->word_ = 6;
  other->total_cost_ = 6.0f;
  Add(prev_, dest_, Arc(7, 0, 0.0f), 11.0f);
  ASSERT_EQ(dest_->tokens_.size, 2);
  EXPECT_EQ(dest_->tokens_[0]->prev_, a);
  EXPECT_FLOAT_EQ(dest_->tokens_[0]->total_cost_, 2.0f);
  EXPECT_EQ(dest_->tokens_[1]->prev_, other);
  // Path hashes: (5 mod 65536) * 7853 + 0, cached with the computed bit.
  EXPECT_EQ(PathHash(dest_->tokens_[0]), 5u * 7853u);
  EXPECT_EQ(a->path_hash_, (int64_t{1} << 32) | 5);
}

TEST_F(ArcAdditionTest, WordArcsPullTheBestCostByAtMostTheBeam) {
  options_.cbeam = 6.0f;
  RescoringToken* p = SourceToken(RescoringHistoryT<4>{5}, 0);
  p->total_cost_ = 0.0f;  // the token arrives at 2 + 2.5 + 0.5 = 5
  const auto r = Add(prev_, dest_, Arc(7, 20, 3.0f), 15.0f);
  EXPECT_FLOAT_EQ(r.second, 15.0f - 5.0f);  // 10 below, pulled by 6 - 1
  LatticeState* eps_dest = lattice_.AddState(5, 2);
  eps_dest->best_cost_ = 20.0f;
  const auto e = Add(prev_, eps_dest, Arc(0, 0, 3.0f), 15.0f);
  EXPECT_EQ(e.second, 15.0f);  // no word: min(previous, cost) only
  // With the default beam the pull reaches the best token.
  options_.cbeam = 2147483648.0f;
  LatticeState* wide = lattice_.AddState(5, 3);
  EXPECT_FLOAT_EQ(Add(prev_, wide, Arc(7, 20, 3.0f), 15.0f).second, 5.0f);
}

TEST_F(ArcAdditionTest, ChainCostsAreTheSumsOfTheirIncrements) {
  LatticeState* start = lattice_.CreateStartState(0);
  LatticeState* from = start;
  const int words[] = {0, 20, 0, 22, 21, 0, 28};
  float cost = 0.0f;
  for (int i = 0; i < 7; ++i) {
    LatticeState* to = lattice_.AddState(i, i + 10);
    cost += 1.0f + 0.25f * i;
    const auto r = Add(from, to, Arc(7, words[i], 0.5f), cost);
    cost = r.second;
    from = to;
  }
  for (const RescoringToken* t : from->tokens_) {
    float am = 0.0f, lm = 0.0f;
    for (const RescoringToken* link = t; link != nullptr; link = link->prev_) {
      const RescoringToken* before = link->prev_;
      am += link->am_cost_ - (before ? before->am_cost_ : 0.0f);
      lm += link->lm_cost_ - (before ? before->lm_cost_ : 0.0f);
    }
    EXPECT_FLOAT_EQ(t->am_cost_, am);
    EXPECT_FLOAT_EQ(t->lm_cost_, lm);
    EXPECT_FLOAT_EQ(t->total_cost_, t->am_cost_ + t->lm_cost_);
  }
  // Repeated (word, history) queries are served by the wrapper's cache.
  SourceToken(RescoringHistoryT<4>{5}, 0);
  LatticeState* again = lattice_.AddState(9, 99);
  Add(prev_, again, Arc(7, 20, 0.5f), 13.0f);
  const size_t asked = rescorer_.queries.size();
  LatticeState* twice = lattice_.AddState(9, 98);
  Add(prev_, twice, Arc(7, 20, 0.5f), 13.0f);
  EXPECT_EQ(rescorer_.queries.size(), asked);
}

TEST_F(ArcAdditionTest, EachHistoryOfTheSourceIsScoredOnce) {
  // Without the wrapper's cache every query would reach the rescorer.
  SearchOptions opts = options_;
  opts.lm_rescorer_cache_size = 0;
  Lattice lattice(&rescorer_, opts);
  LatticeState* from = lattice.AddState(4, 0);
  from->best_cost_ = 10.0f;
  const std::vector<RescoringHistoryT<4>> histories = {
      {5}, {6, 5}, {5}, {7}, {6, 5}, {5}};
  for (size_t i = 0; i < histories.size(); ++i) {
    auto* t = new RescoringToken{};
    t->total_cost_ = 10.0f + static_cast<float>(i);
    t->history_ = histories[i];
    PushBackToUsedList(&lattice.used_rescoring_token_list_, t);
    from->tokens_.push_back(t);
  }
  LatticeState* to = lattice.AddState(5, 1);
  to->AddArc(from, lattice.rescorer_, 13.0f, Arc(7, 20, 0.5f), 1e9f, opts,
             word_map_, &lattice.used_rescoring_token_list_,
             &lattice.token_free_list_);
  const std::vector<std::pair<RescoringHistoryT<4>, int32_t>> asked = {
      {{5}, 20}, {{6, 5}, 20}, {{7}, 20}};
  EXPECT_EQ(rescorer_.queries, asked);
  ASSERT_EQ(to->tokens_.size, histories.size());
  for (const RescoringToken* t : to->tokens_) {
    EXPECT_FLOAT_EQ(t->lm_cost_ - t->prev_->lm_cost_, 3.0f);  // 2.5 + 0.5
    EXPECT_EQ(t->history_, t->prev_->history_.Shifted(20));
  }
  lattice.Clear();
}

TEST_F(ArcAdditionTest, TokensComeFromThePoolFirst) {
  auto* pooled = new RescoringToken{};
  lattice_.token_free_list_.reserve(4);
  lattice_.token_free_list_.push_back(pooled);
  SourceToken(RescoringHistoryT<4>{5}, 0);
  Add(prev_, dest_, Arc(7, 0, 1.0f), 13.0f);
  ASSERT_EQ(dest_->tokens_.size, 1);
  EXPECT_EQ(dest_->tokens_[0], pooled);
  EXPECT_TRUE(lattice_.token_free_list_.empty());
}

TEST(PendingBlocksTest, GivingBlocksBackAllocatesNothing) {
  if (!kAddressSpaceCapUsable) GTEST_SKIP() << kNoAddressSpaceCap;
  // The blocks of four chunks lent, then given back with no address space
  // left to map: the states' free paths run in destructors, where an
  // allocation that fails ends the process.
  EXPECT_EXIT(
      {
        PendingBlocks blocks(1);
        std::vector<PendingToken*> lent;
        lent.reserve(size_t{1} << 20);
        lent.push_back(blocks.Take());
        const size_t per_chunk = blocks.num_blocks();
        while (lent.size() < 4 * per_chunk) lent.push_back(blocks.Take());
        if (blocks.num_blocks() != lent.size()) _exit(4);
        if (!CapAddressSpaceAbove(0)) _exit(3);
        try {
          for (PendingToken* block : lent) blocks.Give(block);
        } catch (const std::bad_alloc&) {
          _exit(1);
        }
        _exit(blocks.num_free() == lent.size() ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PendingBlocksTest, LendsTheBlockGivenBackLastFirst) {
  PendingBlocks blocks(3);
  EXPECT_EQ(blocks.block_size(), 3u);
  EXPECT_EQ(PendingBlocks(0).block_size(), 1u);
  PendingToken* a = blocks.Take();
  PendingToken* b = blocks.Take();
  EXPECT_EQ(b, a + 3);  // consecutive blocks of one chunk
  const size_t made = blocks.num_blocks();
  EXPECT_EQ(blocks.num_free(), made - 2);
  blocks.Give(a);
  EXPECT_EQ(blocks.Take(), a);
  // Lending every block makes another chunk; blocks never overlap.
  std::vector<PendingToken*> lent = {a, b};
  while (blocks.num_free() > 0) lent.push_back(blocks.Take());
  lent.push_back(blocks.Take());
  EXPECT_EQ(blocks.num_blocks(), 2 * made);
  std::sort(lent.begin(), lent.end());
  // Compared as addresses: blocks of two chunks lie in different arrays.
  for (size_t i = 1; i < lent.size(); ++i) {
    EXPECT_GE(reinterpret_cast<uintptr_t>(lent[i]) -
                  reinterpret_cast<uintptr_t>(lent[i - 1]),
              3 * sizeof(PendingToken));
  }
  // The chunks go only once every block is back.
  blocks.Release();
  EXPECT_EQ(blocks.num_blocks(), 2 * made);
  for (PendingToken* block : lent) blocks.Give(block);
  blocks.Release();
  EXPECT_EQ(blocks.num_blocks(), 0u);
  EXPECT_EQ(blocks.num_free(), 0u);
  // Destroyed with this block still lent: the chunks go with the owner (the
  // sanitizer build reports them otherwise).
  EXPECT_NE(blocks.Take(), nullptr);
}

// The values of a token chain from its end, link by link.
std::string ChainText(const RescoringToken* t) {
  std::string text;
  for (; t != nullptr; t = t->prev_) {
    text += std::to_string(t->word_) + " " + std::to_string(t->total_cost_) +
            " " + std::to_string(t->am_cost_) + " " +
            std::to_string(t->lm_cost_) + " " + std::to_string(t->time_) +
            " " + std::to_string(t->context_run_) + " " +
            std::to_string(PackedHistory(t->history_)) + "|";
  }
  return text;
}

// The same arrivals, drawn at random, recorded in two lattices: one by
// AddArc (every kept token made at once), one by DeferArc with its tokens
// made only when read (a source of a later arrival) and at the end. Each
// frame's states take arrivals from states of earlier frames and then from
// states of the same frame (as epsilon arcs do, self-loops included). The
// returned costs and every token list, followed along the chains, agree.
void ExpectDeferredListsMatchMadeOnes(SearchOptions options, uint32_t seed) {
  options.use_rescoring = true;
  WordCostRescorer rescorer({{20, 2.5f}, {21, 3.0f}, {28, -0.5f}, {40, 1.25f}});
  const std::map<uint16_t, uint16_t> word_map = {
      {23, 40}, {25, 40}, {26, kHotwordSlot}, {27, kHotwordSlot}};
  Lattice made(&rescorer, options), deferred(&rescorer, options);
  std::vector<LatticeState*> a = {made.CreateStartState(0)};
  std::vector<LatticeState*> b = {deferred.CreateStartState(0)};
  std::mt19937 rng(seed);
  auto draw = [&rng](int n) { return static_cast<int>(rng() % n); };
  const int words[] = {0, 0, 0, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  int calls = 0;
  for (int frame = 0; frame < 12; ++frame) {
    const size_t first = a.size();
    for (int i = 0; i < 4; ++i) {
      a.push_back(made.AddState(frame, i));
      b.push_back(deferred.AddState(frame, i));
    }
    for (int step = 0; step < 14; ++step) {
      const size_t to = first + draw(4);
      // Mostly from earlier frames; the last steps within the frame.
      const size_t from = step < 10 ? (first == 1 ? 0 : draw(static_cast<int>(first)))
                                    : first + draw(4);
      if (step < 10 && from + 8 < first && draw(2) == 0) continue;
      if (b[from]->best_cost_ > 1e6f) continue;  // not reached yet
      const SearchArc arc = Arc(draw(3), words[draw(12)], 0.25f * draw(16) - 1.5f);
      const float cost = b[from]->best_cost_ + arc.weight + 0.5f * draw(8);
      SCOPED_TRACE("call " + std::to_string(calls++));
      const auto r1 = a[to]->AddArc(a[from], made.rescorer_, cost, arc, 1e9f,
                                    options, word_map,
                                    &made.used_rescoring_token_list_,
                                    &made.token_free_list_);
      const auto r2 = b[to]->DeferArc(b[from], deferred.rescorer_, cost, arc,
                                      1e9f, options, word_map,
                                      &deferred.used_rescoring_token_list_,
                                      &deferred.token_free_list_,
                                      &deferred.pending_blocks_);
      ASSERT_EQ(r1, r2);
      ASSERT_EQ(a[to]->best_cost_, b[to]->best_cost_);
    }
  }
  for (size_t i = 0; i < a.size(); ++i) {
    b[i]->MakePendingTokens(&deferred.used_rescoring_token_list_,
                            &deferred.token_free_list_,
                            &deferred.pending_blocks_);
    ASSERT_EQ(a[i]->tokens_.size, b[i]->tokens_.size) << "state " << i;
    EXPECT_EQ(b[i]->num_pending(), 0u);
    EXPECT_EQ(b[i]->pending_source(), nullptr);
    for (size_t j = 0; j < a[i]->tokens_.size; ++j) {
      EXPECT_EQ(ChainText(a[i]->tokens_[j]), ChainText(b[i]->tokens_[j]))
          << "state " << i << " token " << j;
    }
  }
  // The chains share their tokens alike: a token made ahead of its list
  // (for a kept entry of a later state) is the one its list holds, never a
  // second copy. Tokens are numbered in the order the walk meets them.
  auto shape = [&](const std::vector<LatticeState*>& states) {
    std::map<const RescoringToken*, int> ids;
    std::vector<int> out;
    for (const LatticeState* state : states) {
      for (const RescoringToken* token : state->tokens_) {
        for (const RescoringToken* t = token; t != nullptr; t = t->prev_) {
          out.push_back(ids.emplace(t, static_cast<int>(ids.size())).first->second);
        }
        out.push_back(-1);
      }
    }
    return out;
  };
  EXPECT_EQ(shape(a), shape(b));
  // Fewer tokens made: those of lists that nothing read until the end are
  // made once, those cut on the way never.
  EXPECT_LE(deferred.used_rescoring_token_list_.size(),
            made.used_rescoring_token_list_.size());
}

TEST(DeferredArcAdditionTest, ListsMatchTheMadeOnes) {
  SearchOptions options;
  options.max_token_per_state = 4;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ExpectDeferredListsMatchMadeOnes(options, seed);
  }
}

TEST(DeferredArcAdditionTest, ListsMatchTheMadeOnesWithDeduplication) {
  SearchOptions options;
  options.max_token_per_state = 3;
  options.cnbest = 2;
  options.determinize_lattice_for_clg = true;
  for (uint32_t seed : {4u, 5u}) {
    SCOPED_TRACE(seed);
    ExpectDeferredListsMatchMadeOnes(options, seed);
  }
}

TEST(DeferredArcAdditionTest, ListsMatchTheMadeOnesWithRoomForAll) {
  SearchOptions options;  // 15 per state: wordless arcs keep whole lists
  ExpectDeferredListsMatchMadeOnes(options, 6);
}

// A pooled lattice with rescoring by word costs, whose arcs (input label
// 5, weight 1) are added as the search adds them.
struct DeferringLattice {
  static SearchOptions Options() {
    SearchOptions options;
    options.use_rescoring = true;
    options.use_lattice_pool = true;
    options.max_lattice_states_cache = 10;
    return options;
  }
  explicit DeferringLattice(std::map<int32_t, float> costs)
      : rescorer(std::move(costs)), lattice(&rescorer, options) {}
  void Add(LatticeState* from, LatticeState* to, int word, float cost) {
    to->DeferArc(from, lattice.rescorer_, cost, Arc(5, word, 1.0f), 1e9f,
                 options, no_map, &lattice.used_rescoring_token_list_,
                 &lattice.token_free_list_, &lattice.pending_blocks_);
  }
  const SearchOptions options = Options();
  const std::map<uint16_t, uint16_t> no_map;
  WordCostRescorer rescorer;
  Lattice lattice;
};

// start -> s0 (a pending list of one), s0 -> s1 over a word (an entry
// linked to s0's), s1 -> s2 -> s3 over wordless arcs of later frames
// (references to the list before): nothing is made until s3's list is.
TEST(DeferredArcAdditionTest, ReferencedListsSurviveTheCollection) {
  DeferringLattice deferring({{20, 2.5f}});
  Lattice& lattice = deferring.lattice;
  auto add = [&](LatticeState* from, LatticeState* to, int word, float cost) {
    deferring.Add(from, to, word, cost);
  };
  LatticeState* start = lattice.CreateStartState(0);
  LatticeState* s0 = lattice.AddState(0, 1);
  add(start, s0, 0, 2.0f);  // the first token: am 1
  LatticeState* s1 = lattice.AddState(1, 2);
  add(s0, s1, 20, 5.0f);    // am 2, lm 2.5
  LatticeState* s2 = lattice.AddState(2, 3);
  add(s1, s2, 0, 7.5f);     // am 1.5 (best cost of s1 is 5)
  LatticeState* s3 = lattice.AddState(3, 4);
  add(s2, s3, 0, 9.0f);     // am 0.5
  LatticeState* unread = lattice.AddState(3, 5);
  add(s2, unread, 0, 9.5f);
  EXPECT_EQ(s3->pending_source(), s2);
  EXPECT_EQ(s2->pending_source(), s1);
  EXPECT_EQ(s1->num_pending(), 1u);
  EXPECT_EQ(s1->tokens_.size, 0);  // nothing read it
  EXPECT_EQ(s1->pending_begin()->link, s0);
  EXPECT_EQ(s0->num_pending(), 1u);
  EXPECT_EQ(lattice.used_rescoring_token_list_.size(), 0u);

  // The search holds s3 only.
  SearchArc holder = Arc(5, 0, 0.0f);
  holder.num_states = 1;
  holder.tokens[1] = TokenTpl{s3, 9.0f};
  holder.GcMark();
  EXPECT_EQ(lattice.GcSweep(), 1);  // unread
  EXPECT_EQ(lattice.used_list_.size(), 5u);  // s0 too, linked from s1
  EXPECT_EQ(lattice.used_rescoring_token_list_.size(), 0u);

  s3->MakePendingTokens(&lattice.used_rescoring_token_list_,
                        &lattice.token_free_list_, &lattice.pending_blocks_);
  ASSERT_EQ(s3->tokens_.size, 1);
  ASSERT_EQ(s2->tokens_.size, 1);
  ASSERT_EQ(s1->tokens_.size, 1);
  EXPECT_EQ(s3->tokens_[0]->prev_, s2->tokens_[0]);
  EXPECT_EQ(s2->tokens_[0]->prev_, s1->tokens_[0]);
  // s0's entry is made with the chain; its list stays pending.
  ASSERT_EQ(s0->num_pending(), 1u);
  ASSERT_NE(s0->pending_begin()->made, nullptr);
  EXPECT_EQ(s1->tokens_[0]->prev_, s0->pending_begin()->made);
  EXPECT_EQ(s0->pending_begin()->made->prev_, nullptr);
  const RescoringToken& t = *s3->tokens_[0];
  EXPECT_FLOAT_EQ(t.am_cost_, 1.0f + 2.0f + 1.5f + 0.5f);
  EXPECT_FLOAT_EQ(t.lm_cost_, 2.5f);  // the word's score, nothing after it
  EXPECT_EQ(t.time_, 3);
  EXPECT_EQ(t.history_, RescoringHistoryT<4>{20});
  EXPECT_EQ(lattice.used_rescoring_token_list_.size(), 4u);
}

// p1 and p2 hold pending lists of one; x, a frame later, keeps the
// extensions of both as entries linked to theirs, its best predecessor
// being p1. Held by the search through x only, p2 survives the collection
// as a linked state, and x's list is made from both.
TEST(DeferredArcAdditionTest, LinkedStatesSurviveTheCollection) {
  DeferringLattice deferring({{20, 2.5f}, {21, 3.0f}});
  Lattice& lattice = deferring.lattice;
  auto add = [&](LatticeState* from, LatticeState* to, int word, float cost) {
    deferring.Add(from, to, word, cost);
  };
  LatticeState* start = lattice.CreateStartState(0);
  LatticeState* p1 = lattice.AddState(0, 1);
  add(start, p1, 20, 2.0f);
  LatticeState* p2 = lattice.AddState(0, 2);
  add(start, p2, 21, 3.0f);
  LatticeState* x = lattice.AddState(1, 3);
  add(p2, x, 20, 6.0f);
  add(p1, x, 20, 4.0f);
  ASSERT_EQ(x->num_pending(), 2u);
  EXPECT_EQ(x->best_prev_, p1);
  EXPECT_EQ(x->pending_begin()[0].link, p2);
  EXPECT_EQ(x->pending_begin()[1].link, p1);
  EXPECT_EQ(lattice.used_rescoring_token_list_.size(), 0u);

  SearchArc holder = Arc(5, 0, 0.0f);
  holder.num_states = 1;
  holder.tokens[1] = TokenTpl{x, 4.0f};
  holder.GcMark();
  EXPECT_EQ(lattice.GcSweep(), 0);
  EXPECT_EQ(lattice.used_list_.size(), 4u);

  x->MakePendingTokens(&lattice.used_rescoring_token_list_,
                       &lattice.token_free_list_, &lattice.pending_blocks_);
  ASSERT_EQ(x->tokens_.size, 2);
  for (const RescoringToken* t : x->tokens_) {
    ASSERT_NE(t->prev_, nullptr);
    EXPECT_EQ(t->prev_->prev_, nullptr);
  }
  EXPECT_EQ(x->tokens_[0]->prev_->word_, 21);
  EXPECT_EQ(x->tokens_[1]->prev_->word_, 20);
  EXPECT_EQ(lattice.used_rescoring_token_list_.size(), 4u);
}

// A chain of tokens in time order with the given words and runs; token i
// adds (i + 1, 0.5 * i) to the costs and ends at frame 10 * i.
std::vector<std::unique_ptr<RescoringToken>> Chain(
    const std::vector<int>& words, const std::vector<int>& runs) {
  std::vector<std::unique_ptr<RescoringToken>> chain;
  for (size_t i = 0; i < words.size(); ++i) {
    auto t = std::make_unique<RescoringToken>();
    t->prev_ = i == 0 ? nullptr : chain.back().get();
    t->am_cost_ = (t->prev_ ? t->prev_->am_cost_ : 0.0f) + (i + 1);
    t->lm_cost_ = (t->prev_ ? t->prev_->lm_cost_ : 0.0f) + 0.5f * i;
    t->total_cost_ = t->am_cost_ + t->lm_cost_;
    t->word_ = static_cast<uint16_t>(words[i]);
    t->context_run_ = runs[i];
    t->time_ = 10 * static_cast<int32_t>(i);
    chain.push_back(std::move(t));
  }
  return chain;
}

// The labels of a linear FST from its start.
template <class Arc>
std::vector<int> Labels(const fst::VectorFst<Arc>& path) {
  std::vector<int> labels;
  for (int s = path.Start(); path.NumArcs(s) > 0;) {
    fst::ArcIterator<fst::VectorFst<Arc>> it(path, s);
    EXPECT_EQ(it.Value().ilabel, it.Value().olabel);
    labels.push_back(it.Value().ilabel);
    s = it.Value().nextstate;
  }
  return labels;
}

TEST(RescoringPathTest, LoneTokenGivesTwoStates) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  auto chain = Chain({7}, {0});
  fst::VectorFst<fst::StatsArc> path;
  EXPECT_EQ(lattice.GetRescoringPath(*chain[0], SearchOptions(), &path), 2);
  EXPECT_EQ(path.Start(), 1);
  EXPECT_EQ(path.Final(0), fst::StatsWeight(0, 0, 0));
  fst::ArcIterator<fst::VectorFst<fst::StatsArc>> it(path, 1);
  EXPECT_EQ(it.Value().ilabel, 7);
  EXPECT_EQ(it.Value().nextstate, 0);
  EXPECT_EQ(it.Value().weight, fst::StatsWeight(1.0f, 0.0f, 0));
}

TEST(RescoringPathTest, ContextRunsAreMarked) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  auto lone = Chain({7}, {2});
  fst::VectorFst<fst::StatsArc> path;
  EXPECT_EQ(lattice.GetRescoringPath(*lone[0], SearchOptions(), &path), 4);
  EXPECT_EQ(path.Start(), 3);
  EXPECT_EQ(Labels(path), (std::vector<int>{0xffff, 7, 0xfffe}));

  auto chain = Chain({1, 2, 3, 4, 5}, {0, 1, 1, 2, 0});
  fst::VectorFst<fst::StatsArc> runs;
  lattice.GetRescoringPath(*chain.back(), SearchOptions(), &runs);
  EXPECT_EQ(Labels(runs), (std::vector<int>{1, 0xffff, 2, 3, 0xfffe, 0xffff,
                                            4, 0xfffe, 5}));
  // The stats path keeps at most max_path_length token arcs.
  SearchOptions shortened;
  shortened.max_path_length = 2;
  fst::VectorFst<fst::StatsArc> cut;
  lattice.GetRescoringPath(*chain.back(), shortened, &cut);
  EXPECT_EQ(Labels(cut), (std::vector<int>{0xffff, 4, 0xfffe, 5}));
  shortened.max_path_length = 0;
  fst::VectorFst<fst::StatsArc> one;
  lattice.GetRescoringPath(*chain.back(), shortened, &one);
  EXPECT_EQ(Labels(one), std::vector<int>{5});
}

TEST(RescoringPathTest, LatticePathWeightsSumToTheTokenCosts) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  auto chain = Chain({1, 0, 3, 4}, {0, 0, 1, 1});
  fst::VectorFst<kaldi::LatticeArc> path;
  const int first = lattice.GetLatticePath(*chain.back(), 2.5f, &path);
  EXPECT_EQ(path.Start(), fst::kNoStateId);  // not set by this form
  float am = 0.0f, lm = 0.0f;
  int s = first;
  for (; path.NumArcs(s) > 0;) {
    fst::ArcIterator<fst::VectorFst<kaldi::LatticeArc>> it(path, s);
    am += it.Value().weight.Value1();
    lm += it.Value().weight.Value2();
    s = it.Value().nextstate;
  }
  EXPECT_EQ(path.Final(s), kaldi::LatticeWeight(0.0f, 2.5f));
  EXPECT_FLOAT_EQ(am, chain.back()->am_cost_);
  EXPECT_FLOAT_EQ(lm, chain.back()->lm_cost_);
  path.SetStart(first);
  EXPECT_EQ(Labels(path), (std::vector<int>{1, 0, 0xffff, 3, 4, 0xfffe}));
  // The rescoring-path form takes the separator's score as its final cost.
  WordCostRescorer scored({{0xfffc, 1.75f}});
  Lattice other(&scored, SearchOptions());
  fst::VectorFst<kaldi::LatticeArc> final_scored;
  other.GetRescoringPath(*chain.back(), SearchOptions(), &final_scored);
  EXPECT_EQ(final_scored.Final(0), kaldi::LatticeWeight(0.0f, 1.75f));
}

TEST(RescoringPathTest, RescoringLatticeJoinsSeparatePaths) {
  WordCostRescorer rescorer({});
  Lattice lattice(&rescorer, SearchOptions());
  fst::VectorFst<kaldi::LatticeArc> empty;
  EXPECT_EQ(lattice.GetRescoringLattice({}, {}, &empty), 1);
  EXPECT_EQ(empty.Start(), 0);
  EXPECT_EQ(empty.NumArcs(0), 0u);
  EXPECT_EQ(empty.Final(0), kaldi::LatticeWeight::Zero());

  auto a = Chain({1, 2}, {0, 0});
  auto b = Chain({3}, {0});
  fst::VectorFst<kaldi::LatticeArc> joined;
  EXPECT_EQ(lattice.GetRescoringLattice({a.back().get(), b.back().get()},
                                        {1.0f, 2.0f}, &joined),
            1 + 3 + 2);
  ASSERT_EQ(joined.NumArcs(0), 2u);
  std::vector<int> firsts;
  for (fst::ArcIterator<fst::VectorFst<kaldi::LatticeArc>> it(joined, 0);
       !it.Done(); it.Next()) {
    EXPECT_EQ(it.Value().ilabel, 0);
    EXPECT_EQ(it.Value().weight, kaldi::LatticeWeight::One());
    firsts.push_back(it.Value().nextstate);
  }
  EXPECT_NE(firsts[0], firsts[1]);
  // Every state but the start lies on exactly one path.
  std::vector<int> incoming(joined.NumStates(), 0);
  for (int s = 0; s < joined.NumStates(); ++s) {
    for (fst::ArcIterator<fst::VectorFst<kaldi::LatticeArc>> it(joined, s);
         !it.Done(); it.Next()) {
      ++incoming[it.Value().nextstate];
    }
  }
  for (int s = 1; s < joined.NumStates(); ++s) EXPECT_EQ(incoming[s], 1) << s;
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar

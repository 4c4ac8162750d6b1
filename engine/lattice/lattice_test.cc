#include "engine/lattice/lattice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/flags_lite.h"
#include "engine/lattice/lattice_for_test.h"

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
  EXPECT_EQ(lattice.used_rescoring_token_list_,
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
  lattice->used_list_.pop_back();  // handed out, never given back
  EXPECT_EXIT(lattice->Clear(), testing::ExitedWithCode(1),
              "Lattice state allocator mismatch detected \n # Allocs 2\n "
              "# Frees 1");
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

TEST(RescoringLatticeTest, LongUsedListsGrowByTheFlagsDelta) {
  const int saved = FLAGS_used_list_grow_delta;
  std::vector<LatticeState*> list;
  list.reserve(100);
  list.resize(100);
  PushBackToUsedList<LatticeState>(&list, nullptr);
  EXPECT_EQ(list.capacity(), 200u);  // doubling below 200000
  for (int delta : {50000, 7}) {
    FLAGS_used_list_grow_delta = delta;
    std::vector<LatticeState*> long_list;
    long_list.reserve(200000);
    long_list.resize(200000);
    PushBackToUsedList<LatticeState>(&long_list, nullptr);
    EXPECT_EQ(long_list.capacity(), 200000u + delta);
  }
  FLAGS_used_list_grow_delta = saved;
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

}  // namespace
}  // namespace dcd
}  // namespace zelvar
